// Frames made by several workers at once leave in the order they came, whoever finished first;
// a full queue pushes out its oldest waiting frame and counts it; a flush lets the waiting ones
// go and returns once every frame begun is handed on.
#include "platform/vfw/frame_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Item {
  int number = -1;
};

// Blocks the workers until opened; counts the items begun.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int begun = 0;
  void Pass() {
    std::unique_lock<std::mutex> locked(lock);
    ++begun;
    changed.notify_all();
    changed.wait(locked, [this] { return open; });
  }
  void WaitBegun(int count) {
    std::unique_lock<std::mutex> locked(lock);
    ASSERT_TRUE(changed.wait_for(locked, 5s, [&] { return begun >= count; }));
  }
  void Open() {
    const std::lock_guard<std::mutex> locked(lock);
    open = true;
    changed.notify_all();
  }
};

TEST(FrameWorkers, FramesMadeAtOnceLeaveInTheOrderTheyCame) {
  constexpr int kItems = 120;
  std::atomic<int> inMaking{0}, mostAtOnce{0};
  std::vector<int> delivered;  // one deliverer at a time, by contract
  std::atomic<bool> deliveredAtOnce{false};
  std::atomic<int> delivering{0}, deliveredCount{0};
  {
    FrameWorkers<Item> workers(
        4, kItems,
        [&](Item& item) {
          const int now = ++inMaking;
          for (int most = mostAtOnce.load();
               now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
          }
          // Later frames often finish sooner than earlier ones.
          std::this_thread::sleep_for(std::chrono::microseconds(200 * ((item.number * 7) % 5)));
          --inMaking;
        },
        [&](Item&& item) {
          if (++delivering > 1) deliveredAtOnce = true;
          delivered.push_back(item.number);
          --delivering;
          ++deliveredCount;
        },
        [](Item&&, bool) { ADD_FAILURE() << "nothing is let go when the queue has room"; });
    for (int i = 0; i < kItems; ++i) workers.Submit(Item{i});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (deliveredCount.load() < kItems && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    workers.Flush();
    EXPECT_EQ(workers.Dropped(), 0u);
  }
  ASSERT_EQ(delivered.size(), std::size_t(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(delivered[std::size_t(i)], i);
  EXPECT_GE(mostAtOnce.load(), 2) << "more than one frame in the making at a time";
  EXPECT_FALSE(deliveredAtOnce.load());
}

TEST(FrameWorkers, AFullQueuePushesOutItsOldestWaitingFramesAndFlushLetsTheRestGo) {
  struct Case {
    const char* name;
    bool flushBeforeOpening;
    std::vector<int> delivered;
    std::vector<int> dropped;  // pushed out by newer frames
    std::vector<int> flushed;  // let go by the flush
  };
  const std::vector<Case> cases = {
      {"opened", false, {0, 1, 8, 9}, {2, 3, 4, 5, 6, 7}, {}},
      {"flushed", true, {0, 1}, {2, 3, 4, 5, 6, 7}, {8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::mutex seenLock;
    std::vector<int> delivered, dropped, flushed;
    {
      FrameWorkers<Item> workers(
          2, 2, [&](Item&) { gate.Pass(); },
          [&](Item&& item) {
            const std::lock_guard<std::mutex> locked(seenLock);
            delivered.push_back(item.number);
          },
          [&](Item&& item, bool pushedOut) {
            const std::lock_guard<std::mutex> locked(seenLock);
            (pushedOut ? dropped : flushed).push_back(item.number);
          });
      workers.Submit(Item{0});
      workers.Submit(Item{1});
      gate.WaitBegun(2);  // both workers busy: what follows waits
      for (int i = 2; i < 10; ++i) workers.Submit(Item{i});
      EXPECT_EQ(workers.Dropped(), 6u);
      if (c.flushBeforeOpening) {
        std::thread opener([&] {
          std::this_thread::sleep_for(50ms);
          gate.Open();
        });
        workers.Flush();  // returns only once 0 and 1 are delivered
        {
          const std::lock_guard<std::mutex> locked(seenLock);
          EXPECT_EQ(delivered, c.delivered);
        }
        opener.join();
      } else {
        gate.Open();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
          std::this_thread::sleep_for(1ms);
          const std::lock_guard<std::mutex> locked(seenLock);
          all = delivered.size() == c.delivered.size();
        }
        workers.Flush();
      }
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(flushed, c.flushed);
  }
}

}  // namespace
