// The page as it loads: every area in its first state and order, the colour schemes, what the
// page sends while loading, events that arrive during parsing, and a reload.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./support/harness.js");

const APPS_SITE = "https://apps.velquor.example";
const DOWNLOAD_PAGE = "https://www.velquor.example/file-sender.html";
const ROOT = path.resolve(__dirname, "..", "..");

// The event names docs/events.md gives a section under `heading`, in its order.
function documented_events(heading) {
  const text = fs.readFileSync(path.join(ROOT, "docs", "events.md"), "utf8");
  const section = text.split(/^## /m).find((part) => part.startsWith(`${heading}\n`));
  assert.ok(section, `docs/events.md has a section "${heading}"`);
  return Array.from(section.matchAll(/^### (\w+)$/gm), (m) => m[1]);
}

const BACK_END_EVENTS = documented_events("Back end to page");

const suite = h.page_suite();

// Facts about one element: texts, attributes and the computed styles a row checks.
function facts(page, id) {
  return page.evaluate((element_id) => {
    const e = document.getElementById(element_id);
    const style = getComputedStyle(e);
    return {
      tag: e.tagName.toLowerCase(),
      text: e.textContent.replace(/\s+/g, " ").trim(),
      classes: e.className,
      visibility: style.visibility,
      display: style.display,
      attributes: Object.fromEntries(Array.from(e.attributes, (a) => [a.name, a.value])),
      children: e.children.length,
    };
  }, id);
}

describe("load state", () => {
  let handle;
  before(async () => {
    handle = await suite.open();
  });
  after(async () => handle?.context.close());

  const AREAS = [
    { id: "league-logo", tag: "img", visibility: "hidden", attributes: { alt: "League logo" } },
    { id: "update", display: "none", text: "Update available: download and install." },
    { id: "glent-file", text: "No file selected", classes: "no-glent-file", visibility: "visible" },
    { id: "selbut", tag: "button", text: "Select glent file", visibility: "visible" },
    { id: "api-key-names", tag: "select", text: "No key (local sharing only)" },
    { id: "api-key-del", tag: "button", text: "Delete selected key", visibility: "hidden" },
    {
      id: "api-key-new",
      tag: "input",
      visibility: "visible",
      attributes: { type: "password", placeholder: "Enter new key" },
    },
    {
      id: "api-key-new-name",
      tag: "input",
      visibility: "visible",
      attributes: { placeholder: "New key name e.g. 'My key'" },
    },
    { id: "api-key-add", tag: "button", text: "Add new key", visibility: "hidden" },
    { id: "general-status", text: "", children: 0 },
    { id: "general-msg", text: "", children: 0 },
    { id: "live-outer", visibility: "hidden" },
    { id: "glent-file-status", text: "", children: 0 },
    { id: "status-msg", text: "", children: 0 },
    { id: "storage-area", text: "", children: 0 },
    { id: "vq_link", text: "VQ live app link (subscribers only):" },
    {
      id: "lalink",
      tag: "a",
      attributes: { href: "", title: "Open in browser", target: "_blank" },
    },
    { id: "glent-local-status", text: "", children: 0, visibility: "visible" },
    { id: "local-status-msg", text: "", children: 0 },
    { id: "local-outer", visibility: "hidden", text: "Local network glent file link:" },
    { id: "idshow", text: "", children: 0 },
  ];

  test("every area starts in its load state", async () => {
    for (const row of AREAS) {
      const got = await facts(handle.page, row.id);
      for (const key of ["tag", "text", "classes", "visibility", "display", "children"]) {
        if (row[key] !== undefined) assert.equal(got[key], row[key], `${row.id}: ${key}`);
      }
      for (const [name, value] of Object.entries(row.attributes ?? {})) {
        assert.equal(got.attributes[name], value, `${row.id}: attribute ${name}`);
      }
    }
    const logo = await facts(handle.page, "league-logo");
    assert.equal(logo.attributes.src, undefined, "the league logo has no picture");
  });

  test("areas come in their order, top to bottom", async () => {
    const order = await handle.page.evaluate(() => {
      const ids = ["league-logo", "update", "glent-file", "selbut", "api-key-names",
        "api-key-del", "api-key-new", "api-key-new-name", "api-key-add", "general-status",
        "general-msg", "live-outer", "glent-local-status", "local-status-msg", "local-outer"];
      const title = document.querySelector('img[src="/assets/vq_title.png"]');
      const heading = document.querySelector("h1");
      const nodes = [title, ...ids.slice(0, 1).map((id) => document.getElementById(id)), heading,
        ...ids.slice(1).map((id) => document.getElementById(id))];
      return nodes.every((node, i) => i === 0 ||
        (nodes[i - 1].compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0);
    });
    assert.ok(order, "areas in document order");
  });

  test("title, heading and the outside links", async () => {
    const got = await handle.page.evaluate(() => {
      const title = document.querySelector('img[src="/assets/vq_title.png"]');
      const download = document.querySelector("#update a");
      return {
        document_title: document.title,
        heading: document.querySelector("h1").textContent,
        heading_align: getComputedStyle(document.querySelector("h1")).textAlign,
        title_alt: title.alt,
        title_link: title.closest("a").getAttribute("href"),
        title_target: title.closest("a").target,
        title_width: title.getBoundingClientRect().width,
        title_left: title.getBoundingClientRect().left,
        logo_box: document.getElementById("league-logo").getBoundingClientRect().toJSON(),
        download_text: download.textContent,
        download_link: download.getAttribute("href"),
        download_target: download.target,
      };
    });
    assert.equal(got.document_title, "VQ Glent File Sender");
    assert.equal(got.heading, "Glent File Sender");
    assert.equal(got.heading_align, "center");
    assert.equal(got.title_alt, "Velquor Quadrant logo");
    assert.equal(got.title_link, APPS_SITE);
    assert.equal(got.title_target, "_blank");
    assert.ok(got.title_width <= 900 / 5 + 0.5, `title width ${got.title_width}`);
    assert.ok(got.title_left < 450, "title at the left");
    assert.equal(Math.round(got.logo_box.height), 700 / 5, "logo is a fifth of the height");
    assert.ok(got.logo_box.width <= 900 / 5 + 0.5, `logo width ${got.logo_box.width}`);
    assert.ok(got.logo_box.right > 450, "logo at the right");
    assert.equal(got.download_text, "download");
    assert.equal(got.download_link, DOWNLOAD_PAGE);
    assert.equal(got.download_target, "_blank");
  });

  test("the key list holds one entry whose value is empty", async () => {
    const options = await handle.page.$$eval("#api-key-names option", (list) =>
      list.map((o) => ({ text: o.text, value: o.value })),
    );
    assert.deepEqual(options, [{ text: "No key (local sharing only)", value: "" }]);
  });

  test("copy buttons and the link show their icons with their tooltips", async () => {
    const icons = await h.icons_of(handle.page, '#lalink i, button[title="Copy to clipboard"] i');
    const areas = await handle.page.evaluate(() =>
      Array.from(document.querySelectorAll('button[title="Copy to clipboard"]'), (button) =>
        ["vq_link", "live-outer", "local-outer"].find((id) => button.closest(`#${id}`)) ?? "none",
      ),
    );
    assert.deepEqual(
      icons.map((i) => `${i.prefix} ${i.icon}`),
      ["fas link", "far copy", "far copy", "far copy"],
    );
    assert.deepEqual(areas, ["vq_link", "live-outer", "local-outer"]);
  });

  test("the texts of the script are undefined", async () => {
    const got = await handle.page.evaluate(() => [typeof ldu, typeof lau, typeof idu]);
    assert.deepEqual(got, ["undefined", "undefined", "undefined"]);
  });

  test("the update notice, the file warning and the rule have their colours", async () => {
    const got = await handle.page.evaluate(() => {
      const pick = (selector, names) => {
        const style = getComputedStyle(document.querySelector(selector));
        return Object.fromEntries(names.map((n) => [n, style[n]]));
      };
      return {
        update: pick("#update", ["color", "backgroundColor", "padding", "borderTopLeftRadius"]),
        file: pick("#glent-file", ["borderTopWidth", "borderTopStyle", "borderTopColor", "padding",
          "color", "backgroundColor"]),
        rule: pick("hr", ["borderTopColor"]),
      };
    });
    assert.equal(got.update.color, "rgb(255, 255, 255)");
    assert.equal(got.update.backgroundColor, "rgb(128, 224, 128)");
    assert.equal(got.update.padding, "4px");
    assert.notEqual(got.update.borderTopLeftRadius, "0px");
    assert.deepEqual(got.file, {
      borderTopWidth: "3px",
      borderTopStyle: "solid",
      borderTopColor: "rgb(239, 206, 154)",
      padding: "4px",
      color: "rgb(133, 100, 4)",
      backgroundColor: "rgb(255, 243, 205)",
    });
    assert.equal(got.rule.borderTopColor, "rgb(211, 211, 211)");
  });

  test("the script comes first in the head, then the style sheets", async () => {
    const head = await handle.page.evaluate(() =>
      Array.from(document.head.querySelectorAll("script[src], link[rel=stylesheet]"), (e) =>
        e.getAttribute("src") ?? e.getAttribute("href"),
      ),
    );
    assert.deepEqual(head, ["/main.js", "styles.css", "/assets/fontawesome.all.min.css"]);
  });

  test("the icons come from the style sheet's fonts: Font Awesome's script is not run", async () => {
    await h.icons_of(handle.page, "#lalink i");
    assert.ok(handle.requested.includes("/webfonts/fa-solid-900.woff2"));
    assert.ok(handle.requested.includes("/webfonts/fa-regular-400.woff2"));
    assert.ok(!handle.requested.includes("/assets/fontawesome.all.min.js"));
    assert.equal(await handle.page.evaluate(() => typeof window.FontAwesome), "undefined");
  });

  test("only the shell's events are used and nothing outside is fetched", async () => {
    assert.deepEqual(handle.errors, []);
    assert.deepEqual(handle.outside_requests, []);
    assert.deepEqual(handle.missing, []);
  });
});

test("without the icon fonts, Font Awesome's script draws the same icons", async () => {
  await suite.with_page({ without_icon_fonts: true }, async (handle) => {
    await handle.deliver("glent_file_status", "uploading");
    const icons = await handle.page.waitForFunction(() => {
      const svgs = document.querySelectorAll("#lalink svg, #glent-file-status svg");
      return svgs.length === 2 && Array.from(svgs, window.__describe_icon);
    });
    assert.deepEqual(
      (await icons.jsonValue()).map((i) => [i.prefix, i.icon, i.spin]),
      [
        ["fas", "spinner", true],
        ["fas", "link", false],
      ],
    );
    assert.ok(handle.requested.includes("/assets/fontawesome.all.min.js"));
  });
});

describe("colour schemes", () => {
  const SCHEMES = [
    { scheme: "light", color: "rgb(15, 15, 15)", background: "rgb(246, 246, 246)" },
    { scheme: "dark", color: "rgb(246, 246, 246)", background: "rgb(47, 47, 47)" },
  ];
  for (const row of SCHEMES) {
    test(`${row.scheme} scheme colours, centred column, rounded controls`, async () => {
      await suite.with_page({ color_scheme: row.scheme }, async (handle) => {
        const got = await handle.page.evaluate(() => {
          const root = getComputedStyle(document.documentElement);
          const column = document.querySelector("h1").parentElement.getBoundingClientRect();
          const controls = Array.from(document.querySelectorAll("button, input, select"), (e) => {
            const style = getComputedStyle(e);
            return { radius: style.borderTopLeftRadius, shadow: style.boxShadow };
          });
          return {
            color: root.color,
            background: root.backgroundColor,
            column_margins: [column.left, document.documentElement.clientWidth - column.right],
            controls,
          };
        });
        assert.equal(got.color, row.color);
        assert.equal(got.background, row.background);
        const [left, right] = got.column_margins;
        assert.ok(Math.abs(left - right) <= 1, `column centred: ${left} / ${right}`);
        for (const control of got.controls) {
          assert.notEqual(control.radius, "0px");
          assert.notEqual(control.shadow, "none");
        }
      });
    });
  }
});

describe("event names", () => {
  test("the back end's names are the ones docs/events.md lists", () => {
    const header = fs.readFileSync(
      path.join(ROOT, "src", "platform", "shell", "page_events.h"),
      "utf8",
    );
    const names = Array.from(header.matchAll(/string_view k\w+ = "(\w+)";/g), (m) => m[1]);
    const documented = [...documented_events("Page to back end"), ...BACK_END_EVENTS];
    assert.deepEqual(names.sort(), documented.sort());
  });
});

describe("what the page sends while loading", () => {
  test("dom_loaded once, after parsing; every listener registered while parsing", async () => {
    await suite.with_page({}, async (handle) => {
      await handle.page.waitForLoadState("load");
      const record = await handle.record();
      assert.deepEqual(record.emitted, [
        { name: "dom_loaded", payload: null, ready_state: "interactive" },
      ]);
      assert.equal(record.parsed_at_dom_content_loaded, 0, "nothing sent before parsing ended");
      assert.deepEqual(record.listened.map((l) => l.name).sort(), [...BACK_END_EVENTS].sort());
      assert.ok(record.listened.every((l) => !l.body_parsed), "listeners set from the head");
    });
  });

  test("each click on Select glent file sends select_file without a payload", async () => {
    await suite.with_page({}, async (handle) => {
      await handle.page.click("#selbut");
      await handle.page.click("#selbut");
      const sent = await h.sent(handle, "select_file");
      assert.deepEqual(sent.map((e) => e.payload), [null, null]);
    });
  });

  test("events that arrive while the document is parsed are shown once it is", async () => {
    await suite.with_page({
      early_events: [
        { name: "local_ip", message: "http://127.0.0.1:7474/live.dvw" },
        { name: "set_glent_file", message: "early.dvw" },
      ],
    }, async (handle) => {
      assert.equal((await h.text_of(handle.page, "idshow")).text, "http://127.0.0.1:7474/live.dvw");
      assert.equal((await h.visibility_of(handle.page, "local-outer")).visibility, "visible");
      assert.equal((await h.text_of(handle.page, "glent-file")).text, "Glent file: early.dvw");
      assert.deepEqual(handle.errors, []);
    });
  });
});

describe("reload", () => {
  test("a reload restores every area and sends dom_loaded again", async () => {
    await suite.with_page({}, async (handle) => {
      const { page, deliver } = handle;
      await deliver("set_league_logo", "/assets/kpl_logo.png");
      await deliver("set_glent_file", "match.dvw");
      await deliver("local_ip", "http://127.0.0.1:7474/live.dvw");
      await deliver("set_live_data_url", "https://data.velquor.example/m/1");
      await deliver("update_available", "update_available");
      assert.equal((await h.visibility_of(page, "live-outer")).visibility, "visible");

      await page.reload();
      await h.wait_for_dom_loaded(page);
      const shown = {};
      for (const id of ["league-logo", "live-outer", "local-outer"]) {
        shown[id] = (await h.visibility_of(page, id)).visibility;
      }
      assert.deepEqual(shown, {
        "league-logo": "hidden",
        "live-outer": "hidden",
        "local-outer": "hidden",
      });
      assert.equal((await h.visibility_of(page, "update")).display, "none");
      const file = await facts(page, "glent-file");
      assert.equal(file.text, "No file selected");
      assert.equal(file.classes, "no-glent-file");
      assert.deepEqual((await handle.record()).emitted.map((e) => e.name), ["dom_loaded"]);
    });
  });
});
