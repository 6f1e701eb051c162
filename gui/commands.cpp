#include "gui/commands.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <regex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/config.h"
#include "core/debug.h"
#include "core/order.h"
#include "core/text.h"
#include "core/trading/flatten.h"
#include "core/trading/policy.h"
#include "core/version.h"
#include "gui/bridge_contract.h"
#include "gui/desktop.h"

namespace quillon {

std::string version_text() {
  return fmt::format("{} ({})", kVersion, kCommit);
}

namespace {

// ---- argument decoding ---------------------------------------------------------

struct ArgError {
  std::string text;
};

const char* json_kind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a floating point number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

// Named arguments of one call (or one nested object), checked before any work.
class Args {
 public:
  Args(const Json& j, const char* command, std::string prefix = "")
      : j_(j), command_(command), prefix_(std::move(prefix)) {}

  std::string str(const char* key) const {
    const Json& v = need(key);
    if (!v.is_string()) wrong(key, v, "a string");
    return v.get<std::string>();
  }
  std::optional<std::string> opt_str(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) wrong(key, *v, "a string");
    return v->get<std::string>();
  }
  bool boolean(const char* key) const {
    const Json& v = need(key);
    if (!v.is_boolean()) wrong(key, v, "a boolean");
    return v.get<bool>();
  }
  double number(const char* key) const {
    const Json& v = need(key);
    if (!v.is_number()) wrong(key, v, "a number");
    return v.get<double>();
  }
  std::optional<double> opt_number(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number()) wrong(key, *v, "a number");
    return v->get<double>();
  }
  int64_t integer(const char* key) const {
    const Json& v = need(key);
    return as_integer(key, v, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max());
  }
  std::optional<int64_t> opt_integer(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_integer(key, *v, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max());
  }
  std::optional<int32_t> opt_int32(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return static_cast<int32_t>(as_integer(key, *v, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()));
  }
  std::vector<std::string> strings(const char* key) const {
    const Json& v = need(key);
    if (!v.is_array()) wrong(key, v, "an array of strings");
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) wrong(key, e, "an array of strings");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  Args object(const char* key) const {
    const Json& v = need(key);
    if (!v.is_object()) wrong(key, v, "an object");
    return Args(v, command_, prefix_ + key + ".");
  }
  std::optional<Args> opt_object(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_object()) wrong(key, *v, "an object");
    return Args(*v, command_, prefix_ + key + ".");
  }
  std::optional<bool> opt_boolean(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) wrong(key, *v, "a boolean");
    return v->get<bool>();
  }

 private:
  const Json* find(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }
  const Json& need(const char* key) const {
    const Json* v = find(key);
    if (!v) fail(key, fmt::format("missing required key {}", key));
    return *v;
  }
  int64_t as_integer(const char* key, const Json& v, int64_t lo, int64_t hi) const {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(hi))
        fail(key, fmt::format("invalid value: integer {} out of range", u));
      return static_cast<int64_t>(u);
    }
    if (!v.is_number_integer()) wrong(key, v, "an integer");
    auto i = v.get<int64_t>();
    if (i < lo || i > hi) fail(key, fmt::format("invalid value: integer {} out of range", i));
    return i;
  }
  [[noreturn]] void wrong(const char* key, const Json& v, const char* expected) const {
    fail(key, fmt::format("invalid type: {}, expected {}", json_kind(v), expected));
  }
  [[noreturn]] void fail(const char* key, const std::string& detail) const {
    throw ArgError{
        fmt::format("invalid args `{}{}` for command `{}`: {}", prefix_, key, command_, detail)};
  }

  const Json& j_;
  const char* command_;
  std::string prefix_;
};

// ---- helpers -------------------------------------------------------------------

