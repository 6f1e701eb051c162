/*
 * Runs the browser-style DXtrade sign-in and account switch over HTTP and keeps the session
 * cookies they collect. A CookieJar is passed by reference through every request: its header
 * string is built before each send, and each answer's set-cookie headers are merged back
 * afterwards. login first fetches the sign-in page to collect cookies and scrape the CSRF token,
 * then posts the credentials as JSON and returns that token. request_switch needs that token and
 * the jar, and hands the answer to switch_refusal, which decides whether the server said no.
 */
#include "core/dxtrade/auth.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/debug.h"
#include "core/dxtrade/origin.h"
#include "core/dxtrade/util.h"
#include "core/json.h"

namespace quillon::dxtrade {

namespace {

// Header values shared by the header-set builders below; the Sec-CH-UA and Sec-Fetch values make
// the requests look like a desktop browser's.
constexpr const char* kContentType = "application/json; charset=UTF-8";
constexpr const char* kAcceptApi = "*/*";
constexpr const char* kAcceptPage =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
    "*/*;q=0.8";
constexpr const char* kAcceptLanguage = "en-US,en;q=0.9";
constexpr const char* kAcceptEncoding = "gzip, deflate, br, zstd";
constexpr const char* kSecChUa =
    "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"";
constexpr const char* kSecChUaPlatform = "\"Linux\"";

// Returns a view into the caller's text, so it must not outlive it; an empty or all-whitespace
// input gives an empty view.
std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Only the text before the first ';' counts, so attributes such as Path or Expires are dropped. A
// piece without '=' is skipped, and a name seen again overwrites its value: "sid = abc; Path=/"
// stores sid -> "abc".
void CookieJar::merge_set_cookies(const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    std::string_view pair(value);
    pair = pair.substr(0, pair.find(';'));
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    cookies_[std::string(trim(pair.substr(0, eq)))] = std::string(trim(pair.substr(eq + 1)));
  }
}

void CookieJar::merge_from_response(const HttpResponse& response) {
  merge_set_cookies(response.set_cookies());
}

// The std::map yields names in byte order, so {b:2, a:1} gives "a=1; b=2" whatever order the
// cookies arrived in.
std::string CookieJar::to_header_string() const {
  std::string out;
  for (const auto& [name, value] : cookies_) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::optional<std::string> CookieJar::get(const std::string& name) const {
  auto it = cookies_.find(name);
  if (it == cookies_.end()) return std::nullopt;
  return it->second;
}

// An empty header gives one empty name, not an empty list, and a piece without '=' is taken whole
// as a name.
std::vector<std::string> cookie_names(const std::string& header_string) {
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    size_t end = header_string.find("; ", start);
    std::string piece =
        header_string.substr(start, end == std::string::npos ? std::string::npos : end - start);
    names.push_back(piece.substr(0, piece.find('=')));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return names;
}

Headers login_page_headers() {
  return {{"Accept", kAcceptPage},
          {"Accept-Language", kAcceptLanguage},
          {"Accept-Encoding", kAcceptEncoding},
          {"Sec-CH-UA", kSecChUa},
          {"Sec-CH-UA-Mobile", "?0"},
          {"Sec-CH-UA-Platform", kSecChUaPlatform},
          {"Sec-Fetch-Dest", "document"},
          {"Sec-Fetch-Mode", "navigate"},
          {"Sec-Fetch-Site", "none"},
          {"Sec-Fetch-User", "?1"},
          {"Upgrade-Insecure-Requests", "1"}};
}

Headers login_headers(const std::string& base_url, const std::string& cookie_header) {
  return {{"Content-Type", kContentType},
          {"Accept", kAcceptApi},
          {"Accept-Language", kAcceptLanguage},
          {"Accept-Encoding", kAcceptEncoding},
          {"X-Requested-With", "XMLHttpRequest"},
          {"Sec-CH-UA", kSecChUa},
          {"Sec-CH-UA-Mobile", "?0"},
          {"Sec-CH-UA-Platform", kSecChUaPlatform},
          {"Sec-Fetch-Dest", "empty"},
          {"Sec-Fetch-Mode", "cors"},
          {"Sec-Fetch-Site", "same-origin"},
          {"Origin", base_url},
          {"Referer", base_url + "/"},
          {"Cookie", cookie_header}};
}

Headers switch_headers(const std::string& base_url, const std::string& csrf_token,
                       const std::string& cookie_header) {
  Headers h = login_headers(base_url, cookie_header);
  // Index 5 is just after X-Requested-With, since the header set is sent in this order.
  h.insert(h.begin() + 5, {"X-CSRF-Token", csrf_token});
  return h;
}

Headers api_headers(const std::string& base_url, const std::string& csrf_token,
                    const std::string& tracking_id, const std::string& cookie_header) {
  Headers h = switch_headers(base_url, csrf_token, cookie_header);
  // Index 6 puts the tracking id right after the X-CSRF-Token that switch_headers placed at 5.
  h.insert(h.begin() + 6, {"X-Atmosphere-tracking-id", tracking_id});
  return h;
}

Headers refresh_headers(const std::string& csrf_token, const std::string& tracking_id,
                        const std::string& cookie_header) {
  return {{"Accept", "application/json"}, {"X-Requested-With", "XMLHttpRequest"},
          {"X-CSRF-Token", csrf_token},   {"X-Atmosphere-tracking-id", tracking_id},
          {"Cookie", cookie_header},      {"Sec-Fetch-Dest", "empty"},
          {"Sec-Fetch-Mode", "cors"},     {"Sec-Fetch-Site", "same-origin"}};
}

// Takes the first content=" after the first name="csrf", even if it lies in a later element, and
// returns the text up to the next quote: <meta name="csrf" content="t1"> gives "t1". Any missing
// piece gives the empty text.
std::string scrape_csrf_token(const std::string& page) {
  static const std::string name = "name=\"csrf\"";
  static const std::string content = "content=\"";
  size_t at = page.find(name);
  if (at == std::string::npos) return "";
  at = page.find(content, at + name.size());
  if (at == std::string::npos) return "";
  at += content.size();
  size_t end = page.find('"', at);
  if (end == std::string::npos) return "";
  return page.substr(at, end - at);
}

std::string login_body(const std::string& username, const std::string& password) {
  nlohmann::json body = nlohmann::json::object();
  body["password"] = password;
  body["username"] = username;
  return compact_json(body);
}

Result<std::string> login(const HttpAgent& agent, const std::string& base_url,
                          const std::string& username, const std::string& password,
                          CookieJar& jar) {
  // Checked before any request, so a rejected address never receives the password.
  if (Status st = check_sign_in_url(base_url); !st) return st.error();
  HttpResult page =
      agent.send("GET", base_url, login_page_headers(), std::nullopt, RequestLimits{kMaxPageBytes});
  if (!page.ok()) return page.to_error();
  // Cookies are merged before the body error is checked, so those of a truncated page are still
  // kept.
  jar.merge_from_response(page.response);
  if (page.response.body_error) return Error::io(*page.response.body_error);
  // An empty token does not stop the login; on success it is returned as it is.
  std::string csrf = scrape_csrf_token(page.response.body);

  // Never followed: a redirect would carry the password wherever it points.
  HttpResult answer = agent.send(
      "POST", base_url + "/api/auth/login", login_headers(base_url, jar.to_header_string()),
      login_body(username, password), RequestLimits{kMaxAnswerBytes, std::nullopt, false});
  if (!answer.ok()) return answer.to_error();
  // A 3xx ends the login before its cookies are merged; the error names the redirect's origin, or
  // "no valid address" when Location does not parse.
  if (long status = answer.response.status; status >= 300 && status < 400) {
    auto target = parse_origin(answer.response.location);
    return Error::login(fmt::format(
        "the server redirected the login (HTTP {}) to {}; the password was not sent there", status,
        target ? server_text(target->text()) : std::string("no valid address")));
  }
  jar.merge_from_response(answer.response);
  if (answer.response.body_error) return Error::io(*answer.response.body_error);

  auto parsed = parse_json_bounded(answer.response.body);
  if (!parsed) return Error::io(fmt::format("Failed to read JSON: {}", parsed.error().text()));
  // Key-sorted: the failure text lists members in byte order.
  nlohmann::json reply = *parsed;
  bool successful = false;
  // Success needs loginInfoTO.successful to be the boolean true; a missing member, a string "true"
  // or a non-object reply all count as failure.
  if (reply.is_object()) {
    auto info = reply.find("loginInfoTO");
    if (info != reply.end() && info->is_object()) {
      auto ok = info->find("successful");
      successful = ok != info->end() && ok->is_boolean() && ok->get<bool>();
    }
  }
  if (!successful)
    return Error::login(fmt::format(
        "Login failed: {}",
        server_text(reply.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace))));
  return csrf;
}

// The reason is the first non-empty string among message and errorCode. A status of 400 or more is
// always a refusal, falling back to the raw body, or to "HTTP 403" for an empty 403 body. Below
// 400, including 1xx and 3xx, only a JSON object with status FAILED, ERROR or REJECTED, or
// successful false, refuses; a body that is not JSON is taken as acceptance.
std::optional<std::string> switch_refusal(long status, const std::string& body) {
  auto parsed = parse_json_bounded(body);
  std::optional<std::string> reason;
  if (parsed && parsed->is_object()) {
    for (const char* key : {"message", "errorCode"}) {
      auto it = parsed->find(key);
      if (it != parsed->end() && it->is_string() && !it->get<std::string>().empty()) {
        reason = it->get<std::string>();
        break;
      }
    }
  }
  if (status >= 400) {
    if (!reason) reason = body.empty() ? fmt::format("HTTP {}", status) : body;
    return server_text(*reason);
  }
  // A 2xx may still say no, as other answers of this server do.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto said = parsed->find("status");
  auto successful = parsed->find("successful");
  bool failed =
      (said != parsed->end() && said->is_string() &&
       (*said == "FAILED" || *said == "ERROR" || *said == "REJECTED")) ||
      (successful != parsed->end() && successful->is_boolean() && !successful->get<bool>());
  if (!failed) return std::nullopt;
  return server_text(reason.value_or("the server refused the switch"));
}

SwitchReply request_switch(const HttpAgent& agent, const std::string& base_url,
                           const std::string& csrf_token, const std::string& account_id,
                           CookieJar& jar) {
  // The account id is percent-encoded, so characters like '&' or '=' cannot add query parameters.
  std::string url = base_url + "/api/accounts/switch?accountId=" + percent_encode(account_id);
  HttpResult r =
      agent.send("POST", url, switch_headers(base_url, csrf_token, jar.to_header_string()));
  // Only a transport failure reports answered false: the request may have reached the server, so
  // the switch may have happened.
  if (r.transport_failed()) return {r.to_error(), false};
  jar.merge_from_response(r.response);
  std::string body = r.response.body_text();
  // Error statuses are logged with at most 500 characters of the body before switch_refusal turns
  // them into the returned error.
  if (r.status_failed())
    log_line(fmt::format("[auth] switch_account got {} for account {}: {}", r.response.status,
                         account_id, truncate_chars(body, 500)));
  if (auto refusal = switch_refusal(r.response.status, body)) {
    log_line(fmt::format("[auth] switch to account {} refused: {}", account_id, *refusal));
    return {Error::http(fmt::format("the server refused the switch to account {}: {}", account_id,
                                    *refusal)),
            true};
  }
  return {Status{}, true};
}

// Drops request_switch's answered flag, leaving only the status.
Status switch_account(const HttpAgent& agent, const std::string& base_url,
                      const std::string& csrf_token, const std::string& account_id,
                      CookieJar& jar) {
  return request_switch(agent, base_url, csrf_token, account_id, jar).status;
}

}  // namespace quillon::dxtrade
