// Runs the page in Debian's Chromium: a loopback server for the page and its assets, and a
// fake page API that records what the page sends and delivers back-end events to it.
"use strict";

const fs = require("node:fs");
const fsp = require("node:fs/promises");
const http = require("node:http");
const path = require("node:path");
const { after } = require("node:test");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "..", "..", "..");
const PAGE_DIR = path.join(ROOT, "page");
const FONT_AWESOME = path.join(ROOT, "node_modules", "@fortawesome", "fontawesome-free");
const ARTIFACTS = path.join(ROOT, "test-artifacts", "page");

// The same keys the program embeds; anything else is not found, as in the window.
const ASSETS = new Map([
  ["/index.html", path.join(PAGE_DIR, "index.html")],
  ["/main.js", path.join(PAGE_DIR, "main.js")],
  ["/styles.css", path.join(PAGE_DIR, "styles.css")],
  ["/assets/fontawesome.all.min.css", path.join(FONT_AWESOME, "css", "all.min.css")],
  ["/assets/fontawesome.all.min.js", path.join(FONT_AWESOME, "js", "all.min.js")],
  ["/webfonts/fa-regular-400.woff2", path.join(FONT_AWESOME, "webfonts", "fa-regular-400.woff2")],
  ["/webfonts/fa-solid-900.woff2", path.join(FONT_AWESOME, "webfonts", "fa-solid-900.woff2")],
  ["/assets/vq_title.png", path.join(PAGE_DIR, "assets", "vq_title.png")],
  ["/assets/kpl_logo.png", path.join(PAGE_DIR, "assets", "kpl_logo.png")],
]);

const MEDIA_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

/// Starts the page server on 127.0.0.1 with an ephemeral port; resolves to {origin, close}.
async function start_page_server() {
  const server = http.createServer((request, response) => {
    const pathname = new URL(request.url, "http://127.0.0.1").pathname;
    const file = ASSETS.get(pathname === "/" ? "/index.html" : pathname);
    if (request.method !== "GET" || file === undefined) {
      response.writeHead(404, { "content-type": "text/plain" }).end("not found");
      return;
    }
    fs.readFile(file, (error, bytes) => {
      if (error) {
        response.writeHead(500, { "content-type": "text/plain" }).end(String(error.code));
        return;
      }
      response.writeHead(200, { "content-type": MEDIA_TYPES[path.extname(file)] }).end(bytes);
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/// Launches Chromium headless with its outside traffic switched off.
async function launch_browser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs in the page before its own script: the page API object as the shell provides it.
function install_fake_shell(options) {
  const record = {
    emitted: [],
    listened: [],
    clipboard: [],
    parsed_at_dom_content_loaded: null,
  };
  const handlers = new Map();
  document.addEventListener("DOMContentLoaded", () => {
    record.parsed_at_dom_content_loaded = record.emitted.length;
  });
  window.__record = record;
  // What an icon shows, however it is drawn: a glyph of Font Awesome's web fonts in an <i>
  // (false while that font is not yet loaded, or when the glyph is missing), or the picture
  // that Font Awesome's script puts in its place.
  window.__describe_icon = (node) => {
    const style = getComputedStyle(node);
    // The computed height: a turning icon's bounding box grows while it turns.
    const common = { colour: style.color, height: Math.round(parseFloat(style.height)) };
    if (node.tagName.toLowerCase() === "svg") {
      return {
        prefix: node.getAttribute("data-prefix"),
        icon: node.getAttribute("data-icon"),
        spin: node.classList.contains("fa-spin"),
        ...common,
      };
    }
    const weight = style.fontWeight;
    const glyph = getComputedStyle(node, "::before").content;
    const font = `${weight} ${style.fontSize} "Font Awesome 6 Free"`;
    if (!style.fontFamily.includes("Font Awesome 6 Free") || glyph === "none" || glyph === "") {
      return false;
    }
    if (document.fonts.status !== "loaded" || !document.fonts.check(font)) return false;
    const prefixes = { "fa-solid": "fas", "fa-regular": "far" };
    const classes = Array.from(node.classList);
    const styles = new Set([...Object.keys(prefixes), "fa-spin"]);
    return {
      prefix: classes.map((c) => prefixes[c]).find(Boolean) ?? null,
      icon: classes.find((c) => c.startsWith("fa-") && !styles.has(c))?.slice(3) ?? null,
      spin: style.animationName === "fa-spin",
      ...common,
    };
  };
  window.__deliver = (name, message) => {
    for (const handler of handlers.get(name) ?? []) handler({ event: name, payload: { message } });
  };
  window.glentfileShell = {
    event: {
      emit(name, payload) {
        record.emitted.push({
          name,
          // An object payload travels as its JSON text.
          payload: payload === undefined ? null : JSON.stringify(payload),
          ready_state: document.readyState,
        });
        return Promise.resolve();
      },
      listen(name, handler) {
        record.listened.push({ name, body_parsed: document.body !== null });
        if (!handlers.has(name)) handlers.set(name, []);
        handlers.get(name).push(handler);
        // Events that the back end sends while the document is still being parsed.
        for (const early of options.early_events ?? []) {
          if (early.name === name) handler({ event: name, payload: { message: early.message } });
        }
        return Promise.resolve(() => {});
      },
    },
    clipboard: {
      writeText(text) {
        record.clipboard.push(text);
        return options.clipboard_fails ? Promise.reject(new Error("denied")) : Promise.resolve();
      },
    },
  };
}

/// Opens the page in a fresh context. Resolves once "dom_loaded" has been sent.
/// Returns {page, context, errors, missing, outside_requests, requested (paths asked of the page
/// server), deliver(name, message), record()}.
async function open_page(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 900, height: 700 },
    colorScheme: options.color_scheme ?? "light",
  });
  const outside_requests = [];
  const requested = [];
  // Nothing but the page server is ever reached.
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(`${server.origin}/`)) {
      const pathname = new URL(url).pathname;
      requested.push(pathname);
      // A web view that cannot load the icon fonts.
      if (options.without_icon_fonts && pathname.startsWith("/webfonts/")) {
        return route.fulfill({ status: 404, body: "not found" });
      }
      return route.continue();
    }
    outside_requests.push(url);
    return route.abort();
  });
  await context.addInitScript(install_fake_shell, {
    early_events: options.early_events ?? [],
    clipboard_fails: options.clipboard_fails ?? false,
  });
  const page = await context.newPage();
  const errors = [];
  const missing = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    // Resources that are not found are listed in `missing` by their path.
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      errors.push(message.text());
    }
  });
  page.on("response", (response) => {
    if (response.status() >= 400) missing.push(new URL(response.url()).pathname);
  });
  await page.goto(`${server.origin}/index.html`);
  await wait_for_dom_loaded(page);
  return {
    page,
    context,
    errors,
    missing,
    outside_requests,
    requested,
    deliver: (name, message) =>
      page.evaluate(([n, m]) => window.__deliver(n, m), [name, message]),
    record: () => page.evaluate(() => window.__record),
  };
}

