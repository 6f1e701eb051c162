"""A trading session on DXtrade, start to finish, in one app: start-up, connect,
symbol lookup with a moving quote, hotkey orders that fill, a cancel, FIFO profit
and loss over a partial and a full close and over two closes filled at the same
instant, disconnect, and the order journal.

The simulator's quotes move only when the test steps the market or sets a price,
so every fill price, and with it every P&L figure, is known in advance.
"""
import json
import time

from e2e_support import (ALT, SHIFT, Paths, Scenario, dxtrade_config, held_cells, money, secret_lookup,
                         settled_statuses, sqlite_json, status_of, wait_until)

APP_KEYS = [["Esc", "Config"], ["c", "Connect"], ["d", "Disconnect"], ["b", "Buy mode"],
            ["s", "Sell mode"], ["l", "Locate pane"], ["m", "Level 2"],
            ["p", "Time & sales"], ["r", "Refresh"], ["t", "Cycle theme"],
            ["\u2191 / \u2193", "Select working order"], ["+ / -", "Move its price a step"],
            ["Del", "Cancel it"], ["Enter", "Modify it in the order bar"],
            ["?", "This screen"]]
DEFAULT_TRADING_KEYS = [["Shift+!", "Limit Buy (1)"], ["Shift+@", "Limit Buy (2)"],
                        ["Alt+1", "Limit Sell (1)"], ["Alt+2", "Limit Sell (2)"],
                        ["Shift+C", "Close Half"], ["Shift+X", "Close Position"]]
METRIC_CELLS = [("m-equity", "equity"), ("m-bp", "stockBuyingPower"), ("m-openpl", "openPl"),
                ("m-dayrpl", "dayClosedPl"), ("m-margin", "initialMargin")]
JOURNAL_COLUMNS = [  # name, declared type, NOT NULL, primary key
    ("id", "INTEGER", 0, 1), ("logged_at", "TEXT", 1, 0), ("account_id", "TEXT", 0, 0),
    ("order_id", "TEXT", 0, 0), ("order_chain_id", "TEXT", 0, 0), ("version", "INTEGER", 0, 0),
    ("instrument", "TEXT", 0, 0), ("side", "TEXT", 0, 0), ("order_type", "TEXT", 0, 0),
    ("status", "TEXT", 0, 0), ("final_status", "INTEGER", 0, 0), ("quantity", "REAL", 0, 0),
    ("limit_price", "REAL", 0, 0), ("average_price", "REAL", 0, 0),
    ("filled_quantity", "REAL", 0, 0), ("tif", "TEXT", 0, 0), ("issue_time", "TEXT", 0, 0),
    ("transaction_time", "TEXT", 0, 0), ("raw_json", "TEXT", 0, 0), ("stop_price", "REAL", 0, 0)]


def next_second():
    """Waits for the wall clock to start a new second."""
    now = time.time()
    time.sleep(int(now) + 1 - now + 0.02)


