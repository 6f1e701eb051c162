/*
 * Starts a simulator child with its standard output on a pipe, reads the first line to learn the
 * port, then hands the rest of that output to a drain thread. running() checks the child without
 * blocking and keeps any reaped wait status in mutable fields, so a later stop() returns that
 * status instead of waiting again. stop() is used by the destructor and by constructor failures
 * alike: it ends the child with SIGTERM, then SIGKILL, and only then joins the drain thread and
 * closes the pipe, because the drain thread ends only on end of file.
 */
#include "support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quillon::test {

namespace {

// Clamped at zero because a negative poll timeout would mean waiting without limit.
int64_t ms_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

}  // namespace

SimProcess::SimProcess(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw std::runtime_error("SimProcess: empty command");
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on descriptor 1 survives
  // the exec.
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("SimProcess: pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The child starts with the default signal mask, whatever the test thread has blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end at once, or a read would never see end of file after the
  // child dies, and the loop below would wait out the whole timeout instead.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    pid_ = -1;
    throw std::runtime_error("SimProcess: cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  out_fd_ = fds[0];

  // Read the first line byte by byte, so nothing after it is taken from the pipe.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string failure;
  while (true) {
    pollfd p{out_fd_, POLLIN, 0};
    // Every poll, including a retry after EINTR, gets only the time left to one fixed deadline, so
    // retries never stretch the total wait.
    int n = poll(&p, 1, static_cast<int>(ms_left(deadline)));
    if (n == 0) {
      failure = "no PORT line within the time limit";
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = std::string("poll: ") + std::strerror(errno);
      break;
    }
    char c;
    ssize_t r = read(out_fd_, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: the child closed its output or ended.
    if (r <= 0) {
      failure = "the process ended before printing its port";
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (failure.empty()) {
    unsigned long port = 0;
    // rfind at position 0 is a prefix test; for example "PORT 8080" gives 8080, while "PORT abc"
    // makes stoul throw and leaves 0, and "PORT 70000" fails the range check.
    if (line.rfind("PORT ", 0) == 0) {
      try {
        port = std::stoul(line.substr(5));
      } catch (...) {
        port = 0;
      }
    }
    if (port == 0 || port > 65535)
      failure = "expected \"PORT <n>\" as the first line, got \"" + line + "\"";
    else
      port_ = static_cast<uint16_t>(port);
  }
  if (!failure.empty()) {
    // Kills and reaps the child and closes the pipe before throwing, since no destructor runs for
    // an object whose constructor threw.
    stop();
    throw std::runtime_error("SimProcess: " + argv[0] + ": " + failure);
  }
  // The thread gets its own copy of the descriptor and throws away everything it reads until end
  // of file or a real error.
  drain_ = std::thread([fd = out_fd_] {
    char buf[4096];
    while (true) {
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      break;
    }
  });
}

SimProcess::~SimProcess() {
  stop();
}

bool SimProcess::running() const {
  if (pid_ <= 0 || exited_) return false;
  // Once reaped, exited_ stops further waits on a pid that is no longer this process's child.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

int SimProcess::stop() {
  int status = -1;
  // Already reaped by running(), so only the stored status is returned.
  if (pid_ > 0 && exited_) {
    status = status_;
    pid_ = -1;
  } else if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      // ECHILD means there is no such child left to wait for, which is treated as reaped.
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After the two-second grace, SIGKILL cannot be caught, so the blocking wait that follows
    // ends.
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // The child is gone, so the drain thread sees end of file and ends.
  if (drain_.joinable()) drain_.join();
  // Closed only after the join, so the drain thread never reads a closed or reused descriptor.
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
  return status;
}

}  // namespace quillon::test
