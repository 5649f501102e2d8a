// The key list and what the page sends for keys; the Internet and local links and the copy
// buttons.
"use strict";

const { describe, test, beforeEach, afterEach } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./support/harness.js");

const APPS_SITE = "https://apps.velquor.example";
const NO_KEY = "No key (local sharing only)";
const MARKUP = `<b>x</b><img src="x" onerror="window.__injected = 1">&lt;`;

const suite = h.page_suite();
let handle;

beforeEach(async () => {
  handle = await suite.open();
});

afterEach(async () => {
  assert.deepEqual(handle.errors, []);
  assert.equal(await handle.page.evaluate(() => window.__injected), undefined);
  await handle.context.close();
});

function key_names(names, selected) {
  return JSON.stringify({ names, selected });
}

async function list_state(page) {
  return page.$eval("#api-key-names", (list) => ({
    options: Array.from(list.options, (o) => [o.text, o.value]),
    shown: list.selectedIndex,
    title: list.title,
  }));
}

async function key_payloads(name) {
  return (await h.sent(handle, name)).map((event) => event.payload);
}

function key_payload(name, value) {
  return JSON.stringify({ name, value });
}

describe("set_api_key_names", () => {
  const ROWS = [
    { label: "no names", names: [], selected: "", shown: 0 },
    { label: "names, none selected", names: ["Club", "League"], selected: "", shown: 0 },
    { label: "the new key selected", names: ["Club", "League"], selected: "League", shown: 2 },
    { label: "a selection that is not in the list", names: ["Club"], selected: "Gone", shown: 0 },
    {
      label: "equal names: the first is shown",
      names: ["Same", "Other", "Same"],
      selected: "Same",
      shown: 1,
    },
    { label: "a key named like the first entry", names: [NO_KEY], selected: NO_KEY, shown: 0 },
    { label: "markup in a name", names: [MARKUP], selected: MARKUP, shown: 1 },
  ];
  for (const row of ROWS) {
    test(row.label, async () => {
      await handle.deliver("set_api_key_names", key_names(row.names, row.selected));
      const state = await list_state(handle.page);
      assert.deepEqual(state.options, [NO_KEY, ...row.names].map((text) => [text, text]));
      assert.equal(state.shown, row.shown);
      const shown_text = [NO_KEY, ...row.names][row.shown];
      assert.equal(state.title, shown_text, "the list's title names the shown entry");
      assert.deepEqual(await key_payloads("api_key_set"), [key_payload(shown_text, "")]);
      assert.equal((await h.visibility_of(handle.page, "api-key-del")).visibility, "visible");
      const markup = await handle.page.$$eval("#api-key-names *", (e) => e.map((n) => n.tagName));
      assert.ok(markup.every((tag) => tag === "OPTION"), `only entries: ${markup}`);
    });
  }

  test("a message that is no key-names text leaves only the first entry", async () => {
    for (const message of ["", "not json", "[1,2]", '{"names":"Club","selected":3}']) {
      await handle.deliver("set_api_key_names", message);
      assert.deepEqual((await list_state(handle.page)).options, [[NO_KEY, NO_KEY]], message);
    }
    assert.deepEqual(await key_payloads("api_key_set"), Array(4).fill(key_payload(NO_KEY, "")));
  });

  test("each new list replaces the last one and is answered once", async () => {
    await handle.deliver("set_api_key_names", key_names(["A", "B"], "A"));
    await handle.deliver("set_api_key_names", key_names(["B"], ""));
    assert.deepEqual((await list_state(handle.page)).options, [[NO_KEY, NO_KEY], ["B", "B"]]);
    assert.deepEqual(await key_payloads("api_key_set"), [
      key_payload("A", ""),
      key_payload(NO_KEY, ""),
    ]);
  });
});

