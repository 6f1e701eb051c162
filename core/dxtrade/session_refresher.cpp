/*
 * Refreshes the session with one GET of /api/users/settings that carries the shared jar's cookies,
 * then merges back any Set-Cookie headers. It logs only failures and merges. The jar's mutex is
 * held only while reading the header and while merging, never across the request, so other users
 * of the jar are not held up for the length of the request.
 */
#include "core/dxtrade/session_refresher.h"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/debug.h"

namespace quillon::dxtrade {

// With no agent given, a private agent is built with request_timeout passed for both of its
// time-out values.
SessionRefresher::SessionRefresher(std::string base_url, std::string csrf_token,
                                   std::string tracking_id, std::shared_ptr<CookieCell> cookies,
                                   std::shared_ptr<const HttpAgent> agent, Millis request_timeout)
    : base_url_(std::move(base_url)),
      csrf_token_(std::move(csrf_token)),
      tracking_id_(std::move(tracking_id)),
      cookies_(std::move(cookies)),
      agent_(agent ? std::move(agent)
                   : std::make_shared<const HttpAgent>(
                         HttpAgentOptions{kUserAgent, request_timeout, request_timeout})),
      request_timeout_(request_timeout) {}

void SessionRefresher::refresh() const {
  std::string cookie_header;
  {
    std::lock_guard lock(cookies_->mu);
    cookie_header = cookies_->jar.to_header_string();
  }
  // The whole request, connecting included, is bounded by the refresh's own time-out.
  HttpResult r = agent_->send("GET", base_url_ + "/api/users/settings",
                              refresh_headers(csrf_token_, tracking_id_, cookie_header),
                              std::nullopt, RequestLimits{kMaxAnswerBytes, request_timeout_});
  // A connection or time-out failure returns before any merge, so the jar stays as it was.
  if (r.transport_failed()) {
    log_always(fmt::format("[ws] HTTP session refresh FAILED: {} (connection/timeout error)",
                           *r.transport_error));
    return;
  }
  // Cookies are merged before the status is checked, so even a failing answer can update the jar.
  std::vector<std::string> set_cookies = r.response.set_cookies();
  {
    std::lock_guard lock(cookies_->mu);
    cookies_->jar.merge_set_cookies(set_cookies);
  }
  if (r.status_failed())
    log_always(fmt::format("[ws] HTTP session refresh FAILED: HTTP {} (cookies updated: {})",
                           r.response.status, !set_cookies.empty()));
  else if (!set_cookies.empty())
    log_always(
        fmt::format("[ws] HTTP session refresh: {} Set-Cookie headers merged", set_cookies.size()));
}

}  // namespace quillon::dxtrade
