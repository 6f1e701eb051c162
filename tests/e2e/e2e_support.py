"""Plumbing for the end-to-end suite: a plain WebDriver client (HTTP + JSON over
urllib), the simulators and the app as child processes, and polling helpers.

Every process started here is remembered and stopped by id, so a failing test
still leaves nothing running behind it.
"""
import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
SHIFT = "\ue008"
ALT = "\ue00a"
ESCAPE = "\ue00c"


class Paths:
    """Binaries and output locations, filled in by run_e2e.py."""
    gui = None
    dxtrade_sim = None
    tws_sim = None
    driver = "WebKitWebDriver"
    version = None  # the version text the app shows, as the build defines it
    notification_recorder = None  # a recording org.freedesktop.Notifications service
    artifacts = None  # screenshots and logs go here when set


def wait_until(what, probe, timeout=20.0, interval=0.1):
    """Polls `probe` until it answers something truthy and answers that; fails the
    wait with the last answer (or exception) seen."""
    end = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = probe()
            if last:
                return last
        except Exception as e:  # the page may be between two renders
            last = e
        if time.monotonic() >= end:
            raise AssertionError(f"timed out after {timeout:.0f}s waiting for {what}; last seen: {last!r}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_json(method, url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            text = r.read().decode()
    except urllib.error.HTTPError as e:
        raise RuntimeError(f"{method} {url}: HTTP {e.code} {e.read().decode(errors='replace')}") from None
    return json.loads(text) if text else None


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Should this runner be killed outright, its children go with it.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


_live = []  # children and temporary homes not yet cleaned up, oldest first


def emergency_cleanup():
    """Stops every child still running and removes every temporary HOME, newest
    first; for a run that is being terminated and will not reach its cleanups."""
    for thing in reversed(list(_live)):
        try:
            thing.stop() if isinstance(thing, Child) else thing.remove()
        except Exception as e:
            print(f"e2e: cleaning up {thing}: {e}", file=sys.stderr)


class Child:
    """A child process in its own process group, with its output in a log file.

    `read_port`: the child's first output line is "PORT <n>" (kept in `port`).
    `on_line`: every later line of its standard output, as text, then None once it
    ends (the lines also go to the log). `stdin`: its standard input is a pipe."""

    def __init__(self, name, argv, env=None, read_port=False, on_line=None, stdin=False):
        self.name = name
        self.log_path = os.path.join(scratch_dir(), f"{name}-{os.getpid()}-{time.monotonic_ns()}.log")
        self.log = open(self.log_path, "wb")
        self.port = None
        piped = read_port or on_line is not None
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if piped else self.log,
                                     stderr=self.log, start_new_session=True,
                                     preexec_fn=_die_with_parent)
        _live.append(self)
        if read_port:
            self.port = self._read_port()
        if piped:
            # Keep reading stdout so the child never blocks on a full pipe.
            threading.Thread(target=self._read_lines, args=(on_line,), daemon=True).start()

    def _read_port(self):
        result = {}

        def reader():
            line = self.proc.stdout.readline().decode(errors="replace").strip()
            result["line"] = line

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        t.join(30)
        line = result.get("line", "")
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError(f"{self.name} did not print its port (got {line!r}); log: {self.log_tail()}")
        return int(line.split()[1])

    def _read_lines(self, on_line):
        try:
            for raw in iter(self.proc.stdout.readline, b""):
                self.log.write(raw)
                if on_line:
                    on_line(raw.decode(errors="replace").strip())
        except (ValueError, OSError):
            pass  # the log was closed by stop()
        if on_line:
            on_line(None)

    def send(self, line):
        """Writes one line to the child's standard input (stdin=True)."""
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def log_tail(self, lines=40):
        return "\n".join(self.log_text().splitlines()[-lines:])

    def stop(self):
        """SIGTERM to the child's own process group (it and whatever it started),
        SIGKILL if it does not end in time."""
        if self.proc.poll() is None:
            for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
                try:
                    os.killpg(self.proc.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    self.proc.wait(wait)
                    break
                except subprocess.TimeoutExpired:
                    continue
        # A group member may outlive its leader (the app under the driver).
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.log.close()
        if self in _live:
            _live.remove(self)


_scratch = None


def scratch_dir():
    global _scratch
    if _scratch is None:
        _scratch = Paths.artifacts or tempfile.mkdtemp(prefix="quillon-e2e-logs-")
        os.makedirs(_scratch, exist_ok=True)
    return _scratch


class DxtradeSim:
    """dxtrade-sim on a port of its own choosing, with its /__sim/ controls."""

    def __init__(self, *extra_args):
        self.child = Child("dxtrade-sim", [Paths.dxtrade_sim, "--port", "0", *extra_args], read_port=True)
        self.base_url = f"http://127.0.0.1:{self.child.port}"

    def control(self, method, name, body=None):
        return http_json(method, f"{self.base_url}/__sim/{name}", body)

    def state(self):
        return self.control("GET", "state")

    def requests(self):
        return self.control("GET", "requests")

    def set_price(self, symbol, bid, ask):
        self.control("POST", "set-price", {"symbol": symbol, "bid": bid, "ask": ask})

    def step(self, steps=1):
        self.control("POST", "step", {"steps": steps})

    def stop(self):
        self.child.stop()


class TwsSim:
    def __init__(self):
        self.child = Child("tws-sim", [Paths.tws_sim, "--port", "0"], read_port=True)
        self.address = f"127.0.0.1:{self.child.port}"

    def stop(self):
        self.child.stop()


class Home:
    """A temporary HOME with the app's configuration directory."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="quillon-e2e-home-")
        self.config_dir = os.path.join(self.path, ".config", "quillon")
        os.makedirs(self.config_dir)
        self.config_path = os.path.join(self.config_dir, "config.toml")
        self.journal_path = os.path.join(self.config_dir, "orders.db")
        _live.append(self)

    def write_config(self, text):
        with open(self.config_path, "w") as f:
            f.write(text)

    def read_config(self):
        with open(self.config_path) as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)
        if self in _live:
            _live.remove(self)


class App:
    """The real quillon-gui started by WebKitWebDriver, with one WebDriver session."""

    def __init__(self, home, name="app"):
        self.home = home
        self.name = name
        env = dict(os.environ, HOME=home.path, QUILLON_AUTOMATION="1")
        env.pop("QUILLON_DEBUG", None)
        self.port = free_port()
        self.driver = Child(f"{name}-webdriver", [Paths.driver, f"--port={self.port}"], env=env)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        self.shots = 0
        try:
            wait_until("WebKitWebDriver to answer", lambda: self._status(), timeout=30, interval=0.2)
            caps = {"capabilities": {"alwaysMatch": {
                "browserName": "quillon",
                "webkitgtk:browserOptions": {"binary": Paths.gui, "args": []}}}}
            self.session = self.request("POST", "/session", caps, timeout=120)["sessionId"]
            self.request("POST", self.s("/timeouts"), {"script": 60000, "implicit": 0})
            wait_until("the page to load",
                       lambda: self.execute("return document.readyState === 'complete' && !!window.quillon"
                                            " && !!document.getElementById('connect-btn')"),
                       timeout=30)
        except Exception:
            self.close()
            raise

    def _status(self):
        self.request("GET", "/status", timeout=2)
        return True

    # --- protocol -------------------------------------------------------------
    def request(self, method, path, body=None, timeout=90):
        if body is None and method == "POST":
            body = {}
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read().decode() or "{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"WebDriver {method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def s(self, path):
        return f"/session/{self.session}{path}"

    def execute(self, script, *args):
        return self.request("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.request("POST", self.s("/execute/async"), {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a shell command through the page's bridge: {ok, value} or {ok, error}."""
        return self.execute_async("""
            const done = arguments[arguments.length - 1];
            window.quillon.invoke(arguments[0], arguments[1]).then(
              (value) => done({ok: true, value: value}),
              (error) => done({ok: false, error: String(error)}));""", command, args or {})

    # --- elements -------------------------------------------------------------
    def element(self, css):
        return self.request("POST", self.s("/element"), {"using": "css selector", "value": css})[ELEMENT_KEY]

    def click(self, css):
        self.request("POST", self.s(f"/element/{self.element(css)}/click"))

    def type_into(self, css, text, clear=True):
        eid = self.element(css)
        if clear:
            self.request("POST", self.s(f"/element/{eid}/clear"))
        self.request("POST", self.s(f"/element/{eid}/value"), {"text": text})

    def keys(self, *presses):
        """Key presses at whatever has the focus. Each press is a key value, or a
        tuple of keys held together (modifiers first), e.g. (SHIFT, "!"), or a
        number of milliseconds to wait."""
        actions = []
        for p in presses:
            if isinstance(p, int):  # a pause of that many milliseconds
                actions.append({"type": "pause", "duration": p})
                continue
            chord = p if isinstance(p, tuple) else (p,)
            actions += [{"type": "keyDown", "value": k} for k in chord]
            actions += [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self.request("POST", self.s("/actions"),
                     {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.request("DELETE", self.s("/actions"))

    def text(self, element_id):
        return self.execute("const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
                            element_id)

    def texts(self, *ids):
        return self.execute("return arguments[0].map((id) => { const e = document.getElementById(id);"
                            " return e ? e.textContent : null; });", list(ids))

    def visible(self, element_id):
        return self.execute("""
            const e = document.getElementById(arguments[0]);
            if (!e) return false;
            const r = e.getBoundingClientRect();
            return getComputedStyle(e).display !== 'none' && getComputedStyle(e).visibility !== 'hidden'
                   && r.width > 0 && r.height > 0;""", element_id)

    def table(self, body_id):
        """Rows of a table body: {cells, classes, buttons} per row."""
        return self.execute("""
            return Array.from(document.getElementById(arguments[0]).rows).map((tr) => ({
              cells: Array.from(tr.cells).map((c) => c.textContent),
              cellClasses: Array.from(tr.cells).map((c) => c.className),
              classes: tr.className,
              buttons: Array.from(tr.querySelectorAll('button')).map((b) => b.textContent),
            }));""", body_id)

    def quote(self):
        """The order bar's quote display as (bid, ask, last) texts, None where not shown."""
        return tuple(self.execute("""
            const box = document.getElementById('ob-quote');
            return ['.bid', '.ask', '.last'].map((c) => {
              const e = box.querySelector(c);
              return e ? e.textContent : null;
            });"""))

    def row(self, body_id, *leading):
        """The first row of a table body whose leading cells read `leading`, or None."""
        for r in self.table(body_id):
            if r["cells"][:len(leading)] == list(leading):
                return r
        return None

    def click_row_button(self, body_id, leading, label):
        """Clicks the button labelled `label` in the first row of a table body whose
        leading cells read `leading` (a list of texts)."""
        found = self.execute("""
            const [bodyId, leading, label] = arguments;
            document.querySelectorAll('[data-e2e-target]').forEach((b) => b.removeAttribute('data-e2e-target'));
            for (const tr of document.getElementById(bodyId).rows) {
              const cells = Array.from(tr.cells).map((c) => c.textContent);
              if (!leading.every((text, i) => cells[i] === text)) continue;
              const button = Array.from(tr.querySelectorAll('button')).find((b) => b.textContent === label);
              if (!button) continue;
              button.setAttribute('data-e2e-target', '1');
              return true;
            }
            return false;""", body_id, list(leading), label)
        if not found:
            raise AssertionError(f"no {label!r} button in a row {leading!r} of #{body_id}: {self.table(body_id)}")
        self.click("[data-e2e-target='1']")

    def blur(self):
        """Takes the focus out of any field, as a click on an empty part of the window does."""
        self.click("#metrics-bar")
        self.execute("if (document.activeElement) document.activeElement.blur();")

    def record_events(self, *names):
        """Starts recording the shell's events of these names into window.__e2eEvents."""
        self.execute("""
            window.__e2eEvents = window.__e2eEvents || [];
            for (const name of arguments[0]) {
              window.quillon.listen(name, (payload) => window.__e2eEvents.push({name, payload}));
            }""", list(names))

    def events(self, name):
        return self.execute("return (window.__e2eEvents || []).filter((e) => e.name === arguments[0])"
                            ".map((e) => e.payload);", name)

    def splash_built(self):
        """Whether the start-up splash has been put up (its rows are built when shown)."""
        return self.execute("return document.getElementById('splash-app').rows.length > 0")

    def wait_splash_gone(self):
        wait_until("the hotkey splash to close",
                   lambda: self.splash_built() and not self.visible("hotkey-splash"), timeout=20)

    def screenshot(self, label):
        data = self.request("GET", self.s("/screenshot"))
        path = os.path.join(scratch_dir(), f"{self.name}-{label}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def stderr(self):
        """What the driver and the app it started wrote (the app inherits its output)."""
        return self.driver.log_text()

    def close(self):
        if self.session:
            try:
                self.request("DELETE", self.s(""), timeout=30)
            except Exception as e:
                # Deleting the session closes the app's window, and the driver may
                # then answer that the window is gone; anything else is worth a note.
                if "no such window" not in str(e):
                    print(f"note: closing the WebDriver session: {e}", file=sys.stderr)
            self.session = None
        self.driver.stop()


# --- the X server the app shows its window on (libX11 itself, no X utilities) ---

_x11 = ctypes.CDLL("libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                            ctypes.POINTER(ctypes.c_uint)]
_x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_x11.XSetErrorHandler.argtypes = [_X_ERROR_HANDLER]
_x11.XSetErrorHandler.restype = ctypes.c_void_p


@_X_ERROR_HANDLER
def _x_error_is_an_answer(display, event):
    # A window of another client can be gone between listing it and reading it
    # (BadWindow). Xlib's default handler would end the test process; here the call
    # that met the error answers "failed", and each reader takes that as absent.
    return 0


_x11.XSetErrorHandler(_x_error_is_an_answer)
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                              ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                              ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
                              ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint)]
_x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                       ctypes.POINTER(ctypes.c_ulong)]
_x11.XMoveResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                   ctypes.c_uint]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
_x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
REVERT_TO_NONE = 0
P_MIN_SIZE = 1 << 4  # XSizeHints.flags: the window has a minimum size


class _XAspect(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int)]


class _XSizeHints(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_long)] + [(n, ctypes.c_int) for n in (
        "x", "y", "width", "height", "min_width", "min_height", "max_width", "max_height",
        "width_inc", "height_inc")] + [("min_aspect", _XAspect), ("max_aspect", _XAspect),
                                       ("base_width", ctypes.c_int), ("base_height", ctypes.c_int),
                                       ("win_gravity", ctypes.c_int)]


