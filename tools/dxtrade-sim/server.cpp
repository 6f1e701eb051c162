// The simulator's request path: each HTTP request recorded, failed as a test asked,
// handed to the market or to a control endpoint; the market's messages framed and sent
// to the sockets of their sessions; the timers that move the market and ping.
#include <iostream>

#include <boost/beast/websocket.hpp>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include "server_impl.h"

namespace quillon::sim {

namespace websocket = beast::websocket;

namespace {

// Builds a 36-character id in the 8-4-4-4-12 UUID layout with a fixed '4' version digit, drawing
// the rest from `rng` so a generator with the same seed repeats the ids.
std::string new_tracking_id(std::mt19937& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      s += '-';
    else if (i == 14)
      s += '4';
    else
      s += hex[rng() % 16];
  }
  return s;
}

}  // namespace

namespace detail {

// The length prefix counts bytes, as std::string::size does.
std::string sized(const std::string& text) {
  return std::to_string(text.size()) + "|" + text;
}

// Compresses with the HTTP content coding `coding`; nullopt when it is not one we know.
std::optional<std::string> encode_body(const std::string& coding, const std::string& in) {
  if (coding == "gzip" || coding == "deflate") {
    z_stream zs{};
    // A window of 15 + 16 makes zlib write a gzip header and trailer; plain 15 gives a
    // zlib-wrapped deflate stream.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, coding == "gzip" ? 15 + 16 : 15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
      return std::nullopt;
    // deflateBound sizes the buffer so one Z_FINISH call can finish; any result short of
    // Z_STREAM_END is treated as failure.
    std::string out(deflateBound(&zs, in.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    // Resize and deflateEnd run before the result check so the stream is released on both
    // outcomes.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
  }
  if (coding == "br") {
    size_t n = BrotliEncoderMaxCompressedSize(in.size());
    // A zero bound is replaced by 16 bytes so the buffer is never empty; n is the buffer size
    // going in and the written size coming out.
    std::string out(n ? n : 16, '\0');
    n = out.size();
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &n,
                               reinterpret_cast<uint8_t*>(out.data())))
      return std::nullopt;
    out.resize(n);
    return out;
  }
  if (coding == "zstd") {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    // Level 3; ZSTD_isError catches a failure code returned in place of a size.
    size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
  }
  // Any other coding, such as "identity", gives nullopt, and act() then sends the body
  // uncompressed.
  return std::nullopt;
}

// Splits the header on commas, drops anything after ';' in each item, trims spaces and compares
// exactly; with "gzip;q=1, br" and coding "br" the second item matches.
bool accepts_coding(const std::string& accept_encoding, const std::string& coding) {
  size_t pos = 0;
  // Using <= lets the item after the last comma be checked; an empty header yields one empty item
  // and no match.
  while (pos <= accept_encoding.size()) {
    size_t end = accept_encoding.find(',', pos);
    if (end == std::string::npos) end = accept_encoding.size();
    std::string item = accept_encoding.substr(pos, end - pos);
    item = item.substr(0, item.find(';'));
    size_t a = item.find_first_not_of(' '), b = item.find_last_not_of(' ');
    if (a != std::string::npos && item.substr(a, b - a + 1) == coding) return true;
    pos = end + 1;
  }
  return false;
}

// A rule's path names one path, or every path that starts with it when it ends in "*".
bool path_matches(const std::string& rule, const std::string& path) {
  if (!rule.empty() && rule.back() == '*')
    return path.compare(0, rule.size() - 1, rule, 0, rule.size() - 1) == 0;
  return rule == path;
}

HttpIn to_http_in(const http::request<http::string_body>& req) {
  HttpIn in;
  in.method = std::string(req.method_string());
  std::string target(req.target());
  // Splits at the first '?'; with none, substr(0, npos) keeps the whole target as the path.
  size_t q = target.find('?');
  in.path = target.substr(0, q);
  if (q != std::string::npos) in.query = target.substr(q + 1);
  for (const auto& f : req)
    in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  in.body = req.body();
  return in;
}

// 429 without acting on the request, with a Retry-After when one is given; for `times`
// requests, or for every request until `for_time` has passed.
FailRule rate_limit_rule(std::string path, std::optional<std::string> retry_after, int times,
                         std::optional<std::chrono::milliseconds> for_time) {
  FailRule r;
  r.path = std::move(path);
  r.status = 429;
  r.body = R"({"errorCode":"TOO_MANY_REQUESTS","message":"Too many requests"})";
  r.content_type = "application/json";
  if (retry_after) r.headers.emplace_back("Retry-After", std::move(*retry_after));
  r.times = times;
  // A duration overrides the count: times -1 keeps the rule matching until take_failure finds
  // `until` has passed.
  if (for_time) {
    r.times = -1;
    r.until = std::chrono::steady_clock::now() + *for_time;
  }
  return r;
}

// A redirect to the same path and query on the origin `to`, acting on nothing.
FailRule redirect_rule(std::string path, std::string to, int status, int times) {
  FailRule r;
  r.path = std::move(path);
  r.status = status;
  r.content_type = "text/html";
  while (!to.empty() && to.back() == '/') to.pop_back();
  r.redirect_to = std::move(to);
  r.times = times;
  return r;
}

}  // namespace detail

