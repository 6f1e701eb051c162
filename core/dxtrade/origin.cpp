/*
 * Parses URLs with libcurl's URL API into a lower-cased scheme and host plus a numeric port, and
 * decides whether a sign-in address may carry a password. https passes anywhere, and plain http
 * passes only to a loopback host. check_sign_in_url puts parse_origin and is_loopback_host
 * together. The curl handle and every string curl hands back are released through the unique_ptr
 * deleters defined here.
 */
#include "core/dxtrade/origin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace quillon::dxtrade {

namespace {

struct CurlUrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  // A part curl cannot give, or a null result, yields nothing; otherwise the text is copied and
  // raw is released by curl_free when owned goes out of scope.
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string Origin::text() const {
  return fmt::format("{}:{}", host, port);
}

std::optional<Origin> parse_origin(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlCleanup> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = url_part(parsed.get(), CURLUPART_HOST);
  auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  Origin origin{lower(*scheme), lower(*host), std::atol(port->c_str())};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  return origin;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // curl gives IPv6 hosts in brackets; a size above 2 rules out an empty "[]".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    std::string inner = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.y.z is the IPv4 loopback written as IPv6.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Status check_sign_in_url(const std::string& base_url) {
  auto origin = parse_origin(base_url);
  // The text itself is not repeated: a mistyped address may hold a password.
  if (!origin) return Error::config("base_url is not an https address");
  if (origin->scheme == "https" || is_loopback_host(origin->host)) return {};
  return Error::config(fmt::format(
      "a password is never sent unencrypted: base_url must start with https:// (it names {} over "
      "plain http)",
      origin->text()));
}

}  // namespace quillon::dxtrade
