#!/usr/bin/python3
"""The real page in the real window, clicked through XTest.

Runs the probe with the embedded page bundle on a private X server, in a network namespace of its
own (only loopback), and checks what a user sees: the start-up ends on the entry screen; "游客登录"
fails with "游客注册失败，请重试" (no service is reachable); the login screen shows the part of the
dispatcher's answer to `get_verification_code` that the page picks out of a failure. Screenshots
are kept in the output folder.

    window_page_test.py --probe PROBE --out DIR
"""
import argparse
import json
import os
import re
import shutil
import sys
import tempfile
import time

from Xlib import X, display
from Xlib.ext import xtest

import window_test as wt
from window_test import check

TIMEOUT = wt.TIMEOUT


def shown_failure(error):
    """What the login screen shows of a failed command's text."""
    rpc = re.search(r"RPC error: ([^\r\n]+)", error)
    if rpc:
        return rpc.group(1)
    quoted = re.search(r'message: "([^"]+)"', error)
    if quoted:
        return quoted.group(1)
    return error


def wait_page(app, body, accept, timeout=TIMEOUT):
    """Evaluates `body` until its result satisfies `accept`; returns the last result."""
    deadline = time.time() + timeout
    result = None
    while time.time() < deadline:
        result = app.evaluate(body)
        if accept(result):
            return result
        time.sleep(0.1)
    return result


def button_centre(app, text):
    """Centre, in page coordinates, of the visible button whose text is `text`, or None."""
    script = ("const b = [...document.querySelectorAll('button')].find(e => e.textContent.trim() === %s"
              " && e.offsetParent !== null); if (!b) return null; const r = b.getBoundingClientRect();"
              " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]" % json.dumps(text))
    return wait_page(app, script, lambda r: r is not None, 10)


def click(dpy, window, point):
    """A left click at `point` of the window, as the X server sees a real pointer."""
    origin = window.translate_coords(dpy.screen().root, 0, 0)
    x, y = point[0] - origin.x, point[1] - origin.y
    xtest.fake_input(dpy, X.MotionNotify, x=x, y=y)
    dpy.sync()
    time.sleep(0.05)
    xtest.fake_input(dpy, X.ButtonPress, 1)
    dpy.sync()
    time.sleep(0.05)
    xtest.fake_input(dpy, X.ButtonRelease, 1)
    dpy.sync()


def text_of(selector):
    return "const e = document.querySelector(%s); return e ? e.textContent.trim() : null" % json.dumps(selector)


def shoot(dpy, window, app, out, name):
    app.evaluate("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
    path = os.path.join(out, name)
    for _ in range(40):
        if wt.screenshot(dpy, window, path) > 8:
            return
        time.sleep(0.25)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--out", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.out, exist_ok=True)

    xvfb, name = wt.start_xvfb()
    home = tempfile.mkdtemp(prefix="orv-window-page-")
    app = None
    try:
        dpy = display.Display(name)
        check(dpy.has_extension("XTEST"), "the X server offers XTest")
        env = wt.session_env(name, home)
        app = wt.App(opts.probe, env)
        window = wt.find_window(dpy, wt.TITLE)
        check(window is not None, "a window titled %s is shown" % wt.TITLE)
        loaded = app.wait_line(lambda l: l.startswith("[probe] loaded "))
        check(loaded == "[probe] loaded app://localhost/index.html", "the embedded page loaded (%s)" % loaded)
        if window is None or loaded is None:
            return 1

        screen = wait_page(app, "return [!!document.querySelector('.splash-screen'), !!document.querySelector('.entry-screen')]",
                           lambda r: r == [False, True])
        check(screen == [False, True], "the start-up ends on the entry screen (splash, entry: %s)" % screen)

        guest = button_centre(app, "游客登录")
        check(guest is not None, "the entry screen offers 游客登录")
        if guest is not None:
            click(dpy, window, guest)
            shown = wait_page(app, text_of(".entry-error"), lambda r: r is not None)
            check(shown == "游客注册失败，请重试", "游客登录 without a service shows the retry text (%r)" % shown)
            shoot(dpy, window, app, opts.out, "page-entry-guest-failed.png")

        direct = app.invoke("get_verification_code")
        check(isinstance(direct, dict) and direct.get("ok") is False and isinstance(direct.get("error"), str),
              "get_verification_code is refused here (%s)" % direct)
        login = button_centre(app, "登录")
        check(login is not None, "the entry screen offers 登录")
        if login is not None and isinstance(direct, dict) and isinstance(direct.get("error"), str):
            click(dpy, window, login)
            expected = shown_failure(direct["error"])
            shown = wait_page(app, text_of(".login-error"), lambda r: r == expected)
            check(shown == expected, "the login screen shows %r (%r)" % (expected, shown))
            enabled = app.evaluate("return !document.querySelector('.submit').disabled")
            check(enabled is True, "the failed captcha fetch ends busy: the submit button is enabled")
            shoot(dpy, window, app, opts.out, "page-login-captcha-failed.png")

        wt.check_close(dpy, window, app, "probe", env)
    finally:
        if app is not None:
            app.kill()
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)

    print("window page test: %d check(s) failed" % len(wt.failures) if wt.failures else "window page test: all checks passed")
    return 1 if wt.failures else 0


if __name__ == "__main__":
    sys.exit(main())
