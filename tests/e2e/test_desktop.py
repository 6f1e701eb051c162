"""The app as a desktop program: a connect shows its steps as they happen, with
their times, against either broker, and a DXtrade connect cancelled half-way
ends with nothing left open; the window opens again at the size and place it
was closed at, and a place saved off the screen opens on it.
"""
import time
import tomllib
from collections import namedtuple

from e2e_support import (App, DxtradeSim, Scenario, TwsSim, app_window, app_windows, ask_window_to_close,
                         dxtrade_config, ibkr_config, move_resize_window, screen_size, window_rect)

# Copies what the page shows of the connect each time a step arrives. Registered
# after the page's own listener, so each copy is the page just after it took the step.
RECORD_STEPS = """
    window.__e2eSteps = [];
    window.quillon.listen('connect-progress', (p) => {
      const box = document.getElementById('connect-progress');
      window.__e2eSteps.push({
        step: p.step,
        elapsed_ms: p.elapsed_ms,
        shown: getComputedStyle(box).display !== 'none',
        rows: Array.from(document.querySelectorAll('#connect-steps li')).map((li) =>
          [li.querySelector('.step-name').textContent, li.querySelector('.step-time').textContent, li.className]),
        elapsed: document.getElementById('connect-elapsed').textContent,
      });
    });"""

SHOWN_PROGRESS = """
    const box = document.getElementById('connect-progress');
    if (getComputedStyle(box).display === 'none') return null;
    return {rows: Array.from(document.querySelectorAll('#connect-steps li')).map((li) =>
              [li.querySelector('.step-name').textContent, li.className]),
            elapsed: document.getElementById('connect-elapsed').textContent,
            cancellable: !document.getElementById('connect-cancel').disabled};"""

DXTRADE_STEPS = ["Signing in", "Opening the stream", "Choosing the account", "Loading positions and orders"]
TWS_STEPS = ["Connecting", "Handshake", "Accounts", "Snapshot"]


def seconds(text):
    """A time as the progress box writes it ("2.1 s") in seconds."""
    number, unit = text.split(" ")
    assert unit == "s", text
    return float(number)


def shown_seconds(ms):
    """Milliseconds as the progress box writes them."""
    return f"{max(0, ms) / 1000:.1f} s"


def start_dxtrade(test, account=None):
    sim = DxtradeSim("--quote-interval-ms", "0")
    test.addCleanup(sim.stop)
    return dxtrade_config(sim.base_url)


def start_tws(test, account):
    sim = TwsSim()
    test.addCleanup(sim.stop)
    return ibkr_config(sim.address, account)


class ConnectProgress(Scenario):
    def open_app(self, config, name):
        home = self.make_home(config)
        app = App(home, name)
        self.addCleanup(app.close)
        app.wait_splash_gone()
        return app

    def test_1_the_steps_show_as_they_happen(self):
        # The DXtrade connect waits seconds on the server between its steps, so each
        # is on screen well before the connect is answered; the TWS one takes
        # milliseconds, and a step may come after the answer, when the box is gone.
        Case = namedtuple("Case", "name start account steps status all_shown")
        for case in (Case("dxtrade connects", start_dxtrade, None, DXTRADE_STEPS, "dxTrade", True),
                     Case("ibkr connects", start_tws, "DU1234567", TWS_STEPS, "IBKR", False),
                     Case("ibkr refuses a live account", start_tws, "U7654321", TWS_STEPS[:3],
                          "Error: Connection failed: live account guard", False)):
            with self.subTest(case.name):
                app = self.open_app(case.start(self, case.account), "progress")
                app.execute(RECORD_STEPS)
                app.record_events("connect-progress")
                began = time.monotonic()
                app.click("#connect-btn")
                self.wait("the connect to end", lambda: app.text("status-text").startswith(case.status)
                          and len(app.events("connect-progress")) == len(case.steps), 40)
                took_ms = (time.monotonic() - began) * 1000

                told = app.events("connect-progress")
                self.assertEqual([e["step"] for e in told], case.steps)
                times = [e["elapsed_ms"] for e in told]
                self.assertTrue(all(isinstance(t, int) for t in times), told)
                self.assertEqual(times, sorted(times), "the time since the connect began goes back")
                self.assertGreaterEqual(times[0], 0)
                self.assertLessEqual(times[-1], took_ms, "a step later than the whole connect")

                # Each step on screen as it came: the ones before it done, each with
                # the time it took, and it the running one; the time since the
                # connect began beside them. A step after the answer shows nothing.
                copies = app.execute("return window.__e2eSteps;")
                self.assertEqual([c["step"] for c in copies], case.steps)
                steps = case.steps
                for i, copy in enumerate(copies):
                    with self.subTest(step=copy["step"]):
                        if not copy["shown"]:
                            self.assertFalse(case.all_shown, copy)
                            continue
                        expected = [[steps[j], shown_seconds(times[j + 1] - times[j]), "done"] for j in range(i)]
                        self.assertEqual(copy["rows"][:i], expected)
                        self.assertEqual(len(copy["rows"]), i + 1, copy)
                        self.assertEqual(copy["rows"][i][::2], [steps[i], "current"])
                        self.assertLess(seconds(copy["rows"][i][1]), 0.2)  # it has only just begun
                        self.assertAlmostEqual(seconds(copy["elapsed"]), times[i] / 1000, delta=0.11)
                # Connected or refused, the box goes (and the Connect button says what is next).
                self.wait("the progress box to go", lambda: not app.visible("connect-progress"), 5)
                self.assertEqual(app.text("connect-btn"), "Connect" if case.status.startswith("Error") else "Disconnect")
                app.close()

    def test_2_a_cancelled_dxtrade_connect_leaves_nothing_open(self):
        sim = DxtradeSim("--quote-interval-ms", "0")
        self.addCleanup(sim.stop)
        app = self.open_app(dxtrade_config(sim.base_url), "progress-cancel")
        app.record_events("connect-progress", "connection-status")
        app.click("#connect-btn")
        # The account switch and the reading of what it brings take a few seconds:
        # the connect is cancelled there, with its stream open.
        waiting = self.wait("the connect to wait on the server", lambda: (p := app.execute(SHOWN_PROGRESS))
                            and p["rows"][-1][0] in DXTRADE_STEPS[2:] and p)
        self.assertEqual([name for name, _ in waiting["rows"]], DXTRADE_STEPS[:len(waiting["rows"])])
        self.assertTrue(waiting["cancellable"])
        self.assertEqual(sim.state()["websocketCount"], 1)
        # The time since the connect began runs on while the connect waits.
        self.wait("the elapsed time to run on", lambda: (p := app.execute(SHOWN_PROGRESS))
                  and seconds(p["elapsed"]) > seconds(waiting["elapsed"]), 5)
        app.click("#connect-cancel")

        self.wait("the cancel", lambda: app.text("status-text") == "Connect cancelled", 15)
        self.wait("the progress box to go", lambda: not app.visible("connect-progress"), 5)
        self.assertEqual(app.text("connect-btn"), "Connect")
        self.assertTrue(app.execute("return !document.getElementById('connect-btn').disabled"))
        self.wait("the stream socket to close", lambda: sim.state()["websocketCount"] == 0, 15)

        # A connect after it starts afresh and comes up, with one stream.
        app.click("#connect-btn")
        self.wait("the next connect", lambda: app.text("status-text") == "dxTrade", 40)
        self.wait("one stream open", lambda: sim.state()["websocketCount"] == 1, 15)
        events = app.execute("return window.__e2eEvents;")
        cancelled = [i for i, e in enumerate(events) if e["name"] == "connection-status"
                     and e["payload"].get("message") == "Connect cancelled"]
        self.assertEqual(len(cancelled), 1, events)
        after = events[cancelled[0] + 1:]
        # Nothing of the cancelled connect comes after its end: the next steps begin anew.
        self.assertEqual([e["payload"]["step"] for e in after if e["name"] == "connect-progress"], DXTRADE_STEPS)
        self.assertEqual([e["payload"]["status"] for e in after if e["name"] == "connection-status"
                          and e["payload"]["status"] != "Connecting"], ["Connected"])
        self.assertEqual(app.text("connect-btn"), "Disconnect")