class DxtradeTradingSession(Scenario):
    @classmethod
    def setUpClass(cls):
        cls.sim = cls.start_dxtrade_sim("--quote-interval-ms", "0")
        cls.home = cls.make_home(dxtrade_config(cls.sim.base_url))
        cls.app = cls.start_app(cls.home, "trading")
        cls.app.record_events("connection-status")

    # --- helpers ---------------------------------------------------------------
    def sim_account(self, account="1001"):
        return self.sim.state()["accounts"][account]

    def sim_orders(self, symbol, side=None):
        return [o for o in self.sim_account()["orders"]
                if o["legs"][0]["instrument"] == symbol
                and (side is None or (o["quantity"] < 0) == (side == "SELL"))]

    def set_price(self, symbol, bid, ask):
        """Moves the market and waits until the order bar shows the new quote."""
        self.sim.set_price(symbol, bid, ask)
        self.wait(f"the quote {bid}/{ask}", lambda: self.app.quote()[:2] == (money(bid), money(ask)))

    def order_row(self, *leading):
        return self.wait(f"an order row {leading}", lambda: self.app.row("orders-body", *leading))

    def order_row_reaches(self, leading, status, fill, pnl):
        """Waits until the order row shows the status, fill price and P&L, and answers it."""
        def probe():
            r = self.app.row("orders-body", *leading)
            return r if r and r["cells"][5:8] == [fill, pnl, status] else None
        try:
            return wait_until(f"order {leading} to read {status} / fill {fill} / P&L {pnl}", probe)
        except AssertionError as e:
            raise AssertionError(f"{e}\norders shown: {self.app.table('orders-body')}") from None

    def position_qty(self, symbol):
        r = self.app.row("positions-body", symbol)
        return r["cells"][1] if r else None

    def hotkey(self, chord, expected_status):
        self.app.blur()
        self.app.keys(chord)
        self.wait(f"the order bar to say {expected_status!r}", lambda: self.app.text("ob-status") == expected_status)

    # --- steps -----------------------------------------------------------------
    def test_01_startup_shows_splash_and_version(self):
        app = self.app
        self.wait("the hotkey splash at start-up", app.splash_built, 10)
        splash = app.execute("""
            const rows = (id) => Array.from(document.getElementById(id).rows)
                .map((tr) => Array.from(tr.cells).map((c) => c.textContent));
            return {app: rows('splash-app'), trading: rows('splash-trading')};""")
        self.assertEqual(splash["app"], APP_KEYS)
        self.assertEqual(splash["trading"], DEFAULT_TRADING_KEYS)
        self.wait("the version badge", lambda: app.text("version-badge") == "v" + Paths.version)
        self.assertEqual(app.texts("status-text", "connect-btn", "m-equity", "pos-count", "ord-count"),
                         ["Disconnected", "Connect", "--", "0", "0"])
        self.assertFalse(app.visible("order-bar"), "the order bar is hidden while disconnected")
        # It closes by itself after a few seconds ...
        app.wait_splash_gone()
        # ... and, put up again with ?, takes the next key without acting on it: c does not connect.
        app.keys("?", 300, "c")
        self.wait("the splash to close on a key press", lambda: not app.visible("hotkey-splash"), 3)
        time.sleep(1)  # room for a connect the key might have started
        self.assertEqual(app.text("status-text"), "Disconnected")
        self.assertEqual(app.events("connection-status"), [], "the key that closed the splash connected")
        # Start-up moved the demo credentials from the file into the keyring.
        self.assertEqual(secret_lookup("username"), "demo")
        self.assertNotIn("password", self.home.read_config())

    def test_02_connect_shows_account_metrics_and_orders(self):
        app = self.app
        app.click("#connect-btn")
        self.wait("the connection", lambda: app.text("status-text") == "dxTrade", 40)
        self.assertEqual(settled_statuses(app.events("connection-status"))[0],
                         {"connected": True, "account": "1001", "status": "Connected"})
        self.assertEqual(app.execute("return document.getElementById('status-dot').className"), "connected")
        self.assertEqual(app.text("connect-btn"), "Disconnect")
        self.assertTrue(app.visible("order-bar"))
        metrics = self.sim_account()["metrics"]
        for cell, key in METRIC_CELLS:
            with self.subTest(metric=key):
                self.wait(f"{key} in #{cell}", lambda: app.text(cell) == money(metrics[key]))
        self.assertEqual(app.text("account-desc"), "PAPER1 \u00b7 Paper \u00b7 STOCK/ETF \u00b7 USD")
        self.assertEqual(app.execute("""const s = document.getElementById('account-select');
            return [s.value, Array.from(s.options).map((o) => o.textContent)];"""),
                         ["1001", ["1001 \u00b7 PAPER1 \u00b7 Paper", "1002 \u00b7 PAPER2 \u00b7 Paper",
                                   "2001 \u00b7 LIVE1 \u00b7 Live"]])
        tsla = self.order_row("TSLA", "BUY", "LIMIT", "10.0", "200.00")
        self.assertEqual(tsla["cells"][5:8], ["--", "--", "WORKING"])
        self.assertEqual(tsla["buttons"], ["Cancel"])
        self.wait("the footer time stamp", lambda: app.text("last-update").startswith("Updated: "), 5)
        app.screenshot("connected")

    def test_03_connect_shows_open_positions(self):
        # The account holds 100 AAPL at 185.50 before the session starts.
        row = self.app.row("positions-body", "AAPL")
        if row is None:
            try:
                row = self.wait("the AAPL position", lambda: self.app.row("positions-body", "AAPL"), 10)
            except AssertionError:
                self.fail(f"the positions table shows {self.app.table('positions-body')} after connecting, "
                          f"the broker holds {self.sim_account()['positions']}")
        self.assertEqual(held_cells(self, row["cells"]), ["AAPL", "100.0", "18550.00", "185.50", "Close"])
        self.assertEqual(self.app.text("pos-count"), "1")

    def test_04_order_columns_fit_the_window(self):
        # At the window's opening size every column of the orders table, the Cancel
        # button included, is in view without scrolling sideways.
        outside = self.app.execute("""
            const area = document.getElementById('orders-section').getBoundingClientRect();
            const right = Math.min(area.right, window.innerWidth);
            return Array.from(document.querySelectorAll('#orders-table th, #orders-body button'))
                .filter((e) => e.getBoundingClientRect().right > right + 0.5)
                .map((e) => e.textContent);""")
        self.assertEqual(outside, [], f"cut off at a {self.app.execute('return window.innerWidth')} px wide window")

    def test_05_symbol_lookup_shows_name_borrow_and_moving_quote(self):
        app = self.app
        cases = [  # typed, name, borrow badge
            ("gme", "GameStop Corp.", "HTB"),
            ("aapl", "Apple Inc.", "ETB"),
            ("msft", "Microsoft Corporation", "ETB"),
        ]
        for typed, name, badge in cases:
            with self.subTest(symbol=typed):
                app.type_into("#ob-symbol", typed)
                self.wait(f"the name of {typed}", lambda: app.text("ob-symbol-name") == name)
                self.assertEqual(app.text("ob-borrow"), badge)
                self.assertEqual(app.execute("return document.getElementById('ob-borrow').className"), badge.lower())
                symbol = typed.upper()
                self.wait(f"a quote subscription for {symbol}",
                          lambda: any(symbol in s["quotes"] for s in self.sim.state()["sessions"]), 10)
                # The quote follows the market as it moves.
                seen = set()
                for _ in range(12):
                    self.sim.step()
                    q = self.sim.state()["quotes"][symbol]
                    shown = (money(q["bid"]), money(q["ask"]), "Last: " + money(q["markPrice"]))
                    self.wait(f"the quote {shown}", lambda: app.quote() == shown)
                    seen.add(shown)
                    if len(seen) >= 3:
                        break
                self.assertGreaterEqual(len(seen), 3, "the quote did not move with the market")
                # The badge stays what the lookup said while snapshots keep arriving.
                self.assertEqual(app.text("ob-borrow"), badge, "the borrow badge changed with the quotes")

    def test_06_hotkey_limit_buy_shows_working_then_filled(self):
        app = self.app
        self.set_price("MSFT", 414.00, 414.02)
        # Shift+1 is the default "limit_buy" of one share, priced at the bid. Taken by
        # the broker, it rests: nothing is bought yet, and the status line says so.
        self.hotkey((SHIFT, "!"), "Buy 1 MSFT @ 414.00 working")
        row = self.order_row("MSFT", "BUY", "LIMIT", "1.0", "414.00")
        self.assertEqual(row["cells"][5:8], ["--", "--", "WORKING"])
        self.assertEqual(row["buttons"], ["Cancel"])
        [sent] = self.sim_orders("MSFT")
        self.assertEqual((sent["type"], sent["limitPrice"], sent["quantity"], sent["timeInForce"]),
                         ("LIMIT", 414.0, 1, "DAY"))
        self.assertEqual(sent["legs"][0]["positionEffect"], "OPENING")
        # The ask comes down to the limit: the order fills there.
        self.sim.set_price("MSFT", 413.98, 414.00)
        row = self.order_row_reaches(["MSFT", "BUY", "LIMIT", "1.0", "414.00"], "COMPLETED", "414.00", "--")
        self.wait("the fill on the status line", lambda: app.text("ob-status") == "Bought 1 MSFT @ 414.00")
        self.assertEqual(row["buttons"], [], "a filled order keeps its Cancel button")
        self.assertIn("final", row["classes"])
        self.wait("the MSFT position", lambda: self.position_qty("MSFT") == "1.0")
        app.screenshot("after-order")

    def test_07_cancel_a_working_order(self):
        self.app.click_row_button("orders-body", ["TSLA", "BUY", "LIMIT"], "Cancel")
        row = self.order_row_reaches(["TSLA", "BUY", "LIMIT", "10.0", "200.00"], "CANCELED", "--", "--")
        self.assertEqual(row["buttons"], [])
        [tsla] = self.sim_orders("TSLA")
        self.assertEqual(tsla["status"], "CANCELED")

    def test_08_fifo_pnl_over_a_partial_and_a_full_close(self):
        app = self.app
        # A second lot: 2 shares at 416.00 on top of the 1 at 414.00.
        self.set_price("MSFT", 416.00, 416.02)
        self.hotkey((SHIFT, "@"), "Buy 2 MSFT @ 416.00 working")
        self.order_row("MSFT", "BUY", "LIMIT", "2.0", "416.00")
        next_second()  # fills carry whole-second times; these steps keep theirs apart
        self.sim.set_price("MSFT", 415.98, 416.00)
        self.order_row_reaches(["MSFT", "BUY", "LIMIT", "2.0", "416.00"], "COMPLETED", "416.00", "--")
        self.wait("the fill on the status line", lambda: app.text("ob-status") == "Bought 2 MSFT @ 416.00")
        self.wait("3 MSFT held", lambda: self.position_qty("MSFT") == "3.0")

        # Close half (2 of 3, rounded up) at the ask; it fills at 420.02 when the bid gets there.
        # First in, first out: 1 @ 414.00 and 1 of the 416.00 lot, +6.02 + 4.02.
        self.set_price("MSFT", 420.00, 420.02)
        self.hotkey((SHIFT, "C"), "Closing MSFT (SELL 2 working)")
        sell = self.order_row("MSFT", "SELL", "LIMIT", "2.0", "420.02")
        self.assertEqual(sell["cells"][7], "WORKING")
        [closing] = [o for o in self.sim_orders("MSFT", "SELL")]
        self.assertEqual(closing["legs"][0]["positionEffect"], "CLOSING")
        next_second()
        self.sim.set_price("MSFT", 420.02, 420.04)
        sell = self.order_row_reaches(["MSFT", "SELL", "LIMIT", "2.0", "420.02"], "COMPLETED", "420.02", "+10.04")
        self.wait("the close's fill on the status line", lambda: app.text("ob-status") == "Closed half MSFT")
        self.assertIn("positive", sell["cellClasses"][6])
        self.wait("1 MSFT left", lambda: self.position_qty("MSFT") == "1.0")

        # The Close button sells the rest 0.05 under the ask; it fills at the bid, 418.00,
        # against what is left of the 416.00 lot: +2.00.
        next_second()
        self.set_price("MSFT", 418.00, 418.02)
        app.click_row_button("positions-body", ["MSFT"], "Close")
        self.wait("the close to be reported", lambda: app.text("ob-status") == "Closed MSFT")
        self.order_row_reaches(["MSFT", "SELL", "LIMIT", "1.0", "417.97"], "COMPLETED", "418.00", "+2.00")
        self.wait("the MSFT position to go", lambda: self.position_qty("MSFT") is None)
        for lot in (["MSFT", "BUY", "LIMIT", "1.0", "414.00"], ["MSFT", "BUY", "LIMIT", "2.0", "416.00"]):
            with self.subTest(opening=lot):
                self.assertEqual(app.row("orders-body", *lot)["cells"][6], "--")
        # The broker's own realised figure agrees.
        day = self.sim_account()["metrics"]["dayClosedPl"]
        self.wait("the day's realised P&L", lambda: app.text("m-dayrpl") == money(day))
        self.assertAlmostEqual(day, 12.04, places=2)
        self.assertIn("positive", app.execute("return document.getElementById('m-dayrpl').className"))

    def test_09_closes_filled_at_one_instant_match_lots_in_placement_order(self):
        app = self.app
        # Two lots: 1 @ 410.00, then 2 @ 412.00.
        for bid, hotkey, bought in [(410.00, (SHIFT, "!"), "Buy 1 MSFT @ 410.00 working"),
                                    (412.00, (SHIFT, "@"), "Buy 2 MSFT @ 412.00 working")]:
            qty = bought.split()[1] + ".0"
            next_second()
            self.set_price("MSFT", bid, bid + 0.02)
            self.hotkey(hotkey, bought)
            self.order_row("MSFT", "BUY", "LIMIT", qty, money(bid))
            self.sim.set_price("MSFT", bid - 0.02, bid)
            self.order_row_reaches(["MSFT", "BUY", "LIMIT", qty, money(bid)], "COMPLETED", money(bid), "--")
        self.wait("3 MSFT held", lambda: self.position_qty("MSFT") == "3.0")
        # Sell 1, then sell 2, both 0.05 under a wide ask; one market move fills them together.
        self.set_price("MSFT", 419.00, 420.15)
        self.hotkey((ALT, "1"), "Sell 1 MSFT @ 420.10 working")
        self.order_row("MSFT", "SELL", "LIMIT", "1.0", "420.10")
        self.hotkey((ALT, "2"), "Sell 2 MSFT @ 420.10 working")
        self.order_row("MSFT", "SELL", "LIMIT", "2.0", "420.10")
        self.sim.set_price("MSFT", 420.10, 420.12)
        # The sale placed first takes the first lot.
        self.order_row_reaches(["MSFT", "SELL", "LIMIT", "1.0", "420.10"], "COMPLETED", "420.10", "+10.10")
        self.order_row_reaches(["MSFT", "SELL", "LIMIT", "2.0", "420.10"], "COMPLETED", "420.10", "+16.20")
        self.wait("the MSFT position to go", lambda: self.position_qty("MSFT") is None)

    def test_10_disconnect_clears_the_window(self):
        app = self.app
        app.blur()
        app.keys("d")
        self.wait("the disconnection", lambda: app.text("status-text") == "Disconnected", 20)
        self.assertEqual(status_of(app.events("connection-status")[-1]),
                         {"connected": False, "account": None, "status": "Disconnected"})
        # The status line changes at once; the tables are redrawn at the page's next frame.
        cleared = ["Connect", "0", "0", "--", ""]
        shown = lambda: app.texts("connect-btn", "pos-count", "ord-count", "last-update", "account-desc")  # noqa: E731
        try:
            self.wait("the window to clear", lambda: shown() == cleared, 5)
        except AssertionError:
            self.assertEqual(shown(), cleared)
        self.assertEqual([app.text(cell) for cell, _ in METRIC_CELLS], ["--"] * len(METRIC_CELLS))
        self.assertEqual(app.table("orders-body"), [])
        self.assertTrue(app.visible("orders-empty"))
        self.assertFalse(app.visible("order-bar"))
        self.assertFalse(app.visible("account-select"))
        # The stream notices the session is gone at its next heartbeat and closes its socket.
        self.wait("the stream socket to close", lambda: self.sim.state()["websocketCount"] == 0, 25)

    def test_11_journal_holds_the_orders_seen(self):
        self.wait("the journal to shut down", lambda: "[order-logger] shutting down" in self.app.stderr(), 10)
        db = self.home.journal_path
        columns = sqlite_json(db, "PRAGMA table_info(orders)")
        self.assertEqual([(c["name"], c["type"], c["notnull"], c["pk"]) for c in columns], JOURNAL_COLUMNS)
        self.assertEqual(columns[1]["dflt_value"], "datetime('now')")
        [create] = sqlite_json(db, "SELECT sql FROM sqlite_master WHERE name = 'orders'")
        self.assertIn("AUTOINCREMENT", create["sql"].upper())
        unique = [i for i in sqlite_json(db, "PRAGMA index_list(orders)") if i["unique"]]
        self.assertEqual([[c["name"] for c in sqlite_json(db, f"PRAGMA index_info('{i['name']}')")]
                          for i in unique], [["order_id", "version"]])
        self.assertEqual(sqlite_json(db, "PRAGMA journal_mode"), [{"journal_mode": "wal"}])

        rows = sqlite_json(db, "SELECT * FROM orders")
        by_version = {(r["order_id"], r["version"]): r for r in rows}
        for order in self.sim_account()["orders"]:
            key = (str(order["orderId"]), order["version"])
            with self.subTest(order=key, status=order["status"]):
                self.assertIn(key, by_version, f"journal rows: {sorted(by_version)}")
                row = by_version[key]
                self.assertEqual((row["account_id"], row["order_chain_id"], row["instrument"], row["status"],
                                  row["final_status"], row["order_type"], row["tif"]),
                                 ("1001", str(order["orderChainId"]), order["legs"][0]["instrument"],
                                  order["status"], 1, order["type"], "DAY"))
                self.assertEqual(row["side"], "SELL" if order["quantity"] < 0 else "BUY")
                self.assertEqual(abs(row["quantity"]), abs(order["quantity"]))
                # The server leaves out what has no value (a market order's limit, an
                # unfilled order's average): the journal has null there.
                self.assertEqual(row["limit_price"], order.get("limitPrice"))
                self.assertEqual(row["average_price"], order.get("averagePrice"))
                self.assertEqual(row["filled_quantity"], order["filledQuantity"])
                raw = json.loads(row["raw_json"])
                self.assertEqual((str(raw["orderId"]), raw["status"]), (key[0], order["status"]))
        # Each order placed in the session was seen working before it filled; both
        # versions stay in the journal.
        for order in self.sim_orders("MSFT"):
            with self.subTest(working_version_of=order["orderId"]):
                working = by_version.get((str(order["orderId"]), 1))
                self.assertIsNotNone(working, "the working version of an order was not journalled")
                self.assertEqual((working["status"], working["final_status"]), ("WORKING", 0))
