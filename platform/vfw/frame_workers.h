// Several frames made at once, handed on in the order they were taken. A capture session whose
// frames cost more than one core can make at the camera's rate (motion JPEG at large sizes)
// gives each frame to one of a few workers; each worker has its own decoder and scratch (the
// pixel module keeps them per thread). Finished frames leave in the order they were submitted,
// whichever worker finished first. The queue of frames not yet begun is bounded: a frame
// submitted while it is full pushes out the oldest waiting one, counted as dropped, so memory
// stays bounded and the newest frames win.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

template <class Item>
class FrameWorkers {
 public:
  // `make` runs on a worker, on one item at a time per worker; `deliver` is called with each
  // item made, in submission order, one call at a time, on whichever worker finished the item
  // it was waiting for; `letGo` with each item never begun (`dropped`: pushed out by a newer
  // one; else let go by Flush), on the thread that let it go. `waiting` frames at most wait
  // for a free worker.
  FrameWorkers(std::size_t threads, std::size_t waiting, std::function<void(Item&)> make,
               std::function<void(Item&&)> deliver, std::function<void(Item&&, bool)> letGo)
      : waitingMax_(waiting ? waiting : 1),
        make_(std::move(make)),
        deliver_(std::move(deliver)),
        letGo_(std::move(letGo)) {
    for (std::size_t i = 0; i < (threads ? threads : 1); ++i) {
      threads_.emplace_back([this] { Work(); });
    }
  }
  ~FrameWorkers() {
    {
      const std::lock_guard<std::mutex> locked(lock_);
      ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  FrameWorkers(const FrameWorkers&) = delete;
  FrameWorkers& operator=(const FrameWorkers&) = delete;

  std::size_t Threads() const { return threads_.size(); }

  void Submit(Item item) {
    std::vector<Item> pushedOut;
    {
      const std::lock_guard<std::mutex> locked(lock_);
      if (waiting_.size() >= waitingMax_) {
        // The oldest frame not begun gives way; its place in the order is skipped.
        finished_.emplace(waiting_.front().first, Slot{});
        pushedOut.push_back(std::move(waiting_.front().second));
        waiting_.pop_front();
        ++dropped_;
      }
      waiting_.emplace_back(next_++, std::move(item));
    }
    wake_.notify_one();
    for (Item& gone : pushedOut) letGo_(std::move(gone), true);
    // A skipped place may have been the one the order waited for.
    Advance();
  }

  // Frames not begun are let go (not counted); waits until every frame begun is delivered.
  void Flush() {
    std::deque<std::pair<std::uint64_t, Item>> gone;
    std::unique_lock<std::mutex> locked(lock_);
    for (auto& entry : waiting_) finished_.emplace(entry.first, Slot{});
    gone.swap(waiting_);
    locked.unlock();
    for (auto& entry : gone) letGo_(std::move(entry.second), false);
    Advance();
    locked.lock();
    idle_.wait(locked, [this] { return delivered_ == next_; });
  }

  // Frames pushed out of the waiting queue since the start.
  std::uint64_t Dropped() const {
    const std::lock_guard<std::mutex> locked(lock_);
    return dropped_;
  }

 private:
  struct Slot {
    bool made = false;
    Item item{};
  };

  void Work() {
    std::unique_lock<std::mutex> locked(lock_);
    for (;;) {
      wake_.wait(locked, [this] { return ending_ || !waiting_.empty(); });
      if (ending_) return;
      auto [number, item] = std::move(waiting_.front());
      waiting_.pop_front();
      locked.unlock();
      make_(item);
      locked.lock();
      finished_.emplace(number, Slot{true, std::move(item)});
      locked.unlock();
      Advance();
      locked.lock();
    }
  }

  // Delivers what is finished in order, on one thread at a time.
  void Advance() {
    std::unique_lock<std::mutex> locked(lock_);
    if (delivering_) return;
    delivering_ = true;
    for (auto head = finished_.find(delivered_); head != finished_.end();
         head = finished_.find(delivered_)) {
      Slot slot = std::move(head->second);
      finished_.erase(head);
      if (slot.made) {
        locked.unlock();
        deliver_(std::move(slot.item));
        slot = {};  // what the item holds goes before the next is looked at
        locked.lock();
      }
      ++delivered_;
    }
    delivering_ = false;
    const bool idle = delivered_ == next_;
    locked.unlock();
    if (idle) idle_.notify_all();
  }

  const std::size_t waitingMax_;
  const std::function<void(Item&)> make_;
  const std::function<void(Item&&)> deliver_;
  const std::function<void(Item&&, bool)> letGo_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::pair<std::uint64_t, Item>> waiting_;
  std::map<std::uint64_t, Slot> finished_;
  std::uint64_t next_ = 0;       // the number the next frame submitted gets
  std::uint64_t delivered_ = 0;  // every frame numbered below it was delivered or skipped
  std::uint64_t dropped_ = 0;
  bool delivering_ = false;
  bool ending_ = false;
  std::vector<std::thread> threads_;  // last: they start once everything above is made
};
