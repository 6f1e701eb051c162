"""The market panes, in one app per broker: Level 2 and time and sales opened with
their keys show the simulator's book and prints for the order bar's symbol, a price
clicked in the book goes into the order bar, a new symbol moves both panes (and the
old one is given back to the broker), and the positions table carries live P&L
per row, which a new order-bar symbol leaves live.

dxtrade-sim's quotes move only when a test sets a price, so every book top, print
colour and P&L figure is known; its books and prints keep streaming on their own.
tws-sim's quotes walk a tick a step; each step sends the quote, then its book (two
venues at each of the two inside prices, one further out) and one print at the
bid, the last price or the ask, in turn.
"""
import re
import time

from e2e_support import (SHIFT, ControlledTwsSim, Scenario, app_window, book_rows, dxtrade_config, ibkr_config,
                         money, number, repaint_whole_window, tape_rows, wait_until, window_pixels)


def cents(text):
    return round(number(text) * 100)


def print_colour(price, bid, ask):
    """The class a print at `price` gets against the quote (in cents) of its moment."""
    c = cents(price)
    return "at-ask" if c >= ask else "at-bid" if c <= bid else ""


def plain_class(row):
    """A tape row's colour class without the size highlight."""
    return row["cls"].replace("big", "").strip()


class MarketPaneChecks:
    """What both brokers' panes must show, whatever the simulator behind them."""

    def open_panes(self):
        self.app.blur()
        self.app.keys("m", "p")
        self.wait("both panes", lambda: self.app.visible("level2-pane") and self.app.visible("tape-pane"), 10)

    def assert_book_shape(self, book, bid, ask):
        """Best first on both sides with the quote (texts) on top, the spread, each
        row's venue, the cumulative sizes and the colour bands."""
        app = self.app
        bids, asks = book["bids"], book["asks"]
        self.assertEqual((bids[0]["price"], asks[0]["price"]), (bid, ask))
        self.assertEqual([cents(r["price"]) for r in bids], sorted((cents(r["price"]) for r in bids), reverse=True))
        self.assertEqual([cents(r["price"]) for r in asks], sorted(cents(r["price"]) for r in asks))
        self.assertEqual(app.text("l2-spread"), money(number(ask) - number(bid)))
        for side, rows in (("bids", bids), ("asks", asks)):
            with self.subTest(side=side):
                self.assertTrue(all(r["venue"] for r in rows), rows)
                # Cumulative size runs from the inside out and ends at the side's total.
                running = 0
                for r in rows:
                    running += number(r["size"])
                    self.assertEqual(number(r["cum"]), running, r)
                self.assertEqual(number(app.text("l2-bid-total" if side == "bids" else "l2-ask-total")), running)
                # Each price its own colour band, the inside brightest.
                self.assertIn("band-0", rows[0]["cls"])
                self.assertNotIn("band-0", rows[-1]["cls"])

    def assert_clicks_fill_the_order_bar(self):
        app = self.app
        cases = [  # order type before, row clicked, type after
            ("LIMIT", "#l2-asks > div:nth-child(3) .price", "LIMIT"),
            ("MARKET", "#l2-bids > div:nth-child(1) .price", "LIMIT"),
            ("STOP", "#l2-bids > div:nth-child(2) .price", "STOP_LIMIT"),
        ]
        read = "return document.querySelector(arguments[0]).textContent"
        for before, css, after in cases:
            with self.subTest(type=before, row=css):
                # A book that moved under the click gives no answer: the click is tried
                # again until the row shows one price before and after it.
                for _ in range(20):
                    app.execute("const t = document.getElementById('ob-type'); t.value = arguments[0];"
                                " t.dispatchEvent(new Event('change', {bubbles: true}));"
                                " document.getElementById('ob-price').value = '1';", before)
                    price = app.execute(read, css)
                    app.click(css)
                    if app.execute(read, css) == price:
                        break
                else:
                    self.fail(f"the row {css} never held still for a click")
                self.wait(f"the price {price} in the order bar",
                          lambda: app.execute("return document.getElementById('ob-price').value") == price, 5)
                self.assertEqual(app.execute("return document.getElementById('ob-type').value"), after)
        app.execute("const t = document.getElementById('ob-type'); t.value = 'LIMIT';"
                    " t.dispatchEvent(new Event('change', {bubbles: true}));")

    def assert_big_prints_highlighted(self, threshold):
        app = self.app
        app.type_into("#tape-threshold", str(threshold))
        app.blur()
        self.wait("the big prints highlighted", lambda: all(
            ("big" in r["cls"].split()) == (number(r["size"]) >= threshold) for r in tape_rows(app)), 10)
        sizes = {number(r["size"]) >= threshold for r in tape_rows(app)}
        self.assertEqual(sizes, {True, False}, "no print on each side of the threshold")