describe("api_key_set on a change of the shown entry", () => {
  test("sends the chosen entry's text; equal names send that name", async () => {
    await handle.deliver("set_api_key_names", key_names(["Same", "Other", "Same"], ""));
    await handle.page.selectOption("#api-key-names", { index: 3 });
    await handle.page.selectOption("#api-key-names", { index: 2 });
    assert.equal((await list_state(handle.page)).title, "Other");
    await handle.page.selectOption("#api-key-names", { index: 0 });
    assert.equal((await list_state(handle.page)).title, NO_KEY);
    assert.deepEqual(await key_payloads("api_key_set"), [
      key_payload(NO_KEY, ""),
      key_payload("Same", ""),
      key_payload("Other", ""),
      key_payload(NO_KEY, ""),
    ]);
  });

  test("empties the live data URL and hides the Internet area; the local area stays", async () => {
    const { page, deliver } = handle;
    await deliver("set_api_key_names", key_names(["Club"], "Club"));
    await deliver("local_ip", "http://127.0.0.1:7474/live.dvw");
    await deliver("set_live_data_url", "https://data.velquor.example/live/1");
    assert.equal((await h.visibility_of(page, "live-outer")).visibility, "visible");
    await page.selectOption("#api-key-names", { index: 0 });
    assert.equal((await h.visibility_of(page, "live-outer")).visibility, "hidden");
    assert.equal((await h.visibility_of(page, "local-outer")).visibility, "visible");
    assert.deepEqual(await page.evaluate(() => [ldu, lau]), ["", ""]);
  });
});

