// Config: the TOML configuration file; and the broker credentials in the keyring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace quillon {

enum class BrokerType { Dxtrade, Ibkr };
const char* broker_type_text(BrokerType t);  // "dxtrade" / "ibkr"

// The [broker] table.
struct BrokerConfig {
  BrokerType broker_type = BrokerType::Dxtrade;
  std::string base_url;
  std::optional<std::string> gateway_address;
  std::optional<int32_t> client_id;
  // Seconds of silence from the broker after which the connection counts as lost
  // (absent: the adapters' default).
  std::optional<int32_t> liveness_timeout_secs;
  // Legacy plain-text credentials: read, never written.
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const BrokerConfig&) const = default;
};

// The [account] table.
struct AccountConfig {
  std::optional<std::string> id;
  bool allow_live = false;
  bool operator==(const AccountConfig&) const = default;
};

// The [tui] table: settings of a terminal front end sharing the file. This program
// reads neither; they are carried through load and save so a save never drops them.
struct TuiConfig {
  uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;
  bool operator==(const TuiConfig&) const = default;
};

// One trading hotkey of the page.
struct HotkeyBinding {
  std::string key;
  std::string action;
  std::optional<double> quantity;
  std::optional<double> price_offset;
  // Sizing by risk (risk_buy / risk_sell): dollars risked, the stop's distance from
  // the entry when no stop price was clicked, and the take-profit as a multiple of
  // the risk (absent: no take-profit).
  std::optional<double> risk;
  std::optional<double> stop_offset;
  std::optional<double> target_r;
  bool operator==(const HotkeyBinding&) const = default;
};

std::vector<HotkeyBinding> default_hotkeys();

// The [risk] table: the trader's own limits, checked before an order reaches the
// broker. An absent limit is off; every limit is off by default.
struct RiskLimits {
  std::optional<double> max_order_shares;     // shares in one order
  std::optional<double> max_order_notional;   // price times shares of one order
  std::optional<double> max_position_shares;  // shares held in one symbol
  std::optional<double> daily_loss_limit;     // loss of the day past which only closing orders go
  // How far (percent) a limit or stop price may stand from the last trade or mid.
  std::optional<double> max_price_deviation_pct;
  // A quote older than this prices nothing (passive hotkeys, the notional and price
  // checks). Always on: written to the file only when changed.
  double max_quote_age_secs = kDefaultMaxQuoteAgeSecs;
  static constexpr double kDefaultMaxQuoteAgeSecs = 30;
  bool any() const {
    return max_order_shares || max_order_notional || max_position_shares || daily_loss_limit ||
           max_price_deviation_pct || max_quote_age_secs != kDefaultMaxQuoteAgeSecs;
  }
  bool operator==(const RiskLimits&) const = default;
};

// The [orders] table: how working orders are changed from the keyboard.
struct OrderEntryConfig {
  double price_step = kDefaultPriceStep;  // what one + or - moves a price by
  static constexpr double kDefaultPriceStep = 0.01;
  bool operator==(const OrderEntryConfig&) const = default;
};

// The [notifications] table: which desktop notifications the page raises.
struct NotificationConfig {
  bool fills = true;
  bool rejections = true;
  bool connection = true;
  bool locates = true;
  bool operator==(const NotificationConfig&) const = default;
};

// The [layout] table: the window's side panes, as the trader left them.
struct LayoutConfig {
  bool level2_open = false;
  bool tape_open = false;
  std::optional<double> level2_width;         // pixels; absent: the default
  std::optional<double> tape_width;           // pixels; absent: the default
  std::optional<double> tape_highlight_size;  // prints this size or larger stand out; absent: none
  bool operator==(const LayoutConfig&) const = default;
};

// The main window as the trader left it, kept in the [layout] table beside the
// panes. Each value is absent when unknown or unreadable (the window's default).
struct WindowGeometry {
  std::optional<int32_t> width;   // pixels, at least kMinSide
  std::optional<int32_t> height;  // pixels, at least kMinSide
  std::optional<int32_t> x;       // desktop position, where the desktop allows one
  std::optional<int32_t> y;
  bool maximized = false;
  static constexpr int32_t kMinSide = 100;
  static constexpr int32_t kMaxSide = 32767;      // what X11 can size a window to
  static constexpr int32_t kMaxOffset = 1000000;  // positions beyond are nonsense
  bool operator==(const WindowGeometry&) const = default;
};

// The whole configuration file.
struct Config {
  BrokerConfig broker;
  std::vector<HotkeyBinding> hotkeys = default_hotkeys();
  AccountConfig account;
  TuiConfig tui;
  std::optional<std::string> theme;
  RiskLimits risk;
  OrderEntryConfig orders;
  NotificationConfig notifications;
  LayoutConfig layout;
  WindowGeometry window;

  // Reads $HOME/.config/quillon/config.toml.
  static Result<Config> load();
  // Reads and parses the file at `path`.
  static Result<Config> load_from(const std::string& path);
  // Parses TOML text; `path` only names the file in error texts.
  static Result<Config> parse(const std::string& text, const std::string& path);
  // The TOML text save() writes.
  Result<std::string> to_toml() const;
  // Writes the whole configuration (atomically: temporary file, then rename). A new
  // file is readable by its owner only; an existing file keeps its mode. An absent
  // or empty path means default_config_path().
  Status save(const std::optional<std::string>& path = std::nullopt) const;

  bool operator==(const Config&) const = default;
};

// $HOME/.config/quillon/config.toml.
Result<std::string> default_config_path();

// Keyring entries (service "quillon", accounts "username" and "password").
Result<std::pair<std::string, std::string>> load_credentials();
// Saving writes each new entry before it removes the old one: a failed save leaves the
// pair saved before in place.
Status save_credentials(const std::string& username, const std::string& password);
// Writes only the "username" entry (save_credentials' first step, same error).
Status save_username(const std::string& username);

// Moves legacy plain-text credentials from a loaded configuration into the keyring
// and rewrites the file at `path` without them (only when the keyring accepted them).
// The in-memory configuration never keeps them.
void migrate_legacy_credentials(Config& config, const std::string& path);

// Marks the process as not dumpable: no core file, and no other process of the same
// user may read its memory through ptrace or /proc. Called first thing by every
// program that will hold the broker password. False when the kernel refused.
bool forbid_core_dumps();

}  // namespace quillon
