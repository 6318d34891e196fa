#!/usr/bin/python3
"""The real window under Xvfb.

Runs the application (and its test-hooked twin, the probe) on a private X server and checks, from
the X side: the window's title, size, size limits and icon; the page served from the embedded
assets in a secure context; a command round trip over the bridge; web storage surviving a restart;
a file dropped through the real drag-and-drop protocol left unopened; the channel code read from
a clipboard that the test owns; a WM_DELETE_WINDOW
client message ending the process with its console line; and no resource loaded from outside the
application's origin. A screenshot is kept in the output
folder.

    window_test.py --probe PROBE [--app APP] --out DIR
"""
import argparse
import json
import os
import queue
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

import Xlib.error
from Xlib import X, Xatom, display
from Xlib.protocol import event

TITLE = "Tindrel加速器"
CLOSE_LINE = "Window close requested, cleaning up VPN..."
GREETING = "Hello, abc! This greeting comes from the application's native core."
TIMEOUT = 30.0

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x1024x24", "-nolisten", "tcp"],
        pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    deadline = time.time() + TIMEOUT
    while not number.endswith(b"\n") and time.time() < deadline:
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    if not number.strip():
        proc.kill()
        sys.exit("Xvfb did not start")
    return proc, ":" + number.decode().strip()


def session_env(display_name, home):
    """The environment of one application run: the private X server and a fresh home."""
    env = dict(os.environ, DISPLAY=display_name, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               HOME=home, NO_AT_BRIDGE="1", GDK_BACKEND="x11", GSETTINGS_BACKEND="keyfile")
    env.pop("WAYLAND_DISPLAY", None)
    # The system proxy settings the application changes are a key file in that home.
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


PROXY_KEYS = [("org.gnome.system.proxy", "mode"), ("org.gnome.system.proxy.socks", "host"),
              ("org.gnome.system.proxy.socks", "port")]
ORIGINAL_PROXY = ["'auto'", "'proxy.example'", "1080"]
OWN_PROXY = ["'manual'", "'127.0.0.1'", "5080"]
CLEANUP_CONNECTED = ["Executing VPN cleanup on window close...", "VPN is connected, disconnecting...",
                     "VPN 客户端已停止", "VPN 连接已断开", "VPN disconnected successfully",
                     "Proxy settings cleaned up successfully", "Window close cleanup completed",
                     "VPN cleanup completed successfully"]
FAKE_CORE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "fake_core.py")


def proxy_setting(env):
    return [subprocess.run(["/usr/bin/gsettings", "get", schema, key], env=env, capture_output=True,
                           text=True, timeout=TIMEOUT).stdout.split("\n")[0] for schema, key in PROXY_KEYS]


def set_proxy(env, values):
    for (schema, key), value in zip(PROXY_KEYS, values):
        subprocess.run(["/usr/bin/gsettings", "set", schema, key, value], env=env, check=True, timeout=TIMEOUT)


