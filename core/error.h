// Error: the one failure type of the core, and Result<T>, a value or an Error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quillon {

// The kinds of failure; the display text of each reaches the page unchanged.
class Error {
 public:
  enum class Kind {
    Config,
    Login,
    Http,
    WebSocket,
    Json,
    Io,
    LiveAccountGuard,
    Invalid,         // a request the program refuses before it reaches a broker
    Rejected,        // the broker refused an order
    OutcomeUnknown,  // an order went out and no readable answer came back
    Cancelled,       // the trader stopped a connect before it finished
    Internal,  // the program itself failed (a call threw): whether it reached a broker is unknown
  };

  static Error config(std::string text) { return Error(Kind::Config, std::move(text)); }
  static Error login(std::string text) { return Error(Kind::Login, std::move(text)); }
  static Error http(std::string text) { return Error(Kind::Http, std::move(text)); }
  static Error websocket(std::string text) { return Error(Kind::WebSocket, std::move(text)); }
  static Error json(std::string text) { return Error(Kind::Json, std::move(text)); }
  static Error io(std::string text) { return Error(Kind::Io, std::move(text)); }
  // Shown as given: the text names the field and what it takes.
  // Shown as "Connect cancelled".
  static Error cancelled() { return Error(Kind::Cancelled, "Connect cancelled"); }
  static Error invalid(std::string text) { return Error(Kind::Invalid, std::move(text)); }
  // Shown as "Internal error: {text}".
  static Error internal(std::string text) { return Error(Kind::Internal, std::move(text)); }
  // Shown as "Rejected: {broker's text}".
  static Error rejected(std::string text) { return Error(Kind::Rejected, std::move(text)); }
  // Shown as "Order status unknown: check the orders table"; `cause` is for the log.
  // Such an order must never be sent again by the program.
  static Error outcome_unknown(std::string cause) {
    return Error(Kind::OutcomeUnknown, std::move(cause));
  }
  static Error live_account_guard(std::string account_id, std::optional<bool> paper_money) {
    Error e(Kind::LiveAccountGuard, std::move(account_id));
    e.paper_money_ = paper_money;
    return e;
  }
  // An HTTP failure that carries a response status: "HTTP {status} from {url}: {body}".
  static Error http_status(long status, const std::string& url, const std::string& body);

  Kind kind() const { return kind_; }
  // The payload text (for LiveAccountGuard: the account id).
  const std::string& text() const { return text_; }
  const std::optional<bool>& paper_money() const { return paper_money_; }

  // The same failure with what was being done in front of its text: "{what}: {text}".
  // A guard's account id and an unknown outcome's display stay as they are.
  Error context(std::string_view what) const;

  // What the user sees, e.g. "config error: ..." or "HTTP error: ...".
  std::string display() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<bool> paper_money_;
};

// Either a value of T or an Error. Failures are values: nothing throws across modules.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace quillon
