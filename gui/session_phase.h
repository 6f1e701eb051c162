// SessionPhase: where the broker session stands, and the one table of what may move it.
#pragma once

#include <optional>

namespace quillon {

enum class SessionPhase {
  Disconnected,   // no session, none on its way
  Connecting,     // the trader's connect is signing in
  Loading,        // up and told "Connected"; the first refresh of its lists is running
  Live,           // up
  Stale,          // lost: the last state shows, marked old, until the next attempt
  Reconnecting,   // an attempt to bring the lost session back is signing in
  Switching,      // an account switch is under way: orders wait for its end
  Disconnecting,  // the trader's disconnect (or the exit) is taking the session down
};

enum class SessionEvent {
  Connect,       // the trader asks to connect
  Step,          // a connect or reconnect tells its next step (moves nothing)
  Opened,        // a connect or reconnect came up and is published
  Failed,        // a connect or reconnect attempt came to nothing (a reconnect tries again)
  GaveUp,        // the broker's answer to a reconnect no retry can change
  Loaded,        // the first refresh after coming up is done
  Lost,          // the broker side ended the session
  Retry,         // the backoff is over: the next reconnect attempt begins
  Cancel,        // the trader stops a connect or reconnect
  SwitchBegins,  // the trader switches account
  SwitchEnds,    // the switch is answered, either way
  Disconnect,    // the trader disconnects, or the program exits
  Ended,         // what the disconnect had to take down is down
};

// The phase `event` moves `from` to, or nothing when it may not happen there.
constexpr std::optional<SessionPhase> next_phase(SessionPhase from, SessionEvent event) {
  using P = SessionPhase;
  using E = SessionEvent;
  // A disconnect is taken from everywhere: it never fails.
  if (event == E::Disconnect) return P::Disconnecting;
  switch (from) {
    case P::Disconnected:
      if (event == E::Connect) return P::Connecting;
      break;
    case P::Connecting:
      if (event == E::Step) return from;
      if (event == E::Opened) return P::Loading;
      if (event == E::Failed || event == E::GaveUp || event == E::Cancel) return P::Disconnected;
      break;
    case P::Loading:
    case P::Live:
      if (event == E::Loaded) return P::Live;
      if (event == E::Lost) return P::Stale;
      // An order already on its way does not hold a switch back: it names its account,
      // and the adapter refuses it once the account has moved.
      if (event == E::SwitchBegins) return P::Switching;
      break;
    case P::Switching:
      if (event == E::SwitchEnds) return P::Live;
      if (event == E::Lost) return P::Stale;
      break;
    case P::Stale:
      if (event == E::Retry) return P::Reconnecting;
      if (event == E::Cancel) return P::Disconnected;
      break;
    case P::Reconnecting:
      if (event == E::Step) return from;
      if (event == E::Opened) return P::Loading;
      if (event == E::Failed) return P::Stale;
      if (event == E::GaveUp || event == E::Cancel) return P::Disconnected;
      break;
    case P::Disconnecting:
      if (event == E::Ended) return P::Disconnected;
      break;
  }
  return std::nullopt;
}

// Whether the page is told the session is connected.
constexpr bool is_connected(SessionPhase p) {
  return p == SessionPhase::Loading || p == SessionPhase::Live || p == SessionPhase::Switching;
}

// Whether new orders, cancels and closes wait: during a switch they would be checked
// on one account and reach the other.
constexpr bool orders_wait(SessionPhase p) {
  return p == SessionPhase::Switching;
}

// Whether a connect or reconnect is on its way (a new connect is "already in progress").
constexpr bool is_connecting(SessionPhase p) {
  return p == SessionPhase::Connecting || p == SessionPhase::Stale ||
         p == SessionPhase::Reconnecting;
}

constexpr const char* phase_name(SessionPhase p) {
  switch (p) {
    case SessionPhase::Disconnected:
      return "disconnected";
    case SessionPhase::Connecting:
      return "connecting";
    case SessionPhase::Loading:
      return "loading";
    case SessionPhase::Live:
      return "live";
    case SessionPhase::Stale:
      return "stale";
    case SessionPhase::Reconnecting:
      return "reconnecting";
    case SessionPhase::Switching:
      return "switching";
    case SessionPhase::Disconnecting:
      return "disconnecting";
  }
  return "?";
}

}  // namespace quillon
