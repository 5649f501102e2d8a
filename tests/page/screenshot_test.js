// The page with every area shown, in the light and the dark scheme: kept as screenshots under
// test-artifacts/page/ and checked to fit the window without overlaps.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./support/harness.js");

const suite = h.page_suite();

const BUSY_PAGE = [
  ["set_league_logo", "/assets/kpl_logo.png"],
  ["update_available", "update_available"],
  [
    "set_api_key_names",
    JSON.stringify({ names: ["Club key", "League key"], selected: "League key" }),
  ],
  ["set_glent_file", "2024-05-18 KPL final.dvw"],
  ["general_status", "API key needed for internet sharing"],
  ["set_live_data_url", "https://data.velquor.example/live/20240518-final"],
  ["glent_file_status", "ok:Processed 214 rallies"],
  ["storage_area", "shared KPL folder"],
  ["glent_local_status", "ok"],
  ["local_ip", "http://127.0.0.1:7474/live.dvw"],
];

for (const scheme of ["light", "dark"]) {
  test(`every area shown in the ${scheme} scheme fits the window`, async () => {
    await suite.with_page({ color_scheme: scheme }, async (handle) => {
      const { page } = handle;
      for (const [name, message] of BUSY_PAGE) await handle.deliver(name, message);
      for (const id of ["general-status", "glent-file-status", "glent-local-status"]) {
        assert.notEqual(await h.icon_in(page, id), null, id);
      }
      await page.waitForFunction(() => document.getElementById("league-logo").complete);
      await h.save_screenshot(page, `page-${scheme}.png`);

      const layout = await page.evaluate(() => {
        const box = (selector) => document.querySelector(selector).getBoundingClientRect();
        const title = box('img[src="/assets/vq_title.png"]');
        const logo = box("#league-logo");
        const heading = box("h1");
        const ids = ["update", "glent-file", "api-key-names", "api-key-add", "general-msg",
          "live-outer", "glent-local-status", "local-outer"];
        const tops = ids.map((id) => box(`#${id}`).top);
        return {
          scroll_width: document.documentElement.scrollWidth,
          client_width: document.documentElement.clientWidth,
          head_above_heading: title.bottom <= heading.top && logo.bottom <= heading.top,
          title_left_of_logo: title.right < logo.left,
          tops,
        };
      });
      assert.ok(layout.scroll_width <= layout.client_width, "no sideways scrolling");
      assert.ok(layout.head_above_heading, "title and logo above the heading");
      assert.ok(layout.title_left_of_logo, "title left of the logo");
      const sorted = [...layout.tops].sort((a, b) => a - b);
      assert.deepEqual(layout.tops, sorted, "areas top to bottom");
    });
  });
}

// 200 characters without a space.
const LONG_NAME = ("Regional" + "League".repeat(40)).slice(0, 200);

test("a long key name, file name and server texts keep the page within the window", async () => {
  await suite.with_page({}, async (handle) => {
    const { page } = handle;
    await handle.deliver(
      "set_api_key_names",
      JSON.stringify({ names: [LONG_NAME], selected: LONG_NAME }),
    );
    await handle.deliver("set_glent_file", `${LONG_NAME}.dvw`);
    await handle.deliver("general_status", LONG_NAME);
    await handle.deliver("set_live_data_url", "https://data.velquor.example/live/1");
    await handle.deliver("glent_file_status", `ok:${LONG_NAME}`);
    await handle.deliver("storage_area", `shared ${LONG_NAME} folder`);
    await h.save_screenshot(page, "page-long-names.png");
    const layout = await page.evaluate(() => {
      const list = document.getElementById("api-key-names");
      return {
        scroll_width: document.documentElement.scrollWidth,
        client_width: document.documentElement.clientWidth,
        title: list.title,
        rights: ["api-key-names", "glent-file", "general-msg", "status-msg", "storage-area"].map(
          (id) => document.getElementById(id).getBoundingClientRect().right,
        ),
      };
    });
    assert.ok(layout.scroll_width <= layout.client_width, `${layout.scroll_width} px wide`);
    assert.ok(layout.rights.every((right) => right <= layout.client_width), `${layout.rights}`);
    assert.equal(layout.title, LONG_NAME);
  });
});
