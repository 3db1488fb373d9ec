// Memory pools of the module API and the module-API pool "OsHeapPriv".
//
// The module-API pool is one kernel byte pool over a block of the firmware
// heap, created once by the main task at start-up (ymra_os_memInit) before
// any other user of the module API runs, and deleted only by
// ymra_os_memDeinit; a later run of the kernel in the same process keeps
// it. Every other pool is an OS-layer object: its handle
// lives in the module-API pool, or at the start of the area its creator
// supplied. Allocation and release are serialised by the kernel pools.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "memheap.h"
#include "os_internal.h"
#include "rtos/rtos_pool_keep.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace ymra_os {
namespace {

constexpr uint32_t kByteSlack = 8;    // byte pool: kernel header before the first block
constexpr uint32_t kBlockSlack = 4;
constexpr uintptr_t kByteStartOffset = 8;
constexpr uint32_t kByteSizeLoss = 16;
constexpr uintptr_t kBlockStartOffset = 4;
constexpr uint32_t kBlockSizeLoss = 8;
constexpr uint32_t kHeapSlack = 4;
constexpr uint32_t kAlign = 4;
constexpr uint32_t kInfoItems = 7;

struct YMRA_OS_MEM_POOL {
  uint32_t magic;
  void *kcb;
  uintptr_t start;            // usable start
  const char *name;
  const char *user_name;
  uint32_t size;              // usable size
  uint32_t block_size;
  uint8_t flags;
  uint8_t *memory;            // what the kernel pool manages
  uint32_t max_used;
  char name_buf[kNameBytes];
  char uname_buf[kNameBytes];
  union {
    rtos_byte_pool byte;
    rtos_block_pool block;
  } k;
};

YMRA_OS_MEM_POOL *g_heap = nullptr;
void *g_heap_block = nullptr;
// Blocks of the module-API pool handed out and not yet given back.
std::atomic<uint32_t> g_heap_blocks{0};

// The module-API pool lives in the default heap. Runs of the bare kernel
// keep it (and the heap) across runs; a cold start of the image builds the
// heap afresh, so the pool goes with it and the boot makes it again on its
// first use.
void reset_for_boot() {
  if (g_heap) rtos_byte_pool_unkeep(&g_heap->k.byte);
  g_heap = nullptr;
  g_heap_block = nullptr;
  g_heap_blocks.store(0);
}
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add(reset_for_boot);

uintptr_t align_up(uintptr_t v) { return (v + (kAlign - 1)) & ~uintptr_t(kAlign - 1); }

bool is_byte(const YMRA_OS_MEM_POOL *p) { return (p->flags & kPoolKindMask) == 0; }

void note_usage(YMRA_OS_MEM_POOL *p) {
  if (!is_byte(p)) return;
  const uint32_t total = p->size + kByteSizeLoss;
  const uint32_t used = total > p->k.byte.available ? total - p->k.byte.available : 0;
  p->max_used = std::max(p->max_used, used);
}

YMRA_OS_MEM_POOL *pool_or_heap(YMRA_OS_MEM_POOL_HANDLE pool) {
  return pool ? static_cast<YMRA_OS_MEM_POOL *>(pool) : g_heap;
}

void set_task_error(uint32_t code) { ymra_os_set_task_error(code); }

}  // namespace

YMRA_OS_RESULT_E check_magic(const void *rec, uint32_t magic) {
  if (!rec) return YMRA_OS_ERR_NULL;
  uint32_t word;
  std::memcpy(&word, rec, sizeof word);
  return word == magic ? YMRA_OS_SUCCESS : YMRA_OS_ERR_MAGIC;
}

YMRA_OS_RESULT_E check_record(const void *rec, uint32_t magic) {
  if (!rec) return YMRA_OS_ERR_NULL;
  // Every handle and attribute record comes from the module-API pool: a
  // pointer elsewhere is refused before it is read.
  if (ymra_os_memPoolCheckAddr(nullptr, rec) != YMRA_OS_SUCCESS) return YMRA_OS_ERR_MAGIC;
  return check_magic(rec, magic);
}

