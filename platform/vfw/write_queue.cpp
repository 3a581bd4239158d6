#include "platform/vfw/write_queue.h"

#include <algorithm>
#include <utility>

namespace {

// Frames that may wait, and the memory they may take together.
constexpr std::size_t kMostQueued = 8;
constexpr std::size_t kLeastQueued = 2;
constexpr std::size_t kQueueBytes = std::size_t(96) << 20;
// Sound buffers kept beyond this many go: sound comes in many small pieces.
constexpr std::size_t kSpareSound = 64;

std::size_t Index(WriteQueue::Stream stream) { return std::size_t(stream); }

}  // namespace

std::size_t WriteQueue::RoomFor(std::size_t frameBytes) {
  return std::clamp(kQueueBytes / std::max<std::size_t>(frameBytes, 1), kLeastQueued, kMostQueued);
}

WriteQueue::~WriteQueue() { Close(); }

void WriteQueue::Start(std::size_t frames, Put put, End end) {
  room_ = std::max<std::size_t>(frames, 1);
  put_ = std::move(put);
  end_ = std::move(end);
  // Room for every frame plus the sound between them; the ring grows if sound piles up.
  ring_.resize(room_ * 4);
  spare_[Index(Stream::Video)].reserve(room_ + 1);
  spare_[Index(Stream::Sound)].reserve(kSpareSound);
  worker_ = std::thread([this] { Work(); });
}

std::vector<std::uint8_t> WriteQueue::TakeBuffer(Stream stream) {
  std::vector<std::vector<std::uint8_t>>& spare = spare_[Index(stream)];
  if (spare.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(spare.back());
  spare.pop_back();
  return buffer;
}

bool WriteQueue::PushFrame(std::int64_t time, const std::uint8_t* data, std::size_t bytes) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!worker_.joinable() || closing_ || failed_.load() || frames_ >= room_) return false;
    ++frames_;  // its room is taken while it is copied
    buffer = TakeBuffer(Stream::Video);
  }
  buffer.assign(data, data + bytes);  // copied outside the lock, the worker meanwhile busy
  Enqueue({Stream::Video, time, std::move(buffer)});
  return true;
}

bool WriteQueue::PushSound(std::int64_t time, const std::uint8_t* data, std::size_t bytes) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!worker_.joinable() || closing_ || failed_.load()) return false;
    buffer = TakeBuffer(Stream::Sound);
  }
  buffer.assign(data, data + bytes);
  Enqueue({Stream::Sound, time, std::move(buffer)});
  return true;
}

void WriteQueue::Enqueue(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (count_ == ring_.size()) {
      // Sound piled up behind a slow file: the ring doubles, its items in order.
      std::vector<Item> larger(std::max<std::size_t>(ring_.size() * 2, 4));
      for (std::size_t i = 0; i < count_; ++i)
        larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      ring_ = std::move(larger);
      head_ = 0;
    }
    ring_[(head_ + count_) % ring_.size()] = std::move(item);
    ++count_;
  }
  wake_.notify_one();
}

void WriteQueue::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || count_ > 0; });
    if (count_ == 0) break;  // closing, nothing left
    Item item = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    if (item.stream == Stream::Video) --frames_;
    lock.unlock();
    // After a failure the rest is let go: the file takes no more.
    if (!failed_.load() && !put_(item)) failed_ = true;
    lock.lock();
    std::vector<std::vector<std::uint8_t>>& spare = spare_[Index(item.stream)];
    if (item.stream == Stream::Video || spare.size() < kSpareSound) {
      spare.push_back(std::move(item.bytes));
    }
  }
  lock.unlock();
  if (end_) end_();
}

void WriteQueue::Close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}
