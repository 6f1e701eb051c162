// quillon-cli as a user runs it: a separate process against each simulator, judged
// by its exit status and what it printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "sim_client.h"
#include "support/sim_process.h"
#include "support/test_support.h"

extern char** environ;

namespace quillon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One run of the command line: started at once, output in files, waited for.
class CliRun {
 public:
  explicit CliRun(const std::vector<std::string>& args) {
    dir_ = fs::temp_directory_path() /
           fs::path("quillon-cli-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    std::vector<std::string> argv = {QUILLON_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~CliRun() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool started() const { return pid_ > 0; }
  std::string out() const { return test::read_file((dir_ / "out").string()); }
  std::string err() const { return test::read_file((dir_ / "err").string()); }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Waits until standard output holds `text` (true) or `limit` passes.
  bool wait_output(const std::string& text, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The wait status once the process ended, or nothing after `limit` (then killed).
  std::optional<int> finish(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// A private HOME whose configuration names one simulator.
class CliAgainstSims : public ::testing::Test {
 protected:
  void use_dxtrade() {
    dx_ = std::make_unique<test::SimProcess>(
        std::vector<std::string>{DXTRADE_SIM_PATH, "--quote-interval-ms", "100", "--user",
                                 "cli-user", "--password", "cli-pass"});
    ASSERT_TRUE(save_credentials("cli-user", "cli-pass").ok());
    write_config("[broker]\nbase_url = \"http://127.0.0.1:" + std::to_string(dx_->port()) + "\"\n");
  }
  void use_tws() {
    tws_ = std::make_unique<test::SimProcess>(std::vector<std::string>{TWS_SIM_PATH});
    write_config(
        "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = \"127.0.0.1:" +
        std::to_string(tws_->port()) + "\"\n");
  }
  void use(const std::string& broker) {
    if (broker == "dxtrade")
      use_dxtrade();
    else
      use_tws();
  }
  // Adds `text` to the end of the configuration written by use().
  void add_config(const std::string& text) {
    write_config(test::read_file(home_.path() + "/.config/quillon/config.toml") + text);
  }
  void write_config(const std::string& text) {
    fs::create_directories(fs::path(home_.path()) / ".config/quillon");
    test::write_file(home_.path() + "/.config/quillon/config.toml", text);
  }
  std::string dx_base() const { return "http://127.0.0.1:" + std::to_string(dx_->port()); }

  test::TempHome home_;
  std::unique_ptr<test::SimProcess> dx_;
  std::unique_ptr<test::SimProcess> tws_;
};

// The first snapshot line carries "current_account"; the run then ends by itself.
TEST_F(CliAgainstSims, StreamEndsWithExitZeroWhenItsTimeRunsOut) {
  for (const std::string broker : {"dxtrade", "ibkr"}) {
    SCOPED_TRACE(broker);
    use(broker);
    CliRun run({"stream", "--seconds", "2"});
    ASSERT_TRUE(run.started());
    auto status = run.finish(60s);
    ASSERT_TRUE(status) << "still running; stderr:\n" << run.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status) << "\n"
                                                                 << run.err();
    EXPECT_NE(run.out().find("\"current_account\""), std::string::npos) << run.out();
    EXPECT_EQ(run.err().find("terminate called"), std::string::npos) << run.err();
  }
}

// A symbol watched from the terminal: its quotes, book and prints come with the
// account's events, on either broker.
TEST_F(CliAgainstSims, StreamWatchesQuotesBookAndPrints) {
  for (const std::string broker : {"dxtrade", "ibkr"}) {
    SCOPED_TRACE(broker);
    use(broker);
    CliRun run({"stream", "--quotes", "AAPL", "MSFT", "--depth", "AAPL", "--tape", "AAPL",
                "--seconds", "60"});
    for (const char* event :
         {R"("event":"PriceUpdate")", R"("event":"DepthUpdate")", R"("event":"Trade")"})
      EXPECT_TRUE(run.wait_output(event, 30s)) << event << " never came; stderr:\n" << run.err();
    EXPECT_NE(run.out().find("MSFT"), std::string::npos);
    run.signal(SIGTERM);
    auto status = run.finish(30s);
    ASSERT_TRUE(status) << "did not stop; stderr:\n" << run.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 143)
        << describe_status(*status) << "\n"
        << run.err();
    EXPECT_EQ(run.err().find("releasing"), std::string::npos) << run.err();
  }
}

TEST_F(CliAgainstSims, StopSignalsEndTheStreamCleanly) {
  struct Case {
    std::string broker;
    int sig;
    int code;
  } cases[] = {{"dxtrade", SIGTERM, 143}, {"ibkr", SIGTERM, 143}, {"ibkr", SIGINT, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker + " signal " + std::to_string(c.sig));
    use(c.broker);
    CliRun run({"stream"});
    ASSERT_TRUE(run.wait_output("\"current_account\"", 60s)) << run.err();
    run.signal(c.sig);
    auto status = run.finish(30s);
    ASSERT_TRUE(status) << "did not stop; stderr:\n" << run.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.code)
        << describe_status(*status) << "\n"
        << run.err();
  }
}

TEST_F(CliAgainstSims, ALostConnectionIsAFailureWithItsReason) {
  use_dxtrade();
  CliRun run({"stream", "--seconds", "60"});
  ASSERT_TRUE(run.wait_output("\"current_account\"", 60s)) << run.err();
  simtest::Browser control(dx_base());
  ASSERT_EQ(control.request("POST", "/__sim/drop-sockets").status, 200);
  auto status = run.finish(30s);
  ASSERT_TRUE(status) << run.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
  EXPECT_NE(run.err().find("quillon-cli: connection lost"), std::string::npos) << run.err();
}

// Words that are not an order are refused before anything is sent (or even connected).
TEST_F(CliAgainstSims, AnOrderThatIsNotAnOrderIsRefusedAndNothingIsSent) {
  use_dxtrade();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"order", "AAPL", "sideways", "10"}, "Invalid side \"sideways\": expected BUY or SELL"},
      {{"order", "AAPL", "buy", "0"}, "Invalid quantity 0: expected a number above zero"},
      {{"order", "AAPL", "buy", "10", "--type", "limit"}, "A LIMIT order needs a limit price"},
      {{"order", "AAPL", "buy", "10", "--tif", "forever"}, "Invalid time in force \"forever\""},
  };
  simtest::Browser control(dx_base());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    CliRun run(c.args);
    auto status = run.finish(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    EXPECT_NE(run.err().find(c.error), std::string::npos) << run.err();
  }
  auto seen = Json::parse(control.request("GET", "/__sim/requests").body);
  EXPECT_TRUE(seen.empty()) << seen.dump();
}

