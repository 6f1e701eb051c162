/*
 * Tests Config end to end: parsing TOML into defaults and checked values, the error texts for bad
 * input, writing back with to_toml, and loading and saving the file under a temporary HOME. In the
 * failure cases a bad value fails the whole parse, but a bad window value is dropped on its own
 * and the rest of the file still loads. The file tests check that saving creates missing
 * directories, sets or keeps the file mode and leaves no temporary behind. They also check that a
 * failed save leaves the old contents as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/config.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempHome;
using test::write_file;

// This is the file that Config::load reads, and Config::save writes when given no path, under the
// TempHome; the not-found message is compared against this exact string.
std::string config_path(const TempHome& home) {
  return home.path() + "/.config/quillon/config.toml";
}

TEST(Config, MinimalFileTakesEveryDefault) {
  // Only base_url must be present (leaving it out is the first parse failure below), and an empty
  // value is accepted.
  auto c = Config::parse("[broker]\nbase_url = \"\"\n", "c.toml");
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->broker.broker_type, BrokerType::Dxtrade);
  EXPECT_FALSE(c->account.allow_live);
  EXPECT_FALSE(c->account.id);
  EXPECT_EQ(c->tui.refresh_ms, 100u);
  EXPECT_EQ(c->hotkeys, default_hotkeys());
  // The defaults are six hotkeys; the third is Alt+1 with a price_offset of 0.05.
  EXPECT_EQ(c->hotkeys.size(), 6u);
  EXPECT_EQ(c->hotkeys[2].key, "Alt+1");
  EXPECT_EQ(c->hotkeys[2].price_offset, 0.05);
  EXPECT_FALSE(c->theme);
}

TEST(Config, ParseFailures) {
  struct Case {
    const char* text;
    const char* mentions;
  } cases[] = {
      {"[broker]\nbroker_type = \"dxtrade\"\n", "base_url"},
      {"[broker]\nbase_url = \"\"\nbroker_type = \"IBKR\"\n", "IBKR"},
      {"[broker]\nbase_url = \"\"\n[[hotkeys]]\nkey = \"A\"\n", "action"},
      {"[broker]\nbase_url = 5\n", "base_url"},
      {"[broker]\nbase_url = \"\"\nclient_id = 3000000000\n", "client_id"},
      {"[broker]\nbase_url = \"\"\nliveness_timeout_secs = 0\n", "liveness_timeout_secs"},
      {"[tui]\nrefresh_ms = 1\n", "broker"},
      {"[broker\nbase_url = \"\"\n", "line 1"},
      {"[broker]\nbase_url = \"\"\n[risk]\nmax_order_shares = 0\n", "max_order_shares"},
      {"[broker]\nbase_url = \"\"\n[risk]\ndaily_loss_limit = -500\n", "daily_loss_limit"},
      {"[broker]\nbase_url = \"\"\n[risk]\nmax_order_notional = \"50k\"\n", "max_order_notional"},
      {"[broker]\nbase_url = \"\"\n[risk]\nmax_position_shares = nan\n", "max_position_shares"},
      {"[broker]\nbase_url = \"\"\n[risk]\nmax_quote_age_secs = 0\n", "max_quote_age_secs"},
      {"[broker]\nbase_url = \"\"\n[notifications]\nfills = 1\n", "fills"},
      {"[broker]\nbase_url = \"\"\n[orders]\nprice_step = 0\n", "price_step"},
      {"[broker]\nbase_url = \"\"\n[[hotkeys]]\nkey = \"A\"\naction = \"risk_buy\"\nrisk = -5\n",
       "risk"},
      {"[broker]\nbase_url = \"\"\n[layout]\ntape_open = \"yes\"\n", "tape_open"},
      {"[broker]\nbase_url = \"\"\n[layout]\nlevel2_width = -40\n", "level2_width"},
  };
  for (const auto& c : cases) {
    // Every failure, from a TOML syntax error reported by line to an out-of-range or wrongly typed
    // value, comes back as a config error that names the path passed to parse and, somewhere in
    // its text, the key or value at fault; a [tui] table without [broker] names the missing table.
    auto r = Config::parse(c.text, "/p/config.toml");
    ASSERT_FALSE(r.ok()) << c.text;
    std::string text = r.error().display();
    EXPECT_EQ(text.rfind("config error: Failed to parse /p/config.toml: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
  }
}

TEST(Config, FullFileRoundTripsAndNeverWritesCredentials) {
  // Unknown keys at the top level and in [broker] do not stop parsing, and the hotkey's key string
  // holds escaped quotes so that string escaping is tested through the round trip.
  const char* text = R"(theme = "dark"
unknown_top = 1

[broker]
broker_type = "ibkr"
base_url = "https://x/"
gateway_address = "127.0.0.1:4002"
client_id = -7
liveness_timeout_secs = 30
username = "u"
password = "p"
extra = true

[account]
id = "DU1"
allow_live = true

[tui]
refresh_ms = 250
debug_log = "/tmp/q.log"

[[hotkeys]]
key = "Shift+\"q\""
action = "limit_buy"
quantity = 3
price_offset = -0.01

[[hotkeys]]
key = "Ctrl+B"
action = "risk_buy"
risk = 50
stop_offset = 0.25
target_r = 2

[risk]
max_order_shares = 1000
max_order_notional = 50000.5
daily_loss_limit = 500
max_price_deviation_pct = 12.5
max_quote_age_secs = 10

[orders]
price_step = 0.05

[notifications]
rejections = false

[layout]
tape_open = true
level2_width = 320
tape_highlight_size = 5000
window_width = 1440
window_height = 900
window_x = -1920
window_y = 24
window_maximized = true
)";
  auto c = Config::parse(text, "c.toml");
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_EQ(c->broker.broker_type, BrokerType::Ibkr);
  EXPECT_EQ(c->broker.client_id, -7);
  EXPECT_EQ(c->broker.liveness_timeout_secs, 30);
  EXPECT_EQ(c->broker.username, "u");
  ASSERT_EQ(c->hotkeys.size(), 2u);
  EXPECT_EQ(c->hotkeys[0].quantity, 3.0);
  EXPECT_EQ(c->hotkeys[1].risk, 50.0);
  EXPECT_EQ(c->hotkeys[1].stop_offset, 0.25);
  EXPECT_EQ(c->hotkeys[1].target_r, 2.0);
  EXPECT_EQ(c->orders.price_step, 0.05);
  EXPECT_EQ(c->risk.max_order_shares, 1000.0);
  EXPECT_EQ(c->risk.max_order_notional, 50000.5);
  // A risk limit left out of the file stays unset rather than taking a value.
  EXPECT_FALSE(c->risk.max_position_shares);
  EXPECT_EQ(c->risk.daily_loss_limit, 500.0);
  EXPECT_EQ(c->risk.max_price_deviation_pct, 12.5);
  EXPECT_EQ(c->risk.max_quote_age_secs, 10.0);
  EXPECT_FALSE(c->notifications.rejections);
  EXPECT_TRUE(c->notifications.fills);
  EXPECT_EQ(c->layout, (LayoutConfig{false, true, 320.0, std::nullopt, 5000.0}));
  // The fields follow the file's order: width, height, x, y, maximised; a negative x is kept.
  EXPECT_EQ(c->window, (WindowGeometry{1440, 900, -1920, 24, true}));

  // to_toml writes neither username nor password, puts top-level keys before the first table, and
  // writes tables and keys in a fixed order, checked here by their position in the text.
  auto written = c->to_toml();
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->find("username"), std::string::npos);
  EXPECT_EQ(written->find("password"), std::string::npos);
  EXPECT_EQ(written->rfind("theme = \"dark\"\n", 0), 0u);  // before the first table
  EXPECT_LT(written->find("[broker]"), written->find("[account]"));
  EXPECT_LT(written->find("[account]"), written->find("[tui]"));
  EXPECT_LT(written->find("[tui]"), written->find("[[hotkeys]]"));
  EXPECT_LT(written->find("broker_type"), written->find("base_url"));

  auto back = Config::parse(*written, "c.toml");
  ASSERT_TRUE(back.ok()) << back.error().display() << "\n" << *written;
  // The re-parsed file must equal the original in everything but the credentials, which to_toml
  // leaves out.
  Config expected = *c;
  expected.broker.username.reset();
  expected.broker.password.reset();
  EXPECT_EQ(*back, expected);
}

TEST(Config, AbsentOptionalKeysAreLeftOut) {
  Config c;
  c.hotkeys.clear();
  auto written = c.to_toml();
  ASSERT_TRUE(written.ok());
  // A default Config writes none of its unset optional values, nor the risk, notifications and
  // layout tables, while allow_live and refresh_ms are written even at their defaults.
  for (const char* key : {"theme", "gateway_address", "client_id", "debug_log", "id =", "[risk]",
                          "[notifications]", "[layout]"}) {
    EXPECT_EQ(written->find(key), std::string::npos) << key;
  }
  EXPECT_NE(written->find("allow_live = false"), std::string::npos);
  EXPECT_NE(written->find("refresh_ms = 100"), std::string::npos);
  // An empty hotkey list stays empty; it does not bring the defaults back.
  auto back = Config::parse(*written, "c.toml");
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_TRUE(back->hotkeys.empty());
  // Risk limits are off and notifications on unless the file says otherwise.
  EXPECT_FALSE(back->risk.any());
  // With every risk limit off, the quote age limit still stands at 30 seconds, so any() does not
  // count it.
  EXPECT_EQ(back->risk.max_quote_age_secs, 30.0);  // quotes always age out
  EXPECT_EQ(back->notifications, NotificationConfig{});
  EXPECT_EQ(back->layout, LayoutConfig{});
  EXPECT_EQ(back->window, WindowGeometry{});
}

TEST(Config, WindowGeometryAloneIsKeptAndBadValuesFallBackToDefaults) {
  Config c;
  c.window = WindowGeometry{1200, 700, std::nullopt, std::nullopt, false};
  auto written = c.to_toml();
  ASSERT_TRUE(written.ok());
  auto back = Config::parse(*written, "c.toml");
  ASSERT_TRUE(back.ok()) << back.error().display() << "\n" << *written;
  // A size without a position survives the round trip, and no layout is invented for it.
  EXPECT_EQ(back->window, c.window);
  EXPECT_EQ(back->layout, LayoutConfig{});

  // A bad window value drops that value only: the file still loads, with every
  // other setting of the table and the file.
  struct Case {
    std::string name;
    std::string keys;
    WindowGeometry window;
  } cases[] = {
      {"text width",
       "window_width = \"wide\"\nwindow_height = 700",
       {std::nullopt, 700, {}, {}, false}},
      {"fraction",
       "window_width = 1200.5\nwindow_height = 700",
       {std::nullopt, 700, {}, {}, false}},
      {"below the minimum", "window_width = 12\nwindow_height = 0", {}},
      {"negative size",
       "window_width = -800\nwindow_height = 600",
       {std::nullopt, 600, {}, {}, false}},
      {"beyond what X11 can show", "window_width = 40000\nwindow_height = 4294967296", {}},
      {"half a position", "window_x = 100", {}},
      {"position out of range", "window_x = 99999999\nwindow_y = 0", {}},
      {"position as text", "window_x = \"left\"\nwindow_y = 0", {}},
      {"maximised as text",
       "window_maximized = \"yes\"\nwindow_x = 10\nwindow_y = 20",
       {std::nullopt, std::nullopt, 10, 20, false}},
      {"a table instead of a value",
       "window_width = { a = 1 }\nwindow_maximized = true",
       {std::nullopt, std::nullopt, {}, {}, true}},
  };
  // A size value is kept only when it is a whole number in range and at least the minimum; x and y
  // are kept or dropped as a pair, so half a position, or either coordinate out of range or given
  // as text, drops both; a bad maximised flag drops only the flag.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The window keys sit at the end of [layout], among other tables and settings, so the checks
    // after parsing show that a dropped window value costs nothing else.
    std::string text =
        "theme = \"dark\"\n[broker]\nbase_url = \"https://b\"\n[notifications]\nfills = false\n"
        "[layout]\ntape_open = true\nlevel2_width = 320\n" +
        k.keys + "\n";
    auto parsed = Config::parse(text, "c.toml");
    ASSERT_TRUE(parsed.ok()) << parsed.error().display();
    EXPECT_EQ(parsed->window, k.window);
    EXPECT_EQ(parsed->theme, "dark");
    EXPECT_EQ(parsed->broker.base_url, "https://b");
    EXPECT_FALSE(parsed->notifications.fills);
    EXPECT_EQ(parsed->layout, (LayoutConfig{false, true, 320.0, std::nullopt, std::nullopt}));
  }
}

TEST(ConfigFile, LoadFailures) {
  TempHome home;
  auto missing = Config::load();
  ASSERT_FALSE(missing.ok());
  std::string path = config_path(home);
  // A missing file gives its path and tells the user to copy the example file there.
  EXPECT_EQ(missing.error().display(), "config error: Config file not found: " + path +
                                           ". Copy config.example.toml to " + path);

  write_file(path, "[broker]\nbase_url = \"https://h\"\n");
  // Mode 0 makes the file unreadable; root bypasses permission bits, so this check runs only for
  // other users.
  chmod(path.c_str(), 0);
  if (geteuid() != 0) {  // root reads anything
    auto unreadable = Config::load();
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().display().rfind("config error: Failed to read " + path + ": ", 0),
              0u);
  }
  chmod(path.c_str(), 0600);
  fs::remove(path);
  // A directory at the file's path also fails as a read error, not as not-found.
  fs::create_directory(path);  // a directory where the file should be
  auto dir = Config::load();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().display().rfind("config error: Failed to read " + path + ": ", 0), 0u);
}

TEST(ConfigFile, NoHome) {
  TempHome home;
  // Without HOME the default path cannot be formed, so save with no path fails too.
  unsetenv("HOME");
  auto p = default_config_path();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().display(), "config error: Cannot determine home directory");
  EXPECT_FALSE(Config{}.save().ok());
}

TEST(ConfigFile, SaveCreatesDirectoriesAndReplacesAtomically) {
  TempHome home;
  std::string path = config_path(home);
  Config c;
  c.broker.base_url = "https://a";
  c.theme = "light";
  // Saving with no path writes to config_path(home), so load gives back the same Config.
  ASSERT_TRUE(c.save().ok());
  auto loaded = Config::load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(*loaded, c);
  // A new file is the owner's alone, whatever the umask.
  struct stat fresh;
  ASSERT_EQ(stat(path.c_str(), &fresh), 0);
  EXPECT_EQ(fresh.st_mode & 0777, 0600u);

  // Permissions of an existing file survive the replace, and no temporary is left.
  chmod(path.c_str(), 0640);
  c.theme = "dark";
  ASSERT_TRUE(c.save(path).ok());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Config::load()->theme, "dark");
  // Exactly one entry means config.toml alone: nothing written beside it during the replace is
  // left.
  int entries = 0;
  for (auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(ConfigFile, FailedSaveKeepsTheOldFile) {
  TempHome home;
  std::string path = config_path(home);
  write_file(path, "[broker]\nbase_url = \"kept\"\n");
  Config c;
  c.broker.base_url = "new";
  // A parent that is a file cannot become a directory.
  auto r = c.save(path + "/sub/config.toml");
  ASSERT_FALSE(r.ok());
  // The error concerns the directory, so save stops before any write to the file.
  EXPECT_EQ(r.error().display().rfind("config error: Failed to create config directory ", 0), 0u);
  if (geteuid() != 0) {
    // A read-only directory (0500) blocks the write, and the old file must come through untouched;
    // the mode is put back afterwards.
    chmod(fs::path(path).parent_path().c_str(), 0500);
    auto w = c.save(path);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().display().rfind("config error: Failed to write " + path + ": ", 0), 0u);
    chmod(fs::path(path).parent_path().c_str(), 0700);
  }
  EXPECT_EQ(read_file(path), "[broker]\nbase_url = \"kept\"\n");
  Config big;
  // TOML integers are signed 64-bit, so this value cannot be written; serialisation fails before
  // any file is touched, as the unchanged contents show.
  big.tui.refresh_ms = UINT64_MAX;
  auto s = big.save(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display().rfind("config error: Failed to serialize config: ", 0), 0u);
  EXPECT_EQ(read_file(path), "[broker]\nbase_url = \"kept\"\n");
}

}  // namespace
}  // namespace quillon
