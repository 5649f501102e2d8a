#!/usr/bin/python3
# The whole program end to end in its real window: the page through WebKitWebDriver, the native
# dialogs and Control+Q through xdotool, the upload service and the local share on 127.0.0.1.
import argparse
import errno
import json
import math
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request

import pixels
from selenium import webdriver
from selenium.webdriver.common.by import By

MAIN_TITLE = "Glentfile sender"
QUESTION_TITLE = "Confirm file overwrite?"
KEY_NAME = "e2e key"
LOCAL_SHARE_PORT = 7474
PORT_TAKEN = (f"port {LOCAL_SHARE_PORT} is already in use by another program; stop it and run "
              "again")
TYPE_DELAY_MS = "80"
SCREEN = (1280, 1024)

# Every area the page can show at once: the update notice, the league logo, a key list, the
# Internet area with a long server message and the local area with its link.
LONG_MESSAGE = ("Processed 214 rallies of the 2024-05-18 KPL final, 5 sets with 0 warnings; "
                "live data stays available to subscribers under the link below until the match "
                "is closed by the organiser")
BUSIEST = [
    ("set_api_key_names", json.dumps({"names": ["Club key", "League key"],
                                      "selected": "League key"})),
    ("set_league_logo", "/assets/kpl_logo.png"),
    ("update_available", "update_available"),
    ("set_glent_file", "2024-05-18 KPL final.dvw"),
    ("general_status", "API key needed for internet sharing"),
    ("set_live_data_url", "https://127.0.0.1:9/live/20240518-final"),
    ("glent_file_status", "ok:" + LONG_MESSAGE),
    ("storage_area", "shared KPL folder"),
    ("glent_local_status", "ok"),
    ("local_ip", "http://127.0.0.1:7474/live.dvw"),
]
BUSY_STORAGE_AREA = "Storage area: shared KPL folder"
# (element id, the horizontal band of its box that holds its text): the drop-down's band
# leaves out its arrow, the inputs' the empty rest of the field.
READABLE_CONTROLS = [
    ("api-key-names", (0.0, 0.7)),
    ("selbut", (0.0, 1.0)),
    ("api-key-del", (0.0, 1.0)),
    ("api-key-new", (0.0, 0.5)),
    ("api-key-new-name", (0.0, 0.5)),
    ("api-key-add", (0.0, 1.0)),
]


# (event, message, the icon's holder, the icon it shows), every status icon the page draws.
STATUS_ICONS = [
    ("general_status", "check_file_exists", "general-status",
     ("fa-solid fa-spinner fa-spin", "black")),
    ("general_status", "unauthorized", "general-status",
     ("fa-solid fa-circle-exclamation", "red")),
    ("general_status", "internet_failed", "general-status", ("fa-regular fa-circle-xmark", "red")),
    ("general_status", "API key needed for internet sharing", "general-status",
     ("fa-solid fa-circle-exclamation", "blue")),
    ("glent_file_status", "uploading", "glent-file-status",
     ("fa-solid fa-spinner fa-spin", "black")),
    ("glent_file_status", "failed", "glent-file-status", ("fa-regular fa-circle-xmark", "red")),
    ("glent_file_status", "ok", "glent-file-status", ("fa-regular fa-circle-check", "green")),
    ("glent_local_status", "No local network", "glent-local-status",
     ("fa-regular fa-circle-xmark", "red")),
    ("glent_local_status", "ok", "glent-local-status", ("fa-regular fa-circle-check", "green")),
]
# The icons' own colours, kept in the light scheme.
PART_COLOURS = {"black": (0, 0, 0), "red": (255, 0, 0), "green": (0, 128, 0), "blue": (0, 0, 255)}
ICON_MARGIN = 4
RING_MARGIN = 6
# Every control the keyboard can reach on the busiest page, as CSS selectors, with its box.
FOCUSABLE_CONTROLS = """
    const controls = {};
    for (const element of document.querySelectorAll('a[href], button, input, select')) {
      if (getComputedStyle(element).visibility !== 'visible') continue;
      const name = element.id ? `#${element.id}` : `[onclick="${element.getAttribute('onclick')}"]`;
      const box = element.getBoundingClientRect();
      controls[name] = {left: box.left, top: box.top, right: box.right, bottom: box.bottom};
    }
    return controls;"""
