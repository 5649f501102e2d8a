// The page's script: listens for the back end's events, shows what they carry as plain text,
// and sends the user's choices back. Runs in the document head, before the body exists.
"use strict";

// Page settings: the maker's apps site (scheme and host) and the program's download page.
const APPS_SITE = "https://apps.velquor.example";
const DOWNLOAD_PAGE = "https://www.velquor.example/file-sender.html";

const NO_KEY_TEXT = "No key (local sharing only)";
const NO_FILE_TEXT = "No file selected";

// The live data URL, the live-app link built from it, and the local link.
var ldu;
var lau;
var idu;
// Whether `ldu` stands for a failed live data URL, so that later calls keep the bare app link.
let live_data_failed = false;

const shell_events = window.glentfileShell.event;

// The page's elements, looked up once the document has been parsed.
let el = null;
// Events that arrive while the document is still being parsed, handled right after the lookup.
const early_events = [];

// The check pass repeats its events every second: each write below leaves the document alone
// when it already shows what is asked, so that a repeated event costs no layout or paint.
function set_visible(element, visible) {
  const visibility = visible ? "visible" : "hidden";
  if (element.style.visibility !== visibility) element.style.visibility = visibility;
}

function set_text(element, text) {
  if (element.childElementCount === 0 && element.textContent === text) return;
  element.textContent = text;
}

// A line break, then the text.
function set_break_and_text(element, text) {
  const [first, second] = element.childNodes;
  const shown =
    element.childNodes.length === 2 &&
    first.nodeName === "BR" &&
    second.nodeType === Node.TEXT_NODE &&
    second.data === text;
  if (!shown) element.replaceChildren(document.createElement("br"), text);
}

