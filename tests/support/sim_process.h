// SimProcess: runs a simulator executable as a child process for a test, learns the port
// it chose from its "PORT <n>" line, and stops it when the object goes away.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quillon::test {

class SimProcess {
 public:
  // Starts argv[0] (a path) with the given arguments and waits up to `timeout` for its
  // first stdout line "PORT <n>". Throws std::runtime_error when the process cannot be
  // started, exits, prints something else first, or stays silent too long (it is killed).
  explicit SimProcess(std::vector<std::string> argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~SimProcess();  // SIGTERM, then SIGKILL after two seconds; reaps the child
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const;  // the child has not exited yet
  // Stops the child as the destructor does; returns its wait status (-1 if already reaped).
  int stop();

 private:
  pid_t pid_ = -1;
  mutable bool exited_ = false;  // reaped by running()
  mutable int status_ = -1;
  int out_fd_ = -1;
  uint16_t port_ = 0;
  std::thread drain_;  // keeps reading stdout after the port line so the child never blocks
};

}  // namespace quillon::test
