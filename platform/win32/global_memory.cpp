#include "platform/win32/global_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/logging.h"
#include "platform/win32/global_memory_internal.h"
#include "platform/win32/gui_thread.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/table_counts.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define LUMIPIC_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define LUMIPIC_UNPOISON(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#else
#define LUMIPIC_POISON(address, bytes) ((void)(address), (void)(bytes))
#define LUMIPIC_UNPOISON(address, bytes) ((void)(address), (void)(bytes))
#endif

namespace {

// Memory behind a block. Large storage is recycled: a frame-sized block taken and freed at
// every frame would otherwise be mapped fresh by the allocator each time, and every one of
// its pages faulted in again.
struct Storage {
  std::unique_ptr<std::byte[]> data;
  std::size_t capacity = 0;
};

struct GlobalBlock {
  Storage storage;
  std::size_t shift = 0;  // where the block starts in its storage
  std::size_t size = 0;
  int locks = 0;
  std::byte* Start() const { return storage.data.get() + shift; }
};

constexpr std::size_t kCacheLine = 64;

// Storage below this size comes from the allocator each time: format blocks, small pictures.
// The smallest frames (a 160x120 frame of 8 bits is 19 kB) are above it.
constexpr std::size_t kRecycledFrom = 8 * 1024;
// Kept for reuse at most: a few frames of the largest size.
constexpr std::size_t kPoolEntries = 4;
constexpr std::size_t kPoolBytes = std::size_t(256) << 20;

class StoragePool {
 public:
  StoragePool() { free_.reserve(kPoolEntries + 1); }

  Storage Take(std::size_t bytes) {
    if (bytes >= kRecycledFrom) {
      // The smallest kept storage that fits without wasting more than half of itself.
      auto best = free_.end();
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->capacity >= bytes && it->capacity - bytes <= it->capacity / 2 &&
            (best == free_.end() || it->capacity < best->capacity)) {
          best = it;
        }
      }
      if (best != free_.end()) {
        Storage reused = std::move(*best);
        free_.erase(best);
        freeBytes_ -= reused.capacity;
        LUMIPIC_UNPOISON(reused.data.get(), reused.capacity);
        ++reuses_;
        return reused;
      }
    }
    // Whole pages for recycled storage, so blocks of nearly the same size share it.
    const std::size_t capacity = bytes >= kRecycledFrom ? (bytes + 4095) / 4096 * 4096 : bytes;
    Storage fresh;
    fresh.data.reset(new (std::nothrow) std::byte[capacity]);
    if (fresh.data) fresh.capacity = capacity;
    return fresh;
  }

  void Give(Storage storage) {
    if (storage.capacity < kRecycledFrom || storage.capacity > kPoolBytes) return;
    while (!free_.empty() &&
           (free_.size() >= kPoolEntries || freeBytes_ + storage.capacity > kPoolBytes)) {
      freeBytes_ -= free_.front().capacity;
      LUMIPIC_UNPOISON(free_.front().data.get(), free_.front().capacity);
      free_.erase(free_.begin());  // the longest unused goes back to the system
    }
    // Anything that still reads it after its block was freed is caught by the sanitizer.
    LUMIPIC_POISON(storage.data.get(), storage.capacity);
    freeBytes_ += storage.capacity;
    free_.push_back(std::move(storage));
  }

  // Storage of a block freed while still locked: whoever locked it may still be reading, so
  // it is not handed to the next block; it is kept until the next such block takes its place.
  void Hold(Storage storage) {
    Storage previous = std::exchange(held_, std::move(storage));
    if (previous.data) Give(std::move(previous));
  }

  std::size_t Reuses() const { return reuses_; }

  ~StoragePool() {
    for (Storage& storage : free_) LUMIPIC_UNPOISON(storage.data.get(), storage.capacity);
  }

 private:
  std::vector<Storage> free_;  // capacity for kPoolEntries + 1, taken once
  std::size_t freeBytes_ = 0;
  Storage held_;
  std::size_t reuses_ = 0;
};

// The pool is declared first so that it outlives the blocks.
StoragePool& Pool() {
  static StoragePool pool;
  return pool;
}

HandleTable<GlobalBlock>& Blocks() {
  Pool();
  static HandleTable<GlobalBlock> table;
  return table;
}

}  // namespace

