// Helpers shared by test binaries: a temporary HOME and standard-error capture.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/order.h"

namespace quillon::test {

// Polls `cond` until it holds (true) or `limit` runs out (false): the wait on a condition
// that tests use instead of sleeping for a guessed time.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// An order request as tests write it: symbol, side, quantity, then what differs.
OrderRequest order_of(std::string symbol, Side side, double quantity,
                      OrderType type = OrderType::Market,
                      std::optional<double> limit = std::nullopt,
                      std::optional<double> stop = std::nullopt,
                      TimeInForce tif = TimeInForce::Day);

// Creates a fresh directory and points HOME at it for the object's lifetime.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_home_;
  bool had_home_ = false;
};

// Captures everything written to file descriptor 2 while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  // Stops capturing (if still capturing) and returns what was written.
  std::string finish();

 private:
  int saved_fd_ = -1;
  std::string file_;
  bool done_ = false;
  std::string text_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace quillon::test
