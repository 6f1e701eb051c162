#!/usr/bin/env python3
"""Starts the real quillon-gui through WebKitWebDriver (plain WebDriver HTTP + JSON)
and checks the window, the embedded page and the command bridge.

Run under `xvfb-run -a` and scripts/with-keyring.sh; uses its own temporary HOME.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

# The end-to-end suite's WebDriver client and process plumbing.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "e2e"))
sys.dont_write_bytecode = True  # keep the source tree clean
from e2e_support import App, Home, Paths, XDisplay, free_port  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def x11_windows():
    """(title, minimum size or None) of every titled X window."""
    with XDisplay() as x:
        return x.named_windows()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--driver", default="WebKitWebDriver")
    ap.add_argument("--version", required=True, help="the version text the app must show")
    opts = ap.parse_args()
    version = opts.version
    title = f"quillon v{version}"
    Paths.gui = os.path.abspath(opts.app)
    Paths.driver = opts.driver
    Paths.artifacts = tempfile.mkdtemp(prefix="quillon-smoke-logs-")

    home = Home()
    # The broker address is a closed loopback port: connecting fails without leaving the machine.
    home.write_config(f'[broker]\nbase_url = "http://127.0.0.1:{free_port()}"\n'
                      'username = "e2e-user"\npassword = "e2e-pass"\n')
    app = None
    try:
        # Starting waits for the page to load, its bridge and its connect button.
        app = App(home, "smoke")

        # The page came from the embedded assets, with its script and style sheet.
        url = app.request("GET", app.s("/url"))
        check(url == "quillon://app/index.html", f"page url is the app's own ({url})")
        page = app.execute("""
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
        r = app.invoke("get_version")
        check(r == {"ok": True, "value": version}, f"get_version answers ({r})")
        r = app.invoke("get_state")
        check(r == {"ok": True, "value": {"connected": False, "account": None, "state": None}},
              f"get_state answers before connecting ({r})")
        r = app.invoke("request_short_locate", {"symbol": "GME", "destination": "X"})
        check(not r["ok"] and "quantity" in r["error"], f"a missing argument is rejected ({r})")
        r = app.invoke("request_short_locate", {"symbol": "GME", "quantity": 1.5, "destination": "X"})
        check(not r["ok"] and "quantity" in r["error"], f"a fraction for an integer is rejected ({r})")
        r = app.invoke("connect")
        check(r["ok"] is False and r["error"].startswith("Connection failed: "),
              f"connect reports the adapter's error ({r})")

        # Start-up moved the plain-text credentials into the keyring.
        r = app.invoke("get_config")
        check(r["ok"] and r["value"]["username"] == "e2e-user" and r["value"]["password"] == "",
              f"credentials moved to the keyring ({r})")
        text = home.read_config()
        check("e2e-pass" not in text and "username" not in text, "config file no longer holds credentials")

        # The content security policy holds: an inline script added to the page never runs.
        ran = app.execute("""
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(s);
            return window.__inlineRan === true;""")
        check(ran is False, f"an inline script is refused by the content security policy ({ran})")
        # Navigation away from our page is refused, so the bridge never serves another origin.
        app.execute("window.location.href = 'http://127.0.0.1:9/elsewhere'; return true;")
        time.sleep(1)
        url = app.request("GET", app.s("/url"))
        check(url == "quillon://app/index.html", f"navigation elsewhere is refused ({url})")

        # The GTK window itself.
        windows = x11_windows()
        mine = [w for w in windows if w[0] == title]
        check(bool(mine), f"window titled {title!r} (saw {[w[0] for w in windows]})")
        if mine:
            check(mine[0][1] == (900, 500), f"minimum size 900x500 ({mine[0][1]})")

        # close_window closes the only window, which ends the program.
        try:
            app.invoke("close_window")
        except Exception:
            pass  # the page may go away before it hears the answer
        gone = False
        for _ in range(100):
            if not [w for w in x11_windows() if w[0] == title]:
                gone = True
                break
            time.sleep(0.1)
        check(gone, "close_window closes the main window")
    except Exception as e:
        failures.append(f"exception: {e}")
        print(f"FAIL exception: {e}", flush=True)
    finally:
        if app:
            if failures:
                print(f"driver and app output:\n{app.driver.log_tail()}", flush=True)
            app.close()
        home.remove()
        if failures:
            print(f"process logs kept in {Paths.artifacts}", flush=True)
        else:
            shutil.rmtree(Paths.artifacts, ignore_errors=True)

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