using detail::accepts_coding;
using detail::encode_body;
using detail::kSocketPath;
using detail::path_matches;
using detail::sized;
using detail::to_http_in;

void DxtradeSim::Impl::schedule_tick() {
  // Every 20 ms the market is polled and its output sent, then the timer is re-armed; an error
  // such as cancellation ends the chain.
  tick_timer->expires_after(std::chrono::milliseconds(20));
  tick_timer->async_wait([this](beast::error_code ec) {
    if (ec) return;
    Outbox out;
    market.poll(out);
    dispatch(out);
    schedule_tick();
  });
}

void DxtradeSim::Impl::schedule_ping() {
  // A zero or negative interval turns pings off altogether.
  if (opts.ping_interval_ms <= 0) return;
  ping_timer->expires_after(std::chrono::milliseconds(opts.ping_interval_ms));
  ping_timer->async_wait([this](beast::error_code ec) {
    if (ec) return;
    std::string payload = "ping-" + std::to_string(++pings_sent);
    for (auto& p : live_peers()) p->ping(payload);
    schedule_ping();
  });
}

// Returns strong references, keeping peers alive while callers send, and drops list entries whose
// sockets are gone.
std::vector<std::shared_ptr<Peer>> DxtradeSim::Impl::live_peers() {
  std::vector<std::shared_ptr<Peer>> out;
  for (auto it = peers.begin(); it != peers.end();) {
    if (auto p = it->lock()) {
      out.push_back(std::move(p));
      ++it;
    } else {
      it = peers.erase(it);
    }
  }
  return out;
}

void DxtradeSim::Impl::send_messages(Peer& p, const std::vector<std::string>& msgs) {
  // A batch size below 1 counts as 1; with 5 messages and a batch of 2, frames carry 2, 2 and 1
  // messages.
  size_t per_frame = static_cast<size_t>(std::max(1, opts.batch_messages));
  for (size_t i = 0; i < msgs.size(); i += per_frame) {
    std::string frame;
    for (size_t k = i; k < std::min(msgs.size(), i + per_frame); ++k) frame += sized(msgs[k]);
    p.send(std::move(frame));
  }
}

void DxtradeSim::Impl::dispatch(const Outbox& out) {
  if (out.empty()) return;
  for (auto& p : live_peers()) {
    std::vector<std::string> msgs;
    for (const auto& o : out)
      if (o.session.empty() || o.session == p->session) msgs.push_back(o.text);
    if (!msgs.empty()) send_messages(*p, msgs);
  }
}

void DxtradeSim::Impl::socket_opened(std::shared_ptr<Peer> p) {
  peers.push_back(p);
  {
    // The count changes under count_mu and notify_all wakes anyone waiting on count_cv for a
    // socket count.
    std::lock_guard lk(count_mu);
    ++socket_count;
  }
  count_cv.notify_all();
  // While silent, a new socket is frozen at once and gets no opening frame.
  if (silent) {
    p->freeze();
    frozen.push_back(std::move(p));
    return;
  }
  // Atmosphere's opening frame: tracking id, heartbeat interval and padding.
  std::string uuid = new_tracking_id(tracking_rng);
  p->send(sized(uuid + "|60000|X|"));
  // The market's opening messages follow the handshake frame, batched like any other messages.
  send_messages(*p, market.opening_messages(p->session));
}

void DxtradeSim::Impl::set_silent(bool on) {
  silent = on;
  // Going silent freezes every live peer and keeps it in `frozen` so its connection stays open.
  if (on) {
    for (auto& p : live_peers()) {
      p->freeze();
      frozen.push_back(std::move(p));
    }
    return;
  }
  // The connections that went silent are dead to their clients: reset them.
  for (auto& p : frozen) p->close(true);
  frozen.clear();
}

void DxtradeSim::Impl::socket_closed() {
  {
    std::lock_guard lk(count_mu);
    --socket_count;
  }
  count_cv.notify_all();
}

void DxtradeSim::Impl::dispatch_after(Outbox out, int delay_ms) {
  // The timer and outbox are held by shared pointers captured in the handler, keeping both alive
  // until the wait ends.
  auto timer = std::make_shared<net::steady_timer>(*io);
  timer->expires_after(std::chrono::milliseconds(delay_ms));
  auto held = std::make_shared<Outbox>(std::move(out));
  timer->async_wait([this, timer, held](beast::error_code ec) {
    if (!ec) dispatch(*held);
  });
}

