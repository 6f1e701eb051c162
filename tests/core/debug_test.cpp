/*
 * Checks the debug log switch, the timestamped line format and the dbg value formatter. The switch
 * is cached for the whole process, so each switch case runs in a forked child. The child sends a
 * failure text back through a pipe, and the parent checks the child's exit status.
 * state_lines_with_debug_env sets or clears QUILLON_DEBUG, then drives an AppState, so any
 * "[state]" lines appear in the captured stderr beside a log_always line.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include "core/debug.h"
#include "core/state.h"
#include "support/test_support.h"

namespace quillon {
namespace {

// The debug switch is cached once per process, so each case runs in a fresh child.
// The child returns an empty text on success or a description of the failure.
void in_child(const std::function<std::string()>& body) {
  // The child writes its failure text into the pipe, and the parent reads it until end of file, so
  // a failure shows up as the message of the parent's expectation.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child only writes, so it drops the read end.
    close(fds[0]);
    std::string failure = body();
    (void)!write(fds[1], failure.data(), failure.size());
    // _exit ends the child without running atexit handlers or flushing stdio buffers copied from
    // the parent, so gtest's state in the child cannot report anything twice.
    _exit(failure.empty() ? 0 : 1);
  }
  // The parent must close its copy of the write end, or read would never see end of file and the
  // loop would block after the child exits.
  close(fds[1]);
  std::string failure;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) failure.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // The child is reaped only after the pipe has been drained, so a child whose failure text is
  // larger than the pipe buffer cannot deadlock against a parent stuck in waitpid.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << failure;
}

// With set_after_first_check the variable is absent when the switch is first read and set to "1"
// only afterwards, which shows that a later change is ignored.
std::string state_lines_with_debug_env(const char* value, bool set_after_first_check = false) {
  if (value && !set_after_first_check) {
    setenv("QUILLON_DEBUG", value, 1);
  } else {
    unsetenv("QUILLON_DEBUG");
  }
  test::StderrCapture cap;
  AppState s;
  s.apply(event::Heartbeat{});  // no line for heartbeats
  (void)debug_enabled();
  if (set_after_first_check) setenv("QUILLON_DEBUG", "1", 1);
  s.apply(event::AccountSwitched{"A"});
  log_always("always here");
  return cap.finish();
}

// Three children, each with a fresh cache: no variable gives no state lines but log_always still
// prints; an empty value still enables; a value set after the first check has no effect.
TEST(DebugLog, SwitchIsReadOnceFromTheEnvironment) {
  in_child([] {
    std::string out = state_lines_with_debug_env(nullptr);
    if (out.find("[state]") != std::string::npos) return "debug line without QUILLON_DEBUG: " + out;
    if (out.find("] always here\n") == std::string::npos) return "log_always missing: " + out;
    return std::string();
  });
  in_child([] {
    std::string out = state_lines_with_debug_env("");
    if (out.find("[state] ACCOUNT_SWITCHED: old=None new=A\n") == std::string::npos)
      return "empty QUILLON_DEBUG should enable: " + out;
    return std::string();
  });
  in_child([] {
    std::string out = state_lines_with_debug_env("1", /*set_after_first_check=*/true);
    if (out.find("[state]") != std::string::npos) return "late QUILLON_DEBUG took effect: " + out;
    return std::string();
  });
}

TEST(DebugLog, TimestampedLineInLocalTime) {
  in_child([] {
    // TZ is changed between the two local_timestamp calls in the same process, so the timestamp
    // must follow the zone at each call rather than one fixed at start.
    setenv("TZ", "UTC", 1);
    test::StderrCapture cap;
    log_always("hello");
    std::string utc = local_timestamp();
    setenv("TZ", "Asia/Kolkata", 1);  // UTC+05:30, no daylight saving
    std::string ist = local_timestamp();
    std::string out = cap.finish();
    std::regex line(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] hello\n$)");
    if (!std::regex_match(out, line)) return "bad line: " + out;
    // In "YYYY-MM-DD HH:MM:SS.mmm" the hours sit at offset 11 and the minutes at offset 14; both
    // are turned into minutes after midnight.
    int utc_min = std::stoi(utc.substr(11, 2)) * 60 + std::stoi(utc.substr(14, 2));
    int ist_min = std::stoi(ist.substr(11, 2)) * 60 + std::stoi(ist.substr(14, 2));
    // Wraps the difference into 0..1439 to handle a day boundary: UTC 23:50 is 1430 and IST 05:20
    // is 320, so 320-1430 = -1110, -1110 % 1440 = -1110, +1440 = 330.
    int diff = ((ist_min - utc_min) % 1440 + 1440) % 1440;
    // The one-minute margin allows the clock to cross a minute between the two calls.
    if (diff < 329 || diff > 331) return "TZ not honoured: " + utc + " vs " + ist;
    return std::string();
  });
}

// Values are written in a tagged form: an optional is None or Some(...), a double keeps a decimal
// point ("1.0"), and strings are quoted with quotes and newlines escaped.
TEST(DebugForm, Values) {
  EXPECT_EQ(dbg(std::optional<double>()), "None");
  EXPECT_EQ(dbg(std::optional<double>(1.0)), "Some(1.0)");
  EXPECT_EQ(dbg(std::optional<double>(0.25)), "Some(0.25)");
  EXPECT_EQ(dbg(std::optional<std::string>("a")), "Some(\"a\")");
  EXPECT_EQ(dbg(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(dbg(std::map<std::string, std::string>{{"k", "v"}}), R"({"k": "v"})");
  EXPECT_EQ(dbg(std::string("q\"\n")), R"("q\"\n")");
}

}  // namespace
}  // namespace quillon