# Under Xvfb there is no window manager: the app places its window itself. These
# fit the smallest screen the suite runs on (xvfb-run's 1280x1024).
CLOSED_AT = (40, 60, 1040, 660)


class RememberedWindow(Scenario):
    def layout(self, home):
        with open(home.config_path, "rb") as f:
            return tomllib.load(f).get("layout", {})

    def saved_rect(self, home):
        layout = self.layout(home)
        return tuple(layout.get(k) for k in ("window_x", "window_y", "window_width", "window_height"))

    def window_shown(self, rect):
        seen = []
        try:
            self.wait(f"the window at {rect}", lambda: seen.append(window_rect(app_window())) or seen[-1] == rect, 10)
        except AssertionError as e:
            raise AssertionError(f"{e}; the window is at {seen[-1:]}") from None

    def test_1_the_window_comes_back_as_it_was_closed(self):
        home = self.make_home(dxtrade_config("http://127.0.0.1:9"))
        app = App(home, "window-first")
        self.addCleanup(app.close)
        window = app_window()

        # Once the trader stops dragging, the place is kept (a crash later loses nothing)...
        settled = (70, 90, 1100, 700)
        move_resize_window(window, *settled)
        self.window_shown(settled)
        self.wait("the settled size to be saved", lambda: self.saved_rect(home) == settled, 10)
        # ...and closing keeps where the window is then, saved or not yet.
        move_resize_window(window, *CLOSED_AT)
        self.window_shown(CLOSED_AT)
        ask_window_to_close(window)
        self.wait("the window to close", lambda: app_windows() == 0, 15)
        app.close()
        self.assertEqual(self.saved_rect(home), CLOSED_AT)
        self.assertFalse(self.layout(home).get("window_maximized", False))
        with open(home.config_path, "rb") as f:
            self.assertEqual(tomllib.load(f)["broker"]["base_url"], "http://127.0.0.1:9")

        again = App(home, "window-again")
        self.addCleanup(again.close)
        self.window_shown(CLOSED_AT)
        self.assertTrue(again.execute("return !!document.getElementById('connect-btn')"))

    def test_2_a_place_off_the_screen_opens_on_it(self):
        # Saved on a monitor since unplugged or resized, the window still opens
        # wholly on the screen there is, at its saved size: moved onto the screen
        # when part of it overlaps, placed afresh when none does.
        width, height = screen_size()
        for saved, expected in (((width - 280, height - 224), (width - 1040, height - 660)),
                                ((width + 500, height + 500), None)):
            with self.subTest(saved=saved):
                home = self.make_home(dxtrade_config("http://127.0.0.1:9") + "\n[layout]\nwindow_x = {}\n"
                                      "window_y = {}\nwindow_width = 1040\nwindow_height = 660\n".format(*saved))
                app = App(home, "window-off-screen")
                self.addCleanup(app.close)
                if expected:
                    self.window_shown((*expected, 1040, 660))
                else:
                    self.wait("the window on the screen", lambda: (r := window_rect(app_window()))[2:] == (1040, 660)
                              and 0 <= r[0] <= width - 1040 and 0 <= r[1] <= height - 660, 10)
                app.close()