class DxtradeMarketPanes(MarketPaneChecks, Scenario):
    @classmethod
    def setUpClass(cls):
        cls.sim = cls.start_dxtrade_sim("--quote-interval-ms", "0", "--depth-interval-ms", "150",
                                        "--print-interval-ms", "200", "--burst-interval-ms", "0")
        cls.home = cls.make_home(dxtrade_config(cls.sim.base_url))
        cls.app = cls.start_app(cls.home, "panes")
        cls.app.wait_splash_gone()
        cls.app.click("#connect-btn")
        wait_until("the connection", lambda: cls.app.text("status-text") == "dxTrade", 40)

    # --- helpers ---------------------------------------------------------------
    def look_up(self, typed, name):
        self.app.type_into("#ob-symbol", typed)
        self.wait(f"the name of {typed}", lambda: self.app.text("ob-symbol-name") == name)

    def set_price(self, symbol, bid, ask):
        """Moves the market and waits until the order bar shows the new quote."""
        self.sim.set_price(symbol, bid, ask)
        self.wait(f"the quote {bid}/{ask}", lambda: self.app.quote()[:2] == (money(bid), money(ask)))

    def session(self):
        [s] = self.sim.state()["sessions"]
        return s

    def book_matches_sim(self, symbol):
        """The pane's book, per price level, against the simulator's: prices best first
        and each level's size as the sum of its venue rows."""
        sim_book = self.sim.state()["books"].get(symbol)
        shown = book_rows(self.app)
        if not sim_book:
            return None
        for side in ("bids", "asks"):
            levels = []
            for r in shown[side]:
                if levels and levels[-1][0] == r["price"]:
                    levels[-1][1] += number(r["size"])
                else:
                    levels.append([r["price"], number(r["size"])])
            if levels != [[money(p), float(n)] for p, n in sim_book[side]]:
                return None
        return shown

    # --- steps -----------------------------------------------------------------
    def test_1_level2_shows_the_simulators_book(self):
        app = self.app
        self.look_up("msft", "Microsoft Corporation")
        self.set_price("MSFT", 414.00, 414.04)
        self.open_panes()
        self.wait("the broker to stream MSFT's book and prints",
                  lambda: self.session()["depth"] == ["MSFT"] and self.session()["timeAndSales"] == ["MSFT"], 15)
        # While the book holds still, the pane shows exactly the simulator's levels.
        self.sim.control("POST", "market-data", {"depth_interval_ms": 0})
        self.addCleanup(self.sim.control, "POST", "market-data", {"depth_interval_ms": 150})
        book = self.wait("the simulator's book in the pane", lambda: self.book_matches_sim("MSFT"), 15)
        self.assertEqual(app.text("l2-symbol"), "MSFT")
        self.assert_book_shape(book, "414.00", "414.04")
        # The book keeps changing as the simulator's does.
        self.sim.control("POST", "market-data", {"depth_interval_ms": 150})
        frozen = (book["bids"], book["asks"])
        self.wait("the book to change", lambda: (lambda b: (b["bids"], b["asks"]) != frozen)(book_rows(app)), 10)
        app.screenshot("panes-level2")

    def test_2_prints_newest_on_top_coloured_against_the_quote(self):
        app = self.app
        # Mixed prints at the bid (414.00), between, and at the ask (414.04).
        self.sim.control("POST", "prints", {"symbol": "MSFT", "count": 40})
        self.wait("the prints in the tape", lambda: len(tape_rows(app)) >= 40, 15)
        self.assertEqual(app.text("tape-symbol"), "MSFT")
        rows = tape_rows(app)
        for r in rows:
            self.assertTrue(41400 <= cents(r["price"]) <= 41404, r)
            self.assertEqual(plain_class(r), print_colour(r["price"], 41400, 41404), r)
        self.assertEqual({r["cls"] for r in rows} >= {"at-ask", "at-bid", ""}, True,
                         f"not every kind of print seen: {[r['cls'] for r in rows]}")

        # The market moves up: new prints come on top, coloured against the new quote;
        # the old ones keep the colour of their moment (414.04 stays at the ask).
        self.set_price("MSFT", 415.00, 415.04)
        self.sim.control("POST", "prints", {"symbol": "MSFT", "count": 20})

        def moved():
            rows = tape_rows(app)
            fresh = [r for r in rows if cents(r["price"]) >= 41500]
            return rows if len(fresh) >= 20 else None
        rows = self.wait("prints at the new prices", moved, 15)
        kinds = ["new" if cents(r["price"]) >= 41500 else "old" for r in rows]
        first_old = kinds.index("old")
        self.assertNotIn("new", kinds[first_old:], f"an older print above a newer one: {kinds}")
        for r in rows:
            bid, ask = (41500, 41504) if cents(r["price"]) >= 41500 else (41400, 41404)
            self.assertEqual(plain_class(r), print_colour(r["price"], bid, ask), r)

        # Prints at or over the trader's size threshold stand out.
        self.assert_big_prints_highlighted(300)
        app.screenshot("panes-tape")

    def test_3_clicking_a_book_price_fills_the_order_bar(self):
        # The book holds still meanwhile, so the row read is the row clicked.
        self.sim.control("POST", "market-data", {"depth_interval_ms": 0})
        self.addCleanup(self.sim.control, "POST", "market-data", {"depth_interval_ms": 150})
        self.assert_clicks_fill_the_order_bar()

    def test_4_a_new_symbol_moves_both_panes(self):
        app = self.app
        # The price first: every AAPL print the tape gets is at 190.00-190.02.
        self.sim.set_price("AAPL", 190.00, 190.02)
        self.look_up("aapl", "Apple Inc.")
        self.wait("the AAPL book", lambda: app.text("l2-symbol") == "AAPL"
                  and (lambda b: b["bids"] and b["asks"] and (b["bids"][0]["price"], b["asks"][0]["price"])
                       == ("190.00", "190.02"))(book_rows(app)), 15)
        self.wait("the AAPL tape", lambda: app.text("tape-symbol") == "AAPL" and tape_rows(app), 15)
        for r in tape_rows(app):
            self.assertTrue(19000 <= cents(r["price"]) <= 19002, f"a print of another symbol: {r}")
        # The broker streams AAPL alone: MSFT's book and prints were given back.
        self.wait("MSFT released", lambda: self.session()["depth"] == ["AAPL"]
                  and self.session()["timeAndSales"] == ["AAPL"], 10)
        # Closing a pane gives its feed back as well.
        app.blur()
        app.keys("p")
        self.wait("the tape pane to close", lambda: not app.visible("tape-pane"), 5)
        self.wait("AAPL's prints released", lambda: self.session()["timeAndSales"] == [], 10)
        self.assertEqual(self.session()["depth"], ["AAPL"])

    def test_5_positions_show_live_pnl_per_row_and_in_total(self):
        app = self.app
        # Buy 1 MSFT at the bid; it fills when the ask comes down to it.
        self.look_up("msft", "Microsoft Corporation")
        self.set_price("MSFT", 414.00, 414.02)
        app.blur()
        app.keys((SHIFT, "!"))
        self.wait("the buy", lambda: app.text("ob-status") == "Buy 1 MSFT @ 414.00 working")
        self.sim.set_price("MSFT", 413.98, 414.00)
        self.wait("the fill", lambda: app.text("ob-status") == "Bought 1 MSFT @ 414.00")
        self.wait("the MSFT position", lambda: app.row("positions-body", "MSFT"))
        cases = [  # AAPL bid/ask, MSFT bid/ask; AAPL holds 100 @ 185.50, MSFT 1 @ 414.00
            ((190.00, 190.02), (415.00, 415.02), {"AAPL": ("190.01", 451.00), "MSFT": ("415.01", 1.01)}),
            ((180.00, 180.02), (413.00, 413.02), {"AAPL": ("180.01", -549.00), "MSFT": ("413.01", -0.99)}),
        ]
        for aapl, msft, want in cases:
            with self.subTest(aapl=aapl, msft=msft):
                self.sim.set_price("AAPL", *aapl)
                self.sim.set_price("MSFT", *msft)

                def shown():
                    rows = {r["cells"][0]: r for r in app.table("positions-body")}
                    if set(rows) != set(want) or any(rows[s]["cells"][4] != w[0] for s, w in want.items()):
                        return None
                    return rows
                rows = self.wait(f"the last prices {want}", shown)
                for symbol, (last, pnl) in want.items():
                    cells, classes = rows[symbol]["cells"], rows[symbol]["cellClasses"]
                    self.assertAlmostEqual(number(cells[5]), pnl, places=2, msg=cells)
                    self.assertIn("positive" if pnl >= 0 else "negative", classes[5])
                total = sum(p for _, p in want.values())
                broker = self.sim.state()["accounts"]["1001"]["metrics"]["openPl"]
                self.assertAlmostEqual(broker, total, places=2)
                self.wait("the total and the metrics bar to agree",
                          lambda: app.text("pos-total-pnl") and abs(number(app.text("pos-total-pnl")) - total) < 0.005
                          and abs(number(app.text("m-openpl")) - total) < 0.005)
        app.screenshot("panes-positions")

    def test_6_after_a_burst_of_quotes_the_window_shows_what_a_full_repaint_shows(self):
        """The window is drawn by repainting only what changed; a change left undrawn
        would be a stale price on screen. The pixels the burst leaves must be those a
        resize (which repaints everything) draws."""
        app = self.app
        app.blur()
        if app.visible("level2-pane"):
            app.keys("m")
        self.wait("the book released", lambda: not app.visible("level2-pane") and self.session()["depth"] == [], 10)
        for k in range(40):
            self.sim.set_price("AAPL", 190.00 + k / 100, 190.02 + k / 100)
            self.sim.set_price("MSFT", 415.00 - k / 100, 415.02 - k / 100)
        self.wait("the last quotes", lambda: app.quote()[:2] == ("414.61", "414.63") and {
            r["cells"][0]: r["cells"][4] for r in app.table("positions-body")} == {"AAPL": "190.40", "MSFT": "414.62"})
        window = app_window()
        areas = ["positions-table", "ob-quote", "metrics-bar"]

        def pixels():
            wait_until("the figures to settle", lambda: app.execute("return new Promise((done) =>"
                       " requestAnimationFrame(() => requestAnimationFrame(() => done(true))))"), 5)
            time.sleep(1.0)  # the footer's time and the last frames
            rects = app.execute("return arguments[0].map((id) => { const r = document.getElementById(id)"
                                ".getBoundingClientRect(); return [Math.floor(r.left), Math.floor(r.top),"
                                " Math.ceil(r.right), Math.ceil(r.bottom)]; })", areas)
            width, _, stride, data = window_pixels(window)
            return {name: [data[y * stride + 4 * x0:y * stride + 4 * min(x1, width)] for y in range(y0, y1)]
                    for name, (x0, y0, x1, y1) in zip(areas, rects)}

        before = pixels()
        repaint_whole_window(window)
        after = pixels()
        for name in areas:
            with self.subTest(area=name):
                stale = [i for i, (a, b) in enumerate(zip(before[name], after[name])) if a != b]
                self.assertEqual(len(before[name]), len(after[name]))
                self.assertEqual(stale, [], f"rows of #{name} drawn otherwise after a full repaint")


