// A recording file's short queue and the worker thread that writes it, so that whoever hands
// over frames never waits for an encoder or a disk. Frames and sound are copied in and written
// in the order given; only frames count against the queue's room, so a frame that finds it full
// is not taken (the caller drops and counts it) while sound always is. Buffers are kept from
// item to item: once the queue has been full once, handing over allocates nothing.
//
// Thread context: Start, PushFrame, PushSound and Close on the thread that owns the file (the
// GUI thread); the put and end functions on the worker, one item at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WriteQueue {
 public:
  enum class Stream : std::uint8_t { Video = 0, Sound = 1 };
  struct Item {
    Stream stream = Stream::Video;
    std::int64_t time = 0;  // on the stream's clock: frame periods, sample frames
    std::vector<std::uint8_t> bytes;
  };
  // Writes one item; false when the file failed: what follows is let go unwritten.
  using Put = std::function<bool(const Item&)>;
  // Ends the file once everything given before Close is put (or let go after a failure).
  using End = std::function<void()>;

  // How many frames of this size may wait: a second or so of small frames, a few large ones.
  static std::size_t RoomFor(std::size_t frameBytes);

  WriteQueue() = default;
  // Closes the queue when Close was not called.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Starts the worker with room for `frames` waiting frames (at least one).
  void Start(std::size_t frames, Put put, End end);
  // Copies a frame in; false, taking nothing, when the queue is full, closed or failed.
  bool PushFrame(std::int64_t time, const std::uint8_t* data, std::size_t bytes);
  // Copies sound in behind what waits; false only when the queue is closed or failed.
  bool PushSound(std::int64_t time, const std::uint8_t* data, std::size_t bytes);
  // Lets the worker put what waits and end the file, then joins it. Nothing is taken after.
  void Close();

  // True once a put failed.
  bool Failed() const { return failed_.load(); }
  std::size_t Room() const { return room_; }

 private:
  void Work();
  // Under the lock: a buffer kept for `stream`, or a new one.
  std::vector<std::uint8_t> TakeBuffer(Stream stream);
  void Enqueue(Item item);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // A ring of waiting items (a deque would allocate as it cycles): `count_` items from `head_`.
  std::vector<Item> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t frames_ = 0;                           // frames waiting, or being copied in
  std::vector<std::vector<std::uint8_t>> spare_[2];  // kept buffers, by stream
  bool closing_ = false;
  std::size_t room_ = 0;
  Put put_;
  End end_;
  std::thread worker_;
  std::atomic<bool> failed_{false};
};
