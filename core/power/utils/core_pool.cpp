// CorePool: fixed-size elements carved from blocks of the kernel heap. A
// block is {next block, remaining size} then its elements; free elements
// are linked through their first word. Blocks are never returned: the pool
// only grows, by growth_count elements at a time.
#include <cstring>

#include "CoreUtils.h"
#include "err.h"
#include "memheap.h"

namespace {

constexpr uint32_t kBlockHeaderBytes = 8;  // {next, size} on the chip

struct BlockHeader {
  void *next;
  uintptr_t size;
};
constexpr uint32_t kHeader = sizeof(BlockHeader) > kBlockHeaderBytes ? sizeof(BlockHeader) : kBlockHeaderBytes;

void *heap_alloc(uint32_t bytes) { return zelt_malloc(bytes); }

struct PoolGuard {
  CorePool *p;
  explicit PoolGuard(CorePool *pool) : p(pool) { Core_MutexLock(p->lock); }
  ~PoolGuard() { Core_MutexUnlock(p->lock); }
};

void carve(CorePool *pool, void *block, uint32_t bytes) {
  if (!block || bytes < kHeader) ERR_FATAL_AT("CorePool", __LINE__, bytes, 0, 0);
  PoolGuard g(pool);
  auto *hdr = static_cast<BlockHeader *>(block);
  hdr->next = pool->blocks;
  hdr->size = bytes - kHeader;
  pool->blocks = block;
  pool->block_count++;
  auto *at = static_cast<uint8_t *>(block) + kHeader;
  uint32_t left = bytes - kHeader;
  while (left >= pool->element_size) {
    *reinterpret_cast<void **>(at) = pool->free_list;
    pool->free_list = at;
    pool->element_count++;
    at += pool->element_size;
    left -= pool->element_size;
  }
}

void *pop(CorePool *pool) {
  PoolGuard g(pool);
  void *e = pool->free_list;
  if (e) pool->free_list = *static_cast<void **>(e);
  return e;
}

}  // namespace

extern "C" {

void CorePool_Init(CorePool *pool, const CorePoolConfig *config) {
  if (!pool || !config) ERR_FATAL_AT("CorePool", __LINE__, 0, 0, 0);
  // Elements hold the free-list link, and a pointer is 8 bytes here.
  uint32_t size = config->element_size < sizeof(void *) ? sizeof(void *) : config->element_size;
  size = (size + alignof(void *) - 1) & ~static_cast<uint32_t>(alignof(void *) - 1);
  const uint32_t first = config->initial_count * size + kHeader;
  void *block = zelt_malloc(first);
  if (!block) ERR_FATAL_AT("CorePool", __LINE__, first, 0, 0);
  std::memset(pool, 0, sizeof *pool);
  pool->lock = CoreMutex_Create(CORE_MUTEX_KIND_OS, 0);
  if (!pool->lock) ERR_FATAL_AT("CorePool", __LINE__, 0, 0, 0);
  pool->element_size = size;
  carve(pool, block, first);
  pool->alloc = heap_alloc;
  pool->growth_bytes = config->growth_count ? config->growth_count * size + kHeader : 0;
}

void *CorePool_Alloc(CorePool *pool) {
  if (!pool) ERR_FATAL_AT("CorePool", __LINE__, 0, 0, 0);
  if (void *e = pop(pool)) return e;
  if (!pool->alloc || pool->growth_bytes == 0) return nullptr;
  void *block = pool->alloc(pool->growth_bytes);
  if (!block) return nullptr;
  carve(pool, block, pool->growth_bytes);
  return pop(pool);
}

void CorePool_Free(CorePool *pool, void *element) {
  if (!pool || !element) ERR_FATAL_AT("CorePool", __LINE__, 0, 0, 0);
  PoolGuard g(pool);
  *static_cast<void **>(element) = pool->free_list;
  pool->free_list = element;
}

}  // extern "C"
