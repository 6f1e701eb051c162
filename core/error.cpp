#include "core/error.h"

#include <fmt/format.h>

namespace quillon {

Error Error::http_status(long status, const std::string& url, const std::string& body) {
  return Error::http(fmt::format("HTTP {} from {}: {}", status, url, body));
}

Error Error::context(std::string_view what) const {
  if (kind_ == Kind::LiveAccountGuard) return *this;
  Error out = *this;
  out.text_ = fmt::format("{}: {}", what, text_);
  return out;
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Config:
      return "config error: " + text_;
    case Kind::Login:
      return "login failed: " + text_;
    case Kind::Http:
      return "HTTP error: " + text_;
    case Kind::WebSocket:
      return "WebSocket error: " + text_;
    case Kind::Json:
      return "JSON error: " + text_;
    case Kind::Io:
      return "IO error: " + text_;
    case Kind::Invalid:
    case Kind::Cancelled:
      return text_;
    case Kind::Rejected:
      return "Rejected: " + text_;
    case Kind::OutcomeUnknown:
      return "Order status unknown: check the orders table";
    case Kind::LiveAccountGuard: {
      const char* flag = !paper_money_ ? "None" : (*paper_money_ ? "Some(true)" : "Some(false)");
      return fmt::format(
          "live account guard: account {} is not a paper account (paperMoney={}). Set "
          "allow_live = true to trade on live accounts.",
          text_, flag);
    }
  }
  return text_;
}

}  // namespace quillon
