/*
 * Test helpers, some of which change process-wide state for an object's lifetime: TempHome points
 * HOME at a fresh directory and puts the old value back, and StderrCapture sends descriptor 2 into
 * a temporary file until finish().
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillon::test {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the limit, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

namespace fs = std::filesystem;

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "quillon-home-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why it writes into the string's own buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (const char* h = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = h;
  }
  setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (had_home_) {
    setenv("HOME", old_home_.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::error_code ec;
  // Gives the owner full rights first, so remove_all can enter directories a test made unreadable;
  // errors are ignored through ec.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

StderrCapture::StderrCapture() {
  file_ = (fs::temp_directory_path() / "quillon-stderr-XXXXXX").string();
  int fd = mkstemp(file_.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // Flushed first, so text already buffered for stderr goes to the old target and not into the
  // capture.
  fflush(stderr);
  saved_fd_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

std::string StderrCapture::finish() {
  if (!done_) {
    fflush(stderr);
    // done_ makes finish run once: the destructor's call after an explicit finish only returns the
    // saved text.
    dup2(saved_fd_, 2);
    close(saved_fd_);
    text_ = read_file(file_);
    unlink(file_.c_str());
    done_ = true;
  }
  return text_;
}

StderrCapture::~StderrCapture() {
  finish();
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

OrderRequest order_of(std::string symbol, Side side, double quantity, OrderType type,
                      std::optional<double> limit, std::optional<double> stop, TimeInForce tif) {
  OrderRequest r;
  r.symbol = std::move(symbol);
  r.side = side;
  r.quantity = quantity;
  r.type = type;
  r.limit_price = limit;
  r.stop_price = stop;
  r.tif = tif;
  return r;
}

}  // namespace quillon::test