std::string upper(const std::string& s) {
  gchar* up = g_utf8_strup(s.c_str(), static_cast<gssize>(s.size()));
  if (!up) return s;
  std::string out(up);
  g_free(up);
  return out;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::shared_ptr<BrokerHandle> current_handle(GuiState& gs) {
  return gs.handle.with([](HandleSlot& slot) { return slot.handle; });
}

// A broker operation on this worker: its answer, or an internal error when the call
// threw (the broker's answer to it is then unknown).
template <class F>
auto call_broker(F&& f) -> decltype(f()) {
  auto [res, thrown] = call_catching(std::forward<F>(f));
  if (!res) return Error::internal(thrown);
  return std::move(*res);
}

bool is_internal(const Error& e) {
  return e.kind() == Error::Kind::Internal;
}

// The broker-command pattern for operations answering text (or nothing).
template <class F>
Reply broker_command(CommandContext& ctx, F&& op) {
  auto handle = current_handle(*ctx.state);
  if (!handle) return Reply::failure("Not connected");
  auto out = call_broker([&] { return op(*handle); });
  handle.reset();
  if (!out) return Reply::failure(out.error().display());
  if constexpr (std::is_same_v<decltype(out), Status>)
    return Reply::success();
  else
    return Reply::success(Json(std::move(out).value()));
}

Json null_or(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json null_or(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json hotkey_json(const HotkeyBinding& h) {
  Json j = Json::object();
  j["key"] = h.key;
  j["action"] = h.action;
  j["quantity"] = null_or(h.quantity);
  j["price_offset"] = null_or(h.price_offset);
  // Sizing by risk, only on the bindings that size so.
  if (h.risk) j["risk"] = *h.risk;
  if (h.stop_offset) j["stop_offset"] = *h.stop_offset;
  if (h.target_r) j["target_r"] = *h.target_r;
  return j;
}

Json symbol_info(const Instrument& i) {
  Json j = Json::object();
  j["symbol"] = i.symbol.value_or("");
  j["description"] = i.description.value_or("");
  j["borrow_status"] = null_or(borrow_status_from(i.additional_fields));
  return j;
}

// ---- commands ------------------------------------------------------------------

Reply cmd_connect(CommandContext& ctx, const Json&) {
  if (auto err = connect_session(ctx.state, ctx.sink)) return Reply::failure(*err);
  return Reply::success();
}

Reply cmd_disconnect(CommandContext& ctx, const Json&) {
  disconnect_session(*ctx.state, *ctx.sink);
  return Reply::success();
}

Reply cmd_switch_account(CommandContext& ctx, const Json& args) {
  Args a(args, "switch_account");
  std::string account_id = a.str("accountId");
  GuiState& gs = *ctx.state;

  QUILLON_DEBUG_LOG("[gui-switch] switch_account called: target={}", account_id);
  bool allow_live =
      gs.config.with([](std::optional<Config>& c) { return c && c->account.allow_live; });
  if (!allow_live) {
    bool paper = gs.state.with([&](std::optional<AppState>& st) {
      if (!st) return false;
      for (const auto& acc : st->accounts)
        if (acc.id == account_id) return acc.paper_money.value_or(false);
      return false;
    });
    if (!paper)
      return Reply::failure(fmt::format(
          "Blocked: {} is a live account (enable Allow Live Accounts in config)", account_id));
  }
  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");
  // From here until the state holds the new account, orders wait: the adapter may
  // already trade the new account while the state still shows the old one.
  auto generation = gs.session.transition(SessionEvent::SwitchBegins);
  if (!generation)
    return Reply::failure(gs.session.phase() == SessionPhase::Switching
                              ? "Switch failed: another account switch is still under way"
                              : "Not connected");
  QUILLON_DEBUG_LOG("[gui-switch] calling handle.switch_account...");
  auto out = call_broker([&] { return handle->switch_account(account_id); });
  handle.reset();
  if (!out) {
    (void)gs.session.transition(SessionEvent::SwitchEnds, generation);
    const std::string text = out.error().display();
    if (is_internal(out.error())) return Reply::failure(text);
    QUILLON_DEBUG_LOG("[gui-switch] switch failed: {}", text);
    return Reply::failure(fmt::format("Switch failed: {}", text));
  }
  QUILLON_DEBUG_LOG("[gui-switch] switch succeeded");
  // The state moves with the switch's end: the old account's figures, positions and
  // orders never stand beside the new account's, and journal rows from here carry the
  // new id. A session lost or ended meanwhile is told nothing of it.
  auto ended = gs.session.transition(SessionEvent::SwitchEnds, generation, [&] {
    gs.state.with([&](std::optional<AppState>& st) {
      if (st) (void)st->apply(event::AccountSwitched{account_id});
    });
    QUILLON_DEBUG_LOG("[gui-switch] emitting connection-status for account={}", account_id);
    Json status = Json::object();
    status["connected"] = true;
    status["account"] = account_id;
    status["status"] = "Connected";
    status["message"] = nullptr;
    status["attempt"] = nullptr;
    ctx.sink->emit(contract::event::connection_status, std::move(status));
  });
  if (ended) do_refresh(gs, *ctx.sink);
  return Reply::success();
}

Reply cmd_get_state(CommandContext& ctx, const Json&) {
  bool connected = ctx.state->session.connected();
  Json j = Json::object();
  j["connected"] = connected;
  bool held = ctx.state->state.with([&](std::optional<AppState>& st) {
    j["account"] = st ? null_or(st->current_account_id()) : Json(nullptr);
    j["state"] = st ? st->snapshot() : Json(nullptr);
    // Deltas at or below this number are already in the answer.
    if (st) j["seq"] = st->seq;
    return st.has_value();
  });
  // The feed starts over from a snapshot as well, so a page that loads while
  // deltas are on their way ends up with the whole state either way.
  if (held) feed_page(*ctx.state, *ctx.sink, true);
  return Reply::success(std::move(j));
}

Reply cmd_cancel_connect(CommandContext& ctx, const Json&) {
  (void)cancel_connect(*ctx.state, *ctx.sink);
  return Reply::success();
}

Reply cmd_close_window(CommandContext& ctx, const Json&) {
  if (!ctx.close_window) return Reply::failure("no window to close");
  if (auto err = ctx.close_window()) return Reply::failure(*err);
  return Reply::success();
}

Json risk_json(const RiskLimits& r) {
  Json j = Json::object();
  j["max_order_shares"] = null_or(r.max_order_shares);
  j["max_order_notional"] = null_or(r.max_order_notional);
  j["max_position_shares"] = null_or(r.max_position_shares);
  j["daily_loss_limit"] = null_or(r.daily_loss_limit);
  j["max_price_deviation_pct"] = null_or(r.max_price_deviation_pct);
  j["max_quote_age_secs"] = r.max_quote_age_secs;
  return j;
}

Json notifications_json(const NotificationConfig& n) {
  return Json{{"fills", n.fills},
              {"rejections", n.rejections},
              {"connection", n.connection},
              {"locates", n.locates}};
}

// What the risk dialog shows beside each limit: the day's P&L and the largest position.
Json risk_use_json(GuiState& gs) {
  return gs.state.with([](std::optional<AppState>& st) {
    Json j = Json::object();
    j["day_pl"] = nullptr;
    j["largest_position"] = nullptr;
    if (!st) return j;
    j["day_pl"] = null_or(day_pl(st->metrics));
    const Position* largest = nullptr;
    for (const auto& p : st->positions) {
      if (!p.symbol || !p.quantity || *p.quantity == 0) continue;
      if (!largest || std::fabs(*p.quantity) > std::fabs(*largest->quantity)) largest = &p;
    }
    if (largest)
      j["largest_position"] = Json{{"symbol", *largest->symbol}, {"quantity", *largest->quantity}};
    return j;
  });
}

Reply cmd_get_config(CommandContext& ctx, const Json&) {
  // The keyring may prompt or hang: it is read with no lock held, so that orders
  // (whose checks read the configuration) never wait on it.
  auto read = ctx.state->read_credentials ? ctx.state->read_credentials : load_credentials;
  auto creds = read();
  std::string username = creds.ok() ? creds->first : std::string();
  Reply r = ctx.state->config.with([&](std::optional<Config>& cfg) {
    Json j = Json::object();
    if (!cfg) {
      j["broker_type"] = "dxtrade";
      j["base_url"] = "";
      j["username"] = username;
      j["password"] = "";
      j["gateway_address"] = "";
      j["client_id"] = nullptr;
      j["account_id"] = "";
      j["allow_live"] = false;
      j["theme"] = nullptr;
      j["risk"] = risk_json(RiskLimits{});
      j["notifications"] = notifications_json(NotificationConfig{});
    } else {
      j["broker_type"] = broker_type_text(cfg->broker.broker_type);
      j["base_url"] = cfg->broker.base_url;
      j["username"] = username;
      j["password"] = "";
      j["gateway_address"] = cfg->broker.gateway_address.value_or("");
      j["client_id"] = cfg->broker.client_id ? Json(*cfg->broker.client_id) : Json(nullptr);
      j["account_id"] = cfg->account.id.value_or("");
      j["allow_live"] = cfg->account.allow_live;
      j["theme"] = null_or(cfg->theme);
      j["risk"] = risk_json(cfg->risk);
      j["notifications"] = notifications_json(cfg->notifications);
    }
    return Reply::success(std::move(j));
  });
  r.value["risk_use"] = risk_use_json(*ctx.state);
  return r;
}

// A limit from the dialog: null is off; anything else must be a number above zero.
std::optional<double> risk_limit_arg(const Args& a, const char* key) {
  auto v = a.opt_number(key);
  if (v && !(std::isfinite(*v) && *v > 0))
    throw ArgError{
        fmt::format("Invalid {} {}: expected a number above zero, or empty for no limit", key, *v)};
  return v;
}

Reply cmd_save_config(CommandContext& ctx, const Json& args) {
  Args top(args, "save_config");
  Args a = top.object("config");
  std::string broker_type = a.opt_str("broker_type").value_or("dxtrade");
  std::string base_url = a.str("base_url");
  std::string username = a.str("username");
  std::string password = a.str("password");
  std::string gateway = a.opt_str("gateway_address").value_or("");
  std::optional<int32_t> client_id = a.opt_int32("client_id");
  std::string account_id = a.str("account_id");
  bool allow_live = a.boolean("allow_live");
  (void)a.opt_str("theme");  // accepted, not used
  std::optional<RiskLimits> risk;
  if (auto r = a.opt_object("risk")) {
    risk.emplace();
    risk->max_order_shares = risk_limit_arg(*r, "max_order_shares");
    risk->max_order_notional = risk_limit_arg(*r, "max_order_notional");
    risk->max_position_shares = risk_limit_arg(*r, "max_position_shares");
    risk->daily_loss_limit = risk_limit_arg(*r, "daily_loss_limit");
    risk->max_price_deviation_pct = risk_limit_arg(*r, "max_price_deviation_pct");
    risk->max_quote_age_secs =
        risk_limit_arg(*r, "max_quote_age_secs").value_or(RiskLimits::kDefaultMaxQuoteAgeSecs);
  }
  std::optional<NotificationConfig> notifications;
  if (auto n = a.opt_object("notifications")) {
    notifications.emplace();
    notifications->fills = n->opt_boolean("fills").value_or(true);
    notifications->rejections = n->opt_boolean("rejections").value_or(true);
    notifications->connection = n->opt_boolean("connection").value_or(true);
    notifications->locates = n->opt_boolean("locates").value_or(true);
  }

  Status saved = password.empty() ? save_username(username) : save_credentials(username, password);
  if (!saved.ok())
    return Reply::failure(fmt::format("Failed to save credentials: {}", saved.error().display()));

  GuiState& gs = *ctx.state;
  Status written =
      gs.rewrite_config([&](const std::optional<Config>& held) -> std::optional<Config> {
        // What the dialog does not edit is carried over from the configuration held.
        Config kept;
        kept.hotkeys.clear();
        if (held) kept = *held;
        Config next;
        next.broker.broker_type = broker_type == "ibkr" ? BrokerType::Ibkr : BrokerType::Dxtrade;
        next.broker.base_url = base_url;
        if (!gateway.empty()) next.broker.gateway_address = gateway;
        next.broker.client_id = client_id;
        next.broker.liveness_timeout_secs = kept.broker.liveness_timeout_secs;
        if (!account_id.empty()) next.account.id = account_id;
        next.account.allow_live = allow_live;
        next.hotkeys = std::move(kept.hotkeys);
        next.tui = kept.tui;
        next.theme = std::move(kept.theme);
        next.risk = risk.value_or(kept.risk);
        next.notifications = notifications.value_or(kept.notifications);
        next.layout = kept.layout;
        next.window = kept.window;
        return next;
      });
  if (!written.ok())
    return Reply::failure(fmt::format("Failed to save config: {}", written.error().display()));
  ctx.sink->emit(contract::event::hotkeys_updated, nullptr);
  return Reply::success();
}

Reply cmd_save_theme(CommandContext& ctx, const Json& args) {
  Args a(args, "save_theme");
  std::string theme = a.str("theme");
  auto apply = [&](Config& c) {
    if (theme.empty() || theme == "default")
      c.theme.reset();
    else
      c.theme = theme;
  };
  Status written =
      ctx.state->rewrite_config([&](const std::optional<Config>& held) -> std::optional<Config> {
        if (!held) return std::nullopt;
        Config next = *held;
        apply(next);
        return next;
      });
  if (written.ok()) return Reply::success();
  // The page shows the theme at once: it stays for this run even if the file refused it.
  ctx.state->config.with([&](std::optional<Config>& held) {
    if (held) apply(*held);
  });
  return Reply::failure(fmt::format("Failed to save config: {}", written.error().display()));
}

Json layout_json(const LayoutConfig& l) {
  Json j = Json::object();
  j["level2_open"] = l.level2_open;
  j["tape_open"] = l.tape_open;
  j["level2_width"] = null_or(l.level2_width);
  j["tape_width"] = null_or(l.tape_width);
  j["tape_highlight_size"] = null_or(l.tape_highlight_size);
  return j;
}

// A pane size from the page: null is the default; anything else must be above zero.
std::optional<double> layout_size_arg(const Args& a, const char* key) {
  auto v = a.opt_number(key);
  if (v && !(std::isfinite(*v) && *v > 0))
    throw ArgError{fmt::format(
        "Invalid {} {}: expected a number above zero, or null for the default", key, *v)};
  return v;
}

// The trader's limits, for the page's own checks (the age past which a quote no
// longer prices a hotkey); no keyring read, unlike get_config.
Reply cmd_get_risk(CommandContext& ctx, const Json&) {
  return Reply::success(ctx.state->config.with(
      [](std::optional<Config>& cfg) { return risk_json(cfg ? cfg->risk : RiskLimits{}); }));
}

Reply cmd_get_trading(CommandContext& ctx, const Json&) {
  double step = ctx.state->config.with([](std::optional<Config>& cfg) {
    return cfg ? cfg->orders.price_step : OrderEntryConfig::kDefaultPriceStep;
  });
  return Reply::success(Json{{"price_step", step}});
}

Reply cmd_get_layout(CommandContext& ctx, const Json&) {
  return Reply::success(ctx.state->config.with(
      [](std::optional<Config>& cfg) { return layout_json(cfg ? cfg->layout : LayoutConfig{}); }));
}

Reply cmd_save_layout(CommandContext& ctx, const Json& args) {
  Args a = Args(args, "save_layout").object("layout");
  LayoutConfig layout;
  layout.level2_open = a.opt_boolean("level2_open").value_or(false);
  layout.tape_open = a.opt_boolean("tape_open").value_or(false);
  layout.level2_width = layout_size_arg(a, "level2_width");
  layout.tape_width = layout_size_arg(a, "tape_width");
  layout.tape_highlight_size = layout_size_arg(a, "tape_highlight_size");
  Status written =
      ctx.state->rewrite_config([&](const std::optional<Config>& held) -> std::optional<Config> {
        if (!held) return std::nullopt;  // nothing configured to keep it in
        Config next = *held;
        next.layout = layout;
        return next;
      });
  if (!written.ok())
    return Reply::failure(fmt::format("Failed to save config: {}", written.error().display()));
  return Reply::success();
}

Reply cmd_get_desktop(CommandContext&, const Json&) {
  return Reply::success(desktop_preferences());
}

Reply cmd_search_symbol(CommandContext& ctx, const Json& args) {
  Args a(args, "search_symbol");
  std::string query = upper(a.str("query"));
  GuiState& gs = *ctx.state;

  std::optional<Json> local =
      gs.state.with([&](std::optional<AppState>& st) -> std::optional<Json> {
        if (!st) return std::nullopt;
        QUILLON_DEBUG_LOG("[search] looking for '{}' in {} local instruments", query,
                          st->instruments.size());
        const Instrument* pick = find_instrument(*st, query);
        if (!pick) {
          for (const auto& i : st->instruments) {
            if (i.symbol && starts_with(upper(*i.symbol), query)) {
              pick = &i;
              break;
            }
          }
        }
        if (!pick) {
          QUILLON_DEBUG_LOG("[search] not found locally, falling back to REST");
          return std::nullopt;
        }
        QUILLON_DEBUG_LOG("[search] found locally: {} additionalFields={}",
                          pick->symbol.value_or(""), dbg(pick->additional_fields));
        return symbol_info(*pick);
      });
  if (local) return Reply::success(std::move(*local));

  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");

  auto found = call_broker([&] { return handle->search_symbol(query); });
  if (!found && is_internal(found.error())) return Reply::failure(found.error().display());
  if (found && !found->empty()) {
    const auto& list = *found;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const SymbolSuggest& s) { return s.symbol && *s.symbol == query; });
    const SymbolSuggest& s = it != list.end() ? *it : list.front();
    QUILLON_DEBUG_LOG("[search] /api/suggest found: {}", dbg(s.symbol));
    Json j = Json::object();
    j["symbol"] = s.symbol.value_or("");
    j["description"] = s.description.value_or("");
    j["borrow_status"] = nullptr;
    return Reply::success(std::move(j));
  }
  if (found)
    QUILLON_DEBUG_LOG("[search] /api/suggest returned empty for '{}'", query);
  else
    QUILLON_DEBUG_LOG("[search] /api/suggest failed: {}, trying /api/instruments/info",
                      found.error().display());

  auto info = call_broker([&] { return handle->get_instrument_info(query); });
  if (!info && is_internal(info.error())) return Reply::failure(info.error().display());
  if (!info) {
    QUILLON_DEBUG_LOG("[search] REST get_instrument_info failed: {}", info.error().display());
    return Reply::success(nullptr);
  }
  QUILLON_DEBUG_LOG("[search] REST instruments/info found: {} additionalFields={}",
                    info->symbol.value_or(""), dbg(info->additional_fields));
  return Reply::success(symbol_info(*info));
}

// The order the page asked for, typed and checked before anything else happens.
// What sent a command's order: the page's word for it (the key text, "button"),
// and when it was pressed.
OrderOrigin origin_from_args(const Args& a) {
  OrderOrigin o;
  o.source = truncate_chars(a.opt_str("origin").value_or("button"), 40);
  o.pressed_at_ms = a.opt_integer("pressedAt");
  return o;
}

Result<OrderRequest> order_from_args(const Args& a) {
  OrderRequest r;
  r.symbol = a.str("symbol");
  auto side = parse_side(a.str("side"));
  if (!side) return side.error();
  r.side = *side;
  auto type = parse_order_type(a.str("orderType"));
  if (!type) return type.error();
  r.type = *type;
  r.quantity = a.number("quantity");
  r.limit_price = a.opt_number("price");
  r.stop_price = a.opt_number("stopPrice");
  r.trail_amount = a.opt_number("trailAmount");
  r.trail_percent = a.opt_number("trailPercent");
  r.limit_offset = a.opt_number("limitOffset");
  r.stop_loss = a.opt_number("stopLoss");
  r.take_profit = a.opt_number("takeProfit");
  auto tif = parse_tif(a.str("tif"));
  if (!tif) return tif.error();
  r.tif = *tif;
  r.origin = origin_from_args(a);
  return checked_order(std::move(r));
}

// Holds a hotkey binding's one order in flight for the command's lifetime.
class BindingClaim {
 public:
  BindingClaim(GuiState& gs, std::optional<std::string> binding)
      : gs_(gs), binding_(std::move(binding)) {
    if (binding_) held_ = gs_.desk.with([&](OrderDesk& d) { return d.claim_binding(*binding_); });
  }
  ~BindingClaim() {
    if (binding_ && held_) gs_.desk.with([&](OrderDesk& d) { d.release_binding(*binding_); });
  }
  BindingClaim(const BindingClaim&) = delete;
  BindingClaim& operator=(const BindingClaim&) = delete;
  std::optional<std::string> refusal() const {
    if (!binding_ || held_) return std::nullopt;
    return fmt::format("Order already in flight for {}", *binding_);
  }

 private:
  GuiState& gs_;
  std::optional<std::string> binding_;
  bool held_ = false;
};

// The trader's rules as they stand at this moment (a setting changed in the dialog
// applies to the very next order).
TradingRules trading_rules(GuiState& gs) {
  return gs.config.with([](std::optional<Config>& c) { return TradingRules::from(c); });
}

// While an account switch is under way no order, cancel or close goes: it would be
// decided on one account and reach the other.
std::optional<std::string> refusal_while_switching(GuiState& gs) {
  if (orders_wait(gs.session.phase())) return std::string("Switching account…");
  return std::nullopt;
}

// What stops an order command before anything is decided: its binding's order still
// in flight, or an account switch under way.
std::optional<std::string> held_back(GuiState& gs, const BindingClaim& claim) {
  if (auto refusal = claim.refusal()) return refusal;
  return refusal_while_switching(gs);
}

// Runs `decide` on the held state and the desk (both locked, in that order); an
// empty state stands in when none is held.
template <class F>
auto with_state_and_desk(GuiState& gs, F&& decide) {
  return gs.state.with([&](std::optional<AppState>& held) {
    static const AppState kEmpty;
    const AppState& st = held ? *held : kEmpty;
    return gs.desk.with([&](OrderDesk& desk) { return decide(st, desk); });
  });
}

// Asks for the order list again, off this command's thread when the shell can.
void request_order_refresh(CommandContext& ctx) {
  auto gs = ctx.state;
  auto sink = ctx.sink;
  auto refresh = [gs, sink] { do_refresh(*gs, *sink); };
  if (ctx.background)
    ctx.background(refresh);
  else
    refresh();
}

// The broker's answer to an order the desk booked as `seq`: nothing when it took
// the order, else the failure the trader reads, with what the desk and the page
// must learn from it.
std::optional<std::string> settle_order(CommandContext& ctx, uint64_t seq,
                                        const std::string& symbol, const Result<std::string>& out) {
  GuiState& gs = *ctx.state;
  if (out) {
    QUILLON_DEBUG_LOG("[order] success: {}", *out);
    auto refused = gs.desk.with([&](OrderDesk& d) { return d.answered(seq, *out); });
    // The stream brought the broker's refusal of this very order before its reply:
    // the refusal is the answer, never "sent".
    if (refused)
      return Error::rejected(refused->empty() ? std::string("refused by the broker") : *refused)
          .display();
    return std::nullopt;
  }
  const Error& e = out.error();
  if (is_internal(e)) {
    // The worker failed: whether the order left is unknown, so it keeps counting.
    request_order_refresh(ctx);
    return e.display();
  }
  QUILLON_DEBUG_LOG("[order] FAILED: {}", e.display());
  if (e.kind() == Error::Kind::OutcomeUnknown) {
    // It may be working at the broker: never sent again, and still counted by the
    // desk until its row shows what became of it.
    log_line(fmt::format("[order] {} {}: outcome unknown: {}", seq, symbol, e.text()));
    request_order_refresh(ctx);
    return e.display();
  }
  bool last = gs.desk.with([&](OrderDesk& d) {
    d.refused(seq);
    return d.is_last(seq);
  });
  if (e.kind() == Error::Kind::Rejected) {
    Json j = Json::object();
    j["orderId"] = nullptr;
    j["symbol"] = symbol;
    j["reason"] = e.text();
    j["last"] = last;
    ctx.sink->emit(contract::event::order_rejected, std::move(j));
  }
  return e.display();
}

Reply finish_order(CommandContext& ctx, uint64_t seq, const std::string& symbol,
                   Result<std::string> out) {
  if (auto failure = settle_order(ctx, seq, symbol, out)) return Reply::failure(*failure);
  return Reply::success(Json(std::move(out).value()));
}

// A close's answer: the broker's reply with the side and size the shell sized it
// at, so the page can say what is on its way before the first row of it arrives.
Reply with_close_size(Reply r, const OrderRequest& sent) {
  if (!r.ok) return r;
  return Reply::success(Json{
      {"reply", std::move(r.value)}, {"side", side_text(sent.side)}, {"quantity", sent.quantity}});
}

// Sends an order the desk booked as `seq` and settles its answer.
Reply send_booked(CommandContext& ctx, const std::shared_ptr<BrokerHandle>& handle,
                  const OrderRequest& order, uint64_t seq, const std::string& symbol) {
  auto out = call_broker([&] { return handle->place_order(order); });
  return finish_order(ctx, seq, symbol, std::move(out));
}

// Tells the page something of the order it numbered `ticket` that no row will.
void order_notice(EventSink& sink, std::optional<int64_t> ticket, const std::string& text) {
  Json j = Json::object();
  j["ticket"] = ticket ? Json(*ticket) : Json(nullptr);
  j["text"] = text;
  sink.emit(contract::event::order_notice, std::move(j));
}

Reply cmd_place_order(CommandContext& ctx, const Json& args) {
  Args a(args, "place_order");
  auto parsed = order_from_args(a);
  if (!parsed) return Reply::failure(parsed.error().display());
  OrderRequest order = std::move(parsed).value();
  auto ticket = a.opt_integer("ticket");
  GuiState& gs = *ctx.state;
  BindingClaim claim(gs, a.opt_str("binding"));
  if (auto refusal = held_back(gs, claim)) return Reply::failure(*refusal);

  QUILLON_DEBUG_LOG("[order] place_order: {}", describe(order));
  const std::string sym = upper(order.symbol);  // for look-ups; the order goes out as typed
  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");
  TradingRules rules = trading_rules(gs);
  auto booked = with_state_and_desk(gs, [&](const AppState& st, OrderDesk& desk) {
    derive_order_fields(st, sym, order);
    QUILLON_DEBUG_LOG(
        "[order] instrument_id={} position_effect={}", dbg(order.instrument_id),
        order.position_effect ? position_effect_text(*order.position_effect) : "None");
    OrderRequest as_checked = order;
    as_checked.symbol = sym;
    auto decided = check_and_book(rules, as_checked, st, desk, TradingClock::now(), ticket);
    order.account_id = as_checked.account_id;
    return decided;
  });
  if (auto* refusal = std::get_if<std::string>(&booked)) return Reply::failure(*refusal);
  const uint64_t seq = std::get<uint64_t>(booked);
  if (!holds_exits(*handle, order)) return send_booked(ctx, handle, order, seq, sym);
  // The broker keeps no bracket: the entry goes alone and the app holds its exits,
  // placing them as it fills.
  Reply sent = send_booked(ctx, handle, entry_alone(order), seq, sym);
  if (sent.ok) {
    expect_exits(gs, seq, order);
    look_for_exits(gs);
  }
  return sent;
}

Reply cmd_cancel_order(CommandContext& ctx, const Json& args) {
  Args a(args, "cancel_order");
  std::string chain = a.str("orderChainId");
  GuiState& gs = *ctx.state;
  if (auto refusal = refusal_while_switching(gs)) return Reply::failure(*refusal);
  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");
  auto account = gs.state.with([](std::optional<AppState>& st) -> std::optional<std::string> {
    return st ? st->current_account_id() : std::nullopt;
  });
  if (!account) return Reply::failure("No account ID available");
  auto out = call_broker([&] { return handle->cancel_order(*account, chain); });
  if (!out) return Reply::failure(out.error().display());
  return Reply::success(Json(std::move(out).value()));
}

// The working order `id` names (its id or chain id) in the held state.
std::optional<Order> working_row(GuiState& gs, const std::string& id) {
  return gs.state.with([&](std::optional<AppState>& st) -> std::optional<Order> {
    const Order* row = st ? working_order(*st, id) : nullptr;
    return row ? std::optional<Order>(*row) : std::nullopt;
  });
}

// What the desk learns of a replacement booked as `seq`: the new order the reply
// names, or that none went out (an unknown outcome keeps counting).
void settle_replacement(GuiState& gs, uint64_t seq, const Result<std::string>& out) {
  static const std::regex kReplaced("replaced by order (\\d+)");
  std::smatch m;
  gs.desk.with([&](OrderDesk& d) {
    if (out && std::regex_search(*out, m, kReplaced))
      (void)d.answered(seq, Json{{"orderId", m[1].str()}}.dump());
    else if (out || out.error().kind() != Error::Kind::OutcomeUnknown)
      d.refused(seq);
  });
}

Reply cmd_modify_order(CommandContext& ctx, const Json& args) {
  Args a(args, "modify_order");
  std::string id = a.str("orderChainId");
  OrderChange change;
  change.quantity = a.opt_number("quantity");
  change.limit_price = a.opt_number("price");
  change.stop_price = a.opt_number("stopPrice");
  change.origin = origin_from_args(a);
  auto checked = checked_change(std::move(change));
  if (!checked) return Reply::failure(checked.error().display());
  GuiState& gs = *ctx.state;
  if (auto refusal = refusal_while_switching(gs)) return Reply::failure(*refusal);
  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");
  auto row = working_row(gs, id);
  if (!row) return Reply::failure(fmt::format("Order {} is not working", id));
  std::optional<OrderRequest> becomes = changed_order(*row, *checked);
  if (!becomes) return Reply::failure(fmt::format("Order {} cannot be changed here", id));
  TradingRules rules = trading_rules(gs);
  // A broker that changes an order by replacing it sends a new order: booked on the
  // desk like any other (counted as working, recorded with what sent it).
  const bool replaces = !handle->modifies_in_place();
  std::optional<uint64_t> seq;
  auto refusal = with_state_and_desk(gs, [&](const AppState& st, OrderDesk& desk) {
    auto now = TradingClock::now();
    auto out = order_refusal(rules, *becomes, st, desk, now);
    becomes->account_id = st.current_account_id();
    if (!out && replaces)
      seq = desk.sent(becomes->symbol, becomes->side, becomes->quantity, st, now.steady,
                      std::nullopt, becomes->origin);
    return out;
  });
  if (refusal) return Reply::failure(*refusal);
  QUILLON_DEBUG_LOG("[order] modify {}: {}", id, describe(*becomes));
  auto out = call_broker(
      [&] { return handle->modify_order(becomes->account_id.value_or(""), id, *checked); });
  if (seq) settle_replacement(gs, *seq, out);
  if (!out) return Reply::failure(out.error().display());
  return Reply::success(Json(std::move(out).value()));
}

// The Close button. The broker closes the whole position on its side, so it must not
// go out while other orders are already closing part of it (together they would
// reverse the position).
Reply cmd_close_position(CommandContext& ctx, const Json& args) {
  Args a(args, "close_position");
  std::string code = a.str("positionCode");
  std::string symbol = a.str("symbol");
  auto ticket = a.opt_integer("ticket");
  GuiState& gs = *ctx.state;
  BindingClaim claim(gs, a.opt_str("binding"));
  if (auto refusal = held_back(gs, claim)) return Reply::failure(*refusal);
  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");

  const std::string sym = upper(symbol);
  TradingRules rules = trading_rules(gs);
  OrderRequest order;
  auto booked = with_state_and_desk(gs, [&](const AppState& st, OrderDesk& desk) {
    auto now = TradingClock::now();
    auto whole = whole_close(st, desk, sym, code, now);
    if (auto* refusal = std::get_if<std::string>(&whole)) return Decision<uint64_t>(*refusal);
    order = std::get<OrderRequest>(whole);
    return check_and_book(rules, order, st, desk, now, ticket);
  });
  if (auto* refusal = std::get_if<std::string>(&booked)) return Reply::failure(*refusal);
  const std::string account = order.account_id.value_or("");
  auto out = call_broker([&] { return handle->close_position(account, code, symbol); });
  handle.reset();
  return with_close_size(finish_order(ctx, std::get<uint64_t>(booked), sym, std::move(out)), order);
}

Reply cmd_get_hotkeys(CommandContext& ctx, const Json&) {
  auto list = ctx.state->config.with(
      [](std::optional<Config>& c) { return c ? c->hotkeys : std::vector<HotkeyBinding>{}; });
  Json j = Json::array();
  for (const auto& h : list) j.push_back(hotkey_json(h));
  return Reply::success(std::move(j));
}

// A close hotkey or half close: sized from the position less what is already on its
// way to close it, so that no run of presses can take the position past flat.
Reply cmd_close_symbol_position(CommandContext& ctx, const Json& args) {
  Args a(args, "close_symbol_position");
  std::string sym = upper(a.str("symbol"));
  double fraction = a.number("fraction");
  std::optional<double> price = a.opt_number("price");
  auto ticket = a.opt_integer("ticket");
  GuiState& gs = *ctx.state;
  BindingClaim claim(gs, a.opt_str("binding"));
  if (auto refusal = held_back(gs, claim)) return Reply::failure(*refusal);
  if (!gs.state.with([](std::optional<AppState>& st) { return st.has_value(); }))
    return Reply::failure("Not connected");
  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");

  TradingRules rules = trading_rules(gs);
  OrderRequest order;
  auto booked = with_state_and_desk(gs, [&](const AppState& st, OrderDesk& desk) {
    auto now = TradingClock::now();
    auto sized = close_order(st, desk, sym, fraction, price, now);
    if (auto* refusal = std::get_if<std::string>(&sized)) return Decision<uint64_t>(*refusal);
    order = std::get<OrderRequest>(sized);
    return check_and_book(rules, order, st, desk, now, ticket);
  });
  if (auto* refusal = std::get_if<std::string>(&booked)) return Reply::failure(*refusal);
  return with_close_size(send_booked(ctx, handle, order, std::get<uint64_t>(booked), sym), order);
}

// The window's view of the account for a flatten: the held state and the desk, news
// by polling, and answers settled as any order's.
class ShellSeat : public TradingSeat {
 public:
  explicit ShellSeat(CommandContext& ctx) : ctx_(ctx) {}
  bool with_state(const std::function<void(const AppState&, OrderDesk&)>& f) override {
    return ctx_.state->state.with([&](std::optional<AppState>& st) {
      if (!st) return false;
      ctx_.state->desk.with([&](OrderDesk& desk) { f(*st, desk); });
      return true;
    });
  }
  TradingRules rules() override { return trading_rules(*ctx_.state); }
  void wait(std::chrono::milliseconds limit) override { std::this_thread::sleep_for(limit); }
  std::string answered(uint64_t seq, const std::string& symbol,
                       Result<std::string> outcome) override {
    return settle_order(ctx_, seq, symbol, outcome).value_or("");
  }

 private:
  CommandContext& ctx_;
};

// Flatten: every working order of the account (or of `symbol`) cancelled, then
// every position closed at market. Answers what was done; fails with what is left.
Reply cmd_flatten(CommandContext& ctx, const Json& args) {
  Args a(args, "flatten");
  std::optional<std::string> symbol = a.opt_str("symbol");
  if (symbol) symbol = upper(*symbol);
  GuiState& gs = *ctx.state;
  if (auto refusal = refusal_while_switching(gs)) return Reply::failure(*refusal);
  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");
  ShellSeat seat(ctx);
  auto [report, thrown] = call_catching([&] { return flatten(seat, *handle, symbol); });
  if (!report) return Reply::failure(Error::internal(thrown).display());
  log_line(fmt::format("[order] {}", report->summary()));
  if (!report->ok()) return Reply::failure(report->summary());
  return Reply::success(report->summary());
}

// The reverse's second half: once its close has filled, the same size the other
// way, checked against every limit like any opening order.
void open_after_close(CommandContext ctx, uint64_t close_seq, OrderRequest close,
                      std::optional<int64_t> ticket) {
  GuiState& gs = *ctx.state;
  const std::string& sym = close.symbol;
  auto deadline = OrderDesk::Clock::now() + gs.reverse_fill_wait;
  std::optional<std::string> ended;  // the close ended without filling
  bool filled = false;
  while (!filled && !ended && OrderDesk::Clock::now() < deadline) {
    with_state_and_desk(gs, [&](const AppState& st, OrderDesk& desk) {
      if (const Order* row = desk.row_of(st, close_seq)) {
        filled = order_filled(*row) >= close.quantity - 1e-9;
        if (!filled && !order_is_working(*row)) ended = row->status.value_or("ended");
      }
      return 0;
    });
    if (!filled && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!filled) {
    order_notice(*ctx.sink, ticket,
                 ended ? fmt::format("Reverse of {} stopped: the close ended {}; nothing more was "
                                     "sent",
                                     sym, *ended)
                       : fmt::format("Reverse of {} stopped: the close did not fill within {} s; "
                                     "nothing more was sent",
                                     sym, gs.reverse_fill_wait.count() / 1000));
    return;
  }
  auto handle = current_handle(gs);
  if (!handle) return order_notice(*ctx.sink, ticket, "Not connected");
  OrderRequest open;
  open.symbol = sym;
  open.side = close.side;
  open.quantity = close.quantity;
  open.type = OrderType::Market;
  TradingRules rules = trading_rules(gs);
  auto booked = with_state_and_desk(gs, [&](const AppState& st, OrderDesk& desk) {
    if (const Instrument* i = find_instrument(st, sym)) open.instrument_id = i->id;
    return check_and_book(rules, open, st, desk, TradingClock::now(), ticket);
  });
  if (auto* refusal = std::get_if<std::string>(&booked))
    return order_notice(*ctx.sink, ticket, *refusal);
  Reply r = send_booked(ctx, handle, open, std::get<uint64_t>(booked), sym);
  if (!r.ok) order_notice(*ctx.sink, ticket, r.error);
}

// Reverse: the position closed at market, then, only once that close has filled,
// the same size opened the other way (`openTicket` numbers that second order).
Reply cmd_reverse_position(CommandContext& ctx, const Json& args) {
  Args a(args, "reverse_position");
  std::string sym = upper(a.str("symbol"));
  auto ticket = a.opt_integer("ticket");
  auto open_ticket = a.opt_integer("openTicket");
  GuiState& gs = *ctx.state;
  BindingClaim claim(gs, a.opt_str("binding"));
  if (auto refusal = held_back(gs, claim)) return Reply::failure(*refusal);
  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");

  TradingRules rules = trading_rules(gs);
  OrderRequest close;
  auto booked = with_state_and_desk(gs, [&](const AppState& st, OrderDesk& desk) {
    auto now = TradingClock::now();
    auto sized = close_order(st, desk, sym, 1.0, std::nullopt, now);
    if (auto* refusal = std::get_if<std::string>(&sized)) return Decision<uint64_t>(*refusal);
    close = std::get<OrderRequest>(sized);
    double held = std::fabs(position_quantity(st, sym));
    if (close.quantity < held - 1e-9)
      return Decision<uint64_t>(fmt::format(
          "Reverse refused for {}: {} of {} shares already closing; cancel those orders first", sym,
          format_shares(held - close.quantity), format_shares(held)));
    return check_and_book(rules, close, st, desk, now, ticket);
  });
  if (auto* refusal = std::get_if<std::string>(&booked)) return Reply::failure(*refusal);
  uint64_t seq = std::get<uint64_t>(booked);
  Reply r = with_close_size(send_booked(ctx, handle, close, seq, sym), close);
  if (!r.ok) return r;
  auto follow = [ctx, seq, close, open_ticket]() mutable {
    open_after_close(ctx, seq, close, open_ticket);
  };
  if (ctx.background)
    ctx.background(follow);
  else
    follow();
  return r;
}

Reply cmd_subscribe_quotes(CommandContext& ctx, const Json& args) {
  Args a(args, "subscribe_quotes");
  auto symbols = a.strings("symbols");
  return broker_command(ctx, [&](BrokerHandle& h) { return h.subscribe_quotes(symbols); });
}

// Books or prints: the broker streams them for `add` and stops for `remove`; the
// state keeps them for the watched symbols only.
Reply market_data_command(CommandContext& ctx, const Json& args, const char* name, bool depth) {
  Args a(args, name);
  auto add = a.strings("add");
  auto remove = a.strings("remove");
  GuiState& gs = *ctx.state;
  if (!current_handle(gs)) return Reply::failure("Not connected");
  // Watched before asking, so the first book or print is not dropped.
  gs.state.with([&](std::optional<AppState>& st) {
    if (!st) return;
    if (depth)
      st->watch_depth(add, remove);
    else
      st->watch_prints(add, remove);
  });
  return broker_command(ctx, [&](BrokerHandle& h) {
    return depth ? h.subscribe_depth(add, remove) : h.subscribe_timeandsale(add, remove);
  });
}

Reply cmd_subscribe_depth(CommandContext& ctx, const Json& args) {
  return market_data_command(ctx, args, "subscribe_depth", true);
}

Reply cmd_subscribe_timeandsale(CommandContext& ctx, const Json& args) {
  return market_data_command(ctx, args, "subscribe_timeandsale", false);
}

Reply cmd_refresh(CommandContext& ctx, const Json&) {
  do_refresh(*ctx.state, *ctx.sink);
  return Reply::success();
}

Reply cmd_get_version(CommandContext&, const Json&) {
  return Reply::success(version_text());
}

Reply cmd_get_short_locate_destinations(CommandContext& ctx, const Json&) {
  auto list = ctx.state->state.with([](std::optional<AppState>& st) {
    return st ? st->short_locate_destinations : std::vector<std::string>{};
  });
  return Reply::success(Json(list));
}

Reply cmd_request_short_locate(CommandContext& ctx, const Json& args) {
  Args a(args, "request_short_locate");
  std::string sym = upper(a.str("symbol"));
  int64_t quantity = a.integer("quantity");
  std::string destination = a.str("destination");
  return broker_command(
      ctx, [&](BrokerHandle& h) { return h.request_short_locate(sym, quantity, destination); });
}

Reply cmd_accept_short_locate(CommandContext& ctx, const Json& args) {
  Args a(args, "accept_short_locate");
  std::string id = a.str("locateId");
  return broker_command(ctx, [&](BrokerHandle& h) { return h.accept_short_locate(id); });
}

Reply cmd_decline_short_locate(CommandContext& ctx, const Json& args) {
  Args a(args, "decline_short_locate");
  std::string id = a.str("locateId");
  return broker_command(ctx, [&](BrokerHandle& h) { return h.decline_short_locate(id); });
}

}  // namespace

std::optional<std::string> borrow_status_from(
    const std::optional<std::map<std::string, std::string>>& additional_fields) {
  if (!additional_fields) return std::nullopt;
  for (const auto& [key, value] : *additional_fields) {
    if (key.find("EASY_TO_BORROW") != std::string::npos) return value == "true" ? "ETB" : "HTB";
  }
  return std::nullopt;
}

// The body of each command the contract declares; the names, their order and their
// lanes are the contract's.
using CommandBody = Reply (*)(CommandContext&, const Json&);
const std::map<std::string_view, CommandBody>& command_bodies() {
  static const std::map<std::string_view, CommandBody> bodies = {
      {"connect", cmd_connect},
      {"disconnect", cmd_disconnect},
      {"switch_account", cmd_switch_account},
      {"get_state", cmd_get_state},
      {"close_window", cmd_close_window},
      {"get_config", cmd_get_config},
      {"save_config", cmd_save_config},
      {"save_theme", cmd_save_theme},
      {"search_symbol", cmd_search_symbol},
      {"place_order", cmd_place_order},
      {"modify_order", cmd_modify_order},
      {"get_trading", cmd_get_trading},
      {"cancel_order", cmd_cancel_order},
      {"close_position", cmd_close_position},
      {"get_hotkeys", cmd_get_hotkeys},
      {"close_symbol_position", cmd_close_symbol_position},
      {"flatten", cmd_flatten},
      {"reverse_position", cmd_reverse_position},
      {"subscribe_quotes", cmd_subscribe_quotes},
      {"refresh", cmd_refresh},
      {"get_version", cmd_get_version},
      {"get_short_locate_destinations", cmd_get_short_locate_destinations},
      {"request_short_locate", cmd_request_short_locate},
      {"accept_short_locate", cmd_accept_short_locate},
      {"decline_short_locate", cmd_decline_short_locate},
      {"cancel_connect", cmd_cancel_connect},
      {"subscribe_depth", cmd_subscribe_depth},
      {"subscribe_timeandsale", cmd_subscribe_timeandsale},
      {"get_layout", cmd_get_layout},
      {"save_layout", cmd_save_layout},
      {"get_desktop", cmd_get_desktop},
      {"get_risk", cmd_get_risk},
  };
  return bodies;
}

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = [] {
    const auto& bodies = command_bodies();
    std::vector<CommandSpec> t;
    for (const auto& declared : contract::kCommands) {
      auto body = bodies.find(declared.name);
      // A contract and a shell that disagree are a build mistake, caught by the
      // first test that lists the commands.
      if (body == bodies.end()) {
        std::fprintf(stderr, "quillon: the command %s has no body\n", declared.name);
        std::abort();
      }
      t.push_back({declared.name, declared.lane, body->second});
    }
    if (t.size() != bodies.size()) {
      std::fprintf(stderr, "quillon: a command has a body but is not in the bridge contract\n");
      std::abort();
    }
    return t;
  }();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (name == c.name) return &c;
  return nullptr;
}

Reply invoke_command(CommandContext& ctx, std::string_view name, const Json& args) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return Reply::failure(fmt::format("command {} not found", name));
  if (!args.is_null() && !args.is_object())
    return Reply::failure(fmt::format("invalid args for command `{}`: expected an object", name));
  try {
    return spec->run(ctx, args);
  } catch (const ArgError& e) {
    return Reply::failure(e.text);
  }
}

}  // namespace quillon