// Rules are checked in insertion order and the first match wins; lapsed rules are removed along
// the way, and a positive count is used up and the rule erased at zero, while zero or negative
// counts never wear out.
std::optional<FailRule> DxtradeSim::Impl::take_failure(const std::string& path) {
  std::lock_guard lk(rec_mu);
  auto now = std::chrono::steady_clock::now();
  for (auto it = failures.begin(); it != failures.end();) {
    if (it->until && now >= *it->until) {
      it = failures.erase(it);
      continue;
    }
    if (!path_matches(it->path, path)) {
      ++it;
      continue;
    }
    FailRule r = *it;
    // The copy is taken before the erase, so the returned rule is intact.
    if (it->times > 0 && --it->times == 0) failures.erase(it);
    return r;
  }
  return std::nullopt;
}

// Same counting as take_failure, but these rules carry no expiry time.
std::optional<AfterRule> DxtradeSim::Impl::take_after_fault(const std::string& path) {
  std::lock_guard lk(rec_mu);
  for (auto it = after_faults.begin(); it != after_faults.end(); ++it) {
    if (!path_matches(it->path, path)) continue;
    AfterRule r = *it;
    if (it->times > 0 && --it->times == 0) after_faults.erase(it);
    return r;
  }
  return std::nullopt;
}

DxtradeSim::Impl::Answer DxtradeSim::Impl::handle(const http::request<http::string_body>& req,
                                                  bool record) {
  HttpIn in = to_http_in(req);
  // Control paths are served before recording and failure rules, so they are never recorded or
  // failed.
  if (in.path.rfind("/__sim/", 0) == 0) {
    if (auto a = control(in)) return *a;
    Answer a;
    a.out.status = 404;
    a.out.body = R"({"message":"unknown control endpoint"})";
    return a;
  }
  if (record) {
    std::lock_guard lk(rec_mu);
    records.push_back(RecordedRequest{in.method, in.path, in.query, in.headers, in.body});
  }
  if (opts.verbose)
    std::cerr << "[dxtrade-sim] " + in.method + " " + in.path + (in.query.empty() ? "" : "?") +
                     in.query + "\n";
  Answer a;
  if (auto rule = take_failure(in.path)) {
    // A rule with status 0 closes the connection without an answer.
    if (rule->status == 0) {
      a.drop = true;
      return a;
    }
    a.out.status = rule->status;
    a.out.body = rule->body;
    a.out.content_type = rule->content_type;
    a.out.headers = rule->headers;
    // Location is the rule's origin plus the request's own path and query.
    if (!rule->redirect_to.empty())
      a.out.headers.emplace_back(
          "Location", rule->redirect_to + in.path + (in.query.empty() ? "" : "?" + in.query));
    return a;
  }
  // The socket path is recorded and subject to failure rules; a proper upgrade only gets 101 here.
  if (in.path == kSocketPath) {
    if (websocket::is_upgrade(req)) {
      a.out.status = 101;  // go ahead
      return a;
    }
    a.out.status = 400;
    a.out.body = R"({"message":"WebSocket upgrade expected"})";
    return a;
  }
  // A slow server answers nothing yet; act_after_ms tells the caller to run act() that much later.
  if (int slow = market.pace(in).act_ms; slow > 0) {
    a.act_after_ms = slow;
    return a;
  }
  return act(req, in);
}

DxtradeSim::Impl::Answer DxtradeSim::Impl::act(const http::request<http::string_body>& req,
                                               const HttpIn& in) {
  Answer a;
  // confirm_ms delays only the socket messages; the HTTP answer is returned now.
  int confirm_ms = market.pace(in).confirm_ms;
  Outbox out;
  a.out = market.handle_http(in, out);
  if (confirm_ms > 0)
    dispatch_after(std::move(out), confirm_ms);
  else
    dispatch(out);
  // The after-fault is taken once the market has acted, so the request takes effect even when its
  // answer is then faulted.
  a.after = take_after_fault(in.path);
  // Compression applies only to /api/ paths with a non-empty body whose Accept-Encoding lists the
  // configured coding; if encoding fails the body stays plain with no content encoding set.
  if (!opts.compress.empty() && in.path.rfind("/api/", 0) == 0 && !a.out.body.empty() &&
      accepts_coding(std::string(req[http::field::accept_encoding]), opts.compress)) {
    if (auto z = encode_body(opts.compress, a.out.body)) {
      a.out.body = std::move(*z);
      a.out.content_encoding = opts.compress;
    }
  }
  return a;
}

}  // namespace quillon::sim
