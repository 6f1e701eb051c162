// Fuzz target: the texts of the DXtrade HTTP session that come from the server: the
// login page the CSRF token is scraped from, set-cookie values (one per line), a Cookie
// header, and a short-locate error body.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/dxtrade/auth.h"
#include "core/dxtrade/handle.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)dxtrade::scrape_csrf_token(text);
  (void)dxtrade::parse_sls_error(text);
  (void)dxtrade::cookie_names(text);

  std::vector<std::string> set_cookies;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    set_cookies.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  dxtrade::CookieJar jar;
  jar.merge_set_cookies(set_cookies);
  (void)dxtrade::cookie_names(jar.to_header_string());
  return 0;
}
