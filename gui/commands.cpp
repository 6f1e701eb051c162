#include "gui/commands.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/config.h"
#include "core/debug.h"
#include "core/order.h"

namespace quillon {

std::string version_text() { return fmt::format("{} ({})", QUILLON_VERSION, QUILLON_COMMIT); }

namespace {

// ---- argument decoding ---------------------------------------------------------

struct ArgError {
  std::string text;
};

const char* json_kind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating point number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unsupported value";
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
    return as_integer(key, v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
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
      if (u > static_cast<uint64_t>(hi)) fail(key, fmt::format("invalid value: integer {} out of range", u));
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
    throw ArgError{fmt::format("invalid args `{}{}` for command `{}`: {}", prefix_, key, command_, detail)};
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

// A broker operation on this worker: its value, or the page's error text.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  std::optional<Error> broker_error;
};

template <class F>
auto call_broker(F&& f) {
  using R = decltype(f());  // Result<T> or Status
  auto [res, join_error] = run_worker(std::forward<F>(f));
  if constexpr (std::is_same_v<R, Status>) {
    Outcome<bool> out;
    if (!res) out.error = fmt::format("Task join error: {}", join_error);
    else if (!res->ok()) out.error = res->error().display(), out.broker_error = res->error();
    else out.value = true;
    return out;
  } else {
    using T = std::decay_t<decltype(res->value())>;
    Outcome<T> out;
    if (!res) out.error = fmt::format("Task join error: {}", join_error);
    else if (!res->ok()) out.error = res->error().display(), out.broker_error = res->error();
    else out.value = std::move(*res).value();
    return out;
  }
}

// The broker-command pattern for operations answering text (or nothing).
template <class F>
Reply broker_command(CommandContext& ctx, F&& op) {
  auto handle = current_handle(*ctx.state);
  if (!handle) return Reply::failure("Not connected");
  auto out = call_broker([&] { return op(*handle); });
  handle.reset();
  if (!out.value) return Reply::failure(out.error);
  if constexpr (std::is_same_v<std::decay_t<decltype(*out.value)>, bool>)
    return Reply::success();
  else
    return Reply::success(Json(std::move(*out.value)));
}

Json null_or(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json null_or(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

Json hotkey_json(const HotkeyBinding& h) {
  Json j = Json::object();
  j["key"] = h.key;
  j["action"] = h.action;
  j["quantity"] = null_or(h.quantity);
  j["price_offset"] = null_or(h.price_offset);
  return j;
}

const Instrument* find_instrument(const AppState& st, const std::string& symbol) {
  for (const auto& i : st.instruments)
    if (i.symbol && *i.symbol == symbol) return &i;
  return nullptr;
}

std::optional<std::string> instrument_id_for(GuiState& gs, const std::string& upper_symbol) {
  return gs.state.with([&](std::optional<AppState>& st) -> std::optional<std::string> {
    if (!st) return std::nullopt;
    const Instrument* i = find_instrument(*st, upper_symbol);
    return i ? i->id : std::nullopt;
  });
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
  bool allow_live = gs.config.with([](std::optional<Config>& c) { return c && c->account.allow_live; });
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
  QUILLON_DEBUG_LOG("[gui-switch] calling handle.switch_account...");
  auto out = call_broker([&] { return handle->switch_account(account_id); });
  handle.reset();
  if (!out.value) {
    if (!out.broker_error) return Reply::failure(out.error);
    QUILLON_DEBUG_LOG("[gui-switch] switch failed: {}", out.error);
    return Reply::failure(fmt::format("Switch failed: {}", out.error));
  }
  QUILLON_DEBUG_LOG("[gui-switch] switch succeeded");
  QUILLON_DEBUG_LOG("[gui-switch] emitting connection-status for account={}", account_id);
  Json status = Json::object();
  status["connected"] = true;
  status["account"] = account_id;
  status["status"] = "Connected";
  ctx.sink->emit("connection-status", std::move(status));
  do_refresh(gs, *ctx.sink);
  return Reply::success();
}

Reply cmd_get_state(CommandContext& ctx, const Json&) {
  bool connected = ctx.state->connected.get();
  auto copy = ctx.state->state.get();
  Json j = Json::object();
  j["connected"] = connected;
  j["account"] = copy ? null_or(copy->current_account_id()) : Json(nullptr);
  j["state"] = copy ? copy->snapshot() : Json(nullptr);
  return Reply::success(std::move(j));
}

Reply cmd_close_window(CommandContext& ctx, const Json&) {
  if (!ctx.close_window) return Reply::failure("no window to close");
  if (auto err = ctx.close_window()) return Reply::failure(*err);
  return Reply::success();
}

Reply cmd_get_config(CommandContext& ctx, const Json&) {
  return ctx.state->config.with([](std::optional<Config>& cfg) {
    auto creds = load_credentials();
    std::string username = creds.ok() ? creds->first : std::string();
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
    }
    return Reply::success(std::move(j));
  });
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

  Status saved = password.empty() ? save_username(username) : save_credentials(username, password);
  if (!saved.ok()) return Reply::failure(fmt::format("Failed to save credentials: {}", saved.error().display()));

  GuiState& gs = *ctx.state;
  auto [hotkeys, theme] = gs.config.with([](std::optional<Config>& c) {
    return c ? std::pair{c->hotkeys, c->theme}
             : std::pair{std::vector<HotkeyBinding>{}, std::optional<std::string>{}};
  });
  Config next;
  next.broker.broker_type = broker_type == "ibkr" ? BrokerType::Ibkr : BrokerType::Dxtrade;
  next.broker.base_url = base_url;
  if (!gateway.empty()) next.broker.gateway_address = gateway;
  next.broker.client_id = client_id;
  if (!account_id.empty()) next.account.id = account_id;
  next.account.allow_live = allow_live;
  next.hotkeys = std::move(hotkeys);
  next.theme = std::move(theme);

  Status written = next.save();
  if (!written.ok()) return Reply::failure(fmt::format("Failed to save config: {}", written.error().display()));
  gs.config.set(std::move(next));
  ctx.sink->emit("hotkeys-updated", nullptr);
  return Reply::success();
}

Reply cmd_save_theme(CommandContext& ctx, const Json& args) {
  Args a(args, "save_theme");
  std::string theme = a.str("theme");
  return ctx.state->config.with([&](std::optional<Config>& cfg) {
    if (!cfg) return Reply::success();
    if (theme.empty() || theme == "default")
      cfg->theme.reset();
    else
      cfg->theme = theme;
    Status written = cfg->save();
    if (!written.ok()) return Reply::failure(fmt::format("Failed to save config: {}", written.error().display()));
    return Reply::success();
  });
}

Reply cmd_search_symbol(CommandContext& ctx, const Json& args) {
  Args a(args, "search_symbol");
  std::string query = upper(a.str("query"));
  GuiState& gs = *ctx.state;

  std::optional<Json> local = gs.state.with([&](std::optional<AppState>& st) -> std::optional<Json> {
    if (!st) return std::nullopt;
    QUILLON_DEBUG_LOG("[search] looking for '{}' in {} local instruments", query, st->instruments.size());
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
    QUILLON_DEBUG_LOG("[search] found locally: {} additionalFields={}", pick->symbol.value_or(""),
                      dbg(pick->additional_fields));
    return symbol_info(*pick);
  });
  if (local) return Reply::success(std::move(*local));

  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");

  auto found = call_broker([&] { return handle->search_symbol(query); });
  if (!found.value && !found.broker_error) return Reply::failure(found.error);
  if (found.value && !found.value->empty()) {
    const auto& list = *found.value;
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
  if (found.value)
    QUILLON_DEBUG_LOG("[search] /api/suggest returned empty for '{}'", query);
  else
    QUILLON_DEBUG_LOG("[search] /api/suggest failed: {}, trying /api/instruments/info", found.error);

  auto info = call_broker([&] { return handle->get_instrument_info(query); });
  if (!info.value && !info.broker_error) return Reply::failure(info.error);
  if (!info.value) {
    QUILLON_DEBUG_LOG("[search] REST get_instrument_info failed: {}", info.error);
    return Reply::success(nullptr);
  }
  QUILLON_DEBUG_LOG("[search] REST instruments/info found: {} additionalFields={}",
                    info.value->symbol.value_or(""), dbg(info.value->additional_fields));
  return Reply::success(symbol_info(*info.value));
}

// The order the page asked for, typed and checked before anything else happens.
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
  auto tif = parse_tif(a.str("tif"));
  if (!tif) return tif.error();
  r.tif = *tif;
  return checked_order(std::move(r));
}

Reply cmd_place_order(CommandContext& ctx, const Json& args) {
  Args a(args, "place_order");
  auto parsed = order_from_args(a);
  if (!parsed) return Reply::failure(parsed.error().display());
  OrderRequest order = std::move(parsed).value();
  GuiState& gs = *ctx.state;

  QUILLON_DEBUG_LOG("[order] place_order: {}", describe(order));
  const std::string sym = upper(order.symbol);  // for look-ups; the order goes out as typed
  auto [instrument_id, effect] = gs.state.with([&](std::optional<AppState>& st) {
    std::pair<std::optional<std::string>, std::optional<PositionEffect>> out;
    if (!st) return out;
    if (const Instrument* i = find_instrument(*st, sym)) out.first = i->id;
    for (const auto& p : st->positions) {
      if (!p.symbol || *p.symbol != sym) continue;
      if (p.quantity && ((*p.quantity > 0 && order.side == Side::Sell) || (*p.quantity < 0 && order.side == Side::Buy)))
        out.second = PositionEffect::Closing;
      break;
    }
    return out;
  });
  QUILLON_DEBUG_LOG("[order] instrument_id={} position_effect={}", dbg(instrument_id),
                    effect ? position_effect_text(*effect) : "None");
  order.instrument_id = instrument_id;
  order.position_effect = effect;

  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");
  auto out = call_broker([&] { return handle->place_order(order); });
  handle.reset();
  if (!out.value) {
    if (out.broker_error) QUILLON_DEBUG_LOG("[order] FAILED: {}", out.error);
    return Reply::failure(out.error);
  }
  QUILLON_DEBUG_LOG("[order] success: {}", *out.value);
  return Reply::success(Json(std::move(*out.value)));
}

Reply cmd_cancel_order(CommandContext& ctx, const Json& args) {
  Args a(args, "cancel_order");
  std::string chain = a.str("orderChainId");
  GuiState& gs = *ctx.state;
  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");
  auto account = gs.state.with([](std::optional<AppState>& st) -> std::optional<std::string> {
    return st ? st->current_account_id() : std::nullopt;
  });
  if (!account) return Reply::failure("No account ID available");
  auto out = call_broker([&] { return handle->cancel_order(*account, chain); });
  if (!out.value) return Reply::failure(out.error);
  return Reply::success(Json(std::move(*out.value)));
}

Reply cmd_close_position(CommandContext& ctx, const Json& args) {
  Args a(args, "close_position");
  std::string code = a.str("positionCode");
  std::string symbol = a.str("symbol");
  return broker_command(ctx, [&](BrokerHandle& h) { return h.close_position(code, symbol); });
}

Reply cmd_get_hotkeys(CommandContext& ctx, const Json&) {
  auto list = ctx.state->config.with([](std::optional<Config>& c) {
    return c ? c->hotkeys : std::vector<HotkeyBinding>{};
  });
  Json j = Json::array();
  for (const auto& h : list) j.push_back(hotkey_json(h));
  return Reply::success(std::move(j));
}

Reply cmd_close_symbol_position(CommandContext& ctx, const Json& args) {
  Args a(args, "close_symbol_position");
  std::string sym = upper(a.str("symbol"));
  double fraction = a.number("fraction");
  std::optional<double> price = a.opt_number("price");
  GuiState& gs = *ctx.state;

  struct Found {
    std::optional<std::string> error;
    double quantity = 0;
  };
  Found found = gs.state.with([&](std::optional<AppState>& st) {
    if (!st) return Found{std::string("Not connected")};
    for (const auto& p : st->positions) {
      bool by_symbol = p.symbol && *p.symbol == sym;
      bool by_code = p.position_key && p.position_key->position_code &&
                     *p.position_key->position_code == sym;
      if (!by_symbol && !by_code) continue;
      double q = p.quantity.value_or(0);
      if (q == 0) return Found{fmt::format("Position for {} has zero quantity", sym)};
      return Found{std::nullopt, q};
    }
    return Found{fmt::format("No position found for {}", sym)};
  });
  if (found.error) return Reply::failure(*found.error);

  auto handle = current_handle(gs);
  if (!handle) return Reply::failure("Not connected");
  OrderRequest order;
  order.symbol = sym;
  order.side = found.quantity > 0 ? Side::Sell : Side::Buy;
  order.quantity = close_quantity(found.quantity, fraction);
  order.type = price ? OrderType::Limit : OrderType::Market;
  order.limit_price = price;
  order.position_effect = PositionEffect::Closing;
  order.instrument_id = instrument_id_for(gs, sym);
  auto checked = checked_order(std::move(order));
  if (!checked) return Reply::failure(checked.error().display());
  auto out = call_broker([&] { return handle->place_order(*checked); });
  if (!out.value) return Reply::failure(out.error);
  return Reply::success(Json(std::move(*out.value)));
}

Reply cmd_subscribe_quotes(CommandContext& ctx, const Json& args) {
  Args a(args, "subscribe_quotes");
  auto symbols = a.strings("symbols");
  return broker_command(ctx, [&](BrokerHandle& h) { return h.subscribe_quotes(symbols); });
}

Reply cmd_refresh(CommandContext& ctx, const Json&) {
  do_refresh(*ctx.state, *ctx.sink);
  return Reply::success();
}

Reply cmd_get_version(CommandContext&, const Json&) { return Reply::success(version_text()); }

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
  return broker_command(ctx, [&](BrokerHandle& h) { return h.request_short_locate(sym, quantity, destination); });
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

double close_quantity(double position_quantity, double fraction) {
  double q = std::fabs(position_quantity);
  if (fraction >= 1) return q;
  double part = std::ceil(fraction * q);
  if (!(part >= 1)) part = 1;
  return std::min(part, q);
}

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"connect", false, cmd_connect},
      {"disconnect", false, cmd_disconnect},
      {"switch_account", false, cmd_switch_account},
      {"get_state", false, cmd_get_state},
      {"close_window", false, cmd_close_window},
      {"get_config", false, cmd_get_config},
      {"save_config", false, cmd_save_config},
      {"save_theme", false, cmd_save_theme},
      {"search_symbol", false, cmd_search_symbol},
      {"place_order", false, cmd_place_order},
      {"cancel_order", false, cmd_cancel_order},
      {"close_position", false, cmd_close_position},
      {"get_hotkeys", false, cmd_get_hotkeys},
      {"close_symbol_position", false, cmd_close_symbol_position},
      {"subscribe_quotes", false, cmd_subscribe_quotes},
      {"refresh", false, cmd_refresh},
      {"get_version", true, cmd_get_version},
      {"get_short_locate_destinations", false, cmd_get_short_locate_destinations},
      {"request_short_locate", false, cmd_request_short_locate},
      {"accept_short_locate", false, cmd_accept_short_locate},
      {"decline_short_locate", false, cmd_decline_short_locate},
  };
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
