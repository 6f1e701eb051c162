// Events waiting for the window's thread: order kept, runs of snapshots collapsed,
// superseded snapshots never copied or serialised.
#include <gtest/gtest.h>

#include "gui/page_queue.h"

namespace quillon::test {
namespace {

AppState with_status(const std::string& status) {
  AppState st;
  st.status = status;
  return st;
}

// "event" or "state:<status>" for each delivered item.
std::vector<std::string> delivered(PageEventQueue& q) {
  std::vector<std::string> out;
  for (auto& r : q.take_all()) {
    if (r.event == "state-update")
      out.push_back("state:" + Json::parse(r.payload)["state"]["status"].get<std::string>());
    else
      out.push_back(r.event + ":" + r.payload);
  }
  return out;
}

TEST(PageEventQueue, CollapsesOnlyConsecutiveSnapshotsAndKeepsOrder) {
  PageEventQueue q;
  EXPECT_TRUE(q.push("connection-status", Json{{"status", "Connected"}}));  // first item: schedule a drain
  EXPECT_FALSE(q.push_state(with_status("s1")));
  EXPECT_FALSE(q.push_state(with_status("s2")));
  EXPECT_FALSE(q.push("short-locate-update", Json{{"id", "1"}}));
  EXPECT_FALSE(q.push_state(with_status("s3")));
  EXPECT_EQ(delivered(q), (std::vector<std::string>{"connection-status:{\"status\":\"Connected\"}", "state:s2",
                                                    "short-locate-update:{\"id\":\"1\"}", "state:s3"}));
  EXPECT_EQ(q.snapshots_replaced(), 1u);
  EXPECT_TRUE(q.push_state(with_status("s4")));  // empty again: schedule again
  EXPECT_EQ(delivered(q), (std::vector<std::string>{"state:s4"}));
}

TEST(PageEventQueue, LazySnapshotsAreReadOnlyWhenTheyCount) {
  PageEventQueue q;
  std::vector<std::string> reads;
  std::string current = "live-1";
  auto reader = [&](const char* name) {
    return [&, name]() -> std::optional<AppState> {
      reads.push_back(name);
      return with_status(current);
    };
  };
  q.push_state_lazy(reader("r1"));
  q.push_state_lazy(reader("r2"));  // supersedes r1, which is never read
  current = "live-2";
  q.push("hotkeys-updated", nullptr);  // fixes r2's snapshot before the event
  current = "live-3";
  q.push_state(with_status("eager"));
  q.push_state_lazy(reader("r3"));  // supersedes the eager copy
  current = "live-4";
  EXPECT_EQ(delivered(q), (std::vector<std::string>{"state:live-2", "hotkeys-updated:null", "state:live-4"}));
  EXPECT_EQ(reads, (std::vector<std::string>{"r2", "r3"}));

  // A reader with nothing to show delivers nothing.
  q.push_state_lazy([] { return std::optional<AppState>(); });
  EXPECT_TRUE(delivered(q).empty());
}

TEST(PageEventQueue, BrokerTextThatIsNotUtf8NeverBreaksDelivery) {
  PageEventQueue q;
  AppState st;
  st.status = std::string("bad \xff byte");
  q.push_state(st);
  auto out = q.take_all();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(Json::accept(out[0].payload));
}

}  // namespace
}  // namespace quillon::test
