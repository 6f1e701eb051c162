"""Theme and configuration, with no broker: the theme key cycles the palettes and
the choice is in config.toml and back after a restart; the configuration dialog
writes the file and the keyring.
"""
import time
import tomllib

from e2e_support import ESCAPE, Scenario, app_window, dxtrade_config, secret_lookup, window_pixels

# name, label, the palette's --accent
THEME_CYCLE = [
    ("terminal", "Terminal Green", "#00ff41"),
    ("cyberpunk", "Neon Cyberpunk", "#b388ff"),
    ("blood", "Blood Red", "#ff1744"),
    ("metal", "Metal", "#90a4ae"),
    ("default", "Default", "#5599ff"),
    ("terminal", "Terminal Green", "#00ff41"),
]
DIALOG_FIELDS = ["cfg-broker", "cfg-url", "cfg-user", "cfg-pass", "cfg-account", "cfg-gateway", "cfg-client-id"]


class ThemeAndConfiguration(Scenario):
    @classmethod
    def setUpClass(cls):
        # The broker address is a closed loopback port; nothing here connects.
        cls.home = cls.make_home(dxtrade_config("http://127.0.0.1:9", "olduser", "oldpass"))
        cls.app = cls.start_app(cls.home, "settings")
        cls.app.wait_splash_gone()

    # --- helpers ---------------------------------------------------------------
    def config(self):
        return tomllib.loads(self.home.read_config())

    def theme_shown(self):
        return self.app.execute("""return [document.documentElement.getAttribute('data-theme'),
            getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()];""")

    def open_dialog(self):
        self.app.blur()
        self.app.keys(ESCAPE)
        self.wait("the configuration dialog", lambda: self.app.visible("config-modal"), 5)

    def eye_icon_ink(self):
        """The share of the password toggle's middle 18x18 pixels, as the X server shows them,
        drawn in another colour than the button's corner: the eye when its mask loads, nothing
        when a policy refuses the mask, a solid square when the mask is ignored."""
        time.sleep(0.5)  # the dialog's first frames
        x0, y0, x1, y1 = self.app.execute(
            "const r = document.getElementById('cfg-pass-toggle').getBoundingClientRect();"
            " return [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)];")
        width, _, stride, data = window_pixels(app_window())
        self.assertLessEqual(x1, width)

        def pixel(x, y):
            return data[y * stride + 4 * x:y * stride + 4 * x + 3]
        corner = pixel(x0 + 2, y0 + 2)
        cx, cy = (x0 + x1) // 2 - 9, (y0 + y1) // 2 - 9
        inked = sum(1 for y in range(cy, cy + 18) for x in range(cx, cx + 18)
                    if sum(abs(a - b) for a, b in zip(pixel(x, y), corner)) > 60)
        return inked / (18 * 18)

    def dialog_values(self):
        return self.app.execute("""return arguments[0].map((id) => document.getElementById(id).value)
            .concat([document.getElementById('cfg-allow-live').checked]);""", DIALOG_FIELDS)

    def save_dialog(self):
        self.app.click("#cfg-save")
        self.wait("the dialog to close", lambda: not self.app.visible("config-modal"), 10)
        self.assertEqual(self.app.text("status-text"), "Config saved")

    # --- steps -----------------------------------------------------------------
    def test_1_theme_key_cycles_and_saves_the_choice(self):
        app = self.app
        self.assertEqual(self.theme_shown(), [None, "#5599ff"])
        for name, label, accent in THEME_CYCLE:
            with self.subTest(theme=name):
                app.keys("t")
                self.wait(f"the {name} palette", lambda: self.theme_shown() ==
                          [None if name == "default" else name, accent], 5)
                self.assertEqual(app.text("ob-status"), "Theme: " + label)
                self.wait(f"{name} in config.toml", lambda: self.config().get("theme") ==
                          (None if name == "default" else name), 5)
        # The rest of the file is untouched by the theme writes.
        cfg = self.config()
        self.assertEqual(cfg["broker"]["base_url"], "http://127.0.0.1:9")
        self.assertEqual(len(cfg["hotkeys"]), 6)

    def test_2_theme_is_back_after_a_restart(self):
        cls = type(self)
        cls.app.close()
        cls.app = cls.start_app(cls.home, "settings-restarted")
        self.wait("the saved theme at start-up", lambda: self.theme_shown() == ["terminal", "#00ff41"], 10)
        cls.app.wait_splash_gone()
        cls.app.keys("t")  # the cycle goes on from the restored theme
        self.wait("the next theme", lambda: self.theme_shown() == ["cyberpunk", "#b388ff"], 5)
        self.wait("cyberpunk in config.toml", lambda: self.config().get("theme") == "cyberpunk", 5)

    def test_3_dialog_saves_to_the_file_and_the_keyring(self):
        app = self.app
        # Start-up moved the plain-text credentials of the file into the keyring.
        self.assertEqual((secret_lookup("username"), secret_lookup("password")), ("olduser", "oldpass"))
        self.assertNotIn("username", self.config()["broker"])

        self.open_dialog()
        self.assertEqual(self.dialog_values(),
                         ["dxtrade", "http://127.0.0.1:9", "olduser", "", "", "", "", False])
        ink = self.eye_icon_ink()
        self.assertTrue(0.05 < ink < 0.9, f"the password toggle's eye is drawn ({ink:.0%} of its square inked)")
        self.assertTrue(app.visible("cfg-dxtrade-fields"))
        self.assertFalse(app.visible("cfg-ibkr-fields"))
        self.assertEqual(app.execute("return document.activeElement.id"), "cfg-url")

        # Escape closes without saving.
        app.type_into("#cfg-url", "http://127.0.0.1:7")
        app.keys(ESCAPE)
        self.wait("the dialog to close", lambda: not app.visible("config-modal"), 5)
        self.assertEqual(self.config()["broker"]["base_url"], "http://127.0.0.1:9")

        self.open_dialog()
        app.type_into("#cfg-url", " http://127.0.0.1:8 ")
        app.type_into("#cfg-user", "  trader7 ")
        app.type_into("#cfg-pass", "s3cret pass ")  # a password is kept exactly as typed
        app.type_into("#cfg-account", "1002")
        app.click("#cfg-allow-live")
        self.save_dialog()
        cfg = self.config()
        self.assertEqual(cfg["broker"], {"broker_type": "dxtrade", "base_url": "http://127.0.0.1:8"})
        self.assertEqual(cfg["account"], {"id": "1002", "allow_live": True})
        self.assertEqual(cfg["theme"], "cyberpunk", "saving the dialog lost the theme")
        self.assertEqual([h["key"] for h in cfg["hotkeys"]],
                         ["Shift+!", "Shift+@", "Alt+1", "Alt+2", "Shift+C", "Shift+X"])
        self.assertEqual((secret_lookup("username"), secret_lookup("password")), ("trader7", "s3cret pass "))
        self.assertNotIn("s3cret", self.home.read_config())

        # Again, now for Interactive Brokers, leaving the password empty (kept as stored).
        self.open_dialog()
        self.assertEqual(self.dialog_values(),
                         ["dxtrade", "http://127.0.0.1:8", "trader7", "", "1002", "", "", True])
        app.click("#cfg-broker option[value='ibkr']")
        self.wait("the gateway fields", lambda: app.visible("cfg-ibkr-fields"), 5)
        self.assertFalse(app.visible("cfg-dxtrade-fields"))
        app.type_into("#cfg-gateway", "127.0.0.1:4002")
        app.type_into("#cfg-client-id", "12")
        self.save_dialog()
        cfg = self.config()
        self.assertEqual(cfg["broker"], {"broker_type": "ibkr", "base_url": "http://127.0.0.1:8",
                                         "gateway_address": "127.0.0.1:4002", "client_id": 12})
        self.assertEqual((secret_lookup("username"), secret_lookup("password")), ("trader7", "s3cret pass "))
        self.assertEqual(app.invoke("get_config")["value"]["broker_type"], "ibkr")
