// dxtrade-sim: runs the simulated DXtrade server on 127.0.0.1 until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sim.h"

namespace {

void usage() {
  std::cerr << "usage: dxtrade-sim [--port N] [--tls-cert FILE --tls-key FILE] [--user U]\n"
               "                   [--password P] [--quote-interval-ms N] [--seed N]\n"
               "                   [--batch-messages N] [--locate-ttl-ms N]\n"
               "                   [--locate-quote-delay-ms N] [--compress gzip|deflate|br|zstd]\n"
               "                   [--ping-interval-ms N] [--depth-interval-ms N]\n"
               "                   [--print-interval-ms N] [--burst-interval-ms N] [--verbose]\n"
               "  market data of watched symbols: a book change every --depth-interval-ms\n"
               "  (default 200), one to three prints every --print-interval-ms (default 250),\n"
               "  a burst of 10-50 prints about every --burst-interval-ms (default 8000);\n"
               "  each roughly, and 0 turns it off\n";
}

}  // namespace

// Parses the options, starts the server, prints its port, then blocks until SIGINT or SIGTERM and
// stops it.
int main(int argc, char** argv) {
  quillon::sim::DxSimOptions opts;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Consumes the next argument as this flag's value; a flag at the end throws, which the catch
      // below turns into usage and exit code 2.
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--port")
        opts.port = static_cast<uint16_t>(std::stoul(next()));
      else if (a == "--tls-cert")
        opts.tls_cert_file = next();
      else if (a == "--tls-key")
        opts.tls_key_file = next();
      else if (a == "--user")
        opts.username = next();
      else if (a == "--password")
        opts.password = next();
      else if (a == "--quote-interval-ms")
        opts.quote_interval_ms = std::stoi(next());
      else if (a == "--seed")
        opts.seed = static_cast<uint32_t>(std::stoul(next()));
      else if (a == "--batch-messages")
        opts.batch_messages = std::stoi(next());
      else if (a == "--locate-ttl-ms")
        opts.locate_ttl_ms = std::stoi(next());
      else if (a == "--locate-quote-delay-ms")
        opts.locate_quote_delay_ms = std::stoi(next());
      else if (a == "--compress")
        opts.compress = next();
      else if (a == "--ping-interval-ms")
        opts.ping_interval_ms = std::stoi(next());
      else if (a == "--depth-interval-ms")
        opts.depth_interval_ms = std::stoi(next());
      else if (a == "--print-interval-ms")
        opts.print_interval_ms = std::stoi(next());
      else if (a == "--burst-interval-ms")
        opts.burst_interval_ms = std::stoi(next());
      else if (a == "--verbose")
        opts.verbose = true;
      else if (a == "--help" || a == "-h") {
        usage();
        return 0;
      } else {
        throw std::invalid_argument("unknown argument " + a);
      }
    }
    // Both TLS files or neither; one alone is refused here rather than silently serving plain
    // http.
    if (opts.tls_cert_file.has_value() != opts.tls_key_file.has_value())
      throw std::invalid_argument("--tls-cert and --tls-key go together");
  } catch (const std::exception& e) {
    std::cerr << "dxtrade-sim: " << e.what() << "\n";
    usage();
    return 2;
  }

  // Signals are taken by sigwait below, so every thread must have them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask is set before start creates the io thread, which inherits it, so the signals stay
  // pending for sigwait instead of reaching that thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  quillon::sim::DxtradeSim sim(opts);
  try {
    sim.start();
  } catch (const std::exception& e) {
    std::cerr << "dxtrade-sim: cannot start: " << e.what() << "\n";
    return 1;
  }
  // The port goes to stdout and is flushed at once, so a reader on a pipe gets it even with --port
  // 0; the human-readable line goes to stderr.
  std::printf("PORT %u\n", static_cast<unsigned>(sim.port()));
  std::fflush(stdout);
  std::cerr << "dxtrade-sim: listening on " << sim.base_url() << " (user " << opts.username
            << ")\n";

  int sig = 0;
  // Blocks until one of the two blocked signals is pending; stop then joins the io thread before
  // main returns.
  sigwait(&set, &sig);
  sim.stop();
  return 0;
}
