// SessionRefresher: keeps a DXtrade HTTP session alive from the stream thread.
#pragma once

#include <memory>
#include <string>

#include "core/dxtrade/auth.h"
#include "core/dxtrade/http.h"
#include "core/dxtrade/ws_connection.h"

namespace quillon::dxtrade {

class SessionRefresher {
 public:
  // `agent` is the session's own (its connections and TLS sessions are reused, and it
  // is safe to use from the stream thread beside the command workers); without one the
  // refresher keeps an agent of its own for its whole life.
  SessionRefresher(std::string base_url, std::string csrf_token, std::string tracking_id,
                   std::shared_ptr<CookieCell> cookies, std::shared_ptr<const HttpAgent> agent,
                   Millis request_timeout = Millis(10000));

  // GET /api/users/settings with the session cookies; merges the cookies it returns.
  void refresh() const;

 private:
  std::string base_url_;
  std::string csrf_token_;
  std::string tracking_id_;
  std::shared_ptr<CookieCell> cookies_;
  std::shared_ptr<const HttpAgent> agent_;
  Millis request_timeout_;
};

}  // namespace quillon::dxtrade
