// Origin: the scheme, host and port a URL points at, which decide where the session's
// password, cookies and CSRF token may go.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace quillon::dxtrade {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // as the URL gives it, IPv6 addresses in brackets
  long port = 0;       // the scheme's default when the URL names none

  bool operator==(const Origin&) const = default;
  // "host:port", as an error names it.
  std::string text() const;
};

// The origin of an absolute http or https URL; absent for anything else.
std::optional<Origin> parse_origin(const std::string& url);

// Whether `host` (as in an Origin) can only be this machine: localhost, 127.0.0.0/8,
// ::1.
bool is_loopback_host(const std::string& host);

// Whether a server may be signed in to at `base_url`: https, or plain http to this
// machine only (local test servers). Anything else fails before a byte is sent.
Status check_sign_in_url(const std::string& base_url);

}  // namespace quillon::dxtrade
