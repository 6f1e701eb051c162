// tws-sim: runs the simulated TWS on 127.0.0.1 until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tools/tws-sim/tws_sim.h"

int main(int argc, char** argv) {
  int port = 0;
  bool entitled = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a.rfind("--port=", 0) == 0) {
      port = std::atoi(a.c_str() + 7);
    } else if (a == "--no-market-data") {
      entitled = false;  // quotes fall back to delayed data
    } else {
      std::fprintf(stderr, "usage: tws-sim [--port N] [--no-market-data]\n");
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
    int sig = 0;
    sigwait(&set, &sig);
    sim.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
