// What the page shows for each status event: icons with their colours, texts, the storage
// area, the league logo, the file line and the update notice; markup always shown as text.
"use strict";

const { describe, test, before } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./support/harness.js");

const BLACK = "rgb(0, 0, 0)";
const RED = "rgb(255, 0, 0)";
const GREEN = "rgb(0, 128, 0)";
const BLUE = "rgb(0, 0, 255)";
const MARKUP =
  `<b>bold</b><img src="x" onerror="window.__injected = 1">&amp;` +
  `<script>window.__injected = 2</script>`;

const PROCESSING_FAILED =
  "Upload OK but processing failed (unknown reason, but might be an invalid glent file)";
const SPINNER = { prefix: "fas", icon: "spinner", spin: true, colour: BLACK };
const RED_CROSS = { prefix: "far", icon: "circle-xmark", spin: false, colour: RED };
const GREEN_CHECK = { prefix: "far", icon: "circle-check", spin: false, colour: GREEN };
const RED_EXCLAMATION = { prefix: "fas", icon: "circle-exclamation", spin: false, colour: RED };
const BLUE_EXCLAMATION = { prefix: "fas", icon: "circle-exclamation", spin: false, colour: BLUE };

const suite = h.page_suite();
let handle;

before(async () => {
  handle = await suite.open();
});

async function icon_without_height(id) {
  const icon = await h.icon_in(handle.page, id);
  if (icon === null) return null;
  const { height, ...rest } = icon;
  return rest;
}

const ICON_OF = {
  general_status: "general-status",
  glent_file_status: "glent-file-status",
  glent_local_status: "glent-local-status",
};

// Puts a different icon in place first, so that each row shows that its event replaces it.
async function reset(event, message) {
  await handle.deliver(event, message);
  await h.icon_in(handle.page, ICON_OF[event]);
}

async function assert_text(id, text, elements = []) {
  assert.deepEqual(await h.text_of(handle.page, id), { text, elements }, id);
}

describe("general_status", () => {
  const ROWS = [
    { message: "check_file_exists", icon: SPINNER, text: "Checking if file already exists" },
    { message: "na", icon: null, text: "" },
    {
      message: "internet_failed",
      icon: RED_CROSS,
      text: "Internet failed: check your connectivity",
    },
    { message: "remote_server", icon: RED_CROSS, text: "Remote server issue. Try again" },
    { message: "unauthorized", icon: RED_EXCLAMATION, text: "Invalid key" },
    { message: "unknown_error", icon: RED_EXCLAMATION, text: "Unknown error" },
    { message: "match_id_invalid", icon: RED_EXCLAMATION, text: "Glent file has invalid match ID" },
    {
      message: "file_invalid",
      icon: RED_EXCLAMATION,
      text: "Could not parse glent file (file might be invalid)",
    },
    {
      message: "API key needed for internet sharing",
      icon: BLUE_EXCLAMATION,
      text: "API key needed for internet sharing",
    },
    { message: "Match is locked", icon: BLUE_EXCLAMATION, text: "Match is locked" },
    {
      message: "No such file or directory ",
      icon: BLUE_EXCLAMATION,
      text: "No such file or directory ",
    },
    // Codes are matched exactly; names of the script's own objects are plain texts too.
    { message: "NA", icon: BLUE_EXCLAMATION, text: "NA" },
    { message: "toString", icon: BLUE_EXCLAMATION, text: "toString" },
    { message: "__proto__", icon: BLUE_EXCLAMATION, text: "__proto__" },
    { message: "", icon: BLUE_EXCLAMATION, text: "" },
    { message: MARKUP, icon: BLUE_EXCLAMATION, text: MARKUP },
  ];
  for (const row of ROWS) {
    test(`message ${JSON.stringify(row.message)}`, async () => {
      const other = row.message === "check_file_exists" ? "internet_failed" : "check_file_exists";
      await reset("general_status", other);
      await handle.deliver("general_status", row.message);
      assert.deepEqual(await icon_without_height("general-status"), row.icon);
      await assert_text("general-msg", row.text);
    });
  }
});