function set_attribute(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

function icon(classes, colour) {
  const i = document.createElement("i");
  i.className = `${classes} icon-${colour}`;
  return i;
}

// What each icon holder shows, as a key of its content: Font Awesome's script, where it
// draws the icons, replaces the elements themselves.
const filled = new WeakMap();

// Empties an icon holder and fills it with the given nodes (strings become text nodes),
// unless it already shows `key`.
function fill(element, key, ...nodes) {
  if (filled.get(element) === key) return;
  filled.set(element, key);
  element.replaceChildren(...nodes);
}

function fill_icon(element, icon_row) {
  if (icon_row === null) fill(element, "");
  else fill(element, icon_row.join(" "), icon(...icon_row));
}

function emit_key(event_name, name, value) {
  shell_events.emit(event_name, { name: name, value: value });
}

function copy_text(text) {
  if (text === undefined) return;
  try {
    const pending = window.glentfileShell.clipboard.writeText(text);
    if (pending && typeof pending.catch === "function") pending.catch(() => {});
  } catch (_) {
    // A failed clipboard write goes unnoticed.
  }
}

function lau2clip() {
  copy_text(lau);
}

function ldu2clip() {
  copy_text(ldu);
}

function idu2clip() {
  copy_text(idu);
}

function show_links() {
  if (ldu !== undefined && ldu !== "") {
    set_visible(el.live_outer, true);
    if (ldu === "ERROR" || live_data_failed) {
      live_data_failed = true;
      lau = "";
      // A space, so that copying the data link never puts the empty text on the clipboard.
      ldu = " ";
      set_attribute(el.lalink, "href", `${APPS_SITE}/live/`);
    } else {
      // The apps site reads the data address unencoded.
      lau = `${APPS_SITE}/live/?url=${ldu}`;
      set_attribute(el.lalink, "href", lau);
    }
  } else {
    set_visible(el.live_outer, false);
    lau = "";
  }
}

function show_local_link() {
  if (idu !== undefined && idu !== "") {
    set_visible(el.local_outer, true);
    set_text(el.idshow, idu);
  } else {
    set_visible(el.local_outer, false);
  }
}

function api_keys_change() {
  ldu = "";
  lau = "";
  live_data_failed = false;
  show_links();
  show_local_link();
  if (el.key_names.options.length > 0) {
    // The list may cut a long name; its title shows the whole.
    set_attribute(el.key_names, "title", el.key_names.selectedOptions[0]?.text ?? "");
    set_visible(el.key_del, true);
    emit_key("api_key_set", el.key_names.value, "");
  } else {
    set_visible(el.key_del, false);
  }
}

function api_key_check() {
  set_visible(el.key_add, el.key_new.value !== "" && el.key_new_name.value !== "");
}

function api_key_add() {
  emit_key("api_key_add", el.key_new_name.value, el.key_new.value);
  el.key_new_name.value = "";
  el.key_new.value = "";
  api_key_check();
}

function api_key_del() {
  if (el.key_names.options.length > 0) emit_key("api_key_del", el.key_names.value, "");
}

// Reads the key-names message; a message that is not one gives an empty list.
function parse_key_names(message) {
  let parsed;
  try {
    parsed = JSON.parse(message);
  } catch (_) {
    return { names: [], selected: "" };
  }
  const names = Array.isArray(parsed?.names)
    ? parsed.names.filter((name) => typeof name === "string")
    : [];
  const selected = typeof parsed?.selected === "string" ? parsed.selected : "";
  return { names, selected };
}

function on_set_api_key_names(message) {
  const list = el.key_names;
  list.replaceChildren();
  const { names, selected } = parse_key_names(message);
  for (const text of [NO_KEY_TEXT, ...names]) list.add(new Option(text, text));
  if (selected !== "") {
    // With equal names the first one is shown.
    const index = Array.from(list.options).findIndex((option) => option.value === selected);
    if (index >= 0) list.selectedIndex = index;
  }
  api_keys_change();
}

const CHECK = ["fa-regular fa-circle-check", "green"];
const CROSS = ["fa-regular fa-circle-xmark", "red"];
const SPINNER = ["fa-solid fa-spinner fa-spin", "black"];
const EXCLAMATION = ["fa-solid fa-circle-exclamation", "red"];

const GENERAL_STATUS = {
  check_file_exists: [SPINNER, "Checking if file already exists"],
  internet_failed: [CROSS, "Internet failed: check your connectivity"],
  remote_server: [CROSS, "Remote server issue. Try again"],
  unauthorized: [EXCLAMATION, "Invalid key"],
  unknown_error: [EXCLAMATION, "Unknown error"],
  match_id_invalid: [EXCLAMATION, "Glent file has invalid match ID"],
  file_invalid: [EXCLAMATION, "Could not parse glent file (file might be invalid)"],
};

function on_general_status(message) {
  const known = Object.hasOwn(GENERAL_STATUS, message) ? GENERAL_STATUS[message] : null;
  const [icon_row, text] =
    message === "na"
      ? [null, ""]
      : (known ?? [["fa-solid fa-circle-exclamation", "blue"], message]);
  fill_icon(el.general_status, icon_row);
  set_text(el.general_msg, text);
}

function on_glent_file_status(message) {
  if (message === "ok") {
    fill_icon(el.glent_file_status, CHECK);
    set_text(el.status_msg, "");
  } else if (message.startsWith("ok:")) {
    fill_icon(el.glent_file_status, CHECK);
    set_break_and_text(el.status_msg, message.slice("ok:".length));
  } else if (message === "uploading") {
    fill_icon(el.glent_file_status, SPINNER);
    set_text(el.status_msg, "");
  } else {
    fill_icon(el.glent_file_status, CROSS);
    set_text(el.status_msg, message);
  }
}

function on_glent_local_status(message) {
  const label = "Local glent file status: ";
  if (message === "ok") {
    fill(el.glent_local_status, "ok", label, icon(...CHECK));
    set_text(el.local_status_msg, "");
  } else if (message === "na") {
    fill(el.glent_local_status, "");
    set_text(el.local_status_msg, "");
  } else {
    fill(el.glent_local_status, "failed", label, icon(...CROSS));
    set_text(el.local_status_msg, message);
  }
}

function on_storage_area(message) {
  set_text(el.storage_area, message === "na" ? "" : `Storage area: ${message}`);
}

function on_set_league_logo(message) {
  if (message === "") {
    set_visible(el.league_logo, false);
  } else {
    set_attribute(el.league_logo, "src", message);
    set_visible(el.league_logo, true);
  }
}

function on_set_glent_file(message) {
  set_text(el.glent_file, message === "" ? NO_FILE_TEXT : `Glent file: ${message}`);
  if (el.glent_file.classList.contains("no-glent-file") !== (message === "")) {
    el.glent_file.classList.toggle("no-glent-file");
  }
  show_links();
}

function on_local_ip(message) {
  idu = message;
  show_local_link();
}

function on_set_live_data_url(message) {
  ldu = message;
  live_data_failed = false;
  show_links();
}

function on_update_available() {
  if (el.update.style.display !== "block") el.update.style.display = "block";
}

const BACK_END_EVENTS = {
  set_league_logo: on_set_league_logo,
  set_api_key_names: on_set_api_key_names,
  set_glent_file: on_set_glent_file,
  general_status: on_general_status,
  storage_area: on_storage_area,
  glent_file_status: on_glent_file_status,
  glent_local_status: on_glent_local_status,
  local_ip: on_local_ip,
  set_live_data_url: on_set_live_data_url,
  update_available: on_update_available,
};

function message_of(event) {
  const message = event?.payload?.message;
  return typeof message === "string" ? message : String(message ?? "");
}

for (const [name, handler] of Object.entries(BACK_END_EVENTS)) {
  shell_events.listen(name, (event) => {
    const message = message_of(event);
    if (el === null) early_events.push(() => handler(message));
    else handler(message);
  });
}

function look_up_elements() {
  const byId = (id) => document.getElementById(id);
  return {
    apps_link: byId("apps-link"),
    league_logo: byId("league-logo"),
    update: byId("update"),
    download_link: byId("download-link"),
    glent_file: byId("glent-file"),
    selbut: byId("selbut"),
    key_names: byId("api-key-names"),
    key_del: byId("api-key-del"),
    key_new: byId("api-key-new"),
    key_new_name: byId("api-key-new-name"),
    key_add: byId("api-key-add"),
    general_status: byId("general-status"),
    general_msg: byId("general-msg"),
    live_outer: byId("live-outer"),
    glent_file_status: byId("glent-file-status"),
    status_msg: byId("status-msg"),
    storage_area: byId("storage-area"),
    lalink: byId("lalink"),
    glent_local_status: byId("glent-local-status"),
    local_status_msg: byId("local-status-msg"),
    local_outer: byId("local-outer"),
    idshow: byId("idshow"),
  };
}

// The icons are drawn with the style sheet's web fonts. Where they cannot be loaded, Font
// Awesome's script draws the same icons as pictures instead.
const ICON_FONTS = ['400 1em "Font Awesome 6 Free"', '900 1em "Font Awesome 6 Free"'];
const ICON_SCRIPT = "/assets/fontawesome.all.min.js";

function load_icon_script() {
  const script = document.createElement("script");
  script.src = ICON_SCRIPT;
  document.head.append(script);
}

// Once the style sheets are in (the document's load), so that their font faces are known.
function draw_icons() {
  Promise.all(ICON_FONTS.map((font) => document.fonts.load(font))).then((found) => {
    const loaded = found.every(
      (faces) => faces.length > 0 && faces.every((face) => face.status === "loaded"),
    );
    if (!loaded) load_icon_script();
  }, load_icon_script);
}

window.addEventListener("load", draw_icons);

document.addEventListener("DOMContentLoaded", () => {
  el = look_up_elements();
  el.apps_link.href = APPS_SITE;
  el.download_link.href = DOWNLOAD_PAGE;
  el.selbut.addEventListener("click", () => shell_events.emit("select_file"));
  for (const handle of early_events.splice(0)) handle();
  shell_events.emit("dom_loaded");
});