# 200 characters without a space.
LONG_NAME = ("Regional" + "League" * 40)[:200]
LONG_TEXTS = [
    ("set_api_key_names", json.dumps({"names": ["Club key", LONG_NAME], "selected": LONG_NAME})),
    ("set_glent_file", LONG_NAME + ".dvw"),
    ("general_status", LONG_NAME),
    ("set_live_data_url", "https://127.0.0.1:9/live/20240518-final"),
    ("glent_file_status", "ok:" + LONG_NAME),
    ("storage_area", f"shared {LONG_NAME} folder"),
]
LONG_TEXT_HOLDERS = ["api-key-names", "glent-file", "general-msg", "status-msg", "storage-area"]

# A step that only looks at the page: when it finds a fault there, the later steps still run.
LOOKS_ONLY = "looks only"


class StepFailed(Exception):
    pass


def wait_for(what, probe, timeout=30.0, interval=0.1):
    """Polls probe() until it returns something truthy; fails with `what` at the deadline."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except Exception as error:  # a page or process still on its way
            last_error = error
        time.sleep(interval)
    detail = f" (last error: {last_error})" if last_error else ""
    raise StepFailed(f"timed out waiting for {what}{detail}")


class Processes:
    """Every process this run starts, ended by its own PID when the run is over."""

    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        self.started.append(process)
        return process

    def end_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


class UploadServiceLog:
    """Reads the service's stdout: its ports first, then one line per request."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.ports = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.rstrip("\n")
            with self.lock:
                if line.startswith("port "):
                    self.ports.append(int(line.split()[1]))
                else:
                    self.lines.append(line)

    def requests(self, operation, needle=""):
        with self.lock:
            return [line for line in self.lines if f"/uplive/{operation}?" in line and needle in line]


def start_xvfb(processes):
    read_end, write_end = os.pipe()
    processes.start(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
         "-nolisten", "tcp"],
        pass_fds=(write_end,),
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    with os.fdopen(read_end) as display_number:
        number = display_number.readline().strip()
    if not number:
        raise StepFailed("Xvfb did not report its display")
    return f":{number}"


