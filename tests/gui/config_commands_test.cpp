// The configuration commands against a real (private) keyring and a temporary HOME.
#include <gtest/gtest.h>

#include "gui_fixture.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

// What get_config answers for "risk" when nothing is configured: every limit is null except
// max_quote_age_secs, which is 30.0.
const Json kNoLimits = {{"max_order_shares", nullptr},        {"max_order_notional", nullptr},
                        {"max_position_shares", nullptr},     {"daily_loss_limit", nullptr},
                        {"max_price_deviation_pct", nullptr}, {"max_quote_age_secs", 30.0}};
// With no configuration, all four notification switches are reported as on.
const Json kAllNotifications = {
    {"fills", true}, {"rejections", true}, {"connection", true}, {"locates", true}};
// Without a held trading state, neither use figure beside the limits can be computed, so both are
// null.
const Json kNoUse = {{"day_pl", nullptr}, {"largest_position", nullptr}};

// Builds the settings dialog's payload that save_config takes under "config". Each override
// replaces or adds one key, so dialog({{"client_id", 17}}) differs from the defaults only in
// client_id. A null override stores null and does not remove the key, so tests that need a key to
// be absent erase it afterwards.
Json dialog(Json overrides = Json::object()) {
  Json j = {{"broker_type", "dxtrade"}, {"base_url", "https://broker.test/"},
            {"username", "trader"},     {"password", "s3cret"},
            {"gateway_address", ""},    {"client_id", nullptr},
            {"account_id", ""},         {"allow_live", false},
            {"theme", "nord"}};
  for (auto& [k, v] : overrides.items()) j[k] = v;
  return j;
}

// Each test gets a fresh temporary HOME and Harness. home is declared before h, so h is destroyed
// first and its teardown, which flushes journals, runs while HOME still exists.
class ConfigCommands : public ::testing::Test {
 protected:
  // This is where save_config, save_layout and save_theme write, and where the tests read the file
  // back.
  std::string path() const { return home.path() + "/.config/quillon/config.toml"; }
  // A load failure is reported as a non-fatal failure, and a default Config comes back so the
  // checks after it still run.
  Config saved() {
    auto c = Config::load_from(path());
    EXPECT_TRUE(c.ok()) << c.error().display();
    return c.ok() ? *c : Config{};
  }
  TempHome home;
  Harness h;
};

// Only credentials are stored, with an empty username. get_config falls back to defaults: dxtrade,
// empty strings and a null theme. The keyring's password "pw" is never echoed.
TEST_F(ConfigCommands, GetConfigWithoutConfiguration) {
  ASSERT_TRUE(save_credentials("", "pw").ok());
  Json expected = {{"broker_type", "dxtrade"}, {"base_url", ""},        {"username", ""},
                   {"password", ""},           {"gateway_address", ""}, {"client_id", nullptr},
                   {"account_id", ""},         {"allow_live", false},   {"theme", nullptr}};
  expected["risk"] = kNoLimits;
  expected["notifications"] = kAllNotifications;
  expected["risk_use"] = kNoUse;
  EXPECT_EQ(h.call("get_config").value, expected);
}

TEST_F(ConfigCommands, SaveThenGetRoundTripsWithoutExposingThePassword) {
  ASSERT_TRUE(h.call("save_config", {{"config", dialog({{"broker_type", "ibkr"},
                                                        {"gateway_address", "127.0.0.1:4002"},
                                                        {"client_id", 17},
                                                        {"account_id", "DU123"},
                                                        {"allow_live", true}})}})
                  .ok);
  // A successful save emits exactly one event, "hotkeys-updated", and its payload is null.
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"hotkeys-updated"}));
  EXPECT_TRUE(h.sink->payloads("hotkeys-updated")[0].is_null());
  // The username and password go to the keyring, not to the TOML file.
  auto creds = load_credentials();
  ASSERT_TRUE(creds.ok()) << creds.error().display();
  EXPECT_EQ(creds->first, "trader");
  EXPECT_EQ(creds->second, "s3cret");

  Config file = saved();
  EXPECT_EQ(file.broker.broker_type, BrokerType::Ibkr);
  EXPECT_EQ(file.broker.gateway_address, "127.0.0.1:4002");
  EXPECT_EQ(file.broker.client_id, 17);
  EXPECT_EQ(file.account.id, "DU123");
  EXPECT_TRUE(file.account.allow_live);
  // No configuration was loaded: no hotkeys and no theme are carried over.
  EXPECT_TRUE(file.hotkeys.empty());
  // The dialog's "nord" theme is not written; the theme comes from the held configuration, and
  // here none is held.
  EXPECT_FALSE(file.theme);
  // Checks the raw file text, so the password cannot appear under any key.
  EXPECT_EQ(read_file(path()).find("s3cret"), std::string::npos);

  // The saved fields come back as sent, except password, which is always answered as empty.
  Json expected = {{"broker_type", "ibkr"},
                   {"base_url", "https://broker.test/"},
                   {"username", "trader"},
                   {"password", ""},
                   {"gateway_address", "127.0.0.1:4002"},
                   {"client_id", 17},
                   {"account_id", "DU123"},
                   {"allow_live", true},
                   {"theme", nullptr}};
  expected["risk"] = kNoLimits;
  expected["notifications"] = kAllNotifications;
  expected["risk_use"] = kNoUse;
  EXPECT_EQ(h.call("get_config").value, expected);
}

