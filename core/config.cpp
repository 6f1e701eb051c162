/*
 * Reads the TOML configuration into a Config and writes it back. Loading runs load, then
 * load_from, then parse, then from_toml, which hands each table to its own reader. The readers
 * throw ShapeError with the key and the source position, and parse turns that into an
 * Error::config result. Saving runs save, then to_toml, which calls the per-table writers; most of
 * them leave out tables or keys that still hold their defaults. write_atomically then replaces the
 * file through a temporary file and a rename. migrate_legacy_credentials sits between the two
 * paths: it moves plain-text credentials into the keyring and then saves.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace quillon {

namespace fs = std::filesystem;

// Any value other than Ibkr is written as "dxtrade".
const char* broker_type_text(BrokerType t) {
  return t == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

// Config's field initializer uses this list. from_toml replaces it only when the file has a
// `hotkeys` key, so a file without one gets these six bindings.
std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

// Fails only when HOME is unset. The returned path is not checked for existence.
Result<std::string> default_config_path() {
  const char* home = std::getenv("HOME");
  if (!home) return Error::config("Cannot determine home directory");
  return (fs::path(home) / ".config" / "quillon" / "config.toml").string();
}

namespace {

// A schema error while reading the parsed TOML.
struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns an empty string when the node carries no source position. Otherwise the text starts with
// a space so it can be appended straight onto a message.
std::string where(const toml::node& n) {
  const auto& src = n.source();
  if (!src.begin) return "";
  return fmt::format(" at line {} column {}", src.begin.line, src.begin.column);
}

// Every node type not named in the cases, including none, is reported as "date/time".
const char* toml_type(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "date/time";
  }
}

// Never returns, so the get_* helpers can end on this call without a return. Example: `base_url =
// 5` gives "invalid type: integer, expected a string for key `base_url` at line …".
[[noreturn]] void invalid(const std::string& key, const toml::node& n, const char* expected) {
  throw ShapeError(fmt::format("invalid type: {}, expected {} for key `{}`{}", toml_type(n),
                               expected, key, where(n)));
}

// An absent key gives nullopt, and a present key of another type throws. value_exact does not
// convert, so an integer is not accepted as text.
std::optional<std::string> get_text(const toml::table& t, const std::string& key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  if (auto v = n->value_exact<std::string>()) return *v;
  invalid(key, *n, "a string");
}

std::string require_text(const toml::table& t, const std::string& key, const std::string& table) {
  auto v = get_text(t, key);
  // The key has no node, so the position reported is that of the enclosing table.
  if (!v) throw ShapeError(fmt::format("missing field `{}` in table `{}`{}", key, table, where(t)));
  return *v;
}

std::optional<bool> get_bool(const toml::table& t, const std::string& key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  if (auto v = n->value_exact<bool>()) return *v;
  invalid(key, *n, "a boolean");
}

std::optional<int64_t> get_int(const toml::table& t, const std::string& key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  if (auto v = n->value_exact<int64_t>()) return *v;
  invalid(key, *n, "an integer");
}

std::optional<double> get_float(const toml::table& t, const std::string& key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  if (auto v = n->value_exact<double>()) return *v;
  // Integers are accepted and widened, so `quantity = 2` reads as 2.0. NaN and infinities from the
  // file pass through unchecked here.
  if (auto v = n->value_exact<int64_t>()) return static_cast<double>(*v);
  invalid(key, *n, "a float");
}

// A risk limit: a finite number above zero, or absent (the limit is off).
std::optional<double> get_limit(const toml::table& t, const std::string& key) {
  auto v = get_float(t, key);
  // The test is negated so that NaN fails too. 0, -1 and inf all throw. t.get(key) is non-null
  // here because v came from that key.
  if (v && !(std::isfinite(*v) && *v > 0))
    throw ShapeError(fmt::format("invalid value: `{}`, expected a number above zero for key `{}`{}",
                                 *v, key, where(*t.get(key))));
  return v;
}

// A window measure: an integer in [lo, hi]. Anything else is dropped, not an
// error: a window opening at its default size is no reason to refuse the file.
std::optional<int32_t> get_window_measure(const toml::table& t, const std::string& key, int64_t lo,
                                          int64_t hi) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  auto v = n->value_exact<int64_t>();
  // A string, a float or an out-of-range integer is silently dropped, not reported. Example:
  // window_width = 50 against lo = 100 gives nullopt.
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return static_cast<int32_t>(*v);
}

const toml::table* get_table(const toml::table& t, const std::string& key) {
  const toml::node* n = t.get(key);
  if (!n) return nullptr;
  // An array, including an array of tables, is not a table and throws.
  if (auto tab = n->as_table()) return tab;
  invalid(key, *n, "a table");
}

// One reader per table of the file, in the order a saved file writes them.
BrokerConfig read_broker(const toml::table& broker) {
  BrokerConfig b;
  // Without broker_type the default Dxtrade stays. The match is case-sensitive, so "IBKR" throws.
  if (auto bt = get_text(broker, "broker_type")) {
    if (*bt == "dxtrade") {
      b.broker_type = BrokerType::Dxtrade;
    } else if (*bt == "ibkr") {
      b.broker_type = BrokerType::Ibkr;
    } else {
      throw ShapeError(fmt::format("unknown variant `{}`, expected `dxtrade` or `ibkr`{}", *bt,
                                   where(*broker.get("broker_type"))));
    }
  }
  b.base_url = require_text(broker, "base_url", "broker");
  b.gateway_address = get_text(broker, "gateway_address");
  if (auto id = get_int(broker, "client_id")) {
    // The range check comes before the narrowing cast, which would otherwise wrap a large value
    // silently.
    if (*id < INT32_MIN || *id > INT32_MAX)
      throw ShapeError(
          fmt::format("invalid value: integer `{}`, expected i32 for key `client_id`{}", *id,
                      where(*broker.get("client_id"))));
    b.client_id = static_cast<int32_t>(*id);
  }
  if (auto secs = get_int(broker, "liveness_timeout_secs")) {
    // Accepted range: 1 to 3600 inclusive. Example: 0 or 3601 throws.
    if (*secs < 1 || *secs > 3600)
      throw ShapeError(fmt::format(
          "invalid value: `{}`, expected 1 to 3600 seconds for key `liveness_timeout_secs`{}",
          *secs, where(*broker.get("liveness_timeout_secs"))));
    b.liveness_timeout_secs = static_cast<int32_t>(*secs);
  }
  // These are read only so migrate_legacy_credentials can move them out; the writers never emit
  // them.
  b.username = get_text(broker, "username");
  b.password = get_text(broker, "password");
  return b;
}

void read_tui(const toml::table& tui, TuiConfig& c) {
  if (auto ms = get_int(tui, "refresh_ms")) {
    // Only negatives need rejecting: a TOML integer cannot exceed INT64_MAX, which fits in
    // uint64_t.
    if (*ms < 0)
      throw ShapeError(
          fmt::format("invalid value: integer `{}`, expected u64 for key `refresh_ms`{}", *ms,
                      where(*tui.get("refresh_ms"))));
    c.refresh_ms = static_cast<uint64_t>(*ms);
  }
  c.debug_log = get_text(tui, "debug_log");
}

std::vector<HotkeyBinding> read_hotkeys(const toml::node& hk) {
  // Entries may be inline tables or [[hotkeys]] sections, and any other entry throws. An empty
  // array gives an empty vector, which replaces the defaults.
  const toml::array* arr = hk.as_array();
  if (!arr) invalid("hotkeys", hk, "an array of tables");
  std::vector<HotkeyBinding> out;
  for (const toml::node& entry : *arr) {
    const toml::table* t = entry.as_table();
    if (!t) invalid("hotkeys", entry, "a table");
    HotkeyBinding b;
    b.key = require_text(*t, "key", "hotkeys");
    b.action = require_text(*t, "action", "hotkeys");
    // quantity and price_offset take any number, zero and negative included, while the three
    // sizing fields below must be above zero.
    b.quantity = get_float(*t, "quantity");
    b.price_offset = get_float(*t, "price_offset");
    b.risk = get_limit(*t, "risk");
    b.stop_offset = get_limit(*t, "stop_offset");
    b.target_r = get_limit(*t, "target_r");
    out.push_back(std::move(b));
  }
  return out;
}

void read_risk(const toml::table& risk, RiskLimits& c) {
  c.max_order_shares = get_limit(risk, "max_order_shares");
  c.max_order_notional = get_limit(risk, "max_order_notional");
  c.max_position_shares = get_limit(risk, "max_position_shares");
  c.daily_loss_limit = get_limit(risk, "daily_loss_limit");
  c.max_price_deviation_pct = get_limit(risk, "max_price_deviation_pct");
  // An absent key keeps 30 seconds, while a present one must be above zero.
  c.max_quote_age_secs =
      get_limit(risk, "max_quote_age_secs").value_or(RiskLimits::kDefaultMaxQuoteAgeSecs);
}

void read_notifications(const toml::table& n, NotificationConfig& c) {
  // Absent keys fall back to true, matching NotificationConfig's defaults; a present non-boolean
  // throws.
  c.fills = get_bool(n, "fills").value_or(true);
  c.rejections = get_bool(n, "rejections").value_or(true);
  c.connection = get_bool(n, "connection").value_or(true);
  c.locates = get_bool(n, "locates").value_or(true);
}

void read_layout(const toml::table& l, Config& c) {
  c.layout.level2_open = get_bool(l, "level2_open").value_or(false);
  c.layout.tape_open = get_bool(l, "tape_open").value_or(false);
  // Pane sizes go through get_limit, so zero or a negative width is an error here, unlike the
  // lenient window measures below.
  c.layout.level2_width = get_limit(l, "level2_width");
  c.layout.tape_width = get_limit(l, "tape_width");
  c.layout.tape_highlight_size = get_limit(l, "tape_highlight_size");
  using W = WindowGeometry;
  c.window.width = get_window_measure(l, "window_width", W::kMinSide, W::kMaxSide);
  c.window.height = get_window_measure(l, "window_height", W::kMinSide, W::kMaxSide);
  c.window.x = get_window_measure(l, "window_x", -W::kMaxOffset, W::kMaxOffset);
  c.window.y = get_window_measure(l, "window_y", -W::kMaxOffset, W::kMaxOffset);
  // A position is a pair: half of one says nothing.
  if (!c.window.x || !c.window.y) c.window.x = c.window.y = std::nullopt;
  const toml::node* m = l.get("window_maximized");
  // Lenient like the measures: a non-boolean value reads as false instead of throwing.
  c.window.maximized = m && m->value_exact<bool>().value_or(false);
}

// Tables are read in a fixed order, so when several are wrong the first in this order is the one
// reported. Every table except [broker] is optional and leaves its defaults when absent.
Config from_toml(const toml::table& root) {
  Config c;
  const toml::table* broker = get_table(root, "broker");
  if (!broker) throw ShapeError("missing field `broker`");
  c.broker = read_broker(*broker);
  if (const toml::table* account = get_table(root, "account")) {
    c.account.id = get_text(*account, "id");
    // A file without an [account] table keeps allow_live false.
    c.account.allow_live = get_bool(*account, "allow_live").value_or(false);
  }
  if (const toml::table* tui = get_table(root, "tui")) read_tui(*tui, c.tui);
  // This uses root.get rather than get_table, because hotkeys is an array that read_hotkeys checks
  // itself.
  if (const toml::node* hk = root.get("hotkeys")) c.hotkeys = read_hotkeys(*hk);
  c.theme = get_text(root, "theme");
  if (const toml::table* risk = get_table(root, "risk")) read_risk(*risk, c.risk);
  if (const toml::table* o = get_table(root, "orders"))
    c.orders.price_step = get_limit(*o, "price_step").value_or(OrderEntryConfig::kDefaultPriceStep);
  if (const toml::table* n = get_table(root, "notifications"))
    read_notifications(*n, c.notifications);
  if (const toml::table* l = get_table(root, "layout")) read_layout(*l, c);
  return c;
}

std::string toml_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{:04X}", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

std::string toml_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // "{}" prints the shortest form that reads back to the same double, so 2.0 prints as "2";
  // appending ".0" keeps it a float in TOML. "1e+20" already has an 'e' and is left as it is.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string io_error(int err) {
  return std::strerror(err);
}

// Writes `text` to a temporary file beside `path` and renames it over `path`, so a
// crash or a full disk never leaves a half-written configuration behind.
Status write_atomically(const std::string& path, const std::string& text) {
  // The errno value is captured before any cleanup call can overwrite it.
  auto fail = [&](int err) {
    return Error::config(fmt::format("Failed to write {}: {}", path, io_error(err)));
  };
  std::string target = path;
  std::error_code ec;
  // A symlinked path is resolved so the rename replaces the link's target and the link survives.
  // If canonical fails, the rename replaces the link itself.
  if (fs::is_symlink(path, ec)) {
    auto resolved = fs::canonical(path, ec);
    if (!ec) target = resolved.string();
  }
  mode_t mode;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    // The existing file's permission bits are kept, special bits included.
    mode = st.st_mode & 07777;
  } else {
    mode = 0600;  // the file names the broker and the trader's account
  }
  std::string tmp = target + ".XXXXXX";
  // mkstemp fills in the X's and creates the file in the same directory, so the rename below stays
  // within one filesystem.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(errno);
  const char* p = text.data();
  size_t left = text.size();
  // write may store fewer bytes than asked, so the loop advances by n; EINTR retries without
  // moving.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // fsync runs before the rename, so the new name never points at content that is not yet on disk.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // On any failure after mkstemp, the temporary file is unlinked and the original stays untouched.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  return {};
}

}  // namespace

Result<Config> Config::parse(const std::string& text, const std::string& path) {
  try {
    // A syntax error surfaces as toml::parse_error with a position. ShapeError from from_toml
    // falls to the std::exception handler below, with its position already in the text.
    toml::table root = toml::parse(text, path);
    return from_toml(root);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return Error::config(fmt::format("Failed to parse {}: {} at line {} column {}", path,
                                     e.description(), b.line, b.column));
  } catch (const std::exception& e) {
    return Error::config(fmt::format("Failed to parse {}: {}", path, e.what()));
  }
}

Result<Config> Config::load_from(const std::string& path) {
  struct stat st;
  // Any stat failure, permission errors included, is reported as a missing file with the copy
  // hint.
  if (::stat(path.c_str(), &st) != 0) {
    return Error::config(
        fmt::format("Config file not found: {}. Copy config.example.toml to {}", path, path));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  // errno is used when it is set and EIO otherwise. A directory is always reported as EISDIR,
  // whatever the stream did.
  if (!in || in.bad() || S_ISDIR(st.st_mode)) {
    int err = errno ? errno : EIO;
    if (S_ISDIR(st.st_mode)) err = EISDIR;
    return Error::config(fmt::format("Failed to read {}: {}", path, io_error(err)));
  }
  return parse(buf.str(), path);
}

Result<Config> Config::load() {
  auto path = default_config_path();
  if (!path) return path.error();
  return load_from(*path);
}

namespace {

// One writer per table, each appending to the file's text.
void write_broker(std::string& out, const BrokerConfig& broker) {
  // broker_type is always written, even at its default.
  out += "[broker]\n";
  out += fmt::format("broker_type = {}\n", toml_string(broker_type_text(broker.broker_type)));
  out += "base_url = " + toml_string(broker.base_url) + "\n";
  if (broker.gateway_address)
    out += "gateway_address = " + toml_string(*broker.gateway_address) + "\n";
  if (broker.client_id) out += fmt::format("client_id = {}\n", *broker.client_id);
  if (broker.liveness_timeout_secs)
    out += fmt::format("liveness_timeout_secs = {}\n", *broker.liveness_timeout_secs);
}

void write_optional_float(std::string& out, const char* key, const std::optional<double>& v) {
  // An absent value writes nothing, so a reload reads it back as absent.
  if (v) out += fmt::format("{} = {}\n", key, toml_float(*v));
}

void write_hotkeys(std::string& out, const std::vector<HotkeyBinding>& hotkeys) {
  for (const auto& h : hotkeys) {
    out += "\n[[hotkeys]]\n";
    out += "key = " + toml_string(h.key) + "\n";
    out += "action = " + toml_string(h.action) + "\n";
    // toml_float keeps a whole quantity such as 2 a float in the file.
    if (h.quantity) out += "quantity = " + toml_float(*h.quantity) + "\n";
    if (h.price_offset) out += "price_offset = " + toml_float(*h.price_offset) + "\n";
    write_optional_float(out, "risk", h.risk);
    write_optional_float(out, "stop_offset", h.stop_offset);
    write_optional_float(out, "target_r", h.target_r);
  }
}

void write_risk(std::string& out, const RiskLimits& risk) {
  // The whole table is left out when every limit is off and the quote age is 30.
  if (!risk.any()) return;
  out += "\n[risk]\n";
  write_optional_float(out, "max_order_shares", risk.max_order_shares);
  write_optional_float(out, "max_order_notional", risk.max_order_notional);
  write_optional_float(out, "max_position_shares", risk.max_position_shares);
  write_optional_float(out, "daily_loss_limit", risk.daily_loss_limit);
  write_optional_float(out, "max_price_deviation_pct", risk.max_price_deviation_pct);
  // The double converts into the optional parameter, so the key is written exactly when it differs
  // from 30.
  if (risk.max_quote_age_secs != RiskLimits::kDefaultMaxQuoteAgeSecs)
    write_optional_float(out, "max_quote_age_secs", risk.max_quote_age_secs);
}

void write_layout(std::string& out, const LayoutConfig& layout, const WindowGeometry& window) {
  // The table is left out only when both the panes and the window hold their defaults; otherwise
  // both open flags are always written.
  if (layout == LayoutConfig{} && window == WindowGeometry{}) return;
  out += "\n[layout]\n";
  out += fmt::format("level2_open = {}\ntape_open = {}\n", layout.level2_open, layout.tape_open);
  write_optional_float(out, "level2_width", layout.level2_width);
  write_optional_float(out, "tape_width", layout.tape_width);
  write_optional_float(out, "tape_highlight_size", layout.tape_highlight_size);
  auto measure = [&](const char* key, const std::optional<int32_t>& v) {
    if (v) out += fmt::format("{} = {}\n", key, *v);
  };
  measure("window_width", window.width);
  measure("window_height", window.height);
  measure("window_x", window.x);
  measure("window_y", window.y);
  // Written only when true, since an absent key reads back as false.
  if (window.maximized) out += "window_maximized = true\n";
}

}  // namespace

Result<std::string> Config::to_toml() const {
  // TOML integers are signed 64-bit, so a value such as 2^63 could not be read back; this check
  // fails before anything is written.
  if (tui.refresh_ms > static_cast<uint64_t>(INT64_MAX)) {
    return Error::config("Failed to serialize config: refresh_ms out of range for a TOML integer");
  }
  std::string out;
  // Root keys must come before the first table header, or TOML would assign them to that table.
  if (theme) out += "theme = " + toml_string(*theme) + "\n";
  // An empty list must stay empty on reload instead of bringing the defaults back.
  if (hotkeys.empty()) out += "hotkeys = []\n";
  if (!out.empty()) out += "\n";
  write_broker(out, broker);
  // [account] and [tui] are always written, even when they hold only defaults.
  out += "\n[account]\n";
  if (account.id) out += "id = " + toml_string(*account.id) + "\n";
  out += fmt::format("allow_live = {}\n", account.allow_live);
  out += "\n[tui]\n";
  out += fmt::format("refresh_ms = {}\n", tui.refresh_ms);
  if (tui.debug_log) out += "debug_log = " + toml_string(*tui.debug_log) + "\n";
  write_hotkeys(out, hotkeys);
  write_risk(out, risk);
  // Written only when price_step differs from 0.01.
  if (orders != OrderEntryConfig{})
    out += "\n[orders]\nprice_step = " + toml_float(orders.price_step) + "\n";
  if (notifications != NotificationConfig{}) {
    out += "\n[notifications]\n";
    out += fmt::format("fills = {}\nrejections = {}\nconnection = {}\nlocates = {}\n",
                       notifications.fills, notifications.rejections, notifications.connection,
                       notifications.locates);
  }
  write_layout(out, layout, window);
  return out;
}

Status Config::save(const std::optional<std::string>& path) const {
  std::string target;
  // An empty path string is treated the same as no path.
  if (path && !path->empty()) {
    target = *path;
  } else {
    auto p = default_config_path();
    if (!p) return p.error();
    target = *p;
  }
  // Missing parent directories are created, such as ~/.config/quillon for the default path.
  fs::path dir = fs::path(target).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return Error::config(
          fmt::format("Failed to create config directory {}: {}", dir.string(), ec.message()));
    }
  }
  // Serializing happens before the write, so an out-of-range refresh_ms leaves the existing file
  // untouched.
  auto text = to_toml();
  if (!text) return text.error();
  return write_atomically(target, *text);
}

void migrate_legacy_credentials(Config& config, const std::string& path) {
  // The moved-from optionals stay engaged, so the resets below are what clear them. The in-memory
  // config loses the credentials even on the early returns.
  auto user = std::move(config.broker.username);
  auto pass = std::move(config.broker.password);
  config.broker.username.reset();
  config.broker.password.reset();
  // If either credential is missing or empty, both are dropped from memory and the keyring is not
  // touched.
  if (!user || !pass || user->empty() || pass->empty()) return;
  // When the keyring refuses, the file is not rewritten and its plain-text keys stay on disk.
  if (!save_credentials(*user, *pass)) return;
  // The rewrite drops the plain-text keys; a failure here is not fatal.
  (void)config.save(path);
}

}  // namespace quillon
