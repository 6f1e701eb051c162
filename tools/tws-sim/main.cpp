// tws-sim: runs the simulated TWS on 127.0.0.1 until SIGTERM or SIGINT.
//
// With --control-stdin it also takes one command a line on standard input (see
// tools/tws-sim/control.h for the commands) and answers each on standard output.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tools/tws-sim/control.h"
#include "tools/tws-sim/tws_sim.h"

int main(int argc, char** argv) {
  int port = 0;
  bool entitled = true;
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a.rfind("--port=", 0) == 0) {
      port = std::atoi(a.c_str() + 7);
    } else if (a == "--no-market-data") {
      entitled = false;  // quotes fall back to delayed data
    } else if (a == "--control-stdin") {
      control = true;
    } else {
      std::fprintf(stderr, "usage: tws-sim [--port N] [--no-market-data] [--control-stdin]\n");
      return 2;
    }
  }
  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    quillon::sim::TwsSim::Options options;
    options.port = port;
    options.market_data_entitled = entitled;
    quillon::sim::TwsSim sim(options);
    std::printf("PORT %d\n", sim.port());
    std::fflush(stdout);
    int sig_fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sig_fd < 0) {
      std::perror("signalfd");
      return 1;
    }
    std::string pending;
    for (;;) {
      pollfd fds[2] = {{sig_fd, POLLIN, 0}, {control ? STDIN_FILENO : -1, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) break;
      if (!(fds[1].revents & (POLLIN | POLLHUP))) continue;
      char buf[512];
      ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
      if (n <= 0) {
        control = false;  // standard input closed: only the signals are left
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      if (pending.size() > 4096 && pending.find('\n') == std::string::npos) pending.clear();
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::string text = pending.substr(0, nl);
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::printf("%s\n", quillon::sim::control_line(sim, text).c_str());
        std::fflush(stdout);
      }
    }
    close(sig_fd);
    sim.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