TEST_F(ConfigCommands, SaveConfigFieldRules) {
  Config held;
  held.hotkeys = {HotkeyBinding{"Alt+9", "limit_buy", 3.0, {}}};
  held.theme = "solarized";
  // save_config merges the dialog into the configuration held in memory, so fields the dialog does
  // not own survive.
  h.gs->config.set(held);
  ASSERT_TRUE(save_credentials("old-user", "old-pass").ok());

  // Empty password keeps the stored one; upper-case IBKR is not "ibkr"; empty
  // gateway and account are left unset; a missing broker_type means DXtrade.
  Json d = dialog({{"password", ""}, {"username", "new-user"}, {"broker_type", "IBKR"}});
  ASSERT_TRUE(h.call("save_config", {{"config", d}}).ok);
  auto creds = load_credentials();
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->first, "new-user");
  EXPECT_EQ(creds->second, "old-pass");
  Config file = saved();
  // The match is case-sensitive, so "IBKR" falls back to Dxtrade.
  EXPECT_EQ(file.broker.broker_type, BrokerType::Dxtrade);
  EXPECT_FALSE(file.broker.gateway_address);
  EXPECT_FALSE(file.account.id);
  EXPECT_EQ(file.hotkeys, held.hotkeys);
  EXPECT_EQ(file.theme, "solarized");  // the dialog's theme is ignored
  // After a successful save, the in-memory configuration equals what the file holds.
  EXPECT_EQ(*h.gs->config.get(), file);

  // In the second save these keys are absent rather than empty. The dialog's non-empty password
  // "s3cret" replaces the stored "old-pass".
  d = dialog();
  d.erase("broker_type");
  d.erase("gateway_address");
  d.erase("client_id");
  d.erase("theme");
  ASSERT_TRUE(h.call("save_config", {{"config", d}}).ok);
  EXPECT_EQ(load_credentials()->second, "s3cret");
  EXPECT_EQ(saved().broker.broker_type, BrokerType::Dxtrade);
}

// The risk limits and notification switches round-trip through the dialog; leaving
// them out keeps what is held; a limit must be empty or above zero. The dialog also
// sees each limit's current use.
TEST_F(ConfigCommands, RiskLimitsAndNotifications) {
  Config held;
  held.risk.max_order_shares = 500;
  held.broker.liveness_timeout_secs = 12;  // not in the dialog, never lost by it
  h.gs->config.set(held);
  // The integer limits come back from the file as doubles (1000 becomes 1000.0). A null limit
  // stays unset.
  Json limits = {{"max_order_shares", 1000},       {"max_order_notional", 50000.5},
                 {"max_position_shares", nullptr}, {"daily_loss_limit", 500},
                 {"max_price_deviation_pct", 10},  {"max_quote_age_secs", 15}};
  Json d = dialog();
  d["risk"] = limits;
  d["notifications"] = {
      {"fills", false}, {"rejections", true}, {"connection", true}, {"locates", false}};
  ASSERT_TRUE(h.call("save_config", {{"config", d}}).ok);
  Config file = saved();
  EXPECT_EQ(file.risk.max_order_shares, 1000.0);
  EXPECT_EQ(file.risk.max_order_notional, 50000.5);
  EXPECT_FALSE(file.risk.max_position_shares);
  EXPECT_EQ(file.risk.daily_loss_limit, 500.0);
  EXPECT_EQ(file.risk.max_price_deviation_pct, 10.0);
  EXPECT_EQ(file.risk.max_quote_age_secs, 15.0);
  EXPECT_FALSE(file.notifications.fills);
  EXPECT_FALSE(file.notifications.locates);
  EXPECT_EQ(file.broker.liveness_timeout_secs, 12);

  // Use beside the limits: the day's P&L and the largest position, from the state.
  AppState st = trading_state();
  // day_pl is the sum of closed and open P&L: -300 + -12.4 = -312.4. It is a floating-point sum,
  // hence the 1e-9 tolerance.
  AccountMetrics m;
  m.day_closed_pl = -300;
  m.day_open_pl = -12.4;
  st.metrics = m;
  h.gs->state.set(st);
  Json got = h.call("get_config").value;
  EXPECT_EQ(got["risk"], limits);
  EXPECT_EQ(got["notifications"]["fills"], false);
  EXPECT_NEAR(got["risk_use"]["day_pl"].get<double>(), -312.4, 1e-9);
  // AAPL with 100 is chosen even though the symbol-less position holds 101, and TSLA at -50 is
  // smaller.
  EXPECT_EQ(got["risk_use"]["largest_position"], (Json{{"symbol", "AAPL"}, {"quantity", 100.0}}));

  // With risk and notifications omitted, the values held from the first save are kept.
  d.erase("risk");
  d.erase("notifications");
  ASSERT_TRUE(h.call("save_config", {{"config", d}}).ok);
  EXPECT_EQ(saved().risk.max_order_shares, 1000.0);
  EXPECT_FALSE(saved().notifications.fills);

  // Zero, a negative number and a numeric string are each rejected, and the error names the field.
  // The check after the loop shows that no rejected save reached the file.
  for (Json bad : {Json(0), Json(-5), Json("100")}) {
    d["risk"] = limits;
    d["risk"]["max_order_shares"] = bad;
    Reply r = h.call("save_config", {{"config", d}});
    ASSERT_FALSE(r.ok) << bad.dump();
    EXPECT_NE(r.error.find("max_order_shares"), std::string::npos) << r.error;
  }
  EXPECT_EQ(saved().risk.max_order_shares, 1000.0);
}

