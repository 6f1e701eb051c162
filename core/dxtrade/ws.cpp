/*
 * Opens the DXtrade websocket and runs its initial phase. That phase reads frames until
 * initial_wait passes, folds each text frame's messages into the result state and keeps a tracking
 * id. When the first ACCOUNTS message arrives, the deadline is reset to accounts_grace from that
 * moment. Afterwards the normal read timeout is restored, the state is marked connected and the
 * socket is handed to the caller. Also builds and sends SAVE_USER_SETTINGS frames.
 */
#include "core/dxtrade/ws.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace quillon::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// How long one read of the initial phase may wait: never past the phase's end, and
// briefly enough to notice a cancel when one can come. A cut read stays pending for
// the next.
std::chrono::nanoseconds initial_read_bound(Clock::time_point deadline,
                                            const HandshakeTiming& timing, bool cancellable) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  // For example, with a 5 s read timeout and 2 s left, the bound is 2 s; when a cancel token is
  // present, it is cut further to kCancelPoll.
  auto bound = std::min<std::chrono::nanoseconds>(timing.read_timeout, left);
  if (cancellable) bound = std::min<std::chrono::nanoseconds>(bound, kCancelPoll);
  return bound;
}

// Applies one text frame of the initial phase; true when it carried an ACCOUNTS message.
bool absorb_initial_frame(HandshakeResult& result, std::string_view text, bool accounts_seen) {
  AtmosphereFrame parsed = parse_atmosphere_frame(text);
  // Before ACCOUNTS has been seen, each tracking id overwrites the last; after that, a tracking id
  // only fills a result that is still empty.
  if (parsed.tracking_id && (!accounts_seen || result.tracking_id.empty()))
    result.tracking_id = *parsed.tracking_id;
  bool has_accounts = false;
  for (DxTradeMessage& m : parsed.messages) {
    // The check is made before the move, which leaves m unusable.
    if (std::holds_alternative<msg::Accounts>(m)) has_accounts = true;
    apply_message(result.state, std::move(m));
  }
  return has_accounts;
}

}  // namespace

Result<HandshakeResult> handshake(const std::string& base_url, const std::string& cookie_header,
                                  const HandshakeTiming& timing, const CancelToken* cancel) {
  if (cancel && cancel->cancelled()) return Error::cancelled();
  auto opened = open_ws(base_url, cookie_header, timing.connect_timeout);
  if (!opened) return opened.error();
  std::unique_ptr<WsConnection> socket = std::move(opened).value();

  HandshakeResult result;
  auto deadline = Clock::now() + timing.initial_wait;
  bool accounts_seen = false;
  while (Clock::now() < deadline) {
    if (cancel && cancel->cancelled()) {
      // The socket is aborted rather than closed, and no partial result is returned.
      socket->abort();
      return Error::cancelled();
    }
    socket->set_read_timeout(initial_read_bound(deadline, timing, cancel != nullptr));
    WsFrame f = socket->read();
    // A close or an error ends the initial phase early without failing the handshake.
    if (f.kind == WsFrame::Kind::Close || f.kind == WsFrame::Kind::Error) break;
    if (f.kind != WsFrame::Kind::Text) continue;
    if (absorb_initial_frame(result, f.data, accounts_seen) && !accounts_seen) {
      accounts_seen = true;
      // This happens only on the first ACCOUNTS message, and it can shorten or lengthen the phase.
      deadline = Clock::now() + timing.accounts_grace;
    }
  }
  // Restored because reads in the loop used shorter bounds.
  socket->set_read_timeout(timing.read_timeout);
  result.state.status = "Connected";
  result.state.connected = true;
  result.socket = std::move(socket);
  return result;
}

std::string user_setting_message(const std::string& key, const std::string& value) {
  nlohmann::json settings = nlohmann::json::object();
  settings[key] = value;
  nlohmann::json message = nlohmann::json::object();
  // Produces {"body":{"settings":{key:value}},"type":"SAVE_USER_SETTINGS"} with a single key.
  message["body"] = {{"settings", settings}};
  message["type"] = "SAVE_USER_SETTINGS";
  return compact_json(message);
}

Status send_user_setting(WsConnection& socket, const std::string& key, const std::string& value) {
  return socket.send_text(user_setting_message(key, value));
}

}  // namespace quillon::dxtrade
