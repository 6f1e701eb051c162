"""Desktop notifications from the real app on the session bus: a fill while the
window is not focused reaches the notification service with its title and body;
a fill while it is focused tells nothing. The service is the notification tests'
recording server, on the private bus the suite runs in; the focus moves the way a
desktop moves it, by the X server's input focus.
"""
import json
import os
import queue
import unittest

from e2e_support import (Child, Paths, Scenario, app_window, dxtrade_config, money, send_from_order_bar,
                         set_input_focus, wait_until)


class NotificationRecorder:
    """The recording notification service: every notification shown, in order."""

    def __init__(self):
        self.shown = queue.Queue()
        ready = queue.Queue()

        def heard(line):
            if line is None or line == "READY":
                ready.put(line == "READY")
            elif line:
                self.shown.put(json.loads(line))
        self.child = Child("notification-recorder", [Paths.notification_recorder], on_line=heard)
        try:
            started = ready.get(timeout=30)
        except queue.Empty:
            started = False
        if not started:
            self.stop()
            raise AssertionError(f"the notification recorder did not start: {self.child.log_tail()}")

    def taken(self):
        """Every notification shown since the last call."""
        out = []
        while not self.shown.empty():
            out.append(self.shown.get())
        return out

    def stop(self):
        self.child.stop()


class FillNotifications(Scenario):
    @classmethod
    def setUpClass(cls):
        if not (Paths.notification_recorder and os.path.exists(Paths.notification_recorder)):
            raise unittest.SkipTest(f"no notification recorder at {Paths.notification_recorder}")
        cls.recorder = NotificationRecorder()
        cls.addClassCleanup(cls.recorder.stop)
        cls.sim = cls.start_dxtrade_sim("--quote-interval-ms", "0")
        cls.home = cls.make_home(dxtrade_config(cls.sim.base_url))
        cls.app = cls.start_app(cls.home, "notices")
        cls.app.wait_splash_gone()
        cls.app.click("#connect-btn")
        wait_until("the connection", lambda: cls.app.text("status-text") == "dxTrade", 40)
        cls.window = app_window()

    def focus(self, on):
        set_input_focus(self.window if on else 0)
        self.wait(f"the window {'with' if on else 'without'} the focus",
                  lambda: self.app.execute("return document.hasFocus()") == on, 10)

    def set_price(self, bid, ask):
        self.sim.set_price("MSFT", bid, ask)
        self.wait(f"the quote {bid}/{ask}", lambda: self.app.quote()[:2] == (money(bid), money(ask)))

    def working_limit(self, side, price):
        """Sends a limit order for 1 MSFT from the order bar and waits until it rests."""
        send_from_order_bar(self.app, side, "LIMIT", 1, price)
        leading = ["MSFT", side, "LIMIT", "1.0", money(price)]
        self.wait(f"the working {side} at {price}", lambda: (r := self.app.row("orders-body", *leading))
                  and r["cells"][7] == "WORKING", 20)
        return leading

    def filled(self, leading):
        """Waits until the order row shows the fill (DXtrade calls a filled order
        completed)."""
        self.wait(f"the fill of {leading}", lambda: any(
            r["cells"][:5] == leading and r["cells"][5:8:2] == [leading[4], "COMPLETED"]
            for r in self.app.table("orders-body")), 20)

    def test_1_a_fill_while_unfocused_is_notified(self):
        app = self.app
        self.focus(True)
        app.type_into("#ob-symbol", "msft")
        self.wait("the name of MSFT", lambda: app.text("ob-symbol-name") == "Microsoft Corporation")
        self.set_price(414.00, 414.02)
        buy = self.working_limit("BUY", 414.00)
        self.focus(False)
        self.sim.set_price("MSFT", 413.98, 414.00)  # the ask comes down to the limit
        self.filled(buy)
        shown = self.wait("the notification", self.recorder.taken, 15)
        self.assertEqual([(n["summary"], n["body"]) for n in shown], [("Order filled", "BUY 1 MSFT at 414.00")])
        self.assertEqual(shown[0]["desktop_entry"], "org.quillon.Quillon")
        self.assertIn("default", shown[0]["actions"])  # a click raises the window

    def test_2_a_fill_while_focused_tells_nothing(self):
        self.focus(True)
        self.set_price(414.00, 414.02)
        sell = self.working_limit("SELL", 414.02)
        self.sim.set_price("MSFT", 414.02, 414.04)  # the bid comes up to it
        self.filled(sell)
        # The next fill, unfocused again, is the only notification since: the focused
        # one was never sent, not merely late.
        buy = self.working_limit("BUY", 414.02)
        self.focus(False)
        self.sim.set_price("MSFT", 414.00, 414.02)
        self.filled(buy)
        shown = self.wait("the notification of the unfocused fill", self.recorder.taken, 15)
        self.assertEqual([(n["summary"], n["body"]) for n in shown], [("Order filled", "BUY 1 MSFT at 414.02")])