TEST_F(ConfigCommands, LayoutIsKeptBesideTheRestOfTheFile) {
  // get_layout's answer before any layout has been saved: both panels closed and the sizes null.
  const Json kDefault = {{"level2_open", false},
                         {"tape_open", false},
                         {"level2_width", nullptr},
                         {"tape_width", nullptr},
                         {"tape_highlight_size", nullptr}};
  EXPECT_EQ(h.call("get_layout").value, kDefault);  // nothing configured yet

  Config held;
  held.broker.base_url = "https://keep.test";
  held.theme = "nord";
  held.risk.max_order_shares = 500;
  h.gs->config.set(held);
  Json layout = {{"level2_open", true},
                 {"tape_open", false},
                 {"level2_width", 340},
                 {"tape_width", nullptr},
                 {"tape_highlight_size", 2500}};
  // save_layout rewrites only the layout. The theme, risk limits and base_url held in memory are
  // written back unchanged.
  ASSERT_TRUE(h.call("save_layout", {{"layout", layout}}).ok);
  EXPECT_EQ(h.call("get_layout").value, layout);
  Config file = saved();
  // The fields follow the JSON's order: level2_open, tape_open, level2_width, tape_width,
  // tape_highlight_size.
  EXPECT_EQ(file.layout, (LayoutConfig{true, false, 340.0, std::nullopt, 2500.0}));
  EXPECT_EQ(file.theme, "nord");
  EXPECT_EQ(file.risk.max_order_shares, 500.0);
  EXPECT_EQ(file.broker.base_url, "https://keep.test");

  // The settings dialog does not edit the layout, and keeps it.
  ASSERT_TRUE(h.call("save_config", {{"config", dialog()}}).ok);
  EXPECT_EQ(saved().layout, file.layout);

  // A partial layout with a negative width is rejected with this exact message, and the file keeps
  // the earlier layout.
  Reply bad = h.call("save_layout", {{"layout", {{"level2_open", true}, {"level2_width", -5}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error,
            "Invalid level2_width -5: expected a number above zero, or null for the default");
  EXPECT_EQ(saved().layout, file.layout);
}

TEST_F(ConfigCommands, UnwritableConfigFailsAndKeepsMemory) {
  // The configuration directory's place is taken by a file.
  write_file(home.path() + "/.config", "not a directory");
  // A held base_url differing from the dialog's shows whether a failed save leaked into memory.
  Config held;
  held.broker.base_url = "https://keep.test";
  h.gs->config.set(held);
  Reply r = h.call("save_config", {{"config", dialog()}});
  ASSERT_FALSE(r.ok);
  // Only the message prefix is fixed; the rest comes from the filesystem error.
  EXPECT_EQ(r.error.rfind("Failed to save config: config error: ", 0), 0u) << r.error;
  EXPECT_EQ(h.gs->config.get()->broker.base_url, "https://keep.test");
  // A failed save emits nothing, not even "hotkeys-updated".
  EXPECT_TRUE(h.sink->events().empty());

  // Unlike save_config, save_theme keeps its change in memory even though writing fails.
  r = h.call("save_theme", {{"theme", "nord"}});
  EXPECT_EQ(r.error.rfind("Failed to save config: ", 0), 0u) << r.error;
  EXPECT_EQ(h.gs->config.get()->theme, "nord");  // the change stays in memory

  r = h.call("save_layout", {{"layout", {{"level2_open", true}, {"tape_open", true}}}});
  EXPECT_EQ(r.error.rfind("Failed to save config: ", 0), 0u) << r.error;
  // save_layout applies nothing when the write fails, so memory still matches the file.
  EXPECT_FALSE(h.gs->config.get()->layout.level2_open);  // what is held is what the file has
}

}  // namespace
}  // namespace quillon::test
