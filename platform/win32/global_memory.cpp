#include "platform/win32/global_memory.h"

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>

#include "platform/testing.h"
#include "platform/win32/global_memory_internal.h"
#include "platform/win32/handle_table.h"

namespace {

struct GlobalBlock {
  std::unique_ptr<std::byte[]> data;
  std::size_t size = 0;
  int locks = 0;
};

HandleTable<GlobalBlock>& Blocks() {
  static HandleTable<GlobalBlock> table;
  return table;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes) {
  GlobalBlock block;
  // Every block has an address, even an empty one, so a lock of a live block is never null.
  block.data.reset(new (std::nothrow) std::byte[bytes == 0 ? 1 : bytes]);
  if (!block.data) return 0;
  if (flags & GMEM_ZEROINIT) std::memset(block.data.get(), 0, bytes == 0 ? 1 : bytes);
  block.size = bytes;
  return Blocks().Add(std::move(block));
}

void* GlobalLock(HGLOBAL handle) {
  GlobalBlock* block = Blocks().Find(handle);
  if (!block) return nullptr;
  ++block->locks;
  return block->data.get();
}

BOOL GlobalUnlock(HGLOBAL handle) {
  GlobalBlock* block = Blocks().Find(handle);
  if (!block || block->locks == 0) return FALSE;
  return --block->locks > 0 ? TRUE : FALSE;
}

HGLOBAL GlobalFree(HGLOBAL handle) { return Blocks().Remove(handle) ? 0 : handle; }

std::size_t GlobalSize(HGLOBAL handle) {
  GlobalBlock* block = Blocks().Find(handle);
  return block ? block->size : 0;
}

std::size_t GlobalBytesFrom(const void* address) {
  const auto* at = static_cast<const std::byte*>(address);
  std::size_t found = std::numeric_limits<std::size_t>::max();
  Blocks().ForEach([&](const GlobalBlock& block) {
    const std::byte* begin = block.data.get();
    if (std::less_equal<>()(begin, at) && std::less<>()(at, begin + block.size)) {
      found = std::size_t(begin + block.size - at);
    }
  });
  return found;
}

std::size_t platform_testing::LiveGlobalBlocks() { return Blocks().Size(); }