async function wait_for_dom_loaded(page) {
  await page.waitForFunction(() =>
    (window.__record?.emitted ?? []).some((event) => event.name === "dom_loaded"),
  );
}

/// What an icon container shows once it is drawn: null when it holds no icon, else
/// {prefix, icon, spin, colour, height}. Waits while the icon's font is still loading.
async function icon_in(page, id) {
  const handle = await page.waitForFunction(
    (element_id) => {
      const container = document.getElementById(element_id);
      const node = container.querySelector("i, svg");
      if (!node) return { none: true };
      return window.__describe_icon(node);
    },
    id,
  );
  const value = await handle.jsonValue();
  return value.none ? null : value;
}

/// The same for every icon that `selector` finds, in document order, once all are drawn.
async function icons_of(page, selector) {
  const handle = await page.waitForFunction((css) => {
    const icons = Array.from(document.querySelectorAll(css), window.__describe_icon);
    return icons.every(Boolean) && icons;
  }, selector);
  return handle.jsonValue();
}

/// Text and markup facts of an element: its text, and whether it holds any element children.
async function text_of(page, id) {
  return page.evaluate((element_id) => {
    const element = document.getElementById(element_id);
    return {
      text: element.textContent,
      elements: Array.from(element.querySelectorAll("*")).map((child) => child.tagName),
    };
  }, id);
}

async function visibility_of(page, id) {
  return page.evaluate((element_id) => {
    const style = getComputedStyle(document.getElementById(element_id));
    return { visibility: style.visibility, display: style.display };
  }, id);
}

async function save_screenshot(page, name) {
  await fsp.mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name), fullPage: true });
}

/// The page server and the browser of the calling test file: started on the first page that
/// is opened, whichever hook or test opens it, and stopped by an after hook.
/// `open(options)` leaves closing the page's context to the caller; `with_page(options, body)`
/// closes it once `body(handle)` has finished.
function page_suite() {
  let started = null;
  const start = async () => {
    const server = await start_page_server();
    try {
      return { server, browser: await launch_browser() };
    } catch (error) {
      await server.close();
      throw error;
    }
  };
  after(async () => {
    if (started === null) return;
    const { server, browser } = await started;
    await browser.close();
    await server.close();
  });
  const open = async (options) => {
    started ??= start();
    const { server, browser } = await started;
    return open_page(browser, server, options);
  };
  const with_page = async (options, body) => {
    const handle = await open(options);
    try {
      return await body(handle);
    } finally {
      await handle.context.close();
    }
  };
  return { open, with_page };
}

/// Emitted events with the given name, in order.
async function sent(handle, name) {
  const record = await handle.record();
  return record.emitted.filter((event) => event.name === name);
}

module.exports = {
  page_suite,
  open_page,
  wait_for_dom_loaded,
  icon_in,
  icons_of,
  text_of,
  visibility_of,
  save_screenshot,
  sent,
};
