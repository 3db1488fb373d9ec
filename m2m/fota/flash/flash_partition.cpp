// Flash partition access (flash_partition.h): clients over the flash
// device's operations table, the bad-block map with its reserve, the
// relocation of a block whose program fails, and the update transfer
// buffer.
//
// Lock: g_lock guards the client table and every operation on a client
// (it is made once and kept; the layer's state says whether any client is
// open). The transfer buffer has its own mutex "MtxFota", held by its
// owner from alloc to free.
#include "flash_partition.h"

#include <cstring>

#include "flash.h"
#include "flash_device.h"
#include "memheap.h"
#include "zelt.h"
#include "zelt_mem.h"

struct flash_partition_client {
  flash_device *dev;
  char name[FLASH_PARTITION_NAME_MAX + 1];
  uint8_t refs;
  uint32_t physical_blocks, pages_per_block, page_bytes;
  uint32_t usable_blocks, usable_pages, page_kib, block_kib;
  uint8_t *bad;  // one bit per physical block, 1 = bad
  uint32_t bad_count;
  zelt_mem_region_t page_region;
  uint8_t *page_buf;
};

namespace {

// Layer results before translation.
constexpr int kOk = 0, kFail = -1, kNotInit = -2, kBadParam = -3, kNoMem = -4, kNoBlock = -5;
constexpr uint32_t kMaxPagesPerCall = 64;

zelt_lazy_pimutex g_lock;
flash_partition_client *g_clients[FLASH_PARTITION_CLIENTS];
int g_state;  // 0 not initialised, 1 initialised (g_lock)

int translate(int rc) {
  switch (rc) {
    case kOk: return FLASH_PARTITION_OK;
    case kFail: return FLASH_PARTITION_FAIL;
    case kNotInit: return FLASH_PARTITION_NOT_INIT;
    case kBadParam: return FLASH_PARTITION_BAD_PARAM;
    case kNoMem: return FLASH_PARTITION_NO_MEM;
    case kNoBlock: return FLASH_PARTITION_NO_BLOCK;
    default: return FLASH_PARTITION_OTHER;
  }
}

bool is_bad(const flash_partition_client *c, uint32_t b) { return (c->bad[b / 8] >> (b % 8)) & 1u; }
void set_bad(flash_partition_client *c, uint32_t b) {
  if (!is_bad(c, b)) c->bad_count++;
  c->bad[b / 8] |= (uint8_t)(1u << (b % 8));
}

void release(flash_partition_client *c) {
  if (!c) return;
  if (c->dev) {
    c->dev->ops->close(c->dev);
    flash_device_detach(c->dev);
  }
  if (c->page_region) zelt_mem_region_delete(c->page_region);
  zelt_free(c->bad);
  zelt_free(c);
}

// Logical block n: the (n+1)-th good block; -1 when the good blocks end first.
int64_t physical(const flash_partition_client *c, uint32_t n) {
  for (uint32_t b = 0; b < c->physical_blocks; b++)
    if (!is_bad(c, b) && n-- == 0) return b;
  return -1;
}

int build_bad_block_table(flash_partition_client *c) {
  if (c->dev->ops->geometry(c->dev, &c->physical_blocks, &c->pages_per_block, &c->page_bytes) != FLASH_DEVICE_DONE ||
      c->physical_blocks == 0 || c->pages_per_block == 0 || c->page_bytes < 1024)
    return kFail;
  c->bad = static_cast<uint8_t *>(zelt_calloc(1, c->physical_blocks / 8 + 1));
  if (!c->bad) return kNoMem;
  for (uint32_t b = 0; b < c->physical_blocks; b++) {
    uint32_t state = 0;
    if (c->dev->ops->block_state_get(c->dev, b, &state) != FLASH_DEVICE_DONE || state != FLASH_BLOCK_OK) set_bad(c, b);
  }
  if (c->bad_count == c->physical_blocks) return kNoBlock;
  c->usable_blocks = flash_partition_usable_blocks(c->physical_blocks);
  if (c->physical_blocks - c->usable_blocks < c->bad_count) return kNoBlock;
  c->usable_pages = c->usable_blocks * c->pages_per_block;
  c->page_kib = c->page_bytes / 1024;
  c->block_kib = c->pages_per_block * c->page_kib;
  return kOk;
}

int create(const char *name, flash_partition_client **out) {
  auto *c = static_cast<flash_partition_client *>(zelt_calloc(1, sizeof(flash_partition_client)));
  if (!c) return kNoMem;
  int rc = kFail;
  if (flash_device_attach(FLASH_DEVICE_ID, &c->dev) != 0) {
    c->dev = nullptr;
  } else if (c->dev->ops->open_partition(c->dev, name) == FLASH_DEVICE_DONE) {
    rc = build_bad_block_table(c);
    zelt_mem_region_attr_t got{};
    if (rc == kOk) {
      if (zelt_mem_region_create_uncached(&c->page_region, c->page_bytes, &got) != 0) {
        c->page_region = nullptr;
        rc = kNoMem;
      } else {
        c->page_buf = reinterpret_cast<uint8_t *>(got.virtaddr);
      }
    }
  }
  if (rc != kOk) {
    release(c);
    return rc;
  }
  std::strncpy(c->name, name, FLASH_PARTITION_NAME_MAX);
  c->refs = 1;
  *out = c;
  return kOk;
}

bool open_client(const flash_partition_client *h) {
  for (flash_partition_client *c : g_clients)
    if (c && c == h) return true;
  return false;
}

// The common checks of a page or block operation; under g_lock.
int check(const flash_partition_client *h, uint32_t first, uint32_t count, uint32_t limit, bool need_buf,
          const void *buf) {
  if (g_state != 1) return kNotInit;
  if (!h || !open_client(h) || count == 0 || (need_buf && !buf)) return kBadParam;
  if (first >= limit || count > limit - first) return kBadParam;
  return kOk;
}

// Runs fn(physical block, page within it, pages, buffer offset) over the
// logical pages [first, first + count): the rest of each block, at most
// kMaxPagesPerCall pages per call. fn's result ends the walk when not kOk.
template <typename F>
int walk_pages(flash_partition_client *c, uint32_t first, uint32_t count, F fn) {
  uint32_t done = 0;
  while (done < count) {
    const uint32_t page = first + done;
    const int64_t phys = physical(c, page / c->pages_per_block);
    if (phys < 0) return kNoBlock;
    const uint32_t in_block = page % c->pages_per_block;
    uint32_t n = c->pages_per_block - in_block;
    if (n > count - done) n = count - done;
    if (n > kMaxPagesPerCall) n = kMaxPagesPerCall;
    const int rc = fn((uint32_t)phys, in_block, n, done);
    if (rc != kOk) return rc;
    done += n;
  }
  return kOk;
}

int read_locked(flash_partition_client *c, uint32_t first, uint32_t count, uint8_t *out) {
  return walk_pages(c, first, count, [&](uint32_t phys, uint32_t in_block, uint32_t n, uint32_t at) {
    const int rc = c->dev->ops->read_pages(c->dev, phys * c->pages_per_block + in_block, n,
                                           out + (size_t)at * c->page_bytes);
    return rc == FLASH_DEVICE_DONE || rc == FLASH_DEVICE_FAIL_PAGE_ERASED ? kOk : kFail;
  });
}

// A program of `block` failed at page `failed`: the pages before it go to
// the block that follows it among the good ones (erased first; one that
// fails there is marked bad too and the next is tried), then the failed
// block is marked bad. kOk once the logical block maps to the new one.
int relocate(flash_partition_client *c, uint32_t block, uint32_t failed) {
  for (;;) {
    int64_t next = -1;
    for (uint32_t b = block + 1; b < c->physical_blocks && next < 0; b++)
      if (!is_bad(c, b)) next = b;
    if (next < 0) return kNoBlock;
    bool ok = c->dev->ops->erase_blocks(c->dev, (uint32_t)next, 1) == FLASH_DEVICE_DONE;
    for (uint32_t p = 0; ok && p < failed; p++) {
      const int rr = c->dev->ops->read_pages(c->dev, block * c->pages_per_block + p, 1, c->page_buf);
      ok = (rr == FLASH_DEVICE_DONE || rr == FLASH_DEVICE_FAIL_PAGE_ERASED) &&
           c->dev->ops->write_pages(c->dev, (uint32_t)next * c->pages_per_block + p, 1, c->page_buf) ==
               FLASH_DEVICE_DONE;
    }
    if (ok) break;
    c->dev->ops->block_state_set(c->dev, (uint32_t)next, FLASH_BLOCK_BAD);
    set_bad(c, (uint32_t)next);
  }
  c->dev->ops->block_state_set(c->dev, block, FLASH_BLOCK_BAD);
  set_bad(c, block);
  return kOk;
}

int write_locked(flash_partition_client *c, uint32_t first, uint32_t count, const uint8_t *in) {
  uint32_t done = 0;
  while (done < count) {
    uint32_t failed_at = 0, failed_block = 0;
    bool failed = false;
    const int rc = walk_pages(c, first + done, count - done, [&](uint32_t phys, uint32_t in_block, uint32_t n, uint32_t at) {
      for (uint32_t p = 0; p < n; p++) {
        const int w = c->dev->ops->write_pages(c->dev, phys * c->pages_per_block + in_block + p, 1,
                                               in + (size_t)(done + at + p) * c->page_bytes);
        if (w == FLASH_DEVICE_DONE) continue;
        if (w != FLASH_DEVICE_FAIL) return w;
        failed = true;
        failed_block = phys;
        failed_at = in_block + p;
        done += at + p;
        return kFail;
      }
      return kOk;
    });
    if (!failed) return rc;
    const int moved = relocate(c, failed_block, failed_at);
    if (moved != kOk) return moved;
  }
  return kOk;
}

int erase_locked(flash_partition_client *c, uint32_t first, uint32_t count) {
  uint32_t attempts = 0;
  for (uint32_t n = 0; n < count;) {
    if (attempts++ >= c->usable_blocks) return kNoBlock;
    const int64_t phys = physical(c, first + n);
    if (phys < 0) return kNoBlock;
    const int rc = c->dev->ops->erase_blocks(c->dev, (uint32_t)phys, 1);
    if (rc == FLASH_DEVICE_DONE) {
      n++;
      continue;
    }
    if (rc != FLASH_DEVICE_FAIL) return rc;
    c->dev->ops->block_state_set(c->dev, (uint32_t)phys, FLASH_BLOCK_BAD);
    set_bad(c, (uint32_t)phys);
  }
  return kOk;
}

// ---- the transfer buffer --------------------------------------------------------

zelt_lazy_pimutex g_fota_mutex;  // "MtxFota"
zelt_mem_region_t g_dma_region;
void *g_dma_addr;

}  // namespace