describe("glent_file_status", () => {
  const ROWS = [
    { message: "ok", icon: GREEN_CHECK, text: "", elements: [] },
    { message: "ok:", icon: GREEN_CHECK, text: "", elements: ["BR"] },
    { message: "ok:Saved 214", icon: GREEN_CHECK, text: "Saved 214", elements: ["BR"] },
    { message: "ok:ok:", icon: GREEN_CHECK, text: "ok:", elements: ["BR"] },
    { message: `ok:${MARKUP}`, icon: GREEN_CHECK, text: MARKUP, elements: ["BR"] },
    { message: "uploading", icon: SPINNER, text: "", elements: [] },
    { message: "failed", icon: RED_CROSS, text: "failed", elements: [] },
    { message: "file does not exist", icon: RED_CROSS, text: "file does not exist", elements: [] },
    { message: "Processing match", icon: RED_CROSS, text: "Processing match", elements: [] },
    {
      message: PROCESSING_FAILED,
      icon: RED_CROSS,
      text: PROCESSING_FAILED,
      elements: [],
    },
    { message: "OK", icon: RED_CROSS, text: "OK", elements: [] },
    { message: " ok", icon: RED_CROSS, text: " ok", elements: [] },
    { message: "uploading ", icon: RED_CROSS, text: "uploading ", elements: [] },
    { message: MARKUP, icon: RED_CROSS, text: MARKUP, elements: [] },
  ];
  for (const row of ROWS) {
    test(`message ${JSON.stringify(row.message)}`, async () => {
      await reset("glent_file_status", row.message === "uploading" ? "failed" : "uploading");
      await handle.deliver("glent_file_status", row.message);
      const icon = await h.icon_in(handle.page, "glent-file-status");
      assert.equal(icon.height, 24, "status icons are 24 pixels high");
      assert.deepEqual(await icon_without_height("glent-file-status"), row.icon);
      await assert_text("status-msg", row.text, row.elements);
    });
  }

  test("a line break comes before the server's message", async () => {
    await handle.deliver("glent_file_status", "ok:Saved");
    const nodes = await handle.page.$eval("#status-msg", (e) =>
      Array.from(e.childNodes, (n) => n.nodeName),
    );
    assert.deepEqual(nodes, ["BR", "#text"]);
  });
});

describe("glent_local_status", () => {
  const LABEL = "Local glent file status: ";
  const ROWS = [
    { message: "ok", icon: GREEN_CHECK, status: LABEL, text: "" },
    { message: "na", icon: null, status: "", text: "" },
    { message: "No local network", icon: RED_CROSS, status: LABEL, text: "No local network" },
    { message: "Ok", icon: RED_CROSS, status: LABEL, text: "Ok" },
    { message: MARKUP, icon: RED_CROSS, status: LABEL, text: MARKUP },
  ];
  for (const row of ROWS) {
    test(`message ${JSON.stringify(row.message)}`, async () => {
      await reset("glent_local_status", row.message === "ok" ? "No local network" : "ok");
      await handle.deliver("glent_local_status", row.message);
      const icon = await h.icon_in(handle.page, "glent-local-status");
      if (icon !== null) assert.equal(icon.height, 24, "status icons are 24 pixels high");
      assert.deepEqual(await icon_without_height("glent-local-status"), row.icon);
      const status = await handle.page.$eval("#glent-local-status", (e) => e.textContent);
      assert.equal(status, row.status);
      await assert_text("local-status-msg", row.text);
    });
  }
});

describe("storage_area", () => {
  const ROWS = [
    { message: "user-specific folder", text: "Storage area: user-specific folder" },
    { message: "shared KPL folder", text: "Storage area: shared KPL folder" },
    { message: "na", text: "" },
    { message: "", text: "Storage area: " },
    { message: `shared ${MARKUP} folder`, text: `Storage area: shared ${MARKUP} folder` },
  ];
  for (const row of ROWS) {
    test(`message ${JSON.stringify(row.message)}`, async () => {
      await handle.deliver("storage_area", "user-specific folder");
      await handle.deliver("storage_area", row.message);
      await assert_text("storage-area", row.text);
    });
  }
});

