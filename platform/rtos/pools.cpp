// Byte pools (first fit over variable blocks) and block pools (fixed blocks).
//
// Byte pool memory: a chain of blocks, each starting with a 16-byte header
// {address of the next header, tag}, the tag being the pool's address while
// the block is allocated and kFreeTag while it is free. A permanently
// allocated sentinel header ends the chain. Adjacent free blocks are merged
// when an allocation walks over them. `available` counts the free payload
// bytes, `fragments` the blocks (sentinel included).
//
// Block pool memory: blocks of block_size bytes, each behind an 8-byte
// header that links the free list while the block is free and holds the
// pool's address while it is allocated.
//
// Release finds the pool by address range first, so a stray pointer is
// refused (RTOS_PTR_ERROR) without reading outside any pool; a header that
// does not carry the pool's tag (a double release, a pointer into a block)
// is refused the same way. Waiters are served in FIFO order; a byte-pool
// waiter that still does not fit stops the others behind it.
#include <cstring>

#include "internal.h"
#include "rtos/rtos_pool_keep.h"

namespace rtos_internal {
namespace {

constexpr uintptr_t kAlign = 8;
constexpr uintptr_t kHeader = 16;
constexpr uintptr_t kBlockHeader = 8;
constexpr uintptr_t kFreeTag = 0xF4EEB10Cu;
constexpr uintptr_t kMinSplit = kHeader + kAlign;

uintptr_t align_up(uintptr_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

uint8_t *next_of(const uint8_t *h) {
  uint8_t *n;
  std::memcpy(&n, h, sizeof n);
  return n;
}
void set_next(uint8_t *h, uint8_t *n) { std::memcpy(h, &n, sizeof n); }
uintptr_t tag_of(const uint8_t *h) {
  uintptr_t t;
  std::memcpy(&t, h + sizeof(uint8_t *), sizeof t);
  return t;
}
void set_tag(uint8_t *h, uintptr_t t) { std::memcpy(h + sizeof(uint8_t *), &t, sizeof t); }

uint8_t *sentinel(const rtos_byte_pool *p) { return p->start + p->size - kHeader; }

void *byte_alloc(rtos_byte_pool *p, uint32_t size) {
  uintptr_t want = align_up(size);
  uint8_t *end = sentinel(p);
  for (uint8_t *b = p->start; b != end; b = next_of(b)) {
    if (tag_of(b) != kFreeTag) continue;
    uint8_t *n;
    while ((n = next_of(b)) != end && tag_of(n) == kFreeTag) {
      set_next(b, next_of(n));
      p->fragments--;
      p->available += kHeader;
    }
    uintptr_t payload = (uintptr_t)(next_of(b) - b) - kHeader;
    if (payload < want) continue;
    p->available -= (uint32_t)payload;
    if (payload - want >= kMinSplit) {
      uint8_t *rest = b + kHeader + want;
      set_next(rest, next_of(b));
      set_tag(rest, kFreeTag);
      set_next(b, rest);
      p->fragments++;
      p->available += (uint32_t)(payload - want - kHeader);
    }
    set_tag(b, reinterpret_cast<uintptr_t>(p));
    return b + kHeader;
  }
  return nullptr;
}

template <typename T>
T *pool_containing(T *head, const void *mem) {
  if (!head) return nullptr;
  T *p = head;
  auto *m = static_cast<const uint8_t *>(mem);
  do {
    if (m >= p->start && m < p->start + p->size) return p;
    p = p->created_next;
  } while (p != head);
  return nullptr;
}

// Byte pools kept for the next run of the kernel.
constexpr int kKeptMax = 4;
rtos_byte_pool *g_kept[kKeptMax];

void unkeep(rtos_byte_pool *p) {
  for (rtos_byte_pool *&k : g_kept)
    if (k == p) k = nullptr;
}

}  // namespace

// At the end of a run: the kept pools are listed for the next one. Threads
// that waited on them are gone with the run.
void byte_pools_carry() {
  for (rtos_byte_pool *p : g_kept)
    if (p) {
      p->susp_list = nullptr;
      p->susp_count = 0;
      created_add(K.byte_pools, p);
    }
}

}  // namespace rtos_internal

using namespace rtos_internal;

extern "C" {

// ---- byte pools ----

rtos_status rtos_byte_pool_create(rtos_byte_pool *p, const char *name, void *start, uint32_t size) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!p || already_created(K.byte_pools, p)) return RTOS_POOL_ERROR;
  if (!start) return RTOS_PTR_ERROR;
  uintptr_t base = align_up(reinterpret_cast<uintptr_t>(start));
  uintptr_t skip = base - reinterpret_cast<uintptr_t>(start);
  if (size < skip + 2 * kHeader + kAlign) return RTOS_SIZE_ERROR;
  uint32_t usable = (uint32_t)((size - skip) & ~(kAlign - 1));
  std::memset(p, 0, sizeof *p);
  p->name = name;
  p->start = p->search = reinterpret_cast<uint8_t *>(base);
  p->size = usable;
  uint8_t *end = sentinel(p);
  set_next(p->start, end);
  set_tag(p->start, kFreeTag);
  set_next(end, nullptr);
  set_tag(end, reinterpret_cast<uintptr_t>(p));
  p->available = usable - 2 * (uint32_t)kHeader;
  p->fragments = 2;
  p->id = kBytePoolId;
  created_add(K.byte_pools, p);
  trace_created(kTraceBytePool, p, name);
  return RTOS_SUCCESS;
}