def fake_core_log(folder):
    path = os.path.join(folder, "resources", "bin", "fake_core.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def check_vpn_exit(dpy, probe_path, env, how):
    """Connects through the bridge to the fake core placed beside a copy of the probe, then ends
    the application by a close request or SIGTERM: the clean-up's lines, one stop request, the
    core still alive with its client stopped, the settings restored."""
    folder = tempfile.mkdtemp(prefix="orv-vpn-window-")
    bin_dir = os.path.join(folder, "resources", "bin")
    os.makedirs(bin_dir)
    shutil.copy(probe_path, os.path.join(folder, "probe"))
    shutil.copy(FAKE_CORE, os.path.join(bin_dir, "tavro-client-darwin"))
    set_proxy(env, ORIGINAL_PROXY)
    app = App(os.path.join(folder, "probe"), env)
    core_pid = None
    try:
        window = find_window(dpy, TITLE)
        app.wait_line(lambda l: l.startswith("[probe] loaded "))
        params = {"domain": "127.0.0.1", "port": "9", "group_name": "g", "agent_protocol": "tcp",
                  "user_token": "window-DISTINCT-token", "smart_mode": "smart1", "extra": None, "speed_limit": None}
        connected = app.invoke("vpn_connect", {"params": params})
        check(connected is not None and connected.get("ok") and connected["value"]["success"] is True,
              "%s: vpn_connect through the bridge (%s)" % (how, connected))
        check(proxy_setting(env) == OWN_PROXY, "%s: the system proxy points at the core" % how)
        started = [e for e in fake_core_log(folder) if e.get("event") == "started"]
        core_pid = started[-1]["pid"] if started else None
        if how == "close":
            if window is not None:
                close_window(dpy, window)
        else:
            app.proc.send_signal(signal.SIGTERM)
        status = app.wait_exit()
        check(status == 0, "%s: the application ends with status 0 (%s)" % (how, status))
        app.wait_line(lambda l: False, 2)  # the rest of the output
        lines = [l for l in app.seen if not l.startswith("[probe]")]
        tail = [l for l in lines if l in CLEANUP_CONNECTED or l == CLOSE_LINE]
        want = ([CLOSE_LINE] if how == "close" else []) + CLEANUP_CONNECTED
        check(tail == want, "%s: the exit prints the clean-up's lines (%s)" % (how, tail))
        stops = [e for e in fake_core_log(folder) if e.get("path") == "/api/v1/client/stop"]
        check(len(stops) == 1, "%s: exactly one stop request (%d)" % (how, len(stops)))
        alive = core_pid is not None and os.path.exists("/proc/%d" % core_pid)
        check(alive, "%s: the core outlives the application" % how)
        if alive:
            import urllib.request
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open("http://127.0.0.1:35229/api/v1/client/status", timeout=5) as r:
                running = json.loads(r.read())["data"]["running"]
            check(running is False, "%s: its tunnel client was stopped" % how)
        check(proxy_setting(env) == ORIGINAL_PROXY, "%s: the system proxy is back (%s)" % (how, proxy_setting(env)))
        check(all("window-DISTINCT-token" not in l for l in lines), "%s: no console line shows the token" % how)
    finally:
        app.kill()
        if core_pid is not None:
            try:
                os.kill(core_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(folder, ignore_errors=True)


class App:
    """One run of the application with its standard output read line by line."""

    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()
        self.next_id = 0

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, predicate, timeout=TIMEOUT):
        for line in self.seen:
            if predicate(line):
                return line
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=max(0.05, deadline - time.time()))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
            if predicate(line):
                return line
        return None

    def drain(self):
        """Every line printed so far (the process may still be running)."""
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return self.seen
            if line is None:
                self.lines.put(None)
                return self.seen
            self.seen.append(line)

    def evaluate(self, body):
        """Runs `body` as an async function in the page; returns the JSON value of its result."""
        self.next_id += 1
        tag = "t%d" % self.next_id
        script = "return [%s, await (async () => { %s })()]" % (json.dumps(tag), body)
        self.proc.stdin.write(script.replace("\n", " ") + "\n")
        self.proc.stdin.flush()
        prefix = '[probe] result ["%s",' % tag
        line = self.wait_line(lambda l: l.startswith(prefix))
        if line is None:
            return None
        return json.loads(line[len("[probe] result "):])[1]

    def invoke(self, cmd, args=None):
        """A command over the bridge, as the page sends it; returns the parsed envelope."""
        message = json.dumps({"cmd": cmd, "args": args or {}})
        text = self.evaluate(
            "return await window.webkit.messageHandlers.ipc.postMessage(%s)" % json.dumps(message))
        return json.loads(text) if isinstance(text, str) else text

    def wait_exit(self, timeout=TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def find_window(dpy, title, timeout=TIMEOUT):
    utf8 = dpy.intern_atom("UTF8_STRING")
    net_wm_name = dpy.intern_atom("_NET_WM_NAME")
    deadline = time.time() + timeout
    while time.time() < deadline:
        for w in dpy.screen().root.query_tree().children:
            try:  # windows come and go while the application starts
                prop = w.get_full_property(net_wm_name, utf8)
                if prop is not None and prop.value.decode("utf-8", "replace") == title:
                    if w.get_attributes().map_state == X.IsViewable:
                        return w
            except Xlib.error.XError:
                continue
        time.sleep(0.1)
    return None


def normal_hints(window):
    hints = window.get_wm_normal_hints()
    return (hints.min_width, hints.min_height, hints.max_width, hints.max_height)


def icon_sizes(dpy, window):
    prop = window.get_full_property(dpy.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
    sizes, data, i = [], list(prop.value) if prop else [], 0
    while i + 2 <= len(data):
        w, h = data[i], data[i + 1]
        sizes.append((w, h))
        i += 2 + w * h
    return sizes


def screenshot(dpy, window, path):
    geo = window.get_geometry()
    pos = window.translate_coords(dpy.screen().root, 0, 0)
    x, y = -pos.x, -pos.y
    image = dpy.screen().root.get_image(x, y, geo.width, geo.height, X.ZPixmap, 0xFFFFFFFF)
    raw = image.data
    rows, colours = [], set()
    for row in range(geo.height):
        line = bytearray(b"\0")
        for col in range(geo.width):
            b, g, r = raw[(row * geo.width + col) * 4:(row * geo.width + col) * 4 + 3]
            line += bytes((r, g, b))
            if col % 7 == 0 and row % 7 == 0:
                colours.add((r, g, b))
        rows.append(bytes(line))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", geo.width, geo.height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 6)))
        f.write(chunk(b"IEND", b""))
    return len(colours)


def send_client_message(dpy, target, kind, data):
    ev = event.ClientMessage(window=target, client_type=dpy.intern_atom(kind), data=(32, data))
    target.send_event(ev, event_mask=0)
    dpy.flush()


def server_time(dpy, window):
    window.change_property(dpy.intern_atom("ORV_TIME"), Xatom.STRING, 8, b"t")
    dpy.flush()
    deadline = time.time() + TIMEOUT
    while time.time() < deadline:
        ev = dpy.next_event()
        if ev.type == X.PropertyNotify:
            return ev.time
    return X.CurrentTime


def drop_file(dpy, target, uri):
    """Drags `uri` onto the middle of `target` with the XDND protocol, as a file manager does.
    Returns whether the target accepted and finished the drop."""
    atom = dpy.intern_atom
    root = dpy.screen().root
    source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent,
                                event_mask=X.PropertyChangeMask)
    stamp = server_time(dpy, source)
    source.set_selection_owner(atom("XdndSelection"), stamp)
    aware = target.get_full_property(atom("XdndAware"), Xatom.ATOM)
    version = min(5, aware.value[0]) if aware else 5
    uri_list = atom("text/uri-list")
    geo = target.get_geometry()
    pos = target.translate_coords(root, 0, 0)
    x, y = -pos.x + geo.width // 2, -pos.y + geo.height // 2

    send_client_message(dpy, target, "XdndEnter", [source.id, version << 24, uri_list, 0, 0])
    send_client_message(dpy, target, "XdndPosition",
                        [source.id, 0, (x << 16) | y, stamp, atom("XdndActionCopy")])
    accepted = finished = dropped = False
    deadline = time.time() + TIMEOUT
    while time.time() < deadline and not finished:
        if not dpy.pending_events():
            time.sleep(0.02)
            continue
        ev = dpy.next_event()
        if ev.type == X.ClientMessage and ev.client_type == atom("XdndStatus"):
            accepted = bool(ev.data[1][1] & 1)
            if not dropped:
                dropped = True
                send_client_message(dpy, target, "XdndDrop", [source.id, 0, stamp, 0, 0])
        elif ev.type == X.SelectionRequest:
            ev.requestor.change_property(ev.property, ev.target, 8, (uri + "\r\n").encode())
            reply = event.SelectionNotify(time=ev.time, requestor=ev.requestor,
                                          selection=ev.selection, target=ev.target,
                                          property=ev.property)
            ev.requestor.send_event(reply)
            dpy.flush()
        elif ev.type == X.ClientMessage and ev.client_type == atom("XdndFinished"):
            finished = True
    source.destroy()
    dpy.flush()
    return accepted and finished


class ClipboardOwner:
    """Owns CLIPBOARD on a connection of its own and serves it from one thread: TARGETS and the
    offered targets, refusing any other; a silent offer answers nothing at all."""

    def __init__(self, name):
        self.dpy = display.Display(name)
        self.window = self.dpy.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.dpy.flush()
        self.atom = self.dpy.intern_atom
        self.clipboard = self.atom("CLIPBOARD")
        self.offer = {}          # target name -> bytes
        self.silent = False
        self.commands = queue.Queue()
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def own(self, offer, silent=False):
        """Takes the clipboard with this offer; returns once the server has it."""
        done = queue.Queue()
        self.commands.put((dict(offer), silent, done))
        return done.get(timeout=TIMEOUT)

    def stop(self):
        self.stopped = True
        self.thread.join(TIMEOUT)
        self.dpy.close()

    def _run(self):
        while not self.stopped:
            try:
                offer, silent, done = self.commands.get_nowait()
                self.offer, self.silent = offer, silent
                self.window.set_selection_owner(self.clipboard, X.CurrentTime)
                self.dpy.sync()
                done.put(True)
            except queue.Empty:
                pass
            while self.dpy.pending_events():
                ev = self.dpy.next_event()
                if ev.type == X.SelectionRequest and not self.silent:
                    self._answer(ev)
            time.sleep(0.01)

    def _answer(self, ev):
        prop = ev.property if ev.property != X.NONE else ev.target
        name = self.dpy.get_atom_name(ev.target)
        if name == "TARGETS":
            atoms = [self.atom("TARGETS")] + [self.atom(t) for t in self.offer]
            ev.requestor.change_property(prop, Xatom.ATOM, 32, atoms)
        elif name in self.offer:
            ev.requestor.change_property(prop, ev.target, 8, self.offer[name])
        else:
            prop = X.NONE
        ev.requestor.send_event(event.SelectionNotify(time=ev.time, requestor=ev.requestor, selection=ev.selection,
                                                      target=ev.target, property=prop))
        self.dpy.flush()


def b64(data):
    import base64
    return base64.b64encode(data).decode()


CHANNEL = "[渠道检测] "
SPACE = "\u3000"
CLIPBOARD_ROWS = [
    # (what the test offers or None for no owner, silent, answer, the probe's lines)
    (None, False, {"success": False, "reason": "no_text"}, [CHANNEL + "粘贴板无文本内容: the clipboard holds no text"]),
    ({"image/png": b"\x89PNG\r\n\x1a\n"}, False, {"success": False, "reason": "no_text"},
     [CHANNEL + "粘贴板无文本内容: the clipboard holds no text"]),
    ({"UTF8_STRING": b64(b'{"qd":"S"}').encode()}, True, {"success": False, "reason": "no_text"},
     [CHANNEL + "粘贴板无文本内容: the clipboard's owner did not answer within 2 s"]),
    (" \t\n" + SPACE, False, {"success": False, "reason": "empty"}, []),
    ("eyJxZCI6IjUifQ", False, {"success": False, "reason": "not_base64"}, [CHANNEL + "非 Base64 格式"]),
    ("eyJxZCI6\nIjUifQ==", False, {"success": False, "reason": "not_base64"}, [CHANNEL + "非 Base64 格式"]),
    (b64(b"\xff"), False, {"success": False, "reason": "not_utf8"}, [CHANNEL + "Base64 解码后非 UTF-8"]),
    (b64(b"hello"), False, {"success": False, "reason": "not_json"}, [CHANNEL + "非 JSON 格式"]),
    (b64(b"[1]"), False, {"success": False, "reason": "no_qd_field"}, [CHANNEL + "JSON 中无 qd 字段"]),
    (b64(b'{"qd":5}'), False, {"success": False, "reason": "no_qd_field"}, [CHANNEL + "JSON 中无 qd 字段"]),
    (b64(b'{"qd":""}'), False, {"success": True, "invite_code": ""}, [CHANNEL + "检测到渠道码: "]),
    (SPACE + b64(b' {"qd":"C1","x":1} ') + SPACE, False, {"success": True, "invite_code": "C1"},
     [CHANNEL + "检测到渠道码: C1"]),
]


def check_clipboard(name, dpy, probe):
    """Each row: the answer, exactly the probe's lines, the clipboard still the test's, and no line
    showing a failing row's content."""
    owner = ClipboardOwner(name)
    clipboard = dpy.intern_atom("CLIPBOARD")
    try:
        for offer, silent, answer, lines in CLIPBOARD_ROWS:
            label = "clipboard %r%s" % (offer, " (silent)" if silent else "")
            if offer is not None:
                owner.own({"UTF8_STRING": offer.encode()} if isinstance(offer, str) else offer, silent)
            before = len(probe.drain())
            got = probe.invoke("read_channel_from_clipboard")
            printed = [l for l in probe.drain()[before:] if l.startswith(CHANNEL)]
            check(got == {"ok": True, "value": answer}, "%s: answer %s" % (label, got))
            check(printed == lines, "%s: lines %s" % (label, printed))
            held = dpy.get_selection_owner(clipboard)
            want = X.NONE if offer is None else owner.window.id
            check(getattr(held, "id", held) == want, "%s: the clipboard stays where it was" % label)
            content = offer if isinstance(offer, str) else b"".join((offer or {}).values()).decode("utf-8", "ignore")
            if not answer["success"] and content.strip():
                check(all(content.strip() not in l for l in probe.drain()), "%s: its content is not printed" % label)
    finally:
        owner.stop()


def close_window(dpy, window):
    """What a window manager sends when the user clicks the close button."""
    protocols = dpy.intern_atom("WM_PROTOCOLS")
    ev = event.ClientMessage(window=window, client_type=protocols,
                             data=(32, [dpy.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    window.send_event(ev, event_mask=0)
    dpy.flush()


def check_close(dpy, window, app, label, env):
    """A close request ends the application cleanly, with its closing line; with no core running
    the clean-up skips the stop and leaves the user's proxy setting as it was."""
    set_proxy(env, ORIGINAL_PROXY)
    close_window(dpy, window)
    status = app.wait_exit()
    check(status == 0, "%s: WM_DELETE_WINDOW ends the process with status 0 (%s)" % (label, status))
    check(app.wait_line(lambda l: l == CLOSE_LINE, 1) is not None, "%s: prints %r" % (label, CLOSE_LINE))
    check(app.wait_line(lambda l: l == "VPN not connected, skipping VPN disconnect", 1) is not None,
          "%s: the clean-up finds no tunnel" % label)
    check(proxy_setting(env) == ORIGINAL_PROXY, "%s: the proxy setting is untouched" % label)


def check_window(dpy, label):
    window = find_window(dpy, TITLE)
    check(window is not None, "%s: a window titled %s is shown" % (label, TITLE))
    if window is None:
        return None
    geo = window.get_geometry()
    check((geo.width, geo.height) == (400, 800), "%s: window is 400 x 800 (%d x %d)" % (label, geo.width, geo.height))
    check(normal_hints(window) == (400, 800, 400, 800),
          "%s: size hints forbid resizing (%s)" % (label, normal_hints(window)))
    check((32, 32) in icon_sizes(dpy, window), "%s: window icon is 32 x 32" % label)
    return window


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--app")
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.out, exist_ok=True)

    # Without a display the shell cannot start: status 101 and its message.
    if opts.app:
        headless = dict(os.environ)
        headless.pop("DISPLAY", None)
        headless.pop("WAYLAND_DISPLAY", None)
        run = subprocess.run([opts.app], env=headless, capture_output=True, text=True, timeout=TIMEOUT)
        check(run.returncode == 101 and "error while running the application" in run.stderr,
              "no display: status 101 with its message (%d, %r)" % (run.returncode, run.stderr.strip()))

    xvfb, name = start_xvfb()
    home = tempfile.mkdtemp(prefix="orv-window-")
    env = session_env(name, home)
    apps = []
    try:
        dpy = display.Display(name)

        # The shipped program: window, page, screenshot, close request.
        if opts.app:
            app = App(opts.app, env)
            apps.append(app)
            window = check_window(dpy, "app")
            if window is not None:
                check_close(dpy, window, app, "app", env)

        # The same application with its test hooks.
        probe = App(opts.probe, env)
        apps.append(probe)
        window = check_window(dpy, "probe")
        loaded = probe.wait_line(lambda l: l.startswith("[probe] loaded "))
        check(loaded == "[probe] loaded app://localhost/index.html", "page loaded from the embedded assets (%s)" % loaded)
        page = probe.evaluate("return {title: document.title, secure: window.isSecureContext,"
                              " uuid: crypto.randomUUID(), scripts: document.scripts.length,"
                              " styled: document.styleSheets.length}")
        check(page is not None and page["title"] == TITLE, "entry page title (%s)" % (page and page["title"]))
        check(page is not None and page["secure"] is True and len(page["uuid"]) == 36,
              "secure context with crypto.randomUUID (%s)" % page)
        check(page is not None and page["scripts"] >= 1 and page["styled"] >= 1,
              "script and style sheet loaded (%s)" % page)

        check(probe.invoke("greet", {"name": "abc"}) == {"ok": True, "value": GREETING}, "greet round trip")
        check(probe.invoke("greet", {}) == {"ok": False, "error": "invalid args `name` for command `greet`: "
                                                               "command greet missing required key name"},
              "argument failure text")
        check(probe.invoke("Greet") == {"ok": False, "error": "Command Greet not found"}, "unknown name refused")
        check(probe.invoke("machine_id.get") ==
              {"ok": False, "error": "machine_id.get not allowed by the window's permissions"},
              "machine identifier refused by the permissions")
        if window is not None:
            # The compositor may lag behind the page under load: take the picture again until
            # it shows more than a blank surface, a bounded number of times.
            probe.evaluate("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
            shot = os.path.join(opts.out, "screenshot.png")
            for _ in range(40):
                colours = screenshot(dpy, window, shot)
                if colours > 8:
                    break
                time.sleep(0.25)
            check(colours > 8, "screenshot %s shows a painted page (%d colours)" % (shot, colours))
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "link_clicks.js")) as f:
            clicks = probe.evaluate(f.read())
        check(clicks is not None and [m["args"]["url"] for m in clicks["sent"]] ==
              ["https://example.invalid/x", "https://example.invalid/y", "mailto:a@example.invalid"] and
              all(m["cmd"] == "opener.open_url" for m in clicks["sent"]) and
              clicks["seen"] == [True, True, True, False, False, False, False, False, False],
              "link clicks: only openable links leaving the page go to the opener (%s)" % clicks)
        stored = probe.evaluate("localStorage.setItem('orv_window_test', 'kept'); return 'set'")
        check(stored == "set", "web storage written")
        check_clipboard(name, dpy, probe)

        if window is not None:
            victim = os.path.join(home, "dropped.html")
            with open(victim, "w") as f:
                f.write("<title>dropped</title><p>must not be shown")
            uri = "file://" + victim
            check(drop_file(dpy, window, uri), "drop of %s completed through XDND" % uri)
            check(probe.wait_line(lambda l: l == "[probe] event main file-drop " + uri) is not None,
                  "the drop reached the shell as a window event")
            time.sleep(1)
            after = probe.evaluate("return [location.href, document.title]")
            check(after == ["app://localhost/index.html", TITLE], "the dropped file was not loaded (%s)" % after)
            navigated = probe.evaluate("location.href = 'file://' + %s; await new Promise(r => setTimeout(r, 500));"
                                       " return location.href" % json.dumps(victim))
            check(navigated == "app://localhost/index.html", "navigation away is refused (%s)" % navigated)
            for spelling in ("app://LOCALHOST/index.html", "app://LocalHost/index.html"):
                moved = probe.evaluate("location.href = %s; await new Promise(r => setTimeout(r, 500));"
                                       " return location.href" % json.dumps(spelling))
                check(moved == "app://localhost/index.html",
                      "navigation to %s is refused like another origin (%s)" % (spelling, moved))
            types = probe.evaluate("const types = [];"
                                   " for (const p of ['/index.html', '/no/such/route'])"
                                   " { const r = await fetch(p); types.push(r.headers.get('content-type')); }"
                                   " return types")
            check(types is not None and len(types) == 2 and all(t and t.startswith("text/html") for t in types),
                  "app:// responses carry their Content-Type header (%s)" % types)

            check_close(dpy, window, probe, "probe", env)

        again = App(opts.probe, env)
        apps.append(again)
        again.wait_line(lambda l: l.startswith("[probe] loaded "))
        kept = again.evaluate("return localStorage.getItem('orv_window_test')")
        check(kept == "kept", "web storage persists between runs (%s)" % kept)

        # Nothing is loaded from outside the application's origin (data: URLs load nothing).
        loads = [line[len("[probe] resource "):] for run in (probe, again) for line in run.drain()
                 if line.startswith("[probe] resource ")]
        outside = [uri for uri in loads if not uri.startswith("data:")
                   and urllib.parse.urlsplit(uri)[:2] != ("app", "localhost")]
        check(loads and not outside,
              "every resource load is from app://localhost (%d loads; outside: %s)" % (len(loads), outside))
        again.kill()

        for how in ("close", "signal"):
            check_vpn_exit(dpy, opts.probe, env, how)
    finally:
        for a in apps:
            a.kill()
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)

    print("window test: %d check(s) failed" % len(failures) if failures else "window test: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
