// The DXtrade browser session: cookie jar, browser header sets, login and account switch.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/dxtrade/http.h"
#include "core/error.h"

namespace quillon::dxtrade {

// Session cookies by name; a cookie is only its name and latest value.
class CookieJar {
 public:
  // Merges every set-cookie header of the response.
  void merge_from_response(const HttpResponse& response);
  // Merges set-cookie header values ("name=value; attributes...").
  void merge_set_cookies(const std::vector<std::string>& values);
  // "a=1; b=2"; the empty text for an empty jar.
  std::string to_header_string() const;

  std::optional<std::string> get(const std::string& name) const;
  size_t size() const { return cookies_.size(); }

 private:
  std::map<std::string, std::string> cookies_;
};

// The cookie jar shared by the handle's workers and the stream's session refresher.
struct CookieCell {
  std::mutex mu;
  CookieJar jar;
};

// Cookie names as found in a Cookie header string (split at "; ", text before "=").
std::vector<std::string> cookie_names(const std::string& header_string);

// Browser header sets, each in the order it is sent.
Headers login_page_headers();
Headers login_headers(const std::string& base_url, const std::string& cookie_header);
Headers switch_headers(const std::string& base_url, const std::string& csrf_token,
                       const std::string& cookie_header);
Headers api_headers(const std::string& base_url, const std::string& csrf_token,
                    const std::string& tracking_id, const std::string& cookie_header);
Headers refresh_headers(const std::string& csrf_token, const std::string& tracking_id,
                        const std::string& cookie_header);

// The token of the page's csrf meta element, or the empty text.
std::string scrape_csrf_token(const std::string& page);
// {"password":..,"username":..} compact.
std::string login_body(const std::string& username, const std::string& password);

// Runs the login page and login requests; returns the CSRF token, cookies land in `jar`.
// Refuses a base_url that would carry the password in the clear (see
// check_sign_in_url), and never follows a redirect of the login request: one is a
// login error naming where it pointed.
Result<std::string> login(const HttpAgent& agent, const std::string& base_url,
                          const std::string& username, const std::string& password, CookieJar& jar);

// Asks the server to switch the session's account. A refusal - an error status, or a
// 2xx whose body says the switch failed - is logged and fails with the server's own
// reason; so does a request that cannot be made. Success means only that the server
// took the request: it confirms the switch itself on the socket.
Status switch_account(const HttpAgent& agent, const std::string& base_url,
                      const std::string& csrf_token, const std::string& account_id, CookieJar& jar);

// How an account-switch request ended: `status` as for switch_account, and whether
// the server's answer was read - when it was not, the server may have switched all
// the same.
struct SwitchReply {
  Status status;
  bool answered = false;
};
SwitchReply request_switch(const HttpAgent& agent, const std::string& base_url,
                           const std::string& csrf_token, const std::string& account_id,
                           CookieJar& jar);

// The refusal in an account-switch answer: its `message` (or `errorCode`) when it is
// JSON that says the switch failed, or for an error status whatever the body says.
// Absent for an acceptance.
std::optional<std::string> switch_refusal(long status, const std::string& body);

}  // namespace quillon::dxtrade
