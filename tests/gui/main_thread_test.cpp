// post_to_main's queue on a private main context: jobs from any thread run once each,
// on the context's thread, and none outlives the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gui/main_thread.h"

namespace quillon::test {
namespace {

// A main context of the test's own, iterated by the test's thread.
struct PrivateLoop {
  PrivateLoop() : context(g_main_context_new()) {}
  ~PrivateLoop() { g_main_context_unref(context); }
  // Iterates until `done` holds (bounded, so a lost job fails rather than hangs).
  bool run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 100000 && !done(); ++i) g_main_context_iteration(context, FALSE);
    return done();
  }
  GMainContext* context;
};

TEST(PostToMain, JobsFromManyThreadsRunOnceEachInTheirOrderOnTheLoopsThread) {
  PrivateLoop loop;
  MainPosts posts(loop.context);
  constexpr int kThreads = 4, kJobs = 200;
  std::vector<std::vector<int>> ran(kThreads);  // touched only on the loop's thread
  std::atomic<int> wrong_thread{0};
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i)
        ASSERT_TRUE(posts.post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) ++wrong_thread;
          ran[t].push_back(i);
        }));
    });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(loop.run_until([&] {
    for (auto& r : ran)
      if (r.size() < kJobs) return false;
    return true;
  }));
  g_main_context_iteration(loop.context, FALSE);  // nothing more may come
  EXPECT_EQ(wrong_thread, 0);
  for (auto& r : ran) {
    ASSERT_EQ(r.size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(r[i], i);
  }
}

TEST(PostToMain, ADelayedJobLetsLaterOnesPass) {
  PrivateLoop loop;
  MainPosts posts(loop.context);
  std::vector<std::string> ran;
  ASSERT_TRUE(posts.post([&] { ran.push_back("later"); }, std::chrono::milliseconds(20)));
  ASSERT_TRUE(posts.post([&] { ran.push_back("now"); }));
  ASSERT_TRUE(loop.run_until([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "later"}));
}

// Once the loop is over, what waits for it is let go at once (with everything it
// holds) and nothing new is taken: no job waits for a loop that will never run.
TEST(PostToMain, ClosingLetsGoOfWaitingJobsAndRefusesNewOnes) {
  PrivateLoop loop;
  auto held = std::make_shared<int>(0);
  bool ran = false;
  {
    MainPosts posts(loop.context);
    ASSERT_TRUE(posts.post([held, &ran] { ran = true; }));
    ASSERT_TRUE(posts.post([held, &ran] { ran = true; }, std::chrono::seconds(60)));
    EXPECT_EQ(held.use_count(), 3);
    posts.close();
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(posts.post([held, &ran] { ran = true; }));
    EXPECT_EQ(held.use_count(), 1);
  }
  for (int i = 0; i < 10; ++i) g_main_context_iteration(loop.context, FALSE);
  EXPECT_FALSE(ran);
  // A queue that goes without being closed lets go of its jobs all the same.
  {
    MainPosts posts(loop.context);
    ASSERT_TRUE(posts.post([held] {}));
  }
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace quillon::test