describe("set_league_logo", () => {
  test("a picture address shows the logo; the empty text hides it", async () => {
    const { page, deliver } = handle;
    await deliver("set_league_logo", "/assets/kpl_logo.png");
    assert.equal((await h.visibility_of(page, "league-logo")).visibility, "visible");
    await page.waitForFunction(() => document.getElementById("league-logo").complete);
    const loaded = await page.$eval("#league-logo", (img) => ({
      src: img.getAttribute("src"),
      width: img.naturalWidth,
      height: img.naturalHeight,
    }));
    assert.deepEqual(loaded, { src: "/assets/kpl_logo.png", width: 320, height: 320 });

    await deliver("set_league_logo", "");
    assert.equal((await h.visibility_of(page, "league-logo")).visibility, "hidden");
    assert.equal(await page.getAttribute("#league-logo", "src"), "/assets/kpl_logo.png");

    await deliver("set_league_logo", "/assets/kpl_logo.png");
    assert.equal((await h.visibility_of(page, "league-logo")).visibility, "visible");
  });
});

describe("set_glent_file", () => {
  const ROWS = [
    { message: "match.dvw", text: "Glent file: match.dvw", warning: false },
    { message: "", text: "No file selected", warning: true },
    { message: "Final 2024 (copy).vsm", text: "Glent file: Final 2024 (copy).vsm", warning: false },
    { message: `${MARKUP}.dvw`, text: `Glent file: ${MARKUP}.dvw`, warning: false },
    { message: "", text: "No file selected", warning: true },
  ];
  for (const row of ROWS) {
    test(`message ${JSON.stringify(row.message)}`, async () => {
      await handle.deliver("set_glent_file", row.message);
      await assert_text("glent-file", row.text);
      const warning = await handle.page.$eval("#glent-file", (e) =>
        e.classList.contains("no-glent-file"),
      );
      assert.equal(warning, row.warning);
    });
  }

  test("the file line then shows the links as the live data URL says", async () => {
    const { page, deliver } = handle;
    await deliver("set_live_data_url", "https://data.velquor.example/live/7");
    await deliver("set_glent_file", "other.dvw");
    assert.equal((await h.visibility_of(page, "live-outer")).visibility, "visible");
    await deliver("set_live_data_url", "");
    await deliver("set_glent_file", "");
    assert.equal((await h.visibility_of(page, "live-outer")).visibility, "hidden");
  });
});

describe("update_available", () => {
  test("displays the notice as a block whatever the message, until a reload", async () => {
    await suite.with_page({}, async (fresh) => {
      const top_of_file_line = () =>
        fresh.page.$eval("#glent-file", (e) => e.getBoundingClientRect().top);
      const before_box = await top_of_file_line();
      await fresh.deliver("update_available", "something else");
      assert.equal((await h.visibility_of(fresh.page, "update")).display, "block");
      const after_box = await top_of_file_line();
      assert.ok(after_box > before_box, "the notice takes its place once displayed");
      await fresh.deliver("set_api_key_names", JSON.stringify({ names: [], selected: "" }));
      await fresh.deliver("set_glent_file", "");
      assert.equal((await h.visibility_of(fresh.page, "update")).display, "block");
      await fresh.page.reload();
      await h.wait_for_dom_loaded(fresh.page);
      assert.equal((await h.visibility_of(fresh.page, "update")).display, "none");
    });
  });
});

describe("statuses while the Internet area is hidden", () => {
  test("are filled in unseen and appear with the next live data URL", async () => {
    await suite.with_page({}, async (fresh) => {
      const { page, deliver } = fresh;
      await deliver("glent_file_status", "ok:Saved");
      await deliver("storage_area", "shared KPL folder");
      assert.equal((await h.visibility_of(page, "live-outer")).visibility, "hidden");
      const hidden = await page.$eval("#status-msg", (e) => getComputedStyle(e).visibility);
      assert.equal(hidden, "hidden");
      assert.equal((await h.text_of(page, "status-msg")).text, "Saved");
      await deliver("set_live_data_url", "https://data.velquor.example/live/9");
      const shown = await page.$eval("#storage-area", (e) => getComputedStyle(e).visibility);
      assert.equal(shown, "visible");
      assert.equal((await h.text_of(page, "storage-area")).text, "Storage area: shared KPL folder");
    });
  });
});

describe("markup in messages", () => {
  test("never runs and never becomes elements", async () => {
    assert.equal(await handle.page.evaluate(() => window.__injected), undefined);
    assert.deepEqual(handle.errors, []);
  });
});
