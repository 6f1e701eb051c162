#!/usr/bin/env python3
"""Starts the real quillon-gui through WebKitWebDriver (plain WebDriver HTTP + JSON)
and checks the window, the embedded page and the command bridge.

Run under `xvfb-run -a` and scripts/with-keyring.sh; uses its own temporary HOME.
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

TITLE = "quillon v0.9.310 (0c07a68b)"
VERSION = "0.9.310 (0c07a68b)"

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read().decode() or "{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode()}") from None

    def wait_ready(self, limit=30):
        end = time.time() + limit
        while time.time() < end:
            try:
                self.request("GET", "/status", timeout=2)
                return
            except Exception:
                time.sleep(0.2)
        raise RuntimeError("WebKitWebDriver did not come up")

    def start(self, app):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "quillon",
            "webkitgtk:browserOptions": {"binary": app, "args": []}}}}
        value = self.request("POST", "/session", caps, timeout=120)
        self.session = value["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def execute(self, script, args=None):
        return self.request("POST", self.s("/execute/sync"), {"script": script, "args": args or []})

    def execute_async(self, script, args=None):
        return self.request("POST", self.s("/execute/async"), {"script": script, "args": args or []})

    def invoke(self, command, args=None):
        script = """
            const done = arguments[arguments.length - 1];
            window.quillon.invoke(arguments[0], arguments[1]).then(
              (value) => done({ ok: true, value: value }),
              (error) => done({ ok: false, error: String(error) }));
        """
        return self.execute_async(script, [command, args if args is not None else {}])

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", self.s(""), timeout=30)
            except Exception as e:  # the browser may already be gone
                print(f"note: closing the session: {e}")
            self.session = None


def x11_windows():
    """(title, (min_width, min_height) or None) of every named top-level X window."""
    lib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    lib.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    lib.XFree.argtypes = [ctypes.c_void_p]

    class Aspect(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int)]

    class SizeHints(ctypes.Structure):
        _fields_ = [("flags", ctypes.c_long)] + [(n, ctypes.c_int) for n in (
            "x", "y", "width", "height", "min_width", "min_height", "max_width", "max_height",
            "width_inc", "height_inc")] + [("min_aspect", Aspect), ("max_aspect", Aspect),
                                           ("base_width", ctypes.c_int), ("base_height", ctypes.c_int),
                                           ("win_gravity", ctypes.c_int)]
    lib.XGetWMNormalHints.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(SizeHints),
                                      ctypes.POINTER(ctypes.c_long)]
    display = lib.XOpenDisplay(None)
    if not display:
        return []
    found = []

    def walk(window):
        name = ctypes.c_char_p()
        if lib.XFetchName(display, window, ctypes.byref(name)) and name.value:
            hints, supplied = SizeHints(), ctypes.c_long()
            minimum = None
            if lib.XGetWMNormalHints(display, window, ctypes.byref(hints), ctypes.byref(supplied)) \
                    and hints.flags & (1 << 4):
                minimum = (hints.min_width, hints.min_height)
            found.append((name.value.decode(errors="replace"), minimum))
            lib.XFree(name)
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if lib.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent),
                          ctypes.byref(children), ctypes.byref(count)):
            kids = [children[i] for i in range(count.value)]
            if children:
                lib.XFree(children)
            for k in kids:
                walk(k)

    walk(lib.XDefaultRootWindow(display))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--driver", default="WebKitWebDriver")
    opts = ap.parse_args()

    home = tempfile.mkdtemp(prefix="quillon-e2e-")
    cfg_dir = os.path.join(home, ".config", "quillon")
    os.makedirs(cfg_dir)
    cfg_path = os.path.join(cfg_dir, "config.toml")
    # The broker address is a closed loopback port: connecting fails without leaving the machine.
    with open(cfg_path, "w") as f:
        f.write(f'[broker]\nbase_url = "http://127.0.0.1:{free_port()}"\n'
                'username = "e2e-user"\npassword = "e2e-pass"\n')

    env = dict(os.environ, HOME=home, QUILLON_AUTOMATION="1")
    port = free_port()
    driver = subprocess.Popen([opts.driver, f"--port={port}"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    wd = WebDriver(port)
    try:
        wd.wait_ready()
        wd.start(opts.app)

        # The page came from the embedded assets, with its script and style sheet.
        url = ""
        for _ in range(100):
            url = wd.request("GET", wd.s("/url"))
            ready = wd.execute("return document.readyState")
            if url.startswith("quillon://") and ready == "complete":
                break
            time.sleep(0.1)
        check(url == "quillon://app/index.html", f"page url is the app's own ({url})")
        page = wd.execute("""
            const sheet = document.styleSheets[0];
            return {
              title: document.title,
              button: !!document.getElementById('connect-btn'),
              script: Array.from(document.scripts).map((s) => s.src),
              styled: !!sheet && sheet.cssRules.length > 0,
              bridge: typeof window.quillon === 'object' && typeof window.quillon.invoke === 'function'
                      && typeof window.quillon.listen === 'function',
            };""")
        check(page["button"], "index.html is shown")
        check("quillon://app/main.js" in page["script"], "main.js is loaded from the app")
        check(page["styled"], "styles.css is applied")
        check(page["bridge"], "window.quillon is injected")

        # The bridge answers commands.
        r = wd.invoke("get_version")
        check(r == {"ok": True, "value": VERSION}, f"get_version answers ({r})")
        r = wd.invoke("get_state")
        check(r == {"ok": True, "value": {"connected": False, "account": None, "state": None}},
              f"get_state answers before connecting ({r})")
        r = wd.invoke("request_short_locate", {"symbol": "GME", "destination": "X"})
        check(not r["ok"] and "quantity" in r["error"], f"a missing argument is rejected ({r})")
        r = wd.invoke("request_short_locate", {"symbol": "GME", "quantity": 1.5, "destination": "X"})
        check(not r["ok"] and "quantity" in r["error"], f"a fraction for an integer is rejected ({r})")
        r = wd.invoke("connect")
        check(r["ok"] is False and r["error"].startswith("Connection failed: "),
              f"connect reports the adapter's error ({r})")

        # Start-up moved the plain-text credentials into the keyring.
        r = wd.invoke("get_config")
        check(r["ok"] and r["value"]["username"] == "e2e-user" and r["value"]["password"] == "",
              f"credentials moved to the keyring ({r})")
        with open(cfg_path) as f:
            text = f.read()
        check("e2e-pass" not in text and "username" not in text, "config file no longer holds credentials")

        # The content security policy holds: an inline script added to the page never runs.
        ran = wd.execute("""
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(s);
            return window.__inlineRan === true;""")
        check(ran is False, f"an inline script is refused by the content security policy ({ran})")
        # Navigation away from our page is refused, so the bridge never serves another origin.
        wd.execute("window.location.href = 'http://127.0.0.1:9/elsewhere'; return true;")
        time.sleep(1)
        url = wd.request("GET", wd.s("/url"))
        check(url == "quillon://app/index.html", f"navigation elsewhere is refused ({url})")

        # The GTK window itself.
        windows = x11_windows()
        mine = [w for w in windows if w[0] == TITLE]
        check(bool(mine), f"window titled {TITLE!r} (saw {[w[0] for w in windows]})")
        if mine:
            check(mine[0][1] == (900, 500), f"minimum size 900x500 ({mine[0][1]})")

        # close_window closes the only window, which ends the program.
        try:
            wd.invoke("close_window")
        except Exception:
            pass  # the page may go away before it hears the answer
        gone = False
        for _ in range(100):
            if not [w for w in x11_windows() if w[0] == TITLE]:
                gone = True
                break
            time.sleep(0.1)
        check(gone, "close_window closes the main window")
    except Exception as e:
        failures.append(f"exception: {e}")
        print(f"FAIL exception: {e}", flush=True)
    finally:
        wd.stop()
        driver.terminate()
        try:
            driver.wait(10)
        except subprocess.TimeoutExpired:
            driver.kill()
        shutil.rmtree(home, ignore_errors=True)

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