void release_record(void *rec) {
  if (!rec) return;
  const uint32_t zero = 0;
  std::memcpy(rec, &zero, sizeof zero);
  ymra_os_free(rec);
}

}  // namespace ymra_os

using namespace ymra_os;

extern "C" {

YMRA_OS_MEM_POOL_HANDLE ymra_os_heap(void) { return g_heap; }

YMRA_OS_RESULT_E ymra_os_memInit(uint32_t size) {
  if (g_heap) return YMRA_OS_SUCCESS;
  if (size == 0) size = YMRA_OS_HEAP_DEFAULT_BYTES;
  void *block = zelt_calloc(1, (size_t)size + kHeapSlack);
  if (!block) return YMRA_OS_ERR_NO_MEMORY;
  AttrRecord a{};
  a.magic = YMRA_OS_POOL_ATTR_MAGIC;
  a.field[YMRA_OS_POOL_ATTR_AREA] = align_up(reinterpret_cast<uintptr_t>(block));
  a.field[YMRA_OS_ATTR_NAME] = reinterpret_cast<uintptr_t>(YMRA_OS_HEAP_NAME);
  a.field[YMRA_OS_ATTR_USER_NAME] = reinterpret_cast<uintptr_t>(YMRA_OS_HEAP_NAME);
  a.field[YMRA_OS_POOL_ATTR_SIZE] = size;
  void *attr = &a;
  YMRA_OS_MEM_POOL_HANDLE h = nullptr;
  const YMRA_OS_RESULT_E rc = ymra_os_memPoolInit(&h, &attr);
  if (rc != YMRA_OS_SUCCESS) {
    g_heap = nullptr;
    zelt_free(block);
    return rc;
  }
  g_heap = static_cast<YMRA_OS_MEM_POOL *>(h);
  g_heap_block = block;
  // The pool and what it holds outlive a restart of the bare kernel in
  // this process, as the statics pointing into it do: the next run must
  // take its blocks back too.
  rtos_byte_pool_keep(&g_heap->k.byte);
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_memDeinit(void) {
  if (!g_heap) return YMRA_OS_SUCCESS;
  const YMRA_OS_RESULT_E rc = ymra_os_memPoolDeinit(g_heap);
  if (rc == YMRA_OS_SUCCESS) {
    g_heap = nullptr;
    zelt_free(g_heap_block);
    g_heap_block = nullptr;
  }
  return rc;
}

YMRA_OS_RESULT_E ymra_os_memPoolInit(YMRA_OS_MEM_POOL_HANDLE *handle, YMRA_OS_MEM_POOL_ATTR_HANDLE *attr) {
  if (!handle || !attr) return YMRA_OS_ERR_NULL;
  *handle = nullptr;
  if (!*attr) return YMRA_OS_ERR_NULL;
  if (const auto rc = check_magic(*attr, YMRA_OS_POOL_ATTR_MAGIC)) return rc;
  auto *a = static_cast<AttrRecord *>(*attr);
  const bool byte = (a->field[YMRA_OS_POOL_ATTR_KIND] & kPoolKindMask) == 0;
  uint8_t flags = static_cast<uint8_t>((a->flags & ~kPoolKindMask) | (a->field[YMRA_OS_POOL_ATTR_KIND] & kPoolKindMask));
  if (byte && a->field[YMRA_OS_POOL_ATTR_BLOCK_SIZE] != 0) return YMRA_OS_ERR_BLOCK_SIZE;
  uint32_t size = static_cast<uint32_t>(a->field[YMRA_OS_POOL_ATTR_SIZE]);
  uint8_t *memory = reinterpret_cast<uint8_t *>(a->field[YMRA_OS_POOL_ATTR_AREA]);
  YMRA_OS_MEM_POOL *p = nullptr;
  const bool owns = memory == nullptr;
  if (owns) {
    size += byte ? kByteSlack : kBlockSlack;
    memory = static_cast<uint8_t *>(ymra_os_calloc(size));
    if (!memory) return YMRA_OS_ERR_NO_MEMORY;
    flags |= byte ? kPoolOwnsByteArea : kPoolOwnsBlockArea;
    p = static_cast<YMRA_OS_MEM_POOL *>(ymra_os_calloc(sizeof(YMRA_OS_MEM_POOL)));
    if (!p) {
      ymra_os_free(memory);
      return YMRA_OS_ERR_NO_MEMORY;
    }
  } else {
    if (size < YMRA_OS_POOL_MIN_AREA) return YMRA_OS_ERR_POOL_AREA;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t start = align_up(raw);
    if (start != raw) size -= kAlign;
    // Cleared by the kernel, which gives a large area's whole pages back
    // instead of writing them (the module-API heap is 1 MB, mostly unused).
    zelt_mem_clear(reinterpret_cast<void *>(start), size);
    // The handle sits at the start of the area; the pool memory follows it.
    const uintptr_t after = align_up(start + sizeof(YMRA_OS_MEM_POOL));
    if (after - start >= size) return YMRA_OS_ERR_POOL_AREA;
    p = reinterpret_cast<YMRA_OS_MEM_POOL *>(start);
    new (p) YMRA_OS_MEM_POOL{};
    size -= static_cast<uint32_t>(after - start);
    memory = reinterpret_cast<uint8_t *>(after);
  }
  copy_name(p->name_buf, a->field[YMRA_OS_ATTR_NAME] ? a->field[YMRA_OS_ATTR_NAME]
                                                     : reinterpret_cast<uintptr_t>("POOL"));
  copy_name(p->uname_buf, a->field[YMRA_OS_ATTR_USER_NAME] ? a->field[YMRA_OS_ATTR_USER_NAME]
                                                           : reinterpret_cast<uintptr_t>(p->name_buf));
  p->magic = YMRA_OS_POOL_MAGIC;
  p->name = p->name_buf;
  p->user_name = p->uname_buf;
  const uint32_t block_size = static_cast<uint32_t>(a->field[YMRA_OS_POOL_ATTR_BLOCK_SIZE]);
  rtos_status st;
  if (byte) {
    p->kcb = &p->k.byte;
    st = rtos_byte_pool_create(&p->k.byte, p->name, memory, size);
  } else {
    p->kcb = &p->k.block;
    st = rtos_block_pool_create(&p->k.block, p->name, block_size, memory, size);
  }
  if (st != RTOS_SUCCESS) {
    p->magic = 0;
    if (owns) {
      ymra_os_free(memory);
      ymra_os_free(p);
    }
    return st;
  }
  p->flags = flags;
  p->memory = memory;
  p->start = reinterpret_cast<uintptr_t>(memory) + (byte ? kByteStartOffset : kBlockStartOffset);
  p->size = size - (byte ? kByteSizeLoss : kBlockSizeLoss);
  p->block_size = block_size;
  *handle = p;
  a->magic = 0;
  if (a->flags & kPoolAttrBySetter) ymra_os_free(a);
  *attr = nullptr;
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_memPoolDeinit(YMRA_OS_MEM_POOL_HANDLE pool) {
  if (const auto rc = check_magic(pool, YMRA_OS_POOL_MAGIC)) return rc;
  auto *p = static_cast<YMRA_OS_MEM_POOL *>(pool);
  const rtos_status st = is_byte(p) ? rtos_byte_pool_delete(&p->k.byte) : rtos_block_pool_delete(&p->k.block);
  if (st != RTOS_SUCCESS) return st;
  p->magic = 0;
  if (p->flags & (kPoolOwnsBlockArea | kPoolOwnsByteArea)) {
    // Memory and handle were allocated from the module-API pool; the
    // module-API pool itself never owns its area (it lives in the kernel heap).
    ymra_os_free(p->memory);
    ymra_os_free(p);
  }
  return YMRA_OS_SUCCESS;
}

void *ymra_os_memPoolAlloc(YMRA_OS_MEM_POOL_HANDLE pool, uint32_t size) {
  YMRA_OS_MEM_POOL *p = pool_or_heap(pool);
  if (!p) {
    set_task_error(YMRA_OS_ERR_NO_MEMORY);
    return nullptr;
  }
  if (check_magic(p, YMRA_OS_POOL_MAGIC) != YMRA_OS_SUCCESS) return nullptr;
  void *mem = nullptr;
  const rtos_status st = is_byte(p) ? rtos_byte_allocate(&p->k.byte, &mem, size, RTOS_NO_WAIT)
                                    : rtos_block_allocate(&p->k.block, &mem, RTOS_NO_WAIT);
  if (st != RTOS_SUCCESS) {
    set_task_error(st);
    return nullptr;
  }
  note_usage(p);
  if (p == g_heap) g_heap_blocks++;
  return mem;
}

YMRA_OS_RESULT_E ymra_os_memPoolCheckAddr(YMRA_OS_MEM_POOL_HANDLE pool, const void *ptr) {
  const YMRA_OS_MEM_POOL *p = pool_or_heap(pool);
  if (!p) return YMRA_OS_ERR_NULL;
  if (check_magic(p, YMRA_OS_POOL_MAGIC) != YMRA_OS_SUCCESS) return YMRA_OS_ERR_MAGIC;
  const auto a = reinterpret_cast<uintptr_t>(ptr);
  if (!ptr || a < p->start || a >= p->start + p->size) return YMRA_OS_ERR_NULL;
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_memPoolRange(YMRA_OS_MEM_POOL_HANDLE pool, uintptr_t *start, uint32_t *size) {
  const YMRA_OS_MEM_POOL *p = pool_or_heap(pool);
  if (!p || !start || !size) return YMRA_OS_ERR_NULL;
  if (check_magic(p, YMRA_OS_POOL_MAGIC) != YMRA_OS_SUCCESS) return YMRA_OS_ERR_MAGIC;
  *start = p->start;
  *size = p->size;
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_memPoolFree(YMRA_OS_MEM_POOL_HANDLE pool, void *ptr) {
  const YMRA_OS_RESULT_E rc = ymra_os_memPoolCheckAddr(pool, ptr);
  if (rc != YMRA_OS_SUCCESS) return rc;
  const YMRA_OS_MEM_POOL *p = pool_or_heap(pool);
  const rtos_status st = is_byte(p) ? rtos_byte_release(ptr) : rtos_block_release(ptr);
  if (st == RTOS_SUCCESS && p == g_heap) g_heap_blocks--;
  return st;
}

void *ymra_os_malloc(uint32_t size) { return ymra_os_memPoolAlloc(nullptr, size); }

void *ymra_os_calloc(uint32_t size) {
  void *p = ymra_os_malloc(size);
  if (p) std::memset(p, 0, size);
  return p;
}

YMRA_OS_RESULT_E ymra_os_free(void *ptr) { return ymra_os_memPoolFree(nullptr, ptr); }

uint32_t ymra_os_mem_blocks_in_use(void) { return g_heap_blocks.load(); }

YMRA_OS_RESULT_E ymra_os_memGetInfo(uint32_t item, uint32_t *value) {
  if (item >= kInfoItems) return YMRA_OS_ERR_MAGIC;
  if (!value) return YMRA_OS_ERR_NULL;
  if (!g_heap) return YMRA_OS_ERR_NULL;
  switch (item) {
    case YMRA_OS_MEM_INFO_FRAGMENTS: *value = g_heap->k.byte.fragments; break;
    case YMRA_OS_MEM_INFO_AVAILABLE: *value = g_heap->k.byte.available; break;
    case YMRA_OS_MEM_INFO_SIZE: *value = g_heap->size; break;
    case YMRA_OS_MEM_INFO_MAX_USED: *value = g_heap->max_used; break;
    default: *value = 0; break;
  }
  return YMRA_OS_SUCCESS;
}

}  // extern "C"