ACCOUNT = "DU1234567"  # holds AAPL and MSFT, so both are quoted from the start
HELD = {"AAPL": (100, 150.25), "MSFT": (-200, 10.50)}  # quantity, average cost
LINE_LOG = re.compile(r"^tws-sim: client (-?\d+) (opens|closes) (\w+) line (-?\d+) (\S+)$")


def sim_lines(sim, kind):
    """The symbols with an open line of this kind ("quote", "depth", "trades") at tws-sim, in
    name order, from the lines its log says were opened and not closed since."""
    open_lines = {}
    for text in sim.child.log_text().splitlines():
        m = LINE_LOG.match(text)
        if m and m[3] == kind:
            key = (m[1], m[4])
            if m[2] == "opens":
                open_lines[key] = m[5]
            else:
                open_lines.pop(key, None)
    return sorted(open_lines.values())


def tws_book(bid, ask):
    """tws-sim's book for a quote (prices in cents) as the pane lists it, best first:
    two venues at each of the two inside prices and one a tick further out."""
    venues = ["NSDQ", "ARCA", "BATS", "EDGX", "IEX"]

    def side(top, step):
        return [(venues[i], money((top + step * (i // 2)) / 100), 100 * (i + 1)) for i in range(5)]
    return side(bid, -1), side(ask, +1)


class TwsMarketPanes(MarketPaneChecks, Scenario):
    @classmethod
    def setUpClass(cls):
        cls.sim = ControlledTwsSim()
        cls.addClassCleanup(cls.sim.stop)
        cls.home = cls.make_home(ibkr_config(cls.sim.address, ACCOUNT))
        cls.app = cls.start_app(cls.home, "tws-panes")
        cls.app.wait_splash_gone()
        cls.app.click("#connect-btn")
        wait_until("the connection", lambda: cls.app.text("status-text") == "IBKR", 40)

    def look_up(self, typed, name):
        self.app.type_into("#ob-symbol", typed)
        self.wait(f"the name of {typed}", lambda: self.app.text("ob-symbol-name") == name, 15)

    def streamed(self, depth, trades):
        return sim_lines(self.sim, "depth") == depth and sim_lines(self.sim, "trades") == trades

    def book_matches_sim(self):
        """The pane's book when it is the simulator's book for the quote the order bar
        shows at the same moment (the book follows the quote a step at a time)."""
        bid, ask, _ = self.app.quote()
        shown = book_rows(self.app)
        if not bid or not ask:
            return None
        bids, asks = tws_book(cents(bid), cents(ask))
        rows = lambda side: [(r["venue"], r["price"], number(r["size"])) for r in shown[side]]  # noqa: E731
        return shown if rows("bids") == bids and rows("asks") == asks else None

    def test_1_level2_shows_the_simulators_book(self):
        app = self.app
        self.look_up("msft", "MICROSOFT CORP")
        self.open_panes()
        self.wait("TWS to stream MSFT's book and prints", lambda: self.streamed(["MSFT"], ["MSFT"]), 15)
        book = self.wait("the simulator's book in the pane", self.book_matches_sim, 15)
        self.assertEqual(app.text("l2-symbol"), "MSFT")
        self.assert_book_shape(book, book["bids"][0]["price"], book["asks"][0]["price"])
        # The book keeps changing as the simulator's does.
        frozen = (book["bids"], book["asks"])
        self.wait("the book to change", lambda: (lambda b: (b["bids"], b["asks"]) != frozen)(book_rows(app)), 10)
        app.screenshot("tws-panes-level2")

    def test_2_prints_newest_on_top_coloured_against_the_quote(self):
        app = self.app
        self.assertEqual(app.text("tape-symbol"), "MSFT")
        # Every print the page is given, with the quote it printed against.
        app.record_events("state-delta")

        def tape_follows_feed():
            seen = app.execute("""
                const prints = [];
                for (const e of window.__e2eEvents) {
                  const p = e.name === 'state-delta' && e.payload.prints && e.payload.prints.MSFT;
                  if (p) prints.push(...p);
                }
                return {prints, rows: Array.from(document.getElementById('tape-body').children).map((r) => ({
                  price: r.children[1].textContent, size: r.children[2].textContent,
                  venue: r.children[3].textContent, cls: r.className}))};""")
            fed, rows = seen["prints"][::-1], seen["rows"]
            if len(fed) < 12 or len(rows) < len(fed):
                return None
            shown = [(cents(r["price"]), number(r["size"]), r["venue"]) for r in rows[:len(fed)]]
            if shown != [(round(p["price"] * 100), p["size"], p["venue"]) for p in fed]:
                return None  # the tape is a frame behind the feed
            return list(zip(rows, fed))
        pairs = self.wait("a dozen prints on the tape, newest on top", tape_follows_feed, 30)
        for row, fed in pairs:
            bid, ask = round(fed["bid"] * 100), round(fed["ask"] * 100)
            # Each print is at the bid, the last price or the ask of the quote sent just
            # before it: a quote of another moment would put some elsewhere.
            self.assertEqual(ask - bid, 2, fed)
            self.assertIn(cents(row["price"]) - bid, (0, 1, 2), fed)
            self.assertEqual(plain_class(row), print_colour(row["price"], bid, ask), (row, fed))
        self.assertEqual({plain_class(r) for r, _ in pairs}, {"at-ask", "at-bid", ""})
        self.assertTrue(all(r["venue"] in ("NSDQ", "ARCA") for r, _ in pairs), pairs)

        # Prints at or over the trader's size threshold stand out.
        self.assert_big_prints_highlighted(300)
        app.screenshot("tws-panes-tape")

    def test_3_clicking_a_book_price_fills_the_order_bar(self):
        self.assert_clicks_fill_the_order_bar()

    def test_4_a_new_symbol_moves_both_panes(self):
        app = self.app
        # AAPL walks at most ten ticks either side of the price set, far from MSFT's.
        self.sim.price("AAPL", 190.01)
        self.look_up("aapl", "APPLE INC")
        self.wait("the AAPL book", lambda: app.text("l2-symbol") == "AAPL" and self.book_matches_sim(), 15)
        self.wait("the AAPL tape", lambda: app.text("tape-symbol") == "AAPL" and tape_rows(app), 15)
        for r in tape_rows(app):
            self.assertTrue(18980 <= cents(r["price"]) <= 19022, f"a print of another symbol: {r}")
        # TWS streams AAPL alone: MSFT's book and prints were cancelled.
        self.wait("MSFT's lines cancelled", lambda: self.streamed(["AAPL"], ["AAPL"]), 10)
        # Closing a pane gives its line back as well.
        app.blur()
        app.keys("p")
        self.wait("the tape pane to close", lambda: not app.visible("tape-pane"), 5)
        self.wait("AAPL's prints cancelled", lambda: self.streamed(["AAPL"], []), 10)
        self.assertNotIn("cancels no open", self.sim.child.log_text())

    def held_rows(self):
        """The held symbols' positions rows, {symbol: row}, with the total and the
        metrics bar's open P&L of the same moment."""
        rows, total, metrics = self.app.execute("""
            const rows = Array.from(document.getElementById('positions-body').rows).map((tr) => ({
              cells: Array.from(tr.cells).map((c) => c.textContent),
              cellClasses: Array.from(tr.cells).map((c) => c.className)}));
            const figure = (id) => { const e = document.getElementById(id); return [e.textContent, e.className]; };
            return [rows, figure('pos-total-pnl'), figure('m-openpl')];""")
        return {r["cells"][0]: r for r in rows}, total, metrics

    def assert_row_pnl(self, symbol, cells):
        """The row's P&L is the one its last price makes on the simulator's position."""
        quantity, average = HELD[symbol]
        self.assertEqual((number(cells[1]), number(cells[3])), (quantity, average), cells)
        self.assertAlmostEqual(number(cells[5]), (number(cells[4]) - average) * quantity, delta=0.011, msg=cells)

    def assert_held_rows_move(self, what):
        """Each held row shows three different last prices (the walk's, a step each),
        each with the P&L it makes."""
        seen = {symbol: {} for symbol in HELD}

        def moved():
            rows, _, _ = self.held_rows()
            for symbol, prices in seen.items():
                cells = rows[symbol]["cells"] if symbol in rows else None
                if cells and cells[4] != "--":
                    prices[cells[4]] = cells
            return all(len(prices) >= 3 for prices in seen.values())
        try:
            self.wait(f"the held rows' last prices to move {what}", moved, 30)
        except AssertionError:
            self.fail(f"the held rows stood still {what}: last prices seen {({s: list(p) for s, p in seen.items()})}")
        for symbol, prices in seen.items():
            for cells in prices.values():
                self.assert_row_pnl(symbol, cells)

    def quote_lines_closed(self):
        """The symbols whose quote lines tws-sim says were closed, in the order it did."""
        return [m[5] for m in map(LINE_LOG.match, self.sim.child.log_text().splitlines())
                if m and m[2] == "closes" and m[3] == "quote"]

    def test_5_positions_show_live_pnl_per_row_and_in_total(self):
        app = self.app
        self.assert_held_rows_move("with the quotes")
        cases = [  # AAPL and MSFT prices; the sign both rows' P&L take; TWS's open P&L (None: it gives none)
            (160.00, 10.00, "positive", 1234.5),
            (140.00, 20.00, "negative", None),
        ]
        for aapl, msft, sign, broker in cases:
            with self.subTest(aapl=aapl, msft=msft, broker=broker):
                self.sim.price("AAPL", aapl)
                self.sim.price("MSFT", msft)
                self.sim.pnl(ACCOUNT, 0.0, broker, 0.0)
                prices = {"AAPL": aapl, "MSFT": msft}

                # The quote walks up to ten ticks either side of the price set.
                def shown():
                    rows, total, metrics = self.held_rows()
                    if set(rows) != set(HELD) or any(
                            rows[s]["cells"][4] == "--" or abs(number(rows[s]["cells"][4]) - p) > 0.105
                            for s, p in prices.items()):
                        return None
                    if metrics[0] != ("--" if broker is None else money(broker)):
                        return None
                    return rows, total, metrics
                rows, total, metrics = self.wait(f"the last prices near {prices}", shown, 30)
                for symbol, row in rows.items():
                    self.assert_row_pnl(symbol, row["cells"])
                    self.assertIn(sign, row["cellClasses"][5].split(), row)
                # The total is TWS's own open P&L where it gives one (as the metrics bar
                # shows it), else the rows summed at the prices they show.
                if broker is not None:
                    self.assertEqual(total[0], metrics[0])
                want = broker if broker is not None else sum(number(r["cells"][5]) for r in rows.values())
                self.assertAlmostEqual(number(total[0]), want, delta=0.011 * len(rows), msg=(total, rows))
                self.assertIn("positive" if want >= 0 else "negative", total[1].split(), total)
        app.screenshot("tws-panes-positions")

    def test_6_a_new_order_bar_symbol_leaves_the_held_rows_live(self):
        # The order bar held AAPL (held as well); then a symbol not held, then another,
        # which gives the first one's line back.
        cases = [  # typed, name shown, the quote lines TWS streams after
            ("tsla", "TESLA INC", ["AAPL", "MSFT", "TSLA"]),
            ("amd", "ADVANCED MICRO DEVICES", ["AAPL", "AMD", "MSFT"]),
        ]
        for typed, name, lines in cases:
            with self.subTest(symbol=typed):
                symbol = typed.upper()
                self.look_up(typed, name)
                self.wait(f"TWS to stream {symbol}'s quote", lambda: symbol in sim_lines(self.sim, "quote"), 15)
                self.assert_held_rows_move(f"after {typed} was looked up")
                closed = self.quote_lines_closed()
                for held in HELD:
                    self.assertNotIn(held, closed, f"a held symbol's quote line was closed: {closed}")
                try:
                    self.wait(f"TWS to stream the quotes of {lines} alone",
                              lambda: sim_lines(self.sim, "quote") == lines, 15)
                except AssertionError:
                    self.fail(f"TWS streams the quotes of {sim_lines(self.sim, 'quote')}, not {lines}")
