/*
 * Formats the texts an Error shows: the status text of an HTTP failure, the "what: text" context
 * prefix, and the per-kind display line.
 */
#include "core/error.h"

#include <fmt/format.h>

namespace quillon {

// For example, status 404, url "/x" and body "none" give the text "HTTP 404 from /x: none", which
// display shows after "HTTP error: ".
Error Error::http_status(long status, const std::string& url, const std::string& body) {
  return Error::http(fmt::format("HTTP {} from {}: {}", status, url, body));
}

Error Error::context(std::string_view what) const {
  // A guard's text is the account id that display puts into its sentence, so it gets no prefix. An
  // OutcomeUnknown does get one, though display never shows its text.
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
    case Kind::Internal:
      return "Internal error: " + text_;
    // An empty paper_money_, true and false each select one of the three clauses.
    case Kind::LiveAccountGuard: {
      // Says what the server told of the account, so the trader knows whether the
      // refusal rests on its word or on its silence.
      const char* why = !paper_money_   ? "is not known to be a paper account: the server does not "
                                          "say whether it is one"
                        : *paper_money_ ? "was refused as a live account, though the server "
                                          "reports it as a paper account"
                                        : "is not a paper account: the server reports it as a "
                                          "live account";
      return fmt::format(
          "live account guard: account {} {}. Set allow_live = true to trade on live accounts.",
          text_, why);
    }
  }
  // Reached only for a Kind value outside the named enumerators, since the switch returns for each
  // of them.
  return text_;
}

}  // namespace quillon