rtos_status rtos_byte_pool_delete(rtos_byte_pool *p) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!valid_object(p, kBytePoolId)) return RTOS_POOL_ERROR;
  wake_all(&p->susp_list, &p->susp_count, RTOS_DELETED);
  created_remove(K.byte_pools, p);
  unkeep(p);
  trace_deleted(p);
  p->id = 0;
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_byte_allocate(rtos_byte_pool *p, void **memory, uint32_t size, uint32_t wait_ticks) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!valid_object(p, kBytePoolId)) return RTOS_POOL_ERROR;
  if (!memory) return RTOS_PTR_ERROR;
  *memory = nullptr;
  if (size == 0 || size > p->size - 2 * kHeader) return RTOS_SIZE_ERROR;
  if (void *m = byte_alloc(p, size)) {
    *memory = m;
    sched_point();
    return RTOS_SUCCESS;
  }
  if (wait_ticks == RTOS_NO_WAIT) return RTOS_NO_MEMORY;
  if (c != Caller::Thread) return RTOS_WAIT_ERROR;
  rtos_thread *t = K.current;
  t->susp_info[0] = size;
  t->susp_info[1] = 0;
  rtos_status st = wait_on(RTOS_BYTE_MEMORY, p, &p->susp_list, &p->susp_count, wait_ticks, RTOS_NO_MEMORY);
  if (st == RTOS_SUCCESS) *memory = reinterpret_cast<void *>(t->susp_info[1]);
  return st;
}

rtos_status rtos_byte_release(void *memory) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!memory) return RTOS_PTR_ERROR;
  rtos_byte_pool *p = pool_containing(K.byte_pools, memory);
  auto *m = static_cast<uint8_t *>(memory);
  if (!p || m < p->start + kHeader) return RTOS_PTR_ERROR;
  uint8_t *b = m - kHeader;
  if (tag_of(b) != reinterpret_cast<uintptr_t>(p) || b == sentinel(p)) return RTOS_PTR_ERROR;
  uint8_t *n = next_of(b);
  if (n <= b || n > sentinel(p)) return RTOS_PTR_ERROR;
  set_tag(b, kFreeTag);
  p->available += (uint32_t)((uintptr_t)(n - b) - kHeader);
  while (p->susp_list) {
    rtos_thread *w = p->susp_list;
    void *got = byte_alloc(p, (uint32_t)w->susp_info[0]);
    if (!got) break;
    w->susp_info[1] = reinterpret_cast<uintptr_t>(got);
    wake(w, RTOS_SUCCESS);
  }
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_byte_pool_keep(rtos_byte_pool *p) {
  if (!valid_object(p, kBytePoolId) || !created_contains(K.byte_pools, p)) return RTOS_POOL_ERROR;
  rtos_byte_pool **slot = nullptr;
  for (rtos_byte_pool *&k : g_kept) {
    if (k == p) return RTOS_SUCCESS;
    if (!k && !slot) slot = &k;
  }
  if (!slot) return RTOS_SIZE_ERROR;
  *slot = p;
  return RTOS_SUCCESS;
}

