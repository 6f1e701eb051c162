// post_to_main: the one way work reaches the GTK thread from any other thread.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillon {

// Jobs waiting for a main context to run them. Every job runs at most once, on the
// thread that iterates the context, in the order posted (for the same delay). Once
// closed (the loop is over for good) the jobs still waiting are destroyed unrun and
// new ones are refused, so nothing a job holds is kept for a loop that never comes.
class MainPosts {
 public:
  // `context`: the main context to run on; nullptr for the default (GTK's) one.
  explicit MainPosts(GMainContext* context = nullptr) : context_(context) {
    if (context_) g_main_context_ref(context_);
  }
  ~MainPosts() {
    close();
    if (context_) g_main_context_unref(context_);
  }
  MainPosts(const MainPosts&) = delete;
  MainPosts& operator=(const MainPosts&) = delete;

  // Any thread. Runs `job` on the context's thread after `delay` (0: as soon as it
  // iterates). False, with `job` destroyed on the calling thread, once closed.
  bool post(std::function<void()> job,
            std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    auto* pending = new Pending{this, std::move(job)};
    GSource* source = delay.count() > 0 ? g_timeout_source_new(static_cast<guint>(delay.count()))
                                        : g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &MainPosts::run, pending, &MainPosts::forget);
    bool attached = false;
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        pending_.insert(source);
        g_source_attach(source, context_);  // the context takes its own reference
        attached = true;
      }
    }
    // Ours goes: an attached source lives until it has run or is destroyed; one not
    // attached is freed here, and `pending` and the job with it.
    g_source_unref(source);
    return attached;
  }

  // The context's thread, once its loop has ended: destroys the jobs still waiting
  // and refuses any posted from now on.
  void close() {
    std::vector<GSource*> waiting;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      waiting.assign(pending_.begin(), pending_.end());
      pending_.clear();
      for (GSource* s : waiting) g_source_ref(s);
    }
    for (GSource* s : waiting) {
      g_source_destroy(s);  // frees its job through `forget`
      g_source_unref(s);
    }
  }

 private:
  struct Pending {
    MainPosts* owner;
    std::function<void()> job;
  };

  static gboolean run(gpointer data) {
    auto* p = static_cast<Pending*>(data);
    {
      std::lock_guard lk(p->owner->mu_);
      p->owner->pending_.erase(g_main_current_source());
    }
    if (p->job) std::exchange(p->job, nullptr)();
    return G_SOURCE_REMOVE;
  }
  static void forget(gpointer data) { delete static_cast<Pending*>(data); }

  GMainContext* context_;
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_set<GSource*> pending_;
};

// The GTK thread's posts (the default main context), for the whole process.
inline MainPosts& main_posts() {
  static MainPosts posts;
  return posts;
}

// Any thread: runs `job` on the GTK thread after `delay`; false (the job destroyed
// unrun) once the main loop is over.
inline bool post_to_main(std::function<void()> job,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return main_posts().post(std::move(job), delay);
}

}  // namespace quillon