describe("new keys", () => {
  const INPUTS = [
    { key: "", name: "", shown: "hidden" },
    { key: "secret", name: "", shown: "hidden" },
    { key: "", name: "My key", shown: "hidden" },
    { key: "secret", name: "My key", shown: "visible" },
    { key: " ", name: " ", shown: "visible" },
  ];
  test("the add button shows while both inputs are filled", async () => {
    for (const row of INPUTS) {
      await handle.page.fill("#api-key-new", row.key);
      await handle.page.fill("#api-key-new-name", row.name);
      const got = (await h.visibility_of(handle.page, "api-key-add")).visibility;
      const label = `key ${JSON.stringify(row.key)}, name ${JSON.stringify(row.name)}`;
      assert.equal(got, row.shown, label);
    }
  });

  test("Add new key sends name then value, empties the inputs and hides the button", async () => {
    const names = ["My key", `Quote " and \\ and ${MARKUP}`];
    for (const name of names) {
      await handle.page.fill("#api-key-new", "k3y-\u00e9\u20ac");
      await handle.page.fill("#api-key-new-name", name);
      await handle.page.click("#api-key-add");
      const inputs = await handle.page.evaluate(() => [
        document.getElementById("api-key-new").value,
        document.getElementById("api-key-new-name").value,
      ]);
      assert.deepEqual(inputs, ["", ""]);
      assert.equal((await h.visibility_of(handle.page, "api-key-add")).visibility, "hidden");
    }
    const sent = await key_payloads("api_key_add");
    assert.deepEqual(sent, names.map((name) => key_payload(name, "k3y-\u00e9\u20ac")));
    assert.match(sent[0], /^\{"name":"My key","value":/);
  });

  test("the key input hides what is typed", async () => {
    assert.equal(await handle.page.getAttribute("#api-key-new", "type"), "password");
  });
});

describe("Delete selected key", () => {
  test("is hidden until a list arrives, then sends the shown entry", async () => {
    assert.equal((await h.visibility_of(handle.page, "api-key-del")).visibility, "hidden");
    await handle.deliver("set_api_key_names", key_names(["Club", "League"], "League"));
    await handle.page.click("#api-key-del");
    await handle.page.selectOption("#api-key-names", { index: 0 });
    await handle.page.click("#api-key-del");
    assert.deepEqual(await key_payloads("api_key_del"), [
      key_payload("League", ""),
      key_payload(NO_KEY, ""),
    ]);
  });
});

describe("set_live_data_url", () => {
  const ROWS = [
    {
      label: "a live data URL",
      message: "https://data.velquor.example/live/42",
      shown: "visible",
      href: `${APPS_SITE}/live/?url=https://data.velquor.example/live/42`,
      lau: `${APPS_SITE}/live/?url=https://data.velquor.example/live/42`,
      ldu: "https://data.velquor.example/live/42",
    },
    {
      label: "a URL with & goes in unchanged",
      message: "https://data.velquor.example/live?m=42&t=a b",
      shown: "visible",
      href: `${APPS_SITE}/live/?url=https://data.velquor.example/live?m=42&t=a b`,
      lau: `${APPS_SITE}/live/?url=https://data.velquor.example/live?m=42&t=a b`,
      ldu: "https://data.velquor.example/live?m=42&t=a b",
    },
    {
      label: "ERROR",
      message: "ERROR",
      shown: "visible",
      href: `${APPS_SITE}/live/`,
      lau: "",
      ldu: " ",
    },
    {
      label: "markup",
      message: `https://data.velquor.example/${MARKUP}`,
      shown: "visible",
      href: `${APPS_SITE}/live/?url=https://data.velquor.example/${MARKUP}`,
      lau: `${APPS_SITE}/live/?url=https://data.velquor.example/${MARKUP}`,
      ldu: `https://data.velquor.example/${MARKUP}`,
    },
  ];
  for (const row of ROWS) {
    test(row.label, async () => {
      const { page, deliver } = handle;
      await deliver("set_live_data_url", row.message);
      assert.equal((await h.visibility_of(page, "live-outer")).visibility, row.shown);
      assert.equal(await page.getAttribute("#lalink", "href"), row.href);
      assert.deepEqual(await page.evaluate(() => [lau, ldu]), [row.lau, row.ldu]);
      await page.click('#vq_link button[title="Copy to clipboard"]');
      await page.click('#live-outer .links > p button[title="Copy to clipboard"]');
      assert.deepEqual((await handle.record()).clipboard, [row.lau, row.ldu]);
    });
  }

  test("the empty text hides the area, empties lau and keeps the link's address", async () => {
    const { page, deliver } = handle;
    await deliver("set_live_data_url", "https://data.velquor.example/live/5");
    await deliver("set_live_data_url", "");
    assert.equal((await h.visibility_of(page, "live-outer")).visibility, "hidden");
    assert.deepEqual(await page.evaluate(() => [lau, ldu]), ["", ""]);
    assert.equal(
      await page.getAttribute("#lalink", "href"),
      `${APPS_SITE}/live/?url=https://data.velquor.example/live/5`,
    );
    // Hidden controls are out of reach.
    await assert.rejects(page.click("#lalink", { timeout: 300 }));
  });

  test("after ERROR the app link stays bare when the file line is refreshed", async () => {
    const { page, deliver } = handle;
    await deliver("set_live_data_url", "ERROR");
    await deliver("set_glent_file", "match.dvw");
    assert.equal(await page.getAttribute("#lalink", "href"), `${APPS_SITE}/live/`);
    assert.deepEqual(await page.evaluate(() => [lau, ldu]), ["", " "]);
    await deliver("set_live_data_url", "https://data.velquor.example/live/6");
    assert.equal(
      await page.getAttribute("#lalink", "href"),
      `${APPS_SITE}/live/?url=https://data.velquor.example/live/6`,
    );
  });
});

describe("local_ip", () => {
  const LINK = "http://127.0.0.1:7474/live.dvw";
  test("a link shows the local area with the link as text; the empty text hides it", async () => {
    const { page, deliver } = handle;
    for (const [message, shown, text] of [
      [LINK, "visible", LINK],
      ["", "hidden", LINK],
      [`http://127.0.0.1:7474/${MARKUP}`, "visible", `http://127.0.0.1:7474/${MARKUP}`],
    ]) {
      await deliver("local_ip", message);
      assert.equal((await h.visibility_of(page, "local-outer")).visibility, shown, message);
      assert.deepEqual(await h.text_of(page, "idshow"), { text, elements: [] });
      assert.equal(await page.evaluate(() => idu), message);
    }
  });

  test("the copy button puts the local link on the clipboard", async () => {
    await handle.deliver("local_ip", LINK);
    await handle.page.click('#local-outer button[title="Copy to clipboard"]');
    assert.deepEqual((await handle.record()).clipboard, [LINK]);
  });
});

describe("a failed clipboard write", () => {
  test("goes unnoticed", async () => {
    await suite.with_page({ clipboard_fails: true }, async (failing) => {
      await failing.deliver("local_ip", "http://127.0.0.1:7474/live.vsm");
      await failing.page.click('#local-outer button[title="Copy to clipboard"]');
      await failing.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.deepEqual((await failing.record()).clipboard, ["http://127.0.0.1:7474/live.vsm"]);
      assert.deepEqual(failing.errors, []);
    });
  });
});