void rtos_byte_pool_unkeep(rtos_byte_pool *p) {
  if (!p || K.cpu.load() != nullptr) return;
  bool kept = false;
  for (rtos_byte_pool *&k : g_kept)
    if (k == p) {
      k = nullptr;
      kept = true;
    }
  if (kept && created_contains(K.byte_pools, p)) created_remove(K.byte_pools, p);
}

// ---- block pools ----

rtos_status rtos_block_pool_create(rtos_block_pool *p, const char *name, uint32_t block_size, void *start,
                                   uint32_t size) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!p || already_created(K.block_pools, p)) return RTOS_POOL_ERROR;
  if (!start) return RTOS_PTR_ERROR;
  if (block_size == 0) return RTOS_SIZE_ERROR;
  uintptr_t bsize = align_up(block_size);
  uintptr_t per = bsize + kBlockHeader;
  uintptr_t base = align_up(reinterpret_cast<uintptr_t>(start));
  uintptr_t skip = base - reinterpret_cast<uintptr_t>(start);
  if (size < skip + per) return RTOS_SIZE_ERROR;
  uint32_t count = (uint32_t)((size - skip) / per);
  std::memset(p, 0, sizeof *p);
  p->name = name;
  p->block_size = (uint32_t)bsize;
  p->total = p->available = count;
  p->start = reinterpret_cast<uint8_t *>(base);
  p->size = (uint32_t)(count * per);
  for (uint32_t i = 0; i < count; i++) {
    uint8_t *h = p->start + i * per;
    set_next(h, i + 1 < count ? h + per : nullptr);
  }
  p->free_list = p->start;
  p->id = kBlockPoolId;
  created_add(K.block_pools, p);
  trace_created(kTraceBlockPool, p, name);
  return RTOS_SUCCESS;
}

rtos_status rtos_block_pool_delete(rtos_block_pool *p) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!valid_object(p, kBlockPoolId)) return RTOS_POOL_ERROR;
  wake_all(&p->susp_list, &p->susp_count, RTOS_DELETED);
  created_remove(K.block_pools, p);
  trace_deleted(p);
  p->id = 0;
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_block_allocate(rtos_block_pool *p, void **block, uint32_t wait_ticks) {
  Caller c = caller();
  if (c == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid_object(p, kBlockPoolId)) return RTOS_POOL_ERROR;
  if (!block) return RTOS_PTR_ERROR;
  *block = nullptr;
  if (uint8_t *h = p->free_list) {
    p->free_list = next_of(h);
    uintptr_t tag = reinterpret_cast<uintptr_t>(p);
    std::memcpy(h, &tag, sizeof tag);
    p->available--;
    *block = h + kBlockHeader;
    sched_point();
    return RTOS_SUCCESS;
  }
  if (wait_ticks == RTOS_NO_WAIT) return RTOS_NO_MEMORY;
  if (c != Caller::Thread) return RTOS_WAIT_ERROR;
  rtos_thread *t = K.current;
  t->susp_info[1] = 0;
  rtos_status st = wait_on(RTOS_BLOCK_MEMORY, p, &p->susp_list, &p->susp_count, wait_ticks, RTOS_NO_MEMORY);
  if (st == RTOS_SUCCESS) *block = reinterpret_cast<void *>(t->susp_info[1]);
  return st;
}

rtos_status rtos_block_release(void *block) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!block) return RTOS_PTR_ERROR;
  rtos_block_pool *p = pool_containing(K.block_pools, block);
  auto *b = static_cast<uint8_t *>(block);
  if (!p) return RTOS_PTR_ERROR;
  uintptr_t per = p->block_size + kBlockHeader;
  uintptr_t off = (uintptr_t)(b - p->start);
  if (off < kBlockHeader || (off - kBlockHeader) % per != 0) return RTOS_PTR_ERROR;
  uint8_t *h = b - kBlockHeader;
  uintptr_t tag;
  std::memcpy(&tag, h, sizeof tag);
  if (tag != reinterpret_cast<uintptr_t>(p)) return RTOS_PTR_ERROR;
  if (p->susp_list) {
    rtos_thread *w = p->susp_list;
    w->susp_info[1] = reinterpret_cast<uintptr_t>(block);
    wake(w, RTOS_SUCCESS);
  } else {
    set_next(h, p->free_list);
    p->free_list = h;
    p->available++;
  }
  sched_point();
  return RTOS_SUCCESS;
}

}  // extern "C"
