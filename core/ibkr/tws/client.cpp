/*
 * Implements Client's blocking requests and its streams on top of one shared Connection. A
 * one-shot request opens a queue on the connection's router, keyed either by a fresh request id
 * (RequestScope) or, for answers TWS sends without an id, by a fixed slot guarded by a per-kind
 * mutex (SlotScope). exchange then sends the request and hands each answer to a lambda that
 * collects items until the end marker. The scope's destructor releases the queue on every path
 * out. Streams and subscriptions instead hand the open queue, and usually the connection, to an
 * object that outlives the call; orders and cancels are sent Urgent.
 */
#include "core/ibkr/tws/client.h"

#include <fmt/format.h>

namespace quillon::ibkr::tws {

namespace {

Error fail(std::string text) {
  return Error::io(std::move(text));
}

// What a request does with one answer.
enum class Step { More, Done };

// Sends `request`, then hands each answer on `queue` to `on_answer` until it says
// Done, the request's bound passes or the connection ends. A notice that is not a
// warning ends the request with its text.
template <class OnAnswer>
Status exchange(Connection& c, AnswerQueue& queue, const FieldWriter& request, OnAnswer on_answer) {
  // A failed send returns before any waiting. The deadline is taken after send returns, so time
  // spent waiting for the pacer does not count against the answer.
  if (auto st = c.send(request); !st) return st;
  // One deadline bounds the whole answer, not each message: with request_timeout 20000 ms, a
  // position list still arriving at 20 s fails even though items keep coming.
  const auto deadline = AnswerQueue::Clock::now() + c.options().request_timeout;
  Message m;
  for (;;) {
    Wait w = queue.pop_until(deadline, m);
    if (w == Wait::Timeout)
      return fail(
          fmt::format("no answer from TWS within {} ms", c.options().request_timeout.count()));
    if (w == Wait::Ended) return fail("connection to TWS closed");
    // Warnings are skipped; any other notice fails the request, and the caller then discards the
    // items collected so far.
    if (auto* n = std::get_if<Notice>(&m)) {
      if (n->is_warning()) continue;
      return fail(n->text());
    }
    // Messages of types a lambda does not expect get More and are simply passed over.
    if (on_answer(m) == Step::Done) return {};
  }
}

// A request id's queue, closed when the request is over.
struct RequestScope {
  Router& router;
  int32_t id;
  // Initialised from the members above it, so the queue is opened once router and id are set by
  // the aggregate initialiser.
  std::shared_ptr<AnswerQueue> queue = router.open_request(id);
  // Runs on success, failure and timeout alike, so no path leaves the id's queue registered.
  ~RequestScope() { router.close_request(id); }
};

// A slot's queue, closed when the request is over.
struct SlotScope {
  Router& router;
  Router::Slot slot;
  std::shared_ptr<AnswerQueue> queue = router.open_slot(slot);
  // Passes the queue it opened along with the slot.
  ~SlotScope() { router.close_slot(slot, queue.get()); }
};

}  // namespace

Client::Client(std::shared_ptr<Connection> connection) : conn_(std::move(connection)) {}

Client::~Client() {
  // The connection is shared with streams and subscriptions, so destroying the Client closes it
  // under them too; their queues end with it.
  if (conn_) conn_->close();
}

Result<std::shared_ptr<Client>> Client::connect(const std::string& address, int32_t client_id,
                                                const ClientOptions& options,
                                                const std::function<void()>& on_socket_open) {
  auto conn = Connection::open(address, client_id, options, on_socket_open);
  if (!conn) return conn.error();
  // Built with new because the constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<Client>(new Client(std::move(conn).value()));
}

int Client::server_version() const {
  return conn_->server_version();
}
int32_t Client::client_id() const {
  return conn_->client_id();
}
const std::string& Client::address() const {
  return conn_->address();
}
const ClientOptions& Client::options() const {
  return conn_->options();
}
bool Client::is_connected() const {
  return conn_->connected();
}
std::optional<std::string> Client::end_reason() const {
  return conn_->end_reason();
}
void Client::close() {
  conn_->close();
}
int32_t Client::next_order_id() {
  return conn_->next_order_id();
}
int32_t Client::peek_order_id() const {
  return conn_->peek_order_id();
}
int32_t Client::next_request_id() {
  return conn_->next_request_id();
}

Result<std::vector<std::string>> Client::managed_accounts() {
  // Slot answers carry no request id, so two concurrent requests of one kind would share a queue;
  // the mutex keeps one at a time.
  std::lock_guard serial(managed_mu_);
  SlotScope scope{conn_->router(), Router::Slot::ManagedAccounts};
  std::vector<std::string> out;
  auto st = exchange(*conn_, *scope.queue, encode_req_managed_accounts(), [&](Message& m) {
    auto* list = std::get_if<ManagedAccounts>(&m);
    if (!list) return Step::More;
    out = std::move(list->accounts);
    return Step::Done;
  });
  if (!st) return st.error();
  return out;
}

Result<std::vector<PositionItem>> Client::positions() {
  std::lock_guard serial(positions_mu_);
  std::vector<PositionItem> out;
  Status st;
  {
    // The inner block closes the slot before the cancel is sent.
    SlotScope scope{conn_->router(), Router::Slot::Positions};
    st = exchange(*conn_, *scope.queue, encode_req_positions(), [&](Message& m) {
      if (std::holds_alternative<PositionEnd>(m)) return Step::Done;
      if (auto* p = std::get_if<PositionItem>(&m)) out.push_back(std::move(*p));
      return Step::More;
    });
  }
  // The cancel goes out whether the request succeeded, failed or timed out, as long as the
  // connection is up; a failure to send it is ignored.
  if (conn_->connected()) (void)conn_->send(encode_cancel_positions());
  if (!st) return st.error();
  return out;
}

Result<std::vector<OpenOrdersItem>> Client::all_open_orders() {
  std::lock_guard serial(open_orders_mu_);
  SlotScope scope{conn_->router(), Router::Slot::OpenOrders};
  std::vector<OpenOrdersItem> out;
  auto st = exchange(*conn_, *scope.queue, encode_req_all_open_orders(), [&](Message& m) {
    if (std::holds_alternative<OpenOrderEnd>(m)) return Step::Done;
    // Orders and statuses go into one vector so their arrival order is kept.
    if (auto* o = std::get_if<OpenOrder>(&m)) out.emplace_back(std::move(*o));
    if (auto* s = std::get_if<OrderStatus>(&m)) out.emplace_back(std::move(*s));
    return Step::More;
  });
  if (!st) return st.error();
  return out;
}

Result<std::vector<CompletedOrder>> Client::completed_orders() {
  // Checked before the lock, so an old server fails at once without queueing behind another
  // caller.
  if (server_version() < version::REQ_COMPLETED_ORDERS)
    return fail(fmt::format("server version {} does not list completed orders (needs {})",
                            server_version(), version::REQ_COMPLETED_ORDERS));
  std::lock_guard serial(completed_orders_mu_);
  SlotScope scope{conn_->router(), Router::Slot::CompletedOrders};
  std::vector<CompletedOrder> out;
  auto st = exchange(*conn_, *scope.queue, encode_req_completed_orders(false), [&](Message& m) {
    if (std::holds_alternative<CompletedOrdersEnd>(m)) return Step::Done;
    if (auto* o = std::get_if<CompletedOrder>(&m)) out.push_back(std::move(*o));
    return Step::More;
  });
  if (!st) return st.error();
  return out;
}

Result<std::vector<SummaryItem>> Client::account_summary(const std::string& group,
                                                         const std::string& tags) {
  // Each call takes its own request id, so these requests need no mutex and may run concurrently.
  const int32_t req = next_request_id();
  std::vector<SummaryItem> out;
  Status st;
  {
    RequestScope scope{conn_->router(), req};
    st = exchange(*conn_, *scope.queue, encode_req_account_summary(req, group, tags),
                  [&](Message& m) {
                    if (std::holds_alternative<SummaryEnd>(m)) return Step::Done;
                    if (auto* s = std::get_if<SummaryItem>(&m)) out.push_back(std::move(*s));
                    return Step::More;
                  });
  }
  // Same cancel rule as positions: sent on every outcome while connected.
  if (conn_->connected()) (void)conn_->send(encode_cancel_account_summary(req));
  if (!st) return st.error();
  return out;
}

Result<std::vector<ContractDetails>> Client::contract_details(const Contract& c) {
  const int32_t req = next_request_id();
  RequestScope scope{conn_->router(), req};
  std::vector<ContractDetails> out;
  auto st = exchange(*conn_, *scope.queue, encode_req_contract_details(server_version(), req, c),
                     [&](Message& m) {
                       if (std::holds_alternative<ContractDetailsEnd>(m)) return Step::Done;
                       if (auto* d = std::get_if<ContractDetails>(&m)) out.push_back(std::move(*d));
                       return Step::More;
                     });
  if (!st) return st.error();
  return out;
}

Result<std::vector<ExecutionReport>> Client::executions(const std::string& account) {
  const int32_t req = next_request_id();
  RequestScope scope{conn_->router(), req};
  std::vector<ExecutionReport> out;
  auto st =
      exchange(*conn_, *scope.queue, encode_req_executions(req, account, ""), [&](Message& m) {
        if (std::holds_alternative<ExecutionDataEnd>(m)) return Step::Done;
        if (auto* e = std::get_if<ExecutionReport>(&m)) out.push_back(std::move(*e));
        return Step::More;
      });
  if (!st) return st.error();
  return out;
}

Result<std::vector<ContractDescription>> Client::matching_symbols(const std::string& pattern) {
  if (server_version() < version::REQ_MATCHING_SYMBOLS)
    return fail(fmt::format("server version {} does not support symbol search", server_version()));
  const int32_t req = next_request_id();
  RequestScope scope{conn_->router(), req};
  std::vector<ContractDescription> out;
  // One message carries the whole answer.
  auto st =
      exchange(*conn_, *scope.queue, encode_req_matching_symbols(req, pattern), [&](Message& m) {
        // The first SymbolSamples ends the request; anything before it is ignored.
        auto* samples = std::get_if<SymbolSamples>(&m);
        if (!samples) return Step::More;
        out = std::move(samples->descriptions);
        return Step::Done;
      });
  if (!st) return st.error();
  return out;
}

Result<OrderUpdateStream> Client::order_updates() {
  // Fails when the router refuses a second order-update stream.
  auto queue = conn_->router().open_order_updates();
  if (!queue) return queue.error();
  return OrderUpdateStream(std::move(queue).value());
}

SessionNotices Client::session_notices() {
  return SessionNotices(conn_->router().session_notices());
}

Result<PnlSubscription> Client::pnl(const std::string& account, const std::string& model_code) {
  if (server_version() < version::PNL)
    return fail(fmt::format("server version {} does not support P&L requests (needs {})",
                            server_version(), version::PNL));
  const int32_t req = next_request_id();
  // The queue is opened before the send so an answer arriving right after it is routed rather than
  // lost.
  auto queue = conn_->router().open_request(req);
  if (auto st = conn_->send(encode_req_pnl(req, account, model_code)); !st) {
    // On a failed send the id is released here, since no subscription will own it.
    conn_->router().close_request(req);
    return st.error();
  }
  return PnlSubscription(conn_, std::move(queue), req);
}

MarketDataFeed Client::market_data(size_t backlog) {
  // The router keeps at most `backlog` unread messages for this feed.
  return MarketDataFeed(conn_, conn_->router().open_stream(backlog));
}

Status Client::place_order(int32_t id, const Contract& c, const OrderTicket& o) {
  // Nothing is awaited here; Urgent puts the order ahead of ordinary messages waiting for the
  // pacer.
  return conn_->send(encode_place_order(server_version(), id, c, o), Urgency::Urgent);
}

Result<ModifyAnswers> Client::modify_order(int32_t id, const Contract& c, const OrderTicket& o) {
  // Opened before the send so the first answer for this order has a queue; on failure the same
  // queue is named when closing.
  auto queue = conn_->router().open_cancel(id);
  if (auto st = conn_->send(encode_place_order(server_version(), id, c, o), Urgency::Urgent); !st) {
    conn_->router().close_cancel(id, queue.get());
    return st.error();
  }
  return ModifyAnswers(conn_, std::move(queue), id);
}

Result<CancelAnswers> Client::cancel_order(int32_t order_id) {
  auto queue = conn_->router().open_cancel(order_id);
  if (auto st = conn_->send(encode_cancel_order(server_version(), order_id), Urgency::Urgent);
      !st) {
    conn_->router().close_cancel(order_id, queue.get());
    return st.error();
  }
  return CancelAnswers(conn_, std::move(queue), order_id);
}

}  // namespace quillon::ibkr::tws
