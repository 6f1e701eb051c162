// The configuration commands against a real (private) keyring and a temporary HOME.
#include <gtest/gtest.h>

#include "gui_fixture.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

Json dialog(Json overrides = Json::object()) {
  Json j = {{"broker_type", "dxtrade"}, {"base_url", "https://broker.test/"}, {"username", "trader"},
            {"password", "s3cret"},     {"gateway_address", ""},               {"client_id", nullptr},
            {"account_id", ""},         {"allow_live", false},                 {"theme", "nord"}};
  for (auto& [k, v] : overrides.items()) j[k] = v;
  return j;
}

class ConfigCommands : public ::testing::Test {
 protected:
  std::string path() const { return home.path() + "/.config/quillon/config.toml"; }
  Config saved() {
    auto c = Config::load_from(path());
    EXPECT_TRUE(c.ok()) << c.error().display();
    return c.ok() ? *c : Config{};
  }
  TempHome home;
  Harness h;
};

TEST_F(ConfigCommands, GetConfigWithoutConfiguration) {
  ASSERT_TRUE(save_credentials("", "pw").ok());
  Json expected = {{"broker_type", "dxtrade"}, {"base_url", ""},  {"username", ""},  {"password", ""},
                   {"gateway_address", ""},    {"client_id", nullptr}, {"account_id", ""}, {"allow_live", false},
                   {"theme", nullptr}};
  EXPECT_EQ(h.call("get_config").value, expected);
}

TEST_F(ConfigCommands, SaveThenGetRoundTripsWithoutExposingThePassword) {
  ASSERT_TRUE(h.call("save_config", {{"config", dialog({{"broker_type", "ibkr"},
                                                         {"gateway_address", "127.0.0.1:4002"},
                                                         {"client_id", 17},
                                                         {"account_id", "DU123"},
                                                         {"allow_live", true}})}})
                  .ok);
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"hotkeys-updated"}));
  EXPECT_TRUE(h.sink->payloads("hotkeys-updated")[0].is_null());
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
  EXPECT_FALSE(file.theme);
  EXPECT_EQ(read_file(path()).find("s3cret"), std::string::npos);

  Json expected = {{"broker_type", "ibkr"},   {"base_url", "https://broker.test/"}, {"username", "trader"},
                   {"password", ""},          {"gateway_address", "127.0.0.1:4002"}, {"client_id", 17},
                   {"account_id", "DU123"},   {"allow_live", true},                 {"theme", nullptr}};
  EXPECT_EQ(h.call("get_config").value, expected);
}

TEST_F(ConfigCommands, SaveConfigFieldRules) {
  Config held;
  held.hotkeys = {HotkeyBinding{"Alt+9", "limit_buy", 3.0, {}}};
  held.theme = "solarized";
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
  EXPECT_EQ(file.broker.broker_type, BrokerType::Dxtrade);
  EXPECT_FALSE(file.broker.gateway_address);
  EXPECT_FALSE(file.account.id);
  EXPECT_EQ(file.hotkeys, held.hotkeys);
  EXPECT_EQ(file.theme, "solarized");  // the dialog's theme is ignored
  EXPECT_EQ(*h.gs->config.get(), file);

  d = dialog();
  d.erase("broker_type");
  d.erase("gateway_address");
  d.erase("client_id");
  d.erase("theme");
  ASSERT_TRUE(h.call("save_config", {{"config", d}}).ok);
  EXPECT_EQ(load_credentials()->second, "s3cret");
  EXPECT_EQ(saved().broker.broker_type, BrokerType::Dxtrade);
}

TEST_F(ConfigCommands, UnwritableConfigFailsAndKeepsMemory) {
  // The configuration directory's place is taken by a file.
  write_file(home.path() + "/.config", "not a directory");
  Config held;
  held.broker.base_url = "https://keep.test";
  h.gs->config.set(held);
  Reply r = h.call("save_config", {{"config", dialog()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Failed to save config: config error: ", 0), 0u) << r.error;
  EXPECT_EQ(h.gs->config.get()->broker.base_url, "https://keep.test");
  EXPECT_TRUE(h.sink->events().empty());

  r = h.call("save_theme", {{"theme", "nord"}});
  EXPECT_EQ(r.error.rfind("Failed to save config: ", 0), 0u) << r.error;
  EXPECT_EQ(h.gs->config.get()->theme, "nord");  // the change stays in memory
}

}  // namespace
}  // namespace quillon::test
