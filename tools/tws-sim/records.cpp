// The records the simulator sends, built with the client's own field writer, and the
// small helpers every handler shares.
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "tools/tws-sim/sim_impl.h"

namespace quillon::sim::twsim {

using ibkr::tws::format_double;
using ibkr::tws::parse_int;

namespace {

// TWS's permanent id of an order: the simulator's is its API id moved up, wide
// enough for an id at the top of its range.
int64_t perm_id(int32_t order_id) {
  return int64_t{500000} + order_id;
}

// TWS's OCA type of an order: the group's, or 3 (reduce without blocking, TWS's
// default) for an order in no group.
int64_t oca_type(const SimOrder& o) {
  return o.oca_group.empty() || o.oca_type == 0 ? 3 : o.oca_type;
}

}  // namespace

std::string num(double v) {
  return format_double(v);
}

double on_grid(double price, double tick) {
  return std::round(std::round(price / tick) * tick * 1e8) / 1e8;
}

std::string opt_num(const std::optional<double>& v) {
  return v ? num(*v) : kUnset;
}

bool is_done(const std::string& status) {
  return status == "Filled" || status == "Cancelled" || status == "Inactive";
}

std::string now_text() {
  char when[32];
  const std::time_t now = ::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(when, sizeof(when), "%Y%m%d %H:%M:%S", &tm);
  return when;
}

void Conn::send_bytes(const std::string& bytes) {
  std::lock_guard lk(write_mu);
  if (fd < 0 || (silent && silent->load())) return;
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

void Conn::shut() {
  std::lock_guard lk(write_mu);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int32_t Request::int_field(size_t i) const {
  auto v = parse_int(field(i));
  return v ? static_cast<int32_t>(*v) : 0;
}

namespace records {

FieldWriter error_msg(int32_t id, int32_t code, const std::string& text) {
  FieldWriter w;
  w.integer(ibkr::tws::in::ERR_MSG).integer(2).integer(id).integer(code).str(text).empty();
  return w;
}

FieldWriter order_status(const SimOrder& o) {
  FieldWriter w;
  w.integer(ibkr::tws::in::ORDER_STATUS)
      .integer(o.id)
      .str(o.status)
      .number(o.filled)
      .number(o.remaining);
  w.number(o.avg_fill_price).integer(perm_id(o.id)).integer(o.parent_id).number(o.avg_fill_price);
  w.integer(o.client_id).empty().number(0);
  return w;
}

FieldWriter open_order(const SimOrder& o) {
  FieldWriter w;
  w.integer(ibkr::tws::in::OPEN_ORDER).integer(o.id);
  w.integer(o.con_id).str(o.symbol).str("STK").empty().number(0).empty().empty();
  w.str("SMART").str("USD").str(o.symbol).str(o.symbol);
  w.str(o.action).number(o.quantity).str(o.order_type);
  // A market order carries 0 as its limit price; an order without a stop price the
  // unset marker as its aux price.
  if (o.limit_price)
    w.number(*o.limit_price);
  else
    w.number(0);
  w.str(opt_num(o.aux_price));
  w.str(o.tif).str(o.oca_group).str(o.account).empty().integer(0).empty();
  w.integer(o.client_id).integer(perm_id(o.id)).boolean(false).integer(0).number(0);
  w.empty().empty();                  // good after time, shares allocation
  w.empty().empty().empty().empty();  // FA group, method, percentage, profile
  w.empty().empty();                  // model code, good till date
  w.empty().empty().empty().integer(0).empty().integer(-1);  // rule80A .. exempt code
  w.integer(0).empty().empty().empty().empty().empty();      // auction .. range upper
  w.empty().boolean(false).boolean(false).boolean(false);    // display size .. all or none
  w.empty().integer(oca_type(o)).boolean(false).boolean(false).empty();  // min qty .. NBBO cap
  w.integer(o.parent_id).integer(0);                           // parent id, trigger method
  w.empty().integer(0).empty().empty().integer(0).integer(0);  // volatility block
  w.number_or_empty(o.trail_stop_price).number_or_empty(o.trailing_percent);
  w.empty().empty().empty();                                // basis points, combo desc
  w.integer(0).integer(0).integer(0);                       // combo legs, order legs, params
  w.empty().empty().empty();                                // scale
  w.empty().boolean(false).empty().empty().boolean(false);  // hedge .. not held
  w.boolean(false).empty().boolean(false);                  // delta neutral, algo, solicited
  w.boolean(false).str(o.status);                           // what-if, status
  for (int i = 0; i < 9; ++i) w.empty();                    // margins before/change/after
  w.empty().empty().empty().empty().empty();                // commission .. warning
  w.boolean(false).boolean(false);                          // randomize size, price
  w.integer(0);                                             // conditions
  w.empty().empty();                                        // adjusted order type, trigger price
  w.number_or_empty(o.trail_stop_price).number_or_empty(o.limit_price_offset);
  w.empty().empty().empty().integer(0);  // adjusted stop, stop limit, trailing amount, unit
  w.empty().empty().empty();             // soft dollar tier
  w.empty();                             // cash qty
  w.boolean(false).boolean(false).boolean(false);   // auto price for hedge, OMS container, D-peg
  w.boolean(false).empty().empty().boolean(false);  // price mgmt algo, duration, ATS, auto cancel
  w.empty().empty().empty().empty().empty();        // peg best / peg mid offsets
  return w;
}

FieldWriter completed_order(const SimOrder& o) {
  FieldWriter w;
  w.integer(ibkr::tws::in::COMPLETED_ORDER);
  w.integer(o.con_id).str(o.symbol).str("STK").empty().number(0).empty().empty();
  w.str("SMART").str("USD").str(o.symbol).str(o.symbol);
  w.str(o.action).number(o.quantity).str(o.order_type);
  w.str(opt_num(o.limit_price)).str(opt_num(o.aux_price));
  w.str(o.tif).str(o.oca_group).str(o.account).empty().integer(0).empty();  // open/close ..
  w.integer(perm_id(o.id)).boolean(false).integer(0).number(0);  // perm id .. discretionary
  w.empty();                                                     // good after time
  w.empty().empty().empty().empty();                 // FA group, method, percentage, profile
  w.empty().empty().empty();                         // model code, good till date, rule 80A
  w.empty().empty().integer(0).empty().integer(-1);  // percent offset .. exempt code
  w.empty().empty().empty().empty().empty();         // starting price .. range upper
  w.empty().boolean(false).boolean(false).empty();   // display size .. min qty
  w.integer(oca_type(o)).integer(0);                 // oca type, trigger method
  w.empty().integer(0).empty().empty().integer(0).integer(0);  // volatility block
  w.number_or_empty(o.trail_stop_price).number_or_empty(o.trailing_percent);
  w.empty().integer(0).integer(0).integer(0);  // combo description, legs, order legs, params
  w.empty().empty().empty();                   // scale
  w.empty().empty().empty().boolean(false);    // hedge, clearing account, intent, not held
  w.boolean(false).empty().boolean(false);     // delta neutral, algo, solicited
  w.str(o.status);
  w.boolean(false).boolean(false);  // randomize size, price
  w.integer(0);                     // conditions
  w.number_or_empty(o.trail_stop_price).number_or_empty(o.limit_price_offset);
  w.empty().boolean(false).boolean(false);  // cash qty, auto price for hedge, OMS container
  w.empty().number(o.filled).integer(0).boolean(false);  // auto cancel date .. auto cancel parent
  w.empty().boolean(false).boolean(false).integer(0);    // shareholder .. parent perm id
  w.str(o.completed_time).str(o.completed_status);
  w.empty().empty().empty().empty().empty();  // peg best / peg mid offsets
  return w;
}

FieldWriter execution(int32_t req, const SimExecution& e) {
  FieldWriter w;
  w.integer(ibkr::tws::in::EXECUTION_DATA).integer(req).integer(e.order_id);
  w.integer(e.con_id).str(e.symbol).str("STK").empty().number(0).empty().empty();
  w.str("ISLAND").str("USD").str(e.symbol).str(e.symbol);
  w.str(e.exec_id).str(e.time).str(e.account).str("ISLAND").str(e.side);
  w.number(e.shares).number(e.price).integer(perm_id(e.order_id)).integer(e.client_id).integer(0);
  w.number(e.cum_qty).number(e.avg_price);
  w.empty().empty().empty().empty().integer(
      0);  // order ref, EV rule and multiplier, model, liquidity
  return w;
}

}  // namespace records

}  // namespace quillon::sim::twsim
