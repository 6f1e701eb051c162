"""Brokers on a bad day, through the real window: TWS losing its own link to the
broker stales the quotes and refuses orders until the link is back; a notice TWS
sends about a working order stands on its row and leaves it working; a DXtrade
gateway that answers 502 after the order went through leaves the order's fate to
the stream, never a refusal, and a 429 is a refusal that says when to try again.
"""
from e2e_support import send_from_order_bar
from test_money_safety import DxtradeSession, IbkrConnected

HELD = "Order held while securities are located"


class IbkrBadDay(IbkrConnected):
    def test_1_a_notice_about_a_working_order_stands_on_its_row(self):
        app, sim = self.app, self.sim
        app.type_into("#ob-symbol", "amd")
        self.wait("the contract name", lambda: app.text("ob-symbol-name") == "ADVANCED MICRO DEVICES", 15)
        send_from_order_bar(app, "BUY", "LIMIT", 5, price=150.25)
        self.wait("the order to work", lambda: app.text("ob-status") == "Buy 5 AMD @ 150.25 working", 20)
        [placed] = [o for o in sim.orders() if o["symbol"] == "AMD" and o["client_id"] == 7]
        sim.command(f"order-notice {placed['id']} 404 {HELD}")
        row = self.wait("the notice on the row", lambda: (r := app.row("orders-body", "AMD", "BUY", "LIMIT", "5.0"))
                        and HELD in r["cells"][7] and r, 20)
        self.assertTrue(row["cells"][7].startswith("WORKING"), row["cells"][7])
        self.assertEqual(next(o for o in sim.orders() if o["id"] == placed["id"])["status"], "Submitted")

    def test_2_a_lost_broker_link_stales_quotes_and_refuses_orders_until_it_is_back(self):
        app, sim = self.app, self.sim
        placed = len(sim.orders())
        sim.command("connectivity lost")
        self.wait("the banner", lambda: app.visible("feeds-down"), 20)
        self.assertEqual(app.text("feeds-down-text"),
                         "TWS lost its connection to the broker: quotes are stale and orders are refused")
        app.type_into("#ob-symbol", "msft")
        self.wait("the contract name", lambda: app.text("ob-symbol-name") != "", 15)
        self.wait("the quote marked stale", lambda: "STALE" in app.text("ob-quote"), 15)
        send_from_order_bar(app, "BUY", "LIMIT", 3, price=100.5)
        self.wait("the refusal", lambda: app.text("ob-status") == "Blocked: TWS lost its connection to the broker", 10)
        self.assertEqual(len(sim.orders()), placed)

        sim.command("connectivity restored-kept")
        self.wait("the banner gone", lambda: not app.visible("feeds-down"), 20)
        # The quote is drawn at the next frame.
        self.wait("the quote live again", lambda: "STALE" not in app.text("ob-quote"), 10)
        send_from_order_bar(app, "BUY", "LIMIT", 3, price=100.5)
        self.wait("the order to work", lambda: app.text("ob-status") == "Buy 3 MSFT @ 100.50 working", 20)


class DxtradeBadGateway(DxtradeSession):
    def test_a_502_after_the_order_went_through_leaves_its_fate_to_the_stream_and_a_429_refuses(self):
        app, sim = self.app, self.sim
        self.connect()
        self.show_symbol("MSFT", 410.00, 410.02)
        sim.control("POST", "fault-after", {"path": "/api/orders/single", "fault": "status", "status": 502,
                                            "body": "<html>Bad Gateway</html>", "times": 1})
        send_from_order_bar(app, "BUY", "LIMIT", 10, price=409.5)
        # Unknown at first; the stream then tells the order's fate: it went through.
        self.wait("the order's fate", lambda: app.text("ob-status") in (
            "Order status unknown: check the orders table", "Buy 10 MSFT @ 409.50 working"), 20)
        self.wait("the order row", lambda: app.row("orders-body", "MSFT", "BUY", "LIMIT", "10.0"), 20)
        self.wait("the fate from the row", lambda: app.text("ob-status") == "Buy 10 MSFT @ 409.50 working", 20)
        self.assertEqual(len(self.order_requests()), 1)

        sim.control("POST", "rate-limit", {"path": "/api/orders/single", "retry_after": 5, "times": 1})
        send_from_order_bar(app, "BUY", "LIMIT", 20, price=409.5)
        self.wait("the refusal", lambda: app.text("ob-status")
                  == "Rejected: rate limited by the server; not sent (retry after 5 s)", 20)
        self.assertEqual([o for o in self.sim_account("1001")["orders"]
                          if o.get("quantity") == 20], [])