_x11.XGetWMNormalHints.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XSizeHints),
                                   ctypes.POINTER(ctypes.c_long)]
CLIENT_MESSAGE = 33


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("client", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XDisplay:
    """A connection to the X server the app shows its window on."""

    def __enter__(self):
        self.d = _x11.XOpenDisplay(None)
        if not self.d:
            raise AssertionError("cannot open the X display")
        return self

    def __exit__(self, *_):
        _x11.XCloseDisplay(self.d)

    def children(self, window, gone_ok=False):
        """The ids of `window`'s child windows (none if `gone_ok` and it is gone)."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not _x11.XQueryTree(self.d, window, ctypes.byref(root), ctypes.byref(parent),
                               ctypes.byref(children), ctypes.byref(count)):
            if gone_ok:
                return []
            raise AssertionError(f"cannot list the children of X window {window}")
        ids = [children[i] for i in range(count.value)]
        if children:
            _x11.XFree(children)
        return ids

    def name(self, window):
        """`window`'s title, or None."""
        name = ctypes.c_char_p()
        if not _x11.XFetchName(self.d, window, ctypes.byref(name)) or name.value is None:
            return None
        text = name.value.decode(errors="replace")
        _x11.XFree(name)
        return text

    def min_size(self, window):
        """(min_width, min_height) from `window`'s size hints, or None if it sets none."""
        hints, supplied = _XSizeHints(), ctypes.c_long()
        if _x11.XGetWMNormalHints(self.d, window, ctypes.byref(hints), ctypes.byref(supplied)) \
                and hints.flags & P_MIN_SIZE:
            return (hints.min_width, hints.min_height)
        return None

    def top_level_names(self):
        """{window id: title} of the root window's children that have a title."""
        names = {}
        for window in self.children(_x11.XDefaultRootWindow(self.d)):
            name = self.name(window)
            if name is not None:
                names[window] = name
        return names

    def named_windows(self):
        """(title, minimum size or None) of every window with a title, at any depth; a
        window that goes while it is read is left out."""
        found, pending = [], [_x11.XDefaultRootWindow(self.d)]
        while pending:
            window = pending.pop()
            name = self.name(window)
            if name:
                found.append((name, self.min_size(window)))
            pending.extend(self.children(window, gone_ok=True))
        return found

    def rect(self, window):
        """(x, y, width, height) of `window`, its place on the root window."""
        root = ctypes.c_ulong()
        x, y = ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not _x11.XGetGeometry(self.d, window, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                                 ctypes.byref(width), ctypes.byref(height), ctypes.byref(border), ctypes.byref(depth)):
            raise AssertionError(f"no geometry for X window {window}")
        child = ctypes.c_ulong()
        if not _x11.XTranslateCoordinates(self.d, window, root.value, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                          ctypes.byref(child)):
            raise AssertionError(f"X window {window} is not on the root window's screen")
        return (x.value, y.value, width.value, height.value)


def app_window():
    """The X id of the app's top-level window (titled "quillon ...")."""
    with XDisplay() as x:
        names = x.top_level_names()
    ids = [w for w, name in names.items() if name == "quillon" or name.startswith("quillon v")]
    if len(ids) != 1:
        raise AssertionError(f"not one app window on the display: {names}")
    return ids[0]


def app_windows():
    """How many top-level windows of the app are on the display."""
    with XDisplay() as x:
        return sum(1 for name in x.top_level_names().values() if name == "quillon" or name.startswith("quillon v"))


def set_input_focus(window):
    """Gives the X input focus to `window` (0: to no window at all)."""
    with XDisplay() as x:
        _x11.XSetInputFocus(x.d, window, REVERT_TO_NONE, 0)
        _x11.XSync(x.d, 0)


def screen_size():
    """(width, height) of the X screen."""
    with XDisplay() as x:
        screen = _x11.XDefaultScreen(x.d)
        return (_x11.XDisplayWidth(x.d, screen), _x11.XDisplayHeight(x.d, screen))


def window_rect(window):
    """(x, y, width, height) of an X window on the screen."""
    with XDisplay() as x:
        return x.rect(window)


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


_x11.XGetImage.restype = ctypes.POINTER(_XImage)
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                           ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
Z_PIXMAP = 2


def window_pixels(window):
    """What the X server shows of `window` now: (width, height, bytes_per_line, pixels)."""
    with XDisplay() as d:
        _, _, w, h = d.rect(window)
        image = _x11.XGetImage(d.d, window, 0, 0, w, h, ctypes.c_ulong(-1).value, Z_PIXMAP)
        if not image:
            raise AssertionError(f"cannot read the pixels of X window {window}")
        img = image.contents
        width, height, stride, at = img.width, img.height, img.bytes_per_line, img.data
        data = ctypes.string_at(at, stride * height)
        # XDestroyImage is a macro; freeing the data and the structure is what it does here.
        _x11.XFree(ctypes.c_void_p(at))
        _x11.XFree(ctypes.cast(image, ctypes.c_void_p))
        return width, height, stride, data


def move_resize_window(window, x, y, width, height):
    """Moves and resizes an X window, as a desktop does when the trader drags it."""
    with XDisplay() as d:
        _x11.XMoveResizeWindow(d.d, window, x, y, width, height)
        _x11.XSync(d.d, 0)


def repaint_whole_window(window):
    """Makes the app draw all of `window` anew: it is made larger and then given back
    its size (the view repaints everything at a new size)."""
    x, y, w, h = window_rect(window)
    move_resize_window(window, x, y, w + 64, h + 48)
    wait_until("the larger window", lambda: window_rect(window)[2:] == (w + 64, h + 48), 5)
    move_resize_window(window, x, y, w, h)
    wait_until("the window back at its size", lambda: window_rect(window)[2:] == (w, h), 5)


def ask_window_to_close(window):
    """Asks an X window to close the way a desktop's close button does (a
    WM_DELETE_WINDOW message), so the program sees an ordinary close."""
    with XDisplay() as d:
        event = _XEvent()
        m = event.client
        m.type = CLIENT_MESSAGE
        m.window = window
        m.message_type = _x11.XInternAtom(d.d, b"WM_PROTOCOLS", 0)
        m.format = 32
        m.data[0] = _x11.XInternAtom(d.d, b"WM_DELETE_WINDOW", 0)
        m.data[1] = 0  # CurrentTime
        if not _x11.XSendEvent(d.d, window, 0, 0, ctypes.byref(event)):
            raise AssertionError(f"cannot send the close request to X window {window}")
        _x11.XSync(d.d, 0)


def sqlite_json(db_path, sql):
    """Runs one statement with the sqlite3 command-line tool and answers its rows. The app
    may be writing the database at that moment: the read waits for its lock (up to 10 s)
    instead of failing with "database is locked"."""
    out = subprocess.run(["sqlite3", "-json", "-readonly", "-cmd", ".timeout 10000", db_path, sql],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError(f"sqlite3 {sql!r} failed: {out.stderr.strip()}")
    return json.loads(out.stdout) if out.stdout.strip() else []


def secret_lookup(account):
    """The keyring entry of service quillon for `account`, or None."""
    out = subprocess.run(["secret-tool", "lookup", "service", "quillon", "username", account],
                         capture_output=True, text=True, timeout=30)
    return out.stdout if out.returncode == 0 else None


class Scenario(unittest.TestCase):
    """One app start shared by the numbered steps of a scenario class. Whatever a
    class starts is registered as a class cleanup, so it is stopped even when the
    set-up itself fails half-way."""

    @classmethod
    def start_dxtrade_sim(cls, *args):
        sim = DxtradeSim(*args)
        cls.addClassCleanup(sim.stop)
        return sim

    @classmethod
    def start_tws_sim(cls):
        sim = TwsSim()
        cls.addClassCleanup(sim.stop)
        return sim

    @classmethod
    def make_home(cls, config_text=None):
        home = Home()
        cls.addClassCleanup(home.remove)
        if config_text is not None:
            home.write_config(config_text)
        return home

    @classmethod
    def start_app(cls, home, name):
        app = App(home, name)
        cls.addClassCleanup(app.close)
        return app

    def wait(self, what, probe, timeout=20.0):
        return wait_until(what, probe, timeout)


def dxtrade_config(base_url, username="demo", password="demo", extra="", broker_extra=""):
    """A configuration naming a DXtrade server, with plain-text credentials that
    the app's start-up moves into the keyring; `extra` goes to [account],
    `broker_extra` to [broker]."""
    return (f'[broker]\nbroker_type = "dxtrade"\nbase_url = "{base_url}"\n'
            f'username = "{username}"\npassword = "{password}"\n{broker_extra}\n'
            f'[account]\nallow_live = false\n{extra}')


def status_of(event):
    """A connection-status event without its message and attempt: what the session is."""
    return {k: event.get(k) for k in ("connected", "account", "status")}


def settled_statuses(events):
    """The connection-status events that say where a session stands, without the
    "Connecting" ones a connect begins with."""
    return [status_of(e) for e in events if e.get("status") != "Connecting"]


def held_cells(test, cells):
    """A positions row without its live columns (last price, unrealised P&L), after
    checking that the P&L shown is the one the last price shown makes."""
    last, pnl = cells[4], cells[5]
    if last == "--":
        test.assertEqual(pnl, "--", cells)
    else:
        quantity, average = float(cells[1]), float(cells[3])
        test.assertAlmostEqual(float(pnl.replace(",", "")), (float(last.replace(",", "")) - average) * quantity,
                               delta=0.011, msg=cells)
    return cells[:4] + cells[6:]


def money(value):
    """A number as the page writes money and prices: two decimals."""
    return f"{float(value):.2f}"


class ControlledTwsSim:
    """tws-sim taking control lines on its standard input (--control-stdin), e.g. to
    move a price; `extra` adds options such as --no-market-data."""

    def __init__(self, *extra):
        import queue
        self.answers = queue.Queue()
        self.child = Child("tws-sim", [Paths.tws_sim, "--port", "0", "--control-stdin", *extra],
                           read_port=True, stdin=True,
                           on_line=lambda line: line is not None and self.answers.put(line))
        self.address = f"127.0.0.1:{self.child.port}"

    def command(self, line, timeout=10):
        self.child.send(line)
        answer = self.answers.get(timeout=timeout)
        if answer != "OK" and not answer.startswith("OK "):
            raise AssertionError(f"tws-sim {line!r}: {answer}")
        return answer[3:]

    def price(self, symbol, last):
        """Moves the symbol's last price (bid and ask a tick either side)."""
        self.command(f"price {symbol} {last:.2f}")

    def silent(self, on):
        """Goes silent (every socket stays open, nothing at all is sent) or speaks again."""
        self.command(f"silent {'on' if on else 'off'}")

    def pnl(self, account, daily, unrealized, realized):
        """Pushes a P&L update to the account's subscriptions; None sends TWS's "no value"."""
        figures = " ".join("-" if v is None else f"{v}" for v in (daily, unrealized, realized))
        self.command(f"pnl {account} {figures}")

    def orders(self):
        """Every order the simulator holds: {id, client_id, account, symbol, action,
        quantity, order_type, limit_price, status}."""
        return json.loads(self.command("orders"))

    def stop(self):
        self.child.stop()


def ibkr_config(address, account, extra="", broker_extra=""):
    """A configuration naming a TWS gateway; `extra` goes to [account], `broker_extra` to [broker]."""
    return (f'[broker]\nbroker_type = "ibkr"\nbase_url = ""\ngateway_address = "{address}"\nclient_id = 7\n'
            f'{broker_extra}\n'
            f'[account]\nid = "{account}"\nallow_live = false\n{extra}')


def book_rows(app):
    """The Level 2 pane's rows per side, best first: {venue, price, size, cum, cls}."""
    return app.execute("""
        const side = (id) => Array.from(document.getElementById(id).children).map((r) => ({
          venue: r.children[0].textContent, price: r.children[1].textContent,
          size: r.children[2].textContent, cum: r.children[3].textContent, cls: r.className}));
        return {bids: side('l2-bids'), asks: side('l2-asks')};""")


def tape_rows(app):
    """The time-and-sales rows, top (newest) first: {time, price, size, venue, cls}."""
    return app.execute("""
        return Array.from(document.getElementById('tape-body').children).map((r) => ({
          time: r.children[0].textContent, price: r.children[1].textContent,
          size: r.children[2].textContent, venue: r.children[3].textContent, cls: r.className}));""")


def number(text):
    """A number as the page shows it (grouping commas, a sign) as a float."""
    return float(text.replace(",", ""))


def show_on_order_bar(test, sim, symbol, bid, ask):
    """Types `symbol` into the order bar, quotes it at the DXtrade simulator and waits
    until the bar shows that quote; the focus then leaves the field (hotkeys act)."""
    app = test.app
    app.type_into("#ob-symbol", symbol.lower())
    sim.set_price(symbol, bid, ask)
    test.wait(f"the {symbol} quote", lambda: app.quote()[:2] == (money(bid), money(ask)))
    app.blur()


def send_from_order_bar(app, side, order_type, qty, price=None, stop=None):
    """Fills the order bar's entry row for the symbol it shows and sends: side BUY or
    SELL, the type as the select's value (LIMIT, MARKET, STOP, STOP_LIMIT)."""
    app.click("#ob-buy" if side == "BUY" else "#ob-sell")
    app.execute("const t = document.getElementById('ob-type'); t.value = arguments[0];"
                " t.dispatchEvent(new Event('change', {bubbles: true}));", order_type)
    app.type_into("#ob-qty", str(qty))
    if price is not None:
        app.type_into("#ob-price", str(price))
    if stop is not None:
        app.type_into("#ob-stop", str(stop))
    app.click("#ob-send")
