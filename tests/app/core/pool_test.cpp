// The command pool: it grows with the jobs that run at once, keeps a few sleeping threads and lets
// the others go, and never queues a job behind a busy thread because a burst counted a sleeper twice.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/core/pool.hpp"
#include "eventually.hpp"

// The file's own namespace: app_tests compiles its files together (a unity build), where two
// files' helpers, fixtures and using-directives would otherwise meet.
namespace core_pool_test {

using namespace pelmora;
using pelmora::testing::eventually;

// Jobs that hold their thread until the gate opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0}, finished{0};
  std::function<void()> job() {
    return [this] {
      ++running;
      std::unique_lock l(m);
      cv.wait(l, [&] { return open; });
      ++finished;
    };
  }
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
};

// Opens the gate when the test ends, however it ends, before the pool waits for its jobs.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.release(); }
};

TEST(Pool, GrowsWithTheJobsAtOnceThenKeepsOnlyAFewSleepers) {
  Gate gate;
  Pool pool;
  OpenAtEnd open_at_end{gate};
  constexpr int kAtOnce = 6;
  for (int i = 0; i < kAtOnce; ++i) pool.submit(gate.job());
  ASSERT_TRUE(eventually([&] { return gate.running == kAtOnce; })) << "each blocked job has a thread of its own";
  EXPECT_EQ(pool.threads(), size_t{kAtOnce});

  gate.release();
  ASSERT_TRUE(eventually([&] { return gate.finished == kAtOnce && pool.threads() == Pool::kIdleKept; }))
      << "threads: " << pool.threads();
  EXPECT_EQ(pool.idle(), Pool::kIdleKept);

  // A sleeper takes the next job: the pool does not grow for it.
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  ASSERT_TRUE(eventually([&] { return ran.load() && pool.idle() == Pool::kIdleKept; }));
  EXPECT_EQ(pool.threads(), Pool::kIdleKept);
}

TEST(Pool, ABurstGivesEachJobAThreadEvenWithOneSleeper) {
  Gate gate;
  Pool pool;
  OpenAtEnd open_at_end{gate};
  std::atomic<bool> warmed{false};
  pool.submit([&] { warmed = true; });
  ASSERT_TRUE(eventually([&] { return warmed.load() && pool.idle() == 1; }));

  // A long job and a short one, queued back to back while one thread sleeps: the short one must not
  // wait for the long one to end.
  std::atomic<bool> short_done{false};
  pool.submit(gate.job());
  pool.submit([&] { short_done = true; });
  EXPECT_TRUE(eventually([&] { return short_done.load(); })) << "the short job waited behind the long one";
  gate.release();
}

}  // namespace core_pool_test
