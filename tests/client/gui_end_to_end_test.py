"""The desktop client end to end, driven as a person would: velmora-gui on a
virtual screen of the test's own, on machine B of the two simulated machines
(tests/machines/two_machines.py) whose machine A shares the loopback dongle,
all signed in to the account server of our own. Clicks and keys go through
the screen's input; what the program shows is read back through its
automation socket (texts where they land, windows, an open pop-up menu) and
from the screen's pixels. Each page's texts are compared with the English
texts the client promises (gui/windows/i18n/testing/EnglishTexts.inc, the
rows the string table's test checks). Each step keeps a screenshot (and
what the program reported) in the build folder,
tests/client/gui-end-to-end/, for a person to look at.

    gui_end_to_end_test.py ROOT BUILD"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "machines"))
import machines  # noqa: E402
import two_machines  # noqa: E402
from virtual_screen import VirtualScreen  # noqa: E402

# Colours a person sees, as the screen gives them (0xRRGGBB): where the menu
# panel's gradient starts, and the filler row that ends the devices list.
MENU_PANEL_START = 0x21BAF1
LIST_FILLER = 0xF9F9F9
CHAT_TO_A = "hello from the desktop client"
CHAT_TO_B = "hello back from machine A"
# Where a new chat window opens: beside the main window at the screen's top.
CHAT_WINDOW_PLACE = (362, 0)
TEXTS_FILE = os.path.join("gui", "windows", "i18n", "testing", "EnglishTexts.inc")


def english_texts(root):
    """The client's English texts by id, from the rows {ID, u"text"},."""
    texts = {}
    with open(os.path.join(root, TEXTS_FILE), encoding="utf-8") as rows:
        for line in rows:
            row = re.fullmatch(r'\{(\w+), u"((?:[^"\\]|\\.)*)"\},', line.strip())
            if row:
                texts[row.group(1)] = re.sub(r"\\(.)", lambda escape: {"n": "\n"}.get(escape.group(1), escape.group(1)),
                                             row.group(2))
    return texts


class Texts:
    """The promised texts, their placeholders filled: texts("ID", num=1)."""

    def __init__(self, root):
        self.by_id = english_texts(root)

    def __call__(self, text_id, **values):
        text = self.by_id[text_id]
        for name, value in values.items():
            text = text.replace("{" + name + "}", str(value))
        return text


class GuiPair(two_machines.Pair):
    """The pair with B's node left for the desktop client to sign in."""

    def start_machines(self, say):
        self.server = machines.AccountServer(self.build, os.path.join(self.folder, "server"))
        self.server.add_account(two_machines.EMAIL, two_machines.PASSWORD)
        self.a = two_machines.PairMachine(self.build, os.path.join(self.folder, "a"), name=two_machines.NAMES["A"])
        self.b = two_machines.PairMachine(self.build, os.path.join(self.folder, "b"), name=two_machines.NAMES["B"])
        # The client asks the avatar service for the account's picture: here
        # that is loopback, where nothing answers, so the rows keep their
        # generated pictures and nothing leaves the machine.
        self.b.set_setting("gravatar_host", "localhost")
        self.a.start_service(self.server)
        self.a.enrol(two_machines.EMAIL, two_machines.PASSWORD)
        self.links["A"] = machines.desktop_link(self.root, self.a.gui_port)
        self.b.start_service(self.server)
        self.nid = {"A": self.ask("A", {"cmd": "get_local_list_dev"})["nid"]}
        say("account server, A signed in and sharing; B's service waits for a sign-in")


class Client:
    """A started velmora-gui and its automation socket."""

    def __init__(self, build, environment, socket_path, log):
        self.socket_path = socket_path
        self.program = machines.Program([os.path.join(build, "gui", "windows", "app", "velmora-gui")],
                                        dict(environment, VELMORA_GUI_AUTOMATION=socket_path), log)

    def look(self):
        """What the program shows: {"windows": [...], "texts": [...]}, or
        None while it does not answer."""
        try:
            with socket.socket(socket.AF_UNIX) as link:
                link.settimeout(60)
                link.connect(self.socket_path)
                link.sendall(b'{"op":"look"}\n')
                answer = b""
                while not answer.endswith(b"\n"):
                    chunk = link.recv(1 << 16)
                    if not chunk:
                        return None
                    answer += chunk
            look = json.loads(answer)
            return look if "windows" in look else None
        except (OSError, ValueError):
            return None