// The trader's own limits hold on the command line as in the window: a refusal has
// the window's words, exits 2 and sends nothing. No flag goes around them.
TEST_F(CliAgainstSims, TheTradersLimitsRefuseAsInTheWindow) {
  const std::string risk = "\n[risk]\nmax_order_notional = 50000\n";
  for (const std::string broker : {"dxtrade", "ibkr"}) {
    SCOPED_TRACE(broker);
    use(broker);
    add_config(risk);
    // A sell limit at 0.01 is worth what the bid pays, not 200 x 0.01.
    CliRun run({"order", "MSFT", "sell", "200", "--type", "limit", "--limit", "0.01"});
    auto status = run.finish(60s);
    ASSERT_TRUE(status) << run.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << describe_status(*status) << "\n"
                                                                 << run.err();
    EXPECT_NE(run.err().find("quillon-cli: Blocked: order of $"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("exceeds the $50,000.00 notional limit"), std::string::npos)
        << run.err();
    if (broker == "dxtrade") {
      simtest::Browser control(dx_base());
      auto seen = Json::parse(control.request("GET", "/__sim/requests").body);
      for (const auto& r : seen) EXPECT_NE(r.value("path", ""), "/api/orders/single") << r.dump();
    }
  }
}

// Flatten is the way out: past the daily loss limit, with limits no single order
// could pass and no quote asked for, every working order goes and every position
// closes; it exits 0 only once the broker reports flat with nothing working, and
// non-zero with what is left otherwise.
TEST_F(CliAgainstSims, FlattenGetsOutPastEveryLimit) {
  const std::string risk =
      "\n[risk]\ndaily_loss_limit = 0.01\nmax_order_notional = 1\nmax_order_shares = 1\n";
  struct Case {
    std::string broker;
    int code;
    std::vector<std::string> out;  // in standard output
    std::vector<std::string> err;  // in standard error
  } cases[] = {
      {"dxtrade", 0, {"closing AAPL (SELL 100)", "\nflat\n"}, {}},
      // The simulated TWS holds two orders TWS itself placed (client id 0): this
      // session may not cancel them, and says so rather than claim flat.
      {"ibkr",
       1,
       {"closing AAPL (SELL 100)", "closing MSFT (BUY 200)"},
       {"quillon-cli: not flat after", "order 101 working (AAPL BUY 10)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker);
    use(c.broker);
    add_config(risk);
    CliRun run({"flatten", "--wait", "30"});
    auto status = run.finish(90s);
    ASSERT_TRUE(status) << run.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.code)
        << describe_status(*status) << "\nout:\n"
        << run.out() << "\nerr:\n"
        << run.err();
    for (const auto& text : c.out) EXPECT_NE(run.out().find(text), std::string::npos) << run.out();
    for (const auto& text : c.err) EXPECT_NE(run.err().find(text), std::string::npos) << run.err();
    // An opening order after it is refused by the same limits, and sends nothing.
    CliRun buy({"order", "AAPL", "buy", "5"});
    auto refused = buy.finish(60s);
    ASSERT_TRUE(refused) << buy.err();
    EXPECT_TRUE(WIFEXITED(*refused) && WEXITSTATUS(*refused) == 2) << buy.err();
  }
}

}  // namespace
}  // namespace quillon