extern "C" {

uint32_t flash_partition_usable_blocks(uint32_t physical) {
  const float usable = (float)physical / 1.03125f + 1.0f - 2.0f;
  return usable <= 0.0f ? 0u : (uint32_t)usable;
}

int flash_partition_open(flash_partition_handle *out, const char *name) {
  if (!out || !name) return translate(kBadParam);
  const size_t len = std::strlen(name);
  if (len < 1 || len > FLASH_PARTITION_NAME_MAX) return translate(kBadParam);
  zelt_pimutex_guard g(g_lock.get());
  g_state = 1;
  for (flash_partition_client *c : g_clients)
    if (c && std::strcmp(c->name, name) == 0) {
      c->refs++;
      *out = c;
      return translate(kOk);
    }
  uint32_t slot = FLASH_PARTITION_CLIENTS;
  for (uint32_t i = 0; i < FLASH_PARTITION_CLIENTS && slot == FLASH_PARTITION_CLIENTS; i++)
    if (!g_clients[i]) slot = i;
  int rc = kFail;
  if (slot < FLASH_PARTITION_CLIENTS) {
    flash_partition_client *c = nullptr;
    rc = create(name, &c);
    if (rc == kOk) {
      g_clients[slot] = c;
      *out = c;
    }
  }
  bool any = false;
  for (flash_partition_client *c : g_clients) any = any || c;
  if (!any) g_state = 0;
  return translate(rc);
}

int flash_partition_get_info(flash_partition_handle h, flash_partition_info *info) {
  zelt_pimutex_guard g(g_lock.get());
  if (g_state != 1) return translate(kNotInit);
  if (!h || !info || !open_client(h)) return translate(kBadParam);
  *info = flash_partition_info{};
  std::memcpy(info->name, h->name, sizeof info->name);
  info->physical_blocks = h->physical_blocks;
  info->pages_per_block = h->pages_per_block;
  info->usable_pages = h->usable_pages;
  info->page_kib = h->page_kib;
  info->usable_blocks = h->usable_blocks;
  info->block_kib = h->block_kib;
  return translate(kOk);
}

int flash_partition_close(flash_partition_handle *h) {
  zelt_pimutex_guard g(g_lock.get());
  if (g_state != 1) return translate(kNotInit);
  if (!h || !*h) return translate(kBadParam);
  uint32_t slot = FLASH_PARTITION_CLIENTS;
  for (uint32_t i = 0; i < FLASH_PARTITION_CLIENTS; i++)
    if (g_clients[i] == *h) slot = i;
  if (slot == FLASH_PARTITION_CLIENTS) return translate(kBadParam);
  flash_partition_client *c = g_clients[slot];
  if (--c->refs == 0) {
    release(c);
    g_clients[slot] = nullptr;
  }
  bool any = false;
  for (flash_partition_client *k : g_clients) any = any || k;
  if (!any) g_state = 0;
  *h = nullptr;
  return translate(kOk);
}

int flash_partition_read_pages(flash_partition_handle h, uint32_t first_page, uint32_t count, void *buf) {
  zelt_pimutex_guard g(g_lock.get());
  int rc = check(h, first_page, count, h && open_client(h) ? h->usable_pages : 0, true, buf);
  if (rc == kOk) rc = read_locked(h, first_page, count, static_cast<uint8_t *>(buf));
  return translate(rc);
}

int flash_partition_write_pages(flash_partition_handle h, uint32_t first_page, uint32_t count, const void *buf) {
  zelt_pimutex_guard g(g_lock.get());
  int rc = check(h, first_page, count, h && open_client(h) ? h->usable_pages : 0, true, buf);
  if (rc == kOk) rc = write_locked(h, first_page, count, static_cast<const uint8_t *>(buf));
  return translate(rc);
}

int flash_partition_erase_blocks(flash_partition_handle h, uint32_t first_block, uint32_t count) {
  zelt_pimutex_guard g(g_lock.get());
  int rc = check(h, first_block, count, h && open_client(h) ? h->usable_blocks : 0, false, nullptr);
  if (rc == kOk) rc = erase_locked(h, first_block, count);
  return translate(rc);
}

void fota_dma_lock(void) { zelt_pimutex_lock(g_fota_mutex.get()); }
void fota_dma_unlock(void) { zelt_pimutex_unlock(g_fota_mutex.get()); }

int fota_dma_buffer_alloc(uint32_t size, void **out) {
  if (!out || *out || size == 0 || size > FOTA_DMA_BUFFER_MAX) return translate(kBadParam);
  fota_dma_lock();
  zelt_mem_pool_t pool = nullptr;
  zelt_mem_region_attr_t a;
  zelt_mem_region_attr_init(&a);
  a.cache_mode = ZELT_MEM_CACHE_USE_ATTR;
  a.cache_attr = ZELT_MEM_ATTR_NONCACHEABLE;
  a.perm = ZELT_MEM_PERM_RW;
  zelt_mem_region_attr_t got{};
  if (zelt_mem_pool_attach("OEM_POOL", &pool) != 0 || zelt_mem_region_create(&g_dma_region, size, pool, &a) != 0 ||
      zelt_mem_region_attr_get(g_dma_region, &got) != 0) {
    if (g_dma_region) zelt_mem_region_delete(g_dma_region);
    g_dma_region = nullptr;
    fota_dma_unlock();
    return translate(kNoMem);
  }
  g_dma_addr = reinterpret_cast<void *>(got.virtaddr);
  *out = g_dma_addr;
  return translate(kOk);
}

int fota_dma_buffer_free(void *addr) {
  if (!addr || addr != g_dma_addr || !g_dma_region) return translate(kBadParam);
  zelt_mem_region_delete(g_dma_region);
  g_dma_region = nullptr;
  g_dma_addr = nullptr;
  fota_dma_unlock();
  return translate(kOk);
}

}  // extern "C"