def centre(rect):
    return (rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2


def top_level(look, title):
    """The shown top-level window with this title, or None."""
    for window in (look or {}).get("windows", []):
        if window["parent"] == 0 and window["text"] == title and window["shown"]:
            return window
    return None


def inside(look, window, top):
    """Whether `window` lies in the tree of the top-level `top`."""
    parents = {entry["handle"]: entry["parent"] for entry in look["windows"]}
    handle = window["handle"]
    while handle:
        if handle == top["handle"]:
            return True
        handle = parents.get(handle, 0)
    return False


def texts_in(look, top):
    """The texts a top-level window shows, in drawing order."""
    handles = {window["handle"] for window in look["windows"] if inside(look, window, top)}
    return [text for text in look["texts"] if text["window"] in handles]


def find_text(look, top, wanted):
    """The first shown text of `top` equal to `wanted` (or, for a tuple, to
    one of them), or None."""
    options = wanted if isinstance(wanted, tuple) else (wanted,)
    for text in texts_in(look, top) if top else []:
        if text["text"] in options:
            return text
    return None


def missing_texts(look, top, expected):
    """Those of the expected texts that `top` does not show: each drawn
    whole, or wrapped over lines drawn one after another."""
    drawn = [text["text"] for text in texts_in(look, top)] if top else []
    flowing = " ".join(drawn)
    return [text for text in expected
            if text not in drawn and " ".join(text.split()) not in flowing]


def menu_items(look):
    """The items of the open pop-up menu, top to bottom, as built (access
    keys kept; "-" a separator; a sub-menu's own items left out), or None
    when no menu is open."""
    outline = (look or {}).get("menu")
    if outline is None:
        return None
    items, depth = [], 0
    for line in outline.splitlines():
        if line == "}":
            depth -= 1
            continue
        if depth == 0:
            items.append(line[:-2] if line.endswith(" {") else line if line == "-" else line.split(" ", 1)[1])
        if line.endswith(" {"):
            depth += 1
    return items


def about_box_of(look):
    """The shown About box (a window owned by the main window), or None."""
    for window in (look or {}).get("windows", []):
        if window["shown"] and window["class"].endswith("CAboutDialog"):
            return window
    return None


def popup_on_screen(screen, look):
    """Whether the screen shows a window of the program's that the look
    names no top-level window for: the pop-up menu, once it is mapped and
    takes the keys (the program knows its menu a moment before that)."""
    titles = {window["text"] for window in (look or {}).get("windows", []) if window["parent"] == 0}
    return any(name not in titles and x >= 0 and y >= 0 for name, x, y, _, _ in screen.top_levels())


def shown_windows(look, top, class_part):
    return [window for window in look["windows"]
            if window["shown"] and class_part in window["class"] and inside(look, window, top)]


def dongle_row(look):
    """A's dongle's row in the main window as this look shows it, or None:
    the list lays its rows out again as the service reports, so a click
    goes where the latest look has the row."""
    frame = top_level(look, "Main Frame")
    rows = shown_windows(look, frame, "CItemSharedDevice") if frame else []
    return rows[0] if rows else None


def edit_boxes(look, top):
    """The shown edit boxes of `top`, top to bottom: the innermost window of
    each (the one that takes the keys)."""
    edits = shown_windows(look, top, "Edit")
    parents = {edit["parent"] for edit in edits}
    return sorted((edit for edit in edits if edit["handle"] not in parents), key=lambda edit: edit["rect"][1])


class Run:
    """The steps, their screenshots and their verdicts."""

    def __init__(self, screen, client, shots):
        self.screen, self.client, self.shots = screen, client, shots
        self.results = []
        self.number = 0

    def wait_look(self, condition, seconds=90):
        """The first look for which `condition(look)` holds, else None."""
        found = []

        def probe():
            look = self.client.look()
            if look is not None and condition(look):
                found.append(look)
                return True
            return False

        machines.wait_until(probe, seconds, 0.5)
        return found[0] if found else None

    def keep(self, name):
        """A screenshot and what the program reports, kept for a person."""
        self.number += 1
        base = os.path.join(self.shots, f"{self.number:02d}-{name}")
        shot = self.screen.capture()
        shot.save_png(base + ".png")
        look = self.client.look()
        with open(base + ".json", "w") as out:
            json.dump(look, out, indent=1)
        return shot, look, base + ".png"

    def step(self, name, action):
        """Runs one step; `action` returns (ok, detail). The screenshot is
        taken after it either way."""
        try:
            ok, detail = action()
        except Exception as error:  # noqa: BLE001 (a step's fault is its verdict)
            ok, detail = False, f"{type(error).__name__}: {error}"
        _, _, path = self.keep(name)
        verdict = "ok    " if ok else "FAIL  "
        print(verdict + name + (f" ({detail})" if detail else "") + "  [" + path + "]", flush=True)
        self.results.append((name, ok))
        return ok


def type_into(run, box, text):
    """Clicks into an edit box, waits for its caret (the focus) as a person
    looks for it, and types."""
    run.screen.click(*centre(box["rect"]))
    focused = run.wait_look(lambda look: any(window["focused"] and window["handle"] == box["handle"]
                                             for window in look["windows"]), 30)
    if not focused:
        raise RuntimeError(f"the box {box['class']} did not take the focus")
    run.screen.type(text)


def click_text(screen, text):
    x, y = centre(text["rect"])
    screen.click(x, y)


def keep_logs(folder, shots):
    """On a failure: the whole logs of the run (both services, the kernel
    hosts, the account server, the client's own gui.log) beside the
    screenshots, and the end of the client's log printed, since the
    temporary folder goes with the test."""
    kept = os.path.join(shots, "logs")
    for path, _, files in os.walk(folder):
        for name in files:
            if name.endswith(".log"):
                relative = os.path.relpath(os.path.join(path, name), folder)
                if relative.startswith(".."):
                    continue
                target = os.path.join(kept, relative.replace(os.sep, "_"))
                os.makedirs(kept, exist_ok=True)
                shutil.copyfile(os.path.join(path, name), target)
                if name == "gui.log":
                    print("--- gui.log ---\n" + open(target, errors="replace").read()[-15000:])
    print(f"logs kept in {kept}")


def main():
    root, build = sys.argv[1], sys.argv[2]
    machines.in_own_network(lan=True)
    if not shutil.which("Xvfb"):
        print("needs Xvfb")
        return machines.SKIPPED
    shots = os.path.join(build, "tests", "client", "gui-end-to-end")
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    with machines.test_folder("velmora-gui-e2e-") as folder:
        pair = GuiPair(root, build, folder)
        screen = client = None
        run = None
        try:
            pair.start(lambda line: print("      " + line, flush=True))
            screen = VirtualScreen()
            environment = dict(pair.b.environment, DISPLAY=screen.display)
            client = Client(build, environment, os.path.join(folder, "automation.sock"),
                            os.path.join(folder, "gui-output.log"))
            run = Run(screen, client, shots)
            steps(run, pair, screen, client, environment, build, folder, Texts(root))
        finally:
            if client:
                client.program.stop()
            if screen:
                screen.stop()
            stopped = pair.stop()
            if run is None or not all(ok for _, ok in run.results):
                pair.print_logs()
                if client:
                    print("--- client output ---\n" + client.program.output()[-10000:])
                keep_logs(folder, shots)
        failed = [name for name, ok in run.results if not ok] if run else ["start"]
        if not stopped.ok:
            print("the machines did not stop cleanly: " + stopped.detail)
        print(f"screenshots in {shots}")
        return 1 if failed or not stopped.ok else 0


def steps(run, pair, screen, client, environment, build, folder, texts):
    state = {}

    def compare(look, top, expected):
        missing = missing_texts(look, top, expected)
        return not missing, "missing " + str(missing) + "; shown " + str([t["text"] for t in texts_in(look, top)])

    def sign_in_page():
        # The service's request for a sign-in opens the login window, or,
        # when the main window shows first, its page with a "Log In" button.
        look = run.wait_look(lambda look: top_level(look, "Velmora - Login")
                             or find_text(look, top_level(look, "Main Frame"), texts("IDSP_BTN_LOGIN")), 120)
        if look and not top_level(look, "Velmora - Login"):
            click_text(screen, find_text(look, top_level(look, "Main Frame"), texts("IDSP_BTN_LOGIN")))
            look = run.wait_look(lambda look: top_level(look, "Velmora - Login"), 60)
        if not look:
            return False, "no login window"
        expected = [texts(text_id) for text_id in ("IDSP_VLM_LOGIN_TITLE", "IDSP_VLM_LOGIN_LABEL_LOGIN",
                                                    "IDSP_VLM_LOGIN_LABEL_PASWD", "IDSP_VLM_LOGIN_NO_ACC",
                                                    "IDSP_VLM_LOGIN_CREATE_ACC")]
        look = run.wait_look(lambda look: not missing_texts(look, top_level(look, "Velmora - Login"), expected), 30) \
            or client.look()
        return compare(look, top_level(look, "Velmora - Login"), expected)

    def sign_in():
        look = client.look()
        dialog = top_level(look, "Velmora - Login")
        edits = edit_boxes(look, dialog) if dialog else []
        if len(edits) != 2:
            return False, "not one e-mail and one password box: " + str([w["class"] for w in edits])
        type_into(run, edits[0], two_machines.EMAIL)
        type_into(run, edits[1], two_machines.PASSWORD)
        screen.key("Return")
        if not pair.b.service.wait_for(machines.SIGNED_IN, 90):
            return False, "B's session did not sign in"
        main = run.wait_look(lambda look: top_level(look, "Main Frame") and not top_level(look, "Velmora - Login"))
        return main is not None, "" if main else "the main window did not come back"

    def nodes_and_devices():
        # B has no device of its own: the one device row is A's dongle.
        available = texts("IDSP_DEV_REMOTE_STATUS_AVAILABLE")
        look = run.wait_look(lambda look: dongle_row(look)
                             and find_text(look, top_level(look, "Main Frame"), available))
        if not look:
            return False, "A's dongle is not listed as available"
        frame = top_level(look, "Main Frame")
        headers = shown_windows(look, frame, "CItemHeader")
        # One header a machine, this one listed once, told apart by the
        # computers' names, with their device counts.
        status = texts("IDSP_HEADER_STATUS_TEMPLATE", status=texts("IDSP_NODE_STATUS_NO_DEVICES"))
        count = texts("IDSP_HEADER_STATUS_TEMPLATE", status=texts("IDSP_NODE_STATUS_DEVICES_1", num=1))
        ok, detail = compare(look, frame, list(two_machines.NAMES.values()) + [status, count, available])
        return ok and len(headers) == len(two_machines.NAMES), f"node headers {len(headers)}; {detail}"

    def pixel_probes():
        shot, look = screen.capture(), client.look()
        frame = top_level(look, "Main Frame")
        left, top = frame["rect"][0], frame["rect"][1]
        panel = shot.pixel(left + 1, top + 3)
        fillers = shown_windows(look, frame, "CItemFillerSolid")
        filler = shot.pixel(*centre(fillers[0]["rect"])) if fillers else None
        return (panel == MENU_PANEL_START and filler == LIST_FILLER,
                f"menu panel {panel:06x}, list filler " + (f"{filler:06x}" if filler is not None else "none"))

    def row_menu():
        # A right click on A's name in its header row, as a person opens
        # the row's menu; the screenshot shows the menu open.
        look = client.look()
        frame = top_level(look, "Main Frame")
        name = find_text(look, frame, two_machines.NAMES["A"])
        if not name:
            return False, "A's header is not shown"
        screen.click(*centre(name["rect"]), button=3)
        look = run.wait_look(lambda look: menu_items(look) is not None and popup_on_screen(screen, look), 30)
        expected = [texts("IDSM_EDIT_COMP_NAME"), texts("IDSM_OPEN_CHAT")]
        shown = menu_items(look)
        return shown == expected, f"menu {shown}, expected {expected}"

    def menu_closes():
        screen.key("Escape")
        look = run.wait_look(lambda look: menu_items(look) is None and not popup_on_screen(screen, look), 30)
        return look is not None, "" if look else "the menu stayed open"

    def connect():
        row = dongle_row(client.look())
        if not row:
            return False, "A's dongle is not listed"
        screen.click(*centre(row["rect"]))
        look = run.wait_look(lambda look: find_text(look, top_level(look, "Main Frame"), texts("IDS_BTN_CONNECT")), 30)
        if not look:
            return False, "no \"Connect to device\" button under the device"
        click_text(screen, find_text(look, top_level(look, "Main Frame"), texts("IDS_BTN_CONNECT")))
        connected = [texts("IDSP_DEV_STATUS_CONNECTED"), texts("IDS_BTN_DISCONNECT")]
        look = run.wait_look(lambda look: not missing_texts(look, top_level(look, "Main Frame"), connected), 90)
        device = machines.wait_until(lambda: pair.b.virtual_device(two_machines.DONGLE_HARDWARE_ID), 60, 0.5)
        ok, detail = compare(look or client.look(), top_level(look or client.look(), "Main Frame"), connected)
        return ok and device, f"virtual device on B {bool(device)}; {detail}"

    def chat():
        look = client.look()
        frame = top_level(look, "Main Frame")
        buttons = shown_windows(look, frame, "ChatButton")
        if not buttons:
            return False, "no chat button on A's node"
        screen.click(*centre(buttons[0]["rect"]))
        caption = texts("IDS_CHAT_CAPTION", node=two_machines.NAMES["A"])
        look = run.wait_look(lambda look: top_level(look, caption), 60)
        if not look:
            return False, f"no window \"{caption}\""
        state["chat"] = caption
        look = run.wait_look(lambda look: edit_boxes(look, top_level(look, caption))
                             and find_text(look, top_level(look, caption), texts("IDS_CHAT_STATUS_READY")), 60)
        if not look:
            return False, "the chat never became ready to write"
        type_into(run, edit_boxes(look, top_level(look, caption))[0], CHAT_TO_A)
        screen.key("Return")
        got = pair.receive_until("A", lambda m: m.get("cmd") == "chat_msg" and CHAT_TO_A in json.dumps(m), 60)
        if not got:
            return False, "A did not get the message"
        pair.links["A"].send({"cmd": "chat_msg", "tag": next(pair.tags), "nid": got.get("nid"), "mid": "a1",
                              "text": CHAT_TO_B})
        look = run.wait_look(lambda look: find_text(look, top_level(look, caption), CHAT_TO_B), 60)
        if not look:
            return False, "A's answer is not shown"
        mine = [text["text"] for text in texts_in(look, top_level(look, caption))
                if text["text"].startswith(texts("IDS_CHAT_MY_MSG_TIME", datetime=""))]
        return bool(mine), f"own message's time line {mine}"

    def chat_beside_main():
        # Where the screen shows it, not where the program thinks it is.
        placed = [entry for entry in screen.top_levels() if entry[0] == state["chat"]]
        place = tuple(placed[-1][1:3]) if placed else None
        return place == CHAT_WINDOW_PLACE, f"the chat window at {place} on the screen, expected {CHAT_WINDOW_PLACE}"

    def second_start():
        # The chat window, opened last, is on top of the main window in the
        # screen's stacking order; a second start must bring the main window up.
        covered = machines.wait_until(lambda: screen.top_levels()
                                      and screen.top_levels()[-1][0] == state["chat"], 30, 0.3)
        if not covered:
            return False, f"the chat window is not over the main window: {screen.top_levels()}"
        second = machines.Program([os.path.join(build, "gui", "windows", "app", "velmora-gui")], environment,
                                  os.path.join(folder, "second-gui.log"))
        ended = machines.wait_until(lambda: second.process.poll() is not None, 60, 0.2)
        code = second.stop() if ended else f"still running ({second.stop()})"
        front = machines.wait_until(lambda: screen.top_levels() and screen.top_levels()[-1][0] == "Main Frame",
                                    30, 0.3)
        return front and code == 0, f"second start exit {code}; windows bottom to top {screen.top_levels()}"

    def settings_menu():
        look = client.look()
        frame = top_level(look, "Main Frame")
        panel = shown_windows(look, frame, "CMenuPanel")
        buttons = [w for w in look["windows"] if panel and w["parent"] == panel[0]["handle"] and w["id"] == 1]
        if not buttons:
            return False, "no settings button on the menu panel"
        screen.click(*centre(buttons[0]["rect"]))
        look = run.wait_look(lambda look: menu_items(look) is not None and popup_on_screen(screen, look), 30)
        expected = [texts(text_id) if text_id != "-" else "-" for text_id in (
            "IDSM_HELP_ABOUT", "IDSM_VLM_MENU_HELP", "IDSM_HELP_CHECKUPDATES", "-", "IDSM_VLM_PREFERENCES",
            "IDSM_SAVE_LOGS", "-", "IDSM_ACCOUNT_LOGOUT", "-", "IDSM_VLM_MENU_QUIT")]
        shown = menu_items(look)
        return shown == expected, f"menu {shown}, expected {expected}"

    def about_box():
        # The first item, by the keys, as a person may choose it.
        screen.key("Down")
        screen.key("Return")
        look = run.wait_look(lambda look: menu_items(look) is None and about_box_of(look), 30)
        if not look:
            return False, "no About box"
        version = os.environ.get("VELMORA_TREE_VERSION", "")
        expected = [texts("IDSD_ABOUT_TITLE"), texts("IDSD_ABOUT_VERSION", version=version)]
        look = run.wait_look(lambda look: not missing_texts(look, about_box_of(look), expected), 30) \
            or client.look()
        box = about_box_of(look)
        ok, detail = compare(look, box, expected)
        server = [text["text"] for text in texts_in(look, box) if text["text"].startswith(
            texts("IDSD_ABOUT_SERVER_VER", version=""))] if box else []
        return ok and bool(version) and bool(server), f"{detail}; server line {server}"

    def about_box_closes():
        screen.key("Escape")
        look = run.wait_look(lambda look: not about_box_of(look), 30)
        return look is not None, "" if look else "Escape left the About box open"

    def disconnect():
        look = client.look()
        frame = top_level(look, "Main Frame")
        if not frame:
            return False, "the main window is not shown"
        button = find_text(look, frame, texts("IDS_BTN_DISCONNECT"))
        if not button and dongle_row(look):
            screen.click(*centre(dongle_row(look)["rect"]))
            look = run.wait_look(lambda look: find_text(look, top_level(look, "Main Frame"),
                                                         texts("IDS_BTN_DISCONNECT")), 30)
            button = look and find_text(look, top_level(look, "Main Frame"), texts("IDS_BTN_DISCONNECT"))
        if not button:
            return False, "no Disconnect button"
        click_text(screen, button)
        gone = machines.wait_until(lambda: not pair.b.has_function_device(), 60, 0.5)
        available = [texts("IDSP_DEV_REMOTE_STATUS_AVAILABLE"), texts("IDS_BTN_CONNECT")]
        look = run.wait_look(lambda look: not find_text(look, top_level(look, "Main Frame"),
                                                        texts("IDSP_DEV_STATUS_CONNECTED"))
                             and not missing_texts(look, top_level(look, "Main Frame"), available), 60)
        ok, detail = compare(look or client.look(), top_level(look or client.look(), "Main Frame"), available)
        return gone and ok, f"virtual device gone {gone}; {detail}"

    def no_service():
        code = pair.b.service.stop()
        expected = [texts("IDSP_NO_SERVICE_TITLE"), texts("IDSP_NO_SERVICE_TEXT"),
                    texts("IDSP_LINK_CONTACT_SUPPORT")]
        look = run.wait_look(lambda look: not missing_texts(look, top_level(look, "Main Frame"), expected), 90)
        ok, detail = compare(look or client.look(), top_level(look or client.look(), "Main Frame"), expected)
        return ok and code == 0, f"service exit {code}; {detail}"

    def log_lines():
        logs = [os.path.join(path, "gui.log") for path, _, files in os.walk(pair.b.root) if "gui.log" in files]
        text = "".join(open(path, errors="replace").read() for path in logs)
        started = [line for line in text.splitlines() if "controller started" in line]
        # Lines name the client's class and function, without its namespaces.
        named = all(re.search(r"\sCController::Start\s", line) for line in started)
        spaced = sorted(set(re.findall(r"\s((?:tarvo::|nembris::)?gui::\w+::\w+)", text)))
        return bool(started) and named and not spaced, \
            f"{len(started)} \"controller started\" line(s) {started[:1]}; names with namespaces {spaced[:5]}"

    for name, action in (
            ("sign-in-page", sign_in_page), ("sign-in", sign_in),
            ("nodes-and-devices", nodes_and_devices), ("menu-panel-and-list-colours", pixel_probes),
            ("row-menu-by-right-click", row_menu), ("row-menu-closes", menu_closes),
            ("device-connected", connect), ("chat", chat),
            ("chat-window-beside-main-window", chat_beside_main),
            ("second-start-brings-first-to-front", second_start),
            ("settings-menu", settings_menu), ("about-box", about_box),
            ("about-box-closes-on-escape", about_box_closes), ("disconnected", disconnect),
            ("no-service-page", no_service), ("gui-log", log_lines)):
        if not run.step(name, action):
            print("the steps after this one did not run", flush=True)
            return


if __name__ == "__main__":
    sys.exit(main())