class Desktop:
    """xdotool and ImageMagick on the run's own display."""

    def __init__(self, env, artifacts):
        self.env = env
        self.artifacts = artifacts
        self.shots = 0

    def xdotool(self, *args):
        result = subprocess.run(
            ["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=60
        )
        if result.returncode != 0:
            raise StepFailed(f"xdotool {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout.strip()

    def visible_windows(self, title_pattern):
        result = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", title_pattern],
            env=self.env, capture_output=True, text=True, timeout=30,
        )
        return result.stdout.split()

    def window_named(self, title_pattern, what):
        return wait_for(what, lambda: (self.visible_windows(title_pattern) or [None])[0])

    def focus(self, window):
        self.xdotool("windowfocus", "--sync", window)

    def type_text(self, window, text):
        self.focus(window)
        self.xdotool("type", "--delay", TYPE_DELAY_MS, "--clearmodifiers", text)

    def key(self, window, *keys):
        self.focus(window)
        self.xdotool("key", "--delay", TYPE_DELAY_MS, "--clearmodifiers", *keys)

    def pointer_away(self):
        """The pointer to the screen's far corner, off the window: nothing shows a hover."""
        self.xdotool("mousemove", "--sync", str(SCREEN[0] - 1), str(SCREEN[1] - 1))

    def grab(self, left, top, width, height):
        """The screen's pixels in a rectangle, as rows of (r, g, b)."""
        raw = subprocess.run(
            ["import", "-window", "root", "-crop", f"{width}x{height}+{left}+{top}", "+repage",
             "-depth", "8", "rgb:-"],
            env=self.env, capture_output=True, check=True, timeout=60).stdout
        return pixels.rgb_rows(raw, width)

    def screenshot(self, name):
        self.shots += 1
        path = os.path.join(self.artifacts, f"{self.shots:02d}-{name}.png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        return path


def fetch_local_share():
    # Only ever through loopback, never the machine's own network address.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open("http://127.0.0.1:7474/live.dvw", timeout=10) as reply:
        return reply.read()


def save_match_file(path, content):
    # Written in place, the way match software saves over its file.
    with open(path, "wb") as file:
        file.write(content)
        file.flush()
        os.fsync(file.fileno())


class EndToEnd:
    def __init__(self, args):
        self.args = args
        self.processes = Processes()
        self.results = []
        self.driver = None
        self.driver_process = None
        self.program_pid = None

    # --- set-up --------------------------------------------------------------------------

    def start_services(self):
        self.root = tempfile.mkdtemp(prefix="glentfile-e2e-")
        home = os.path.join(self.root, "home")
        config = os.path.join(self.root, "config")
        self.files = os.path.join(self.root, "f")
        for folder in (home, config, self.files):
            os.makedirs(folder, mode=0o700)
        os.makedirs(self.args.artifacts, exist_ok=True)
        for old in os.listdir(self.args.artifacts):
            if old.endswith(".png"):
                os.remove(os.path.join(self.args.artifacts, old))

        base = {k: v for k, v in os.environ.items() if not k.startswith("GLENTFILE_")}
        base.update(HOME=home, XDG_CONFIG_HOME=config, GSETTINGS_BACKEND="memory",
                    no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost",
                    LC_ALL="C.UTF-8")
        for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"):
            base.pop(proxy, None)

        # Credentials travel in the environment only, never on a command line.
        user = "glentfile-" + secrets.token_hex(3)
        password = secrets.token_urlsafe(18)
        service_env = dict(base, GLENTFILE_SERVICE_USER=user, GLENTFILE_SERVICE_PASSWORD=password)
        ca_file = os.path.join(self.root, "ca.pem")
        answers = os.path.join(self.root, "answers.json")
        with open(answers, "w") as out:
            # The first file is new online; the second choice finds a file of its name.
            json.dump({"file_exists": [
                {"status": 200},
                {"status": 409, "body": {"filename": "other.dvw", "folder": "", "shared": 0}},
            ]}, out)
        service = self.processes.start(
            [self.args.service, "--ca-file", ca_file, "--instances", "2", "--answers", answers],
            env=service_env, stdout=subprocess.PIPE, text=True,
        )
        self.service = UploadServiceLog(service)
        wait_for("the upload service's two ports", lambda: len(self.service.ports) == 2, 20)
        primary, secondary = self.service.ports

        display = start_xvfb(self.processes)
        self.env = dict(base, DISPLAY=display)
        self.desktop = Desktop(self.env, self.args.artifacts)

        self.program_env = dict(
            self.env,
            GLENTFILE_CONFIG=os.path.join(self.root, "no-config.json"),
            GLENTFILE_UPLOAD_SERVER_1=f"https://127.0.0.1:{primary}/uplive",
            GLENTFILE_UPLOAD_SERVER_2=f"https://127.0.0.1:{secondary}/uplive",
            GLENTFILE_DOWNLOAD_HOST=f"https://127.0.0.1:{primary}",
            GLENTFILE_PROBE_ADDRESS="127.0.0.1",
            GLENTFILE_PROBE_PORT=str(primary),
            GLENTFILE_CA_FILE=ca_file,
            GLENTFILE_SERVICE_USER=user,
            GLENTFILE_SERVICE_PASSWORD=password,
            GLENTFILE_PASS_PHRASE=secrets.token_urlsafe(24),
            GLENTFILE_AUTOMATION="1",
        )

    def start_program(self, theme, config):
        """Starts the program through a WebKitWebDriver of its own, with the GTK theme given and
        a settings folder of its own."""
        os.makedirs(config, mode=0o700, exist_ok=True)
        env = dict(self.program_env, GTK_THEME=theme, XDG_CONFIG_HOME=config)
        driver_port = free_loopback_port()
        self.driver_process = self.processes.start(
            ["WebKitWebDriver", f"--port={driver_port}", "--host=127.0.0.1"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        options = webdriver.WebKitGTKOptions()
        options.binary_location = os.path.abspath(self.args.program)
        options.set_capability("browserName", "vq-glentfile-sender")
        url = f"http://127.0.0.1:{driver_port}"
        wait_for("WebKitWebDriver", lambda: port_open(driver_port), 20)
        self.driver = webdriver.Remote(command_executor=url, options=options)

    def end_program(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass  # the program has gone already: Control+Q ended it
            self.driver = None
        if self.program_pid is not None and process_alive(self.program_pid):
            os.kill(self.program_pid, 15)
        self.program_pid = None
        if self.driver_process is not None and self.driver_process.poll() is None:
            self.driver_process.terminate()
            self.driver_process.wait(timeout=10)
        self.driver_process = None

    def tear_down(self):
        self.end_program()
        self.processes.end_all()
        shutil.rmtree(self.root, ignore_errors=True)

    # --- page helpers --------------------------------------------------------------------

    def element(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text_of(self, element_id):
        return self.element(element_id).text

    def shown(self, element_id):
        return self.driver.execute_script(
            "return getComputedStyle(document.getElementById(arguments[0])).visibility;",
            element_id) == "visible"

    def choose_file(self, path):
        """Clicks "Select glent file" and types the path into the native file chooser."""
        before = set(self.desktop.visible_windows("."))
        self.element("selbut").click()
        chooser = wait_for("the file chooser", lambda: next(
            (w for w in self.desktop.visible_windows(".") if w not in before), None))
        # GTK's chooser opens its location entry on Control+L.
        self.desktop.key(chooser, "ctrl+l")
        self.desktop.type_text(chooser, path)
        self.desktop.screenshot("path-typed")
        self.desktop.key(chooser, "Return")
        wait_for("the file chooser to close",
                 lambda: chooser not in self.desktop.visible_windows("."))

    # --- the steps -----------------------------------------------------------------------

    def step_page_loads(self):
        wait_for("the page's key list", lambda: self.driver.execute_script(
            "const s = document.getElementById('api-key-names');"
            "return s && s.options.length > 0 && s.options[0].text;")
            == "No key (local sharing only)")
        if self.text_of("glent-file") != "No file selected":
            raise StepFailed(f"file line reads {self.text_of('glent-file')!r}")
        # The file chooser borrows the window's title: keep the window found first.
        self.main_window = self.desktop.window_named(f"^{re.escape(MAIN_TITLE)}$",
                                                     "the main window")
        self.program_pid = int(self.desktop.xdotool("getwindowpid", self.main_window))
        self.desktop.screenshot("loaded")

    def step_add_key(self):
        self.element("api-key-new").send_keys("e2e-" + secrets.token_hex(8))
        self.element("api-key-new-name").send_keys(KEY_NAME)
        wait_for("the add button", lambda: self.shown("api-key-add"))
        self.element("api-key-add").click()
        wait_for("the new key selected", lambda: self.driver.execute_script(
            "const s = document.getElementById('api-key-names');"
            "return s.options[s.selectedIndex].value;") == KEY_NAME)
        if self.element("api-key-new").get_attribute("value") != "":
            raise StepFailed("the key input kept its text after the add")

    def step_choose_and_upload(self):
        self.match_file = os.path.join(self.files, "match.dvw")
        self.first_bytes = b"first version\r\n" + secrets.token_bytes(2048)
        save_match_file(self.match_file, self.first_bytes)
        self.choose_file(self.match_file)
        wait_for("the file name on the page",
                 lambda: self.text_of("glent-file") == "Glent file: match.dvw")
        wait_for("the existence check", lambda: self.service.requests("file_exists", "authorized"))
        upload = wait_for("the first upload", lambda: self.service.requests(
            "upload", "file=match.dvw"))
        if " unauthorized" in upload[0]:
            raise StepFailed(f"upload sent without the service's credentials: {upload[0]}")
        wait_for("the upload's message", lambda: self.text_of("status-msg") == "stored")
        wait_for("the Internet area", lambda: self.shown("live-outer"))
        primary = self.service.ports[0]
        link = self.element("lalink").get_attribute("href")
        if not link.endswith(f"/live/?url=https://127.0.0.1:{primary}/live/m-1"):
            raise StepFailed(f"live-app link is {link!r}")
        # A machine with no routed IPv4 address shows "No local network" in place of the link.
        wait_for("the local link or its absence", lambda: self.text_of("idshow").endswith(
            ":7474/live.dvw") or self.text_of("local-status-msg") == "No local network")
        self.desktop.screenshot("uploaded")

    def step_local_share(self):
        served = wait_for("the local share", fetch_local_share)
        if served != self.first_bytes:
            raise StepFailed(f"served {len(served)} bytes, not the file's {len(self.first_bytes)}")

    def step_saved_again(self):
        uploads_before = len(self.service.requests("upload", "file=match.dvw"))
        self.second_bytes = b"second version\r\n" + secrets.token_bytes(4096)
        save_match_file(self.match_file, self.second_bytes)
        # The watcher may also see the file half written; the saved bytes must arrive.
        size = f"{len(self.second_bytes)} bytes]"
        upload = wait_for("the next upload with the saved bytes", lambda: [
            line for line in self.service.requests("upload", "file=match.dvw")[uploads_before:]
            if size in line])
        if "match_id=m-1" not in upload[0]:
            raise StepFailed(f"next upload does not carry the match identifier: {upload[0]}")
        wait_for("the new bytes on the local share",
                 lambda: fetch_local_share() == self.second_bytes)

    def step_decline_overwrite(self):
        other = os.path.join(self.files, "other.dvw")
        save_match_file(other, b"another match\r\n")
        self.choose_file(other)
        question = self.desktop.window_named(f"^{re.escape(QUESTION_TITLE)}$",
                                             "the overwrite question")
        self.desktop.screenshot("question")
        # The question opens on "Yes, overwrite" (its default); Tab moves to "No, do not
        # overwrite" and space presses it.
        self.desktop.key(question, "Tab")
        self.desktop.screenshot("no-focused")
        self.desktop.key(question, "space")
        wait_for("the question to close",
                 lambda: not self.desktop.visible_windows(f"^{re.escape(QUESTION_TITLE)}$"))
        wait_for("the file line reset", lambda: self.text_of("glent-file") == "No file selected")
        if self.service.requests("upload", "file=other.dvw"):
            raise StepFailed("the declined file was uploaded")
        self.desktop.screenshot("declined")

    def step_quit(self):
        self.desktop.key(self.main_window, "ctrl+q")
        wait_for("the program to end", lambda: not process_alive(self.program_pid), 20)
        if self.service.requests("upload", "file=other.dvw"):
            raise StepFailed("the declined file was uploaded")

    def step_busiest_view(self, scheme):
        """The busiest state in the real window: everything is in view at 900 x 700, and every
        control's text stands out from what the web view draws behind it."""
        dark = scheme == "dark"
        if self.driver.execute_script(
                "return matchMedia('(prefers-color-scheme: dark)').matches;") != dark:
            raise StepFailed(f"the page does not see the {scheme} scheme")
        # The key list makes the page select a key, and the back end answers with the storage
        # area "na". The page already holds that answer from its load (its list always has the
        # no-key entry, so it sent "api_key_set" then too), and the window does not deliver it
        # again: once the key is selected, the busy state's own deliveries stand, and the
        # area's text below shows that they did.
        self.deliver(*BUSIEST[0])
        wait_for("the key list shown", lambda: self.driver.execute_script(
            "return document.getElementById('api-key-names').value;") == "League key")
        for name, message in BUSIEST[1:]:
            self.deliver(name, message)
        self.element("api-key-new").send_keys("busy-key")
        self.element("api-key-new-name").send_keys("Busy key")
        wait_for("the busy page drawn", lambda: self.driver.execute_script(
            "return document.getElementById('league-logo').complete"
            " && document.fonts.status === 'loaded'"
            " && getComputedStyle(document.getElementById('api-key-add')).visibility === 'visible'"
            " && getComputedStyle(document.getElementById('local-outer')).visibility === 'visible'"
            " && document.getElementById('status-msg').textContent.length > 100;"))
        self.desktop.screenshot(f"busiest-{scheme}")
        storage_area = self.text_of("storage-area")

        view = self.driver.execute_script("""
            const bottom = (id) => document.getElementById(id).getBoundingClientRect().bottom;
            return {width: innerWidth, height: innerHeight,
                    scroll_width: document.documentElement.scrollWidth,
                    scroll_height: document.documentElement.scrollHeight,
                    lowest: Math.max(...['live-outer', 'storage-area', 'glent-local-status',
                                         'local-outer', 'idshow'].map(bottom))};""")
        icons = self.driver.execute_script("""
            return ['glent-file-status', 'glent-local-status'].map((id) => {
              const icon = document.querySelector(`#${id} i`);
              return icon && [icon.className, Math.round(icon.getBoundingClientRect().height),
                              getComputedStyle(icon).fontFamily];
            });""")
        if (view["width"], view["height"]) != (900, 700):
            raise StepFailed(f"the view is {view['width']} x {view['height']}, not 900 x 700")
        problems = [f"status icon not drawn 24 px high from the icon font: {icon}"
                    for icon in icons
                    if not icon or icon[1] != 24 or "Font Awesome 6 Free" not in icon[2]]
        if view["scroll_height"] > view["height"] or view["lowest"] > view["height"]:
            problems.append(f"the page is {view['scroll_height']} px tall, its lowest area ends "
                            f"at {view['lowest']:.0f} px: below the fold of {view['height']} px")
        if view["scroll_width"] > view["width"]:
            problems.append(f"the page is {view['scroll_width']} px wide")
        for control_id, band in READABLE_CONTROLS:
            element = self.element(control_id)
            text_colour = pixels.css_colour(self.driver.execute_script(
                "return getComputedStyle(document.getElementById(arguments[0])).color;",
                control_id))
            ground, ink = pixels.text_against_ground(element.screenshot_as_png, *band)
            said, drawn = pixels.contrast(text_colour, ground), pixels.contrast(ink, ground)
            if said < 4.5 or drawn < 3:
                problems.append(f"{control_id} unreadable: text {text_colour} on {ground} "
                                f"({said:.1f}:1), the most distinct pixel {ink} ({drawn:.1f}:1)")
        if storage_area != BUSY_STORAGE_AREA or self.text_of("storage-area") != storage_area:
            problems.append(f"the storage area reads {self.text_of('storage-area')!r}, "
                            f"not the busy state's {BUSY_STORAGE_AREA!r}")
        if problems:
            raise StepFailed("; ".join(problems))

    def deliver(self, name, message):
        """Hands the page a back-end event the way the shell delivers one."""
        self.driver.execute_script(
            "window.__glentfileShellDeliver(arguments[0], {message: arguments[1]});", name, message)

    def page_pixels(self, box, margin):
        """The pixels the window shows for a box of the page (CSS pixels, as
        getBoundingClientRect gives it) and `margin` pixels around it, once the page has drawn
        its latest change and two grabs in a row agree (a turning icon never does). Grabbed
        from the screen: WebDriver's screenshot waits for the view's next frame, which a page at
        rest does not draw."""
        geometry = dict(line.split("=", 1) for line in self.desktop.xdotool(
            "getwindowgeometry", "--shell", self.main_window).splitlines())
        view_width, view_height, ratio = self.driver.execute_script(
            "return [innerWidth, innerHeight, devicePixelRatio];")
        if ratio != 1:
            raise StepFailed(f"the page is drawn at {ratio} device pixels per CSS pixel")
        # The web view fills the window below its menu bar.
        origin_x = int(geometry["X"]) + int(geometry["WIDTH"]) - view_width
        origin_y = int(geometry["Y"]) + int(geometry["HEIGHT"]) - view_height
        left, top = math.floor(box["left"]) - margin, math.floor(box["top"]) - margin
        right, bottom = math.ceil(box["right"]) + margin, math.ceil(box["bottom"]) + margin
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        grabbed = None
        for _ in range(10):
            previous = grabbed
            grabbed = self.desktop.grab(origin_x + left, origin_y + top, right - left,
                                        bottom - top)
            if grabbed == previous:
                break
            time.sleep(0.05)
        return grabbed

    def step_status_icons(self, scheme):
        """Every status icon stands out at least 3:1 from what is drawn behind it; in the light
        scheme each keeps its own colour."""
        self.desktop.pointer_away()
        problems = []
        for name, message, holder, (classes, colour) in STATUS_ICONS:
            self.deliver(name, message)
            icon = wait_for(f"the icon of {name} {message!r}", lambda: self.driver.execute_script(
                """const icon = document.querySelector(`#${arguments[0]} i`);
                   if (!icon || icon.className !== arguments[1]) return null;
                   const box = icon.getBoundingClientRect();
                   return {left: box.left, top: box.top, right: box.right,
                           bottom: box.bottom, colour: getComputedStyle(icon).color};""",
                holder, f"{classes} icon-{colour}"))
            ground, ink = pixels.icon_against_ground(self.page_pixels(icon, ICON_MARGIN),
                                                     ICON_MARGIN)
            drawn = pixels.css_colour(icon["colour"])
            said, seen = pixels.contrast(drawn, ground), pixels.contrast(ink, ground)
            what = f"{name} {message!r} ({colour} {classes})"
            if said < 3 or seen < 3:
                problems.append(f"{what} unreadable: {drawn} on {ground} ({said:.2f}:1), its "
                                f"most distinct pixel {ink} ({seen:.2f}:1)")
            if scheme == "light" and drawn != PART_COLOURS[colour]:
                problems.append(f"{what} drawn in {drawn}, not {PART_COLOURS[colour]}")
        if problems:
            raise StepFailed("; ".join(problems))

    def step_focus_rings(self):
        """Tab reaches every control, and each shows a ring that stands out at least 3:1 from
        what was drawn around it before."""
        self.desktop.pointer_away()
        controls = self.driver.execute_script(FOCUSABLE_CONTROLS)
        self.driver.execute_script("document.activeElement.blur();")
        unfocused = {name: self.page_pixels(box, RING_MARGIN) for name, box in controls.items()}
        problems, reached = [], set()
        for _ in range(len(controls) + 4):
            self.desktop.key(self.main_window, "Tab")
            name = self.driver.execute_script(
                "const active = document.activeElement;"
                "return arguments[0].find((name) => active.matches(name)) || null;",
                list(controls))
            if name is None or name in reached:
                continue
            reached.add(name)
            box = controls[name]
            changed, ring = pixels.ring_against_surroundings(
                unfocused[name], self.page_pixels(box, RING_MARGIN))
            # At least a line of ring pixels all around the control.
            perimeter = 2 * round(box["right"] - box["left"] + box["bottom"] - box["top"])
            if ring < perimeter:
                problems.append(f"{name}: focus changes {changed} pixels, {ring} of them 3:1 "
                                f"against what was there (a ring all around takes {perimeter})")
        problems += [f"{name} is not reached by Tab" for name in controls if name not in reached]
        if problems:
            raise StepFailed("; ".join(problems))

    def step_placeholders_whole(self):
        """Each input's placeholder fits the room for text inside the input."""
        fits = self.driver.execute_script("""
            return [...document.querySelectorAll('input[placeholder]')].map((input) => {
              const style = getComputedStyle(input, '::placeholder');
              const probe = document.createElement('span');
              probe.style.font = style.font;
              probe.style.letterSpacing = style.letterSpacing;
              probe.style.whiteSpace = 'pre';
              probe.textContent = input.placeholder;
              document.body.append(probe);
              const text = probe.getBoundingClientRect().width;
              probe.remove();
              const own = getComputedStyle(input);
              const room = input.clientWidth - parseFloat(own.paddingLeft)
                - parseFloat(own.paddingRight);
              return [input.id, input.placeholder, text, room];
            });""")
        problems = [f"{element_id}: {placeholder!r} is {text:.0f} px wide, the input has room "
                    f"for {room:.0f} px" for element_id, placeholder, text, room in fits
                    if text > room]
        if problems:
            raise StepFailed("; ".join(problems))

    def step_long_names(self):
        """A long key name, file name and server texts keep the page within the view: they
        wrap or are cut, the key list and its title still hold the whole name, and the buttons
        beside them keep their labels whole."""
        # The list first: showing a key empties the Internet area (see step_busiest_view).
        self.deliver(*LONG_TEXTS[0])
        wait_for("the long key shown", lambda: self.driver.execute_script(
            "return document.getElementById('api-key-names').value;") == LONG_NAME)
        for name, message in LONG_TEXTS[1:]:
            self.deliver(name, message)
        view = self.driver.execute_script("""
            const list = document.getElementById('api-key-names');
            const buttons = [...document.querySelectorAll('button')];
            return {width: document.documentElement.clientWidth,
                    scroll_width: document.documentElement.scrollWidth,
                    cramped: buttons.filter((button) => button.scrollWidth > button.clientWidth
                      || button.scrollHeight > button.clientHeight).map((button) => button.id
                      || button.getAttribute('onclick')),
                    shown: list.options[list.selectedIndex].text, title: list.title,
                    boxes: arguments[0].map((id) => {
                      const element = document.getElementById(id);
                      const box = element.getBoundingClientRect();
                      const text = element.value ?? element.textContent;
                      return [id, box.left, box.right, text.includes(arguments[1])];
                    })};""", LONG_TEXT_HOLDERS, LONG_NAME)
        problems = []
        if view["scroll_width"] > view["width"]:
            problems.append(f"the page is {view['scroll_width']} px wide in a view of "
                            f"{view['width']} px")
        problems += [f"{element_id} spans {left:.0f} to {right:.0f} px, beyond the view"
                     for element_id, left, right, _ in view["boxes"]
                     if left < 0 or right > view["width"]]
        problems += [f"{element_id} does not hold the long name"
                     for element_id, _, _, holds in view["boxes"] if not holds]
        if view["cramped"]:
            problems.append(f"buttons whose label does not fit: {view['cramped']}")
        if view["shown"] != LONG_NAME:
            problems.append(f"the key list's entry reads {view['shown']!r}")
        if view["title"] != LONG_NAME:
            problems.append(f"the key list's title reads {view['title']!r}")
        if problems:
            raise StepFailed("; ".join(problems))

    def run_session(self, theme, config, steps):
        """One start of the program; a failed step skips the rest of its session, unless it
        only looked at the page and found a fault there."""
        try:
            self.start_program(theme, config)
        except Exception as error:
            traceback.print_exc()
            steps = [(f"the program starts ({theme}): {error}", None)] + steps
            for name, *_ in steps:
                self.results.append((name, False))
                print(f"FAILED: {name}", flush=True)
            return
        for index, (name, step, *kind) in enumerate(steps):
            try:
                step()
                self.results.append((name, True))
                print(f"ok: {name}", flush=True)
            except Exception as error:
                self.results.append((name, False))
                print(f"FAILED: {name}: {error}", flush=True)
                if not isinstance(error, StepFailed):
                    traceback.print_exc()
                self.desktop.screenshot("failure")
                if kind == [LOOKS_ONLY] and isinstance(error, StepFailed):
                    continue
                # Every later step builds on this one.
                for later, *_ in steps[index + 1:]:
                    print(f"not run: {later}", flush=True)
                    self.results.append((later, False))
                break
        self.end_program()

    def run(self):
        flow = [
            ("the program starts through WebDriver and its page loads", self.step_page_loads),
            ("a key added on the page is listed and selected", self.step_add_key),
            ("a file chosen in the native dialog is checked and uploaded, links shown",
             self.step_choose_and_upload),
            ("the local share serves the file's bytes on 127.0.0.1:7474", self.step_local_share),
            ("a saved change is uploaded again and shared", self.step_saved_again),
            ("a declined overwrite clears the file", self.step_decline_overwrite),
            ("Control+Q ends the program", self.step_quit),
        ]
        if port_taken(LOCAL_SHARE_PORT):
            # The port lock is ours, so whatever holds the port ignores it, and every answer
            # on the local share's port would come from that program.
            print(f"FAILED: {PORT_TAKEN}", flush=True)
            print("0 passed, 1 failed", flush=True)
            return 1
        try:
            self.start_services()
        except Exception:
            traceback.print_exc()
            self.results.append(("set-up", False))
        else:
            self.run_session("Adwaita", os.path.join(self.root, "config"), flow)
            for scheme, theme in (("light", "Adwaita"), ("dark", "Adwaita:dark")):
                self.run_session(theme, os.path.join(self.root, f"config-{scheme}"), [
                    (f"{scheme}: the page loads", self.step_page_loads),
                    (f"{scheme}: the busiest page fits 900 x 700 and every control is readable",
                     lambda scheme=scheme: self.step_busiest_view(scheme)),
                    (f"{scheme}: every status icon stands out from what lies behind it",
                     lambda scheme=scheme: self.step_status_icons(scheme), LOOKS_ONLY),
                    (f"{scheme}: every control reached by Tab shows a focus ring",
                     self.step_focus_rings, LOOKS_ONLY),
                    (f"{scheme}: the new-key inputs show their placeholders whole",
                     self.step_placeholders_whole, LOOKS_ONLY),
                    (f"{scheme}: long names and server texts keep the page within the view",
                     self.step_long_names, LOOKS_ONLY),
                    (f"{scheme}: Control+Q ends the program", self.step_quit),
                ])
        self.tear_down()
        passed = sum(1 for _, ok in self.results if ok)
        failed = len(self.results) - passed
        print(f"{passed} passed, {failed} failed", flush=True)
        return 0 if failed == 0 else 1


def free_loopback_port():
    import socket
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def port_taken(port):
    """True when a socket of another program holds `port` on 127.0.0.1 (or on every address):
    binding it fails the way it would for the program. Nothing is sent to that program."""
    import socket
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind(("127.0.0.1", port))
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                return True
            raise
    return False


def port_open(port):
    import socket
    with socket.socket() as sock:
        sock.settimeout(1)
        return sock.connect_ex(("127.0.0.1", port)) == 0


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--artifacts", required=True)
    return EndToEnd(parser.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
