// Small HTTP (libcurl) and WebSocket (Beast) clients that drive the simulated DXtrade
// server in its tests, plus a splitter for its "len|json" frames.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace quillon::simtest {

struct Reply {
  long status = 0;          // 0: transport failure
  std::string body, error;  // body as decoded by the client
  std::string content_encoding;
  std::string location, retry_after;  // those headers' values, when sent
  std::vector<std::string> set_cookies;
};

// One browser-like client: keeps a cookie jar and the CSRF token it scraped.
class Browser {
 public:
  explicit Browser(std::string base_url, std::string ca_file = "");
  Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {});
  // Login page, CSRF scrape, login; true when the server said successful.
  bool login(const std::string& user, const std::string& password);
  std::string cookie_header() const;
  const std::string& csrf() const { return csrf_; }
  const std::string& base_url() const { return base_; }
  std::map<std::string, std::string> cookies;
  std::string accept_encoding;  // non-empty: sent, and the answer decoded accordingly

 private:
  std::string base_, ca_, csrf_;
};

// A WebSocket client that reads every frame on its own thread.
class Socket {
 public:
  // Opens base_url's /client/connector (ws or wss); throws on failure.
  Socket(const std::string& base_url, const std::string& cookie_header,
         const std::string& ca_file = "");
  ~Socket();
  void send(const std::string& text);
  // Waits until at least n frames have arrived; returns all frames so far.
  std::vector<std::string> frames(size_t n, std::chrono::milliseconds timeout);
  // Waits for a decoded message of the type for which pred holds; returns it.
  std::optional<Json> wait_for(const std::string& type, std::chrono::milliseconds timeout,
                               const std::function<bool(const Json&)>& pred = nullptr);
  bool closed(std::chrono::milliseconds timeout);  // waits for the server to end the socket
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Cuts a frame made of "len|text" pieces by their lengths (the tracking-id frame holds
// "len|id|interval|X|"). Fails the test on a malformed frame.
std::vector<std::string> split_sized(const std::string& frame);
// Every JSON message of the frames, in order (the tracking-id frame contributes none).
std::vector<Json> messages(const std::vector<std::string>& frames);

}  // namespace quillon::simtest