namespace {

// A block; with `aligning`, one whose byte at `alignedOffset` starts a cache line.
HGLOBAL AllocateBlock(UINT flags, std::size_t bytes, bool aligning, std::size_t alignedOffset) {
  if (bytes > std::numeric_limits<std::size_t>::max() - kCacheLine) {
    qCWarning(lcGdi) << "GlobalAlloc: no memory for a block of" << bytes << "bytes";
    return 0;
  }
  aligning = aligning && alignedOffset % 8 == 0;
  GlobalBlock block;
  // One byte beyond the block, so that the address at its end lies in its own storage: memory
  // the allocator puts right after it is then never taken for the block's end by
  // GlobalBytesFrom. It also gives an empty block an address, so a lock of a live block is never
  // null.
  block.storage = Pool().Take((aligning ? bytes + kCacheLine - 8 : bytes) + 1);
  if (!block.storage.data) {
    qCWarning(lcGdi) << "GlobalAlloc: no memory for a block of" << bytes << "bytes";
    return 0;
  }
  if (aligning) {
    // Storage starts 16-byte aligned; a shift of a multiple of 8 keeps the start 8-aligned.
    const auto at = reinterpret_cast<std::uintptr_t>(block.storage.data.get()) + alignedOffset;
    block.shift = (kCacheLine - at % kCacheLine) % kCacheLine;
  }
  if (flags & GMEM_ZEROINIT) std::memset(block.Start(), 0, bytes == 0 ? 1 : bytes);
  block.size = bytes;
  // Handles are never reused: a stale handle kept past GlobalFree finds nothing, never the
  // block that now holds the same storage.
  return Blocks().Add(std::move(block));
}

}  // namespace

HGLOBAL lumipic::platform::GlobalAlloc(UINT flags, std::size_t bytes) {
  if (!GuiThreadOrRefuse(GuiCall::GlobalAlloc)) return 0;
  return AllocateBlock(flags, bytes, false, 0);
}

HGLOBAL GlobalAllocAligningOffset(UINT flags, std::size_t bytes, std::size_t offset) {
  if (!GuiThreadOrRefuse(GuiCall::GlobalAlloc)) return 0;
  return AllocateBlock(flags, bytes, true, offset);
}

void* lumipic::platform::GlobalLock(HGLOBAL handle) {
  if (!GuiThreadOrRefuse(GuiCall::GlobalLock)) return nullptr;
  GlobalBlock* block = Blocks().Find(handle);
  if (!block) return nullptr;
  ++block->locks;
  return block->Start();
}

BOOL lumipic::platform::GlobalUnlock(HGLOBAL handle) {
  if (!GuiThreadOrRefuse(GuiCall::GlobalUnlock)) return FALSE;
  GlobalBlock* block = Blocks().Find(handle);
  if (!block || block->locks == 0) return FALSE;
  return --block->locks > 0 ? TRUE : FALSE;
}

HGLOBAL lumipic::platform::GlobalFree(HGLOBAL handle) {
  if (!GuiThreadOrRefuse(GuiCall::GlobalFree)) return handle;
  GlobalBlock* block = Blocks().Find(handle);
  if (!block) return handle;
  Storage storage = std::move(block->storage);
  const bool locked = block->locks > 0;
  Blocks().Remove(handle);
  if (locked) {
    Pool().Hold(std::move(storage));
  } else {
    Pool().Give(std::move(storage));
  }
  return 0;
}

std::size_t lumipic::platform::GlobalSize(HGLOBAL handle) {
  if (!GuiThreadOrRefuse(GuiCall::GlobalSize)) return 0;
  GlobalBlock* block = Blocks().Find(handle);
  return block ? block->size : 0;
}

std::size_t GlobalBytesFrom(const void* address) {
  // Off the GUI thread nothing may be read: no byte is available.
  if (!GuiThreadOrRefuse(GuiCall::GlobalBytesFrom)) return 0;
  const auto* at = static_cast<const std::byte*>(address);
  bool inBlock = false;
  std::size_t found = 0;
  Blocks().ForEach([&](const GlobalBlock& block) {
    // An address at a block's end (an empty block's only address) has no bytes after it.
    const std::byte* begin = block.Start();
    if (std::less_equal<>()(begin, at) && std::less_equal<>()(at, begin + block.size)) {
      inBlock = true;
      found = std::max(found, std::size_t(begin + block.size - at));
    }
  });
  return inBlock ? found : std::numeric_limits<std::size_t>::max();
}

std::size_t LiveGlobalBlocks() { return Blocks().Size(); }
std::size_t RecycledGlobalStorage() { return Pool().Reuses(); }
