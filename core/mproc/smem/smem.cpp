// Shared memory: this processor's side of the item allocator.
//
// The boot chain lays shared memory out (target information record, fixed
// items, heap information, partition table, partition headers); this file
// finds it, checks it, and allocates and finds items by the same rules the
// other processors follow.
//
// Ownership and locking: the module state (g) is written once by smem_init
// on the start-up thread; afterwards every allocation and lookup runs under
// lock 3 (this processor's spinlock mutex and hardware mutex 3), which also
// guards the partition descriptors. The hardware mutex nesting counts and
// held marks are only touched with the spinlock mutex held (the kernel
// layer's front-end takes it before calling the routines here).
//
// Mapping: on the chip the driver maps pages of shared memory into its
// address space as items are reached. Here simulated physical memory is one
// host range, so the address of an item is the host pointer into it; the
// driver still keeps the mapped ranges of each partition, because they
// decide where uncached and cached items may grow (never into one page
// mapped the other way).
#include <cstring>

#include "err.h"
#include "hw/hw.h"
#include "msg.h"
#include "smem.h"
#include "smem_internal.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr const char *kFile = "smem";
constexpr uint32_t kPage = 4096;
constexpr uint32_t kUnknownAddr = 0xFFFFFFFFu;
constexpr uint32_t kMinCacheLine = 8;
constexpr uint32_t kMaxSpinReads = 0xFFFFFFFFu;

struct Aux {
  uint32_t phys_base;
  uint8_t *addr;
  uint32_t used;
  uint32_t remaining;
  uint32_t size;
};

struct State {
  uint8_t *heap_info;
  uint8_t *alloc_table;
  uint8_t *barrier;
  uint8_t *base;
  uint32_t phys_base = kUnknownAddr;
  uint32_t size = 0;
  uint32_t state = SMEM_STATE_UNINIT;
  Aux aux;
  smem::smem_partition_info parts[SMEM_NUM_PARTITION_HOSTS];
  uint32_t hw_nesting[SMEM_NUM_HW_MUTEXES];
  bool hw_held[SMEM_NUM_HW_MUTEXES];
};

State g;
// The mapping, the layout found and the partitions belong to one boot: the
// next boot's start-up finds them again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g = State{}; });

uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }
uint32_t page_down(uint32_t v) { return v / kPage * kPage; }
uint32_t page_up(uint32_t v) { return round_up(v, kPage); }

uint32_t mutex_reg(uint32_t lock) {
  return SMEM_CORE_TOP_CSR_BASE + SMEM_HW_MUTEX_REG_OFFSET + SMEM_HW_MUTEX_REG_STRIDE * lock;
}

// Reads the target information record through the control block register.
void read_target_info() {
  const uint32_t ti = hw_read32(SMEM_CORE_TOP_CSR_BASE + SMEM_TARGET_INFO_REG_OFFSET);
  if (ti == 0) ERR_FATAL_AT(kFile, 120, ti, 0, 0);
  auto *rec = static_cast<uint8_t *>(hw_phys_ptr(ti, SMEM_TARGET_INFO_SIZE));
  if (rec == nullptr) ERR_FATAL_AT(kFile, 124, ti, 0, 0);
  if (smem_le32(rec + SMEM_TI_OFF_ID) != SMEM_TARGET_INFO_ID)
    ERR_FATAL_AT(kFile, 126, ti, smem_le32(rec + SMEM_TI_OFF_ID), 0);
  g.size = smem_le32(rec + SMEM_TI_OFF_SIZE);
  g.phys_base = smem_le32(rec + SMEM_TI_OFF_BASE);
}

void map_smem() {
  read_target_info();
  // The partition table and the fixed items must fit, or every offset
  // below would leave the region.
  if (g.size < SMEM_FIXED_ITEMS_END + SMEM_TOC_SIZE) ERR_FATAL_AT(kFile, 134, g.size, 0, 0);
  g.base = static_cast<uint8_t *>(hw_phys_ptr(g.phys_base, g.size));
  if (g.base == nullptr) ERR_FATAL_AT(kFile, 136, g.phys_base, g.size, 0);
}

uint8_t *fixed_item(uint32_t id, uint32_t *size) {
  const uint32_t off = smem_fixed_item_offset(id, size);
  return off == 0xFFFFFFFFu ? nullptr : g.base + off;
}

void ensure_init() {
  if (g.state != SMEM_STATE_INITIALIZED) smem_init();
}

// Address of a default-area entry's item, checked against the area holding
// it; null when it lies outside.
uint8_t *entry_address(const uint8_t *entry, uint32_t item_size) {
  const uint32_t offset = smem_le32(entry + SMEM_AE_OFF_OFFSET);
  const uint32_t aux_base = smem_le32(entry + SMEM_AE_OFF_AUX_BASE);
  if ((aux_base >> 2) != 0) {
    // Placed by another processor in the auxiliary region. It is checked
    // against that region so a bad offset never reaches past it.
    if (g.aux.addr == nullptr || (uint64_t)offset + item_size > g.aux.size) return nullptr;
    return g.aux.addr + offset;
  }
  if ((uint64_t)offset + item_size >= g.size) return nullptr;
  return g.base + offset;
}

void *default_lookup(uint32_t id, uint32_t *size) {
  uint32_t fsize = 0;
  if (uint8_t *f = fixed_item(id, &fsize)) {
    *size = fsize;
    return f;
  }
  const uint8_t *entry = g.alloc_table + id * SMEM_ALLOC_ENTRY_SIZE;
  if (smem_shared_load32(entry + SMEM_AE_OFF_ALLOCATED) != 1) {
    *size = 0;
    return nullptr;
  }
  const uint32_t item_size = smem_le32(entry + SMEM_AE_OFF_SIZE);
  uint8_t *addr = entry_address(entry, item_size);
  *size = addr ? item_size : 0;
  return addr;
}

// Lock 3 held.
void *default_alloc(uint32_t id, uint32_t size) {
  size = round_up(size, 8);
  uint8_t *entry = g.alloc_table + id * SMEM_ALLOC_ENTRY_SIZE;
  if (smem_shared_load32(entry + SMEM_AE_OFF_ALLOCATED) == 1) {
    const uint32_t stored = smem_le32(entry + SMEM_AE_OFF_SIZE);
    if (stored != size) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "smem_alloc: item %u size %u stored %u", id,
                  size, stored);
      return nullptr;
    }
    return entry_address(entry, stored);
  }
  const uint32_t heap_remaining = smem_le32(g.heap_info + SMEM_HEAP_OFF_REMAINING);
  const uint32_t free_offset = smem_le32(g.heap_info + SMEM_HEAP_OFF_FREE_OFFSET);
  if (size > heap_remaining || (uint64_t)free_offset + size > g.size) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "smem_alloc: %u left, size %u, item %u", heap_remaining, size, id);
    return nullptr;
  }
  smem_put32(g.heap_info + SMEM_HEAP_OFF_FREE_OFFSET, free_offset + size);
  smem_put32(g.heap_info + SMEM_HEAP_OFF_REMAINING, heap_remaining - size);
  smem_put32(entry + SMEM_AE_OFF_OFFSET, free_offset);
  smem_put32(entry + SMEM_AE_OFF_SIZE, size);
  smem_memory_barrier();
  smem_shared_store32(entry + SMEM_AE_OFF_ALLOCATED, 1);
  smem_memory_barrier();
  return g.base + free_offset;
}

// ---- partitions ------------------------------------------------------------

// Stops the system; lock 3 is released first when the caller holds it.
[[noreturn]] void part_fatal(bool locked, uint32_t line, uint32_t p1, uint32_t p2) {
  if (locked) smem_spin_unlock(SMEM_LOCK_ALLOC);
  ERR_FATAL_AT(kFile, line, p1, p2, 0);
  __builtin_unreachable();
}

uint32_t hdr_pad(const smem::smem_partition_info &p) { return round_up(16, p.cacheline) - 16; }

void extend_uncached(smem::smem_partition_info &p, uint32_t to) {
  if (to > p.uncached_mapped_end) p.uncached_mapped_end = page_up(to);
}
void extend_cached(smem::smem_partition_info &p, uint32_t to) {
  if (to < p.cached_mapped_start) p.cached_mapped_start = page_down(to);
}

uint32_t data_size(const uint8_t *hdr) {
  return (smem_le32(hdr + SMEM_IH_OFF_SIZE) - smem_le16(hdr + SMEM_IH_OFF_PAD_DATA) + 7) & ~7u;
}

// Checks one item header and returns its step; stops the system on a bad
// canary, padding larger than the item or a step past the budget.
uint64_t check_header(bool locked, const uint8_t *hdr, uint64_t extra, uint64_t budget) {
  const uint16_t canary = smem_le16(hdr + SMEM_IH_OFF_CANARY);
  if (canary != SMEM_ITEM_CANARY) part_fatal(locked, 210, canary, hw_phys_addr(hdr));
  const uint32_t isize = smem_le32(hdr + SMEM_IH_OFF_SIZE);
  if (smem_le16(hdr + SMEM_IH_OFF_PAD_DATA) > isize) part_fatal(locked, 213, isize, 0);
  const uint64_t step = (uint64_t)isize + extra + SMEM_ITEM_HDR_SIZE;
  if (step > budget) part_fatal(locked, 216, isize, (uint32_t)budget);
  return step;
}

int32_t part_lookup(bool locked, smem::smem_partition_info &p, smem_alloc_params *params) {
  uint8_t *ph = p.header;
  p.offset_free_uncached = smem_shared_load32(ph + SMEM_PH_OFF_FREE_UNCACHED);
  p.offset_free_cached = smem_shared_load32(ph + SMEM_PH_OFF_FREE_CACHED);
  if (!(p.offset_free_uncached <= p.offset_free_cached && p.offset_free_cached <= p.size) ||
      p.offset_free_uncached < SMEM_PART_HDR_SIZE)
    part_fatal(locked, 226, p.offset_free_uncached, p.offset_free_cached);
  extend_uncached(p, p.offset_free_uncached);
  uint64_t budget = p.size - SMEM_PART_HDR_SIZE;
  for (uint32_t off = SMEM_PART_HDR_SIZE; off < p.offset_free_uncached;) {
    if (off + SMEM_ITEM_HDR_SIZE > p.offset_free_uncached) part_fatal(locked, 231, off, p.offset_free_uncached);
    const uint8_t *hdr = ph + off;
    const uint64_t step = check_header(locked, hdr, 0, budget);
    budget -= step;
    if (smem_le16(hdr + SMEM_IH_OFF_ID) == params->smem_type) {
      params->buffer = ph + off + SMEM_ITEM_HDR_SIZE;
      params->flags &= ~SMEM_FLAG_CACHED;
      params->size = data_size(hdr);
      return SMEM_STATUS_SUCCESS;
    }
    off += (uint32_t)step;
  }
  extend_cached(p, p.offset_free_cached);
  const uint32_t padding_hdr = hdr_pad(p);
  int64_t hoff = (int64_t)p.size - padding_hdr - SMEM_ITEM_HDR_SIZE;
  while (hoff >= (int64_t)p.offset_free_cached) {
    const uint8_t *hdr = ph + hoff;
    const uint64_t step = check_header(locked, hdr, padding_hdr, budget);
    budget -= step;
    const uint32_t isize = smem_le32(hdr + SMEM_IH_OFF_SIZE);
    if (smem_le16(hdr + SMEM_IH_OFF_ID) == params->smem_type) {
      if ((int64_t)isize > hoff) part_fatal(locked, 252, isize, (uint32_t)hoff);
      params->buffer = ph + hoff - isize;
      params->flags |= SMEM_FLAG_CACHED;
      params->size = data_size(hdr);
      return SMEM_STATUS_SUCCESS;
    }
    hoff -= (int64_t)step;
  }
  return SMEM_STATUS_NOT_FOUND;
}

bool bad_request(const smem_alloc_params *params) {
  return params == nullptr || params->smem_type >= SMEM_NUM_ITEMS ||
         (params->remote_host >= SMEM_NUM_PARTITION_HOSTS &&
          params->remote_host != SMEM_INVALID_HOST);
}

smem::smem_partition_info *partition_for(uint16_t host) {
  if (host == SMEM_INVALID_HOST || host == SMEM_HOST_APPS || host >= SMEM_NUM_PARTITION_HOSTS)
    return nullptr;
  smem::smem_partition_info &p = g.parts[host];
  return p.size == 0 ? nullptr : &p;
}

int32_t default_lookup_ex(smem_alloc_params *params) {
  uint32_t size = 0;
  void *addr = default_lookup(params->smem_type, &size);
  if (addr == nullptr) return SMEM_STATUS_NOT_FOUND;
  params->buffer = addr;
  params->size = size;
  params->flags &= ~(SMEM_FLAG_CACHED | SMEM_FLAG_XPORT);
  return SMEM_STATUS_SUCCESS;
}

// Lock 3 held (or initialisation).
int32_t lookup_ex(bool locked, smem_alloc_params *params) {
  smem::smem_partition_info *p = partition_for(params->remote_host);
  return p ? part_lookup(locked, *p, params) : default_lookup_ex(params);
}

// Walks the partition table in the last 4 KB of shared memory.
void read_partition_table() {
  for (smem::smem_partition_info &p : g.parts) p.size = 0;
  const uint32_t toc_off = g.size - SMEM_TOC_SIZE;
  const uint8_t *toc = g.base + toc_off;
  if (smem_le32(toc + SMEM_TOC_OFF_MAGIC) != SMEM_TOC_MAGIC) return;
  const uint32_t version = smem_le32(toc + SMEM_TOC_OFF_VERSION);
  const uint32_t count = smem_le32(toc + SMEM_TOC_OFF_COUNT);
  if (version != SMEM_TOC_VERSION || count > SMEM_TOC_MAX_ENTRIES)
    ERR_FATAL_AT(kFile, 300, version, count, 0);
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *e = toc + SMEM_TOC_HDR_SIZE + i * SMEM_TOC_ENTRY_SIZE;
    const uint16_t h0 = smem_le16(e + SMEM_TE_OFF_HOST0);
    const uint16_t h1 = smem_le16(e + SMEM_TE_OFF_HOST1);
    uint32_t remote;
    if (h0 == SMEM_COMMON_HOST && h1 == SMEM_COMMON_HOST) remote = 0;
    else if (h0 == SMEM_HOST_APPS) remote = h1;
    else if (h1 == SMEM_HOST_APPS) remote = h0;
    else continue;
    if (remote >= SMEM_NUM_PARTITION_HOSTS) continue;
    if (smem_le32(e + SMEM_TE_OFF_SIZE) == 0) continue;
    const uint32_t off = smem_le32(e + SMEM_TE_OFF_OFFSET);
    if (off % SMEM_PART_ALIGN != 0 || off == 0 || off >= toc_off)
      ERR_FATAL_AT(kFile, 316, i, off, 0);
    const uint8_t *ph = g.base + off;
    const uint32_t magic = smem_le32(ph + SMEM_PH_OFF_MAGIC);
    const uint32_t psize = smem_le32(ph + SMEM_PH_OFF_SIZE);
    // A partition reaching into the partition table (or past the end) would
    // let item walks leave shared memory.
    if (magic != SMEM_PART_MAGIC || psize % SMEM_PART_ALIGN != 0 ||
        (uint64_t)off + psize > toc_off)
      ERR_FATAL_AT(kFile, 323, i, magic, psize);
    if (psize == 0) continue;
    uint32_t cl = smem_le32(e + SMEM_TE_OFF_CACHELINE);
    if (cl < kMinCacheLine || cl > kPage) cl = kMinCacheLine;  // no cache line: item granularity
    smem::smem_partition_info &p = g.parts[remote];
    p = smem::smem_partition_info{};
    p.header = g.base + off;
    p.offset = off;
    p.size = psize;
    p.cacheline = cl;
    p.offset_free_uncached = SMEM_PART_HDR_SIZE;
    p.offset_free_cached = psize;
    p.uncached_mapped_end = page_up(SMEM_PART_HDR_SIZE);
    p.cached_mapped_start = psize;
    smem_alloc_params probe{};
    probe.remote_host = (uint16_t)remote;
    probe.smem_type = 0;
    // The common partition (slot 0) is walked directly: requests for host 0
    // use the default area.
    const int32_t rc = part_lookup(false, p, &probe);
    if (rc != SMEM_STATUS_SUCCESS && rc != SMEM_STATUS_NOT_FOUND) ERR_FATAL_AT(kFile, 344, rc, 0, 0);
  }
}

uint32_t hw_mutex_held(uint32_t lock) { return smem_hw_mutex_owner(lock) == SMEM_HW_MUTEX_VALUE_APPS; }

}  // namespace

namespace smem {
smem_partition_info *partition(uint32_t host) { return host < SMEM_NUM_PARTITION_HOSTS ? &g.parts[host] : nullptr; }
}  // namespace smem

extern "C" {

void smem_hw_mutex_lock(uint32_t lock) {
  g.hw_nesting[lock]++;
  const uint32_t reg = mutex_reg(lock);
  if ((hw_read32(reg) & 0xFFu) == SMEM_HW_MUTEX_VALUE_APPS) return;
  for (uint32_t n = 0; n < kMaxSpinReads; n++) {
    hw_write32(reg, SMEM_HW_MUTEX_VALUE_APPS);
    if ((hw_read32(reg) & 0xFFu) == SMEM_HW_MUTEX_VALUE_APPS) break;
  }
  g.hw_held[lock] = true;
}

void smem_hw_mutex_unlock(uint32_t lock) {
  if (g.hw_nesting[lock] == 0) return;
  if (--g.hw_nesting[lock] == 0 && g.hw_held[lock]) {
    g.hw_held[lock] = false;
    hw_write32(mutex_reg(lock), 0);
  }
}

uint32_t smem_hw_mutex_owner(uint32_t lock) { return hw_read32(mutex_reg(lock)) & 0xFFu; }

void smem_spin_lock(uint32_t lock) { spin_lock(lock); }
void smem_spin_unlock(uint32_t lock) { spin_unlock(lock); }

void smem_init(void) {
  if (g.state == SMEM_STATE_INITIALIZED) return;
  map_smem();
  g.heap_info = fixed_item(SMEM_ITEM_HEAP_INFO, nullptr);
  g.alloc_table = fixed_item(SMEM_ITEM_ALLOC_TABLE, nullptr);
  g.barrier = fixed_item(SMEM_ITEM_BARRIER, nullptr);
  const uint32_t initialized = smem_le32(g.heap_info + SMEM_HEAP_OFF_INITIALIZED);
  if (initialized != 1) ERR_FATAL_AT(kFile, 392, initialized, 0, 0);

  static const zelt_spinlock_driver driver = {SMEM_NUM_HW_MUTEXES,
                                              [](uint32_t l) { smem_hw_mutex_lock(l); },
                                              [](uint32_t l) { smem_hw_mutex_unlock(l); },
                                              [](uint32_t l) { return (int)hw_mutex_held(l); }};
  for (uint32_t i = 0; i < SMEM_NUM_HW_MUTEXES; i++) {
    g.hw_nesting[i] = 0;
    g.hw_held[i] = false;
  }
  zelt_spinlock_set_driver(&driver);

  read_partition_table();
  smem_memory_barrier();
  g.state = SMEM_STATE_INITIALIZED;
  if (smem_version_set(SMEM_ITEM_VERSION, SMEM_VERSION_ID, SMEM_VERSION_MASK) == 0)
    ERR_FATAL_AT(kFile, 408, SMEM_VERSION_ID, 0, 0);
  g.aux = Aux{SMEM_AUX_PHYS_BASE, static_cast<uint8_t *>(hw_phys_ptr(SMEM_AUX_PHYS_BASE, SMEM_AUX_SIZE)),
              0, SMEM_AUX_SIZE, SMEM_AUX_SIZE};
}

void *smem_alloc(uint32_t smem_type, uint32_t size) {
  if (smem_type < SMEM_FIXED_ITEM_COUNT) {
    ensure_init();
    uint32_t fsize = 0;
    uint8_t *f = fixed_item(smem_type, &fsize);
    return (f && fsize == size) ? f : nullptr;
  }
  ensure_init();
  if (smem_type >= SMEM_NUM_ITEMS) ERR_FATAL_AT(kFile, 421, smem_type, 0, 0);
  if (size == 0) return nullptr;
  smem_spin_lock(SMEM_LOCK_ALLOC);
  void *p = default_alloc(smem_type, size);
  smem_spin_unlock(SMEM_LOCK_ALLOC);
  return p;
}

void *smem_get_addr(uint32_t smem_type, uint32_t *size) {
  ensure_init();
  if (smem_type >= SMEM_NUM_ITEMS) ERR_FATAL_AT(kFile, 431, smem_type, 0, 0);
  uint32_t local = 0;
  uint32_t *out = size ? size : &local;
  if (smem_type < SMEM_FIXED_ITEM_COUNT) return default_lookup(smem_type, out);
  smem_spin_lock(SMEM_LOCK_ALLOC);
  void *p = default_lookup(smem_type, out);
  smem_spin_unlock(SMEM_LOCK_ALLOC);
  return p;
}

int32_t smem_get_addr_ex(smem_alloc_params *params) {
  if (bad_request(params)) return SMEM_STATUS_INVALID_PARAM;
  ensure_init();
  smem_spin_lock(SMEM_LOCK_ALLOC);
  const int32_t rc = lookup_ex(true, params);
  smem_spin_unlock(SMEM_LOCK_ALLOC);
  return rc;
}

int32_t smem_alloc_ex(smem_alloc_params *params) {
  if (bad_request(params)) return SMEM_STATUS_INVALID_PARAM;
  ensure_init();
  if (params->size == 0 || params->size > g.size) return SMEM_STATUS_INVALID_PARAM;
  smem::smem_partition_info *p = partition_for(params->remote_host);
  const uint32_t requested = params->size;
  const bool cached = p && (params->flags & SMEM_FLAG_CACHED);
  uint32_t data, block;
  if (cached) {
    data = round_up(requested, p->cacheline);
    block = data + round_up(16, p->cacheline);
  } else {
    data = round_up(requested, 8);
    block = data + SMEM_ITEM_HDR_SIZE;
  }
  const uint32_t padding_data = data - requested;

  smem_spin_lock(SMEM_LOCK_ALLOC);
  smem_alloc_params found = *params;
  const int32_t rc = lookup_ex(true, &found);
  if (rc == SMEM_STATUS_SUCCESS) {
    smem_spin_unlock(SMEM_LOCK_ALLOC);
    if (found.size != round_up(requested, 8)) return SMEM_STATUS_SIZE_MISMATCH;
    *params = found;
    return SMEM_STATUS_SUCCESS;
  }
  if (p == nullptr) {
    void *addr = default_alloc(params->smem_type, requested);
    smem_spin_unlock(SMEM_LOCK_ALLOC);
    if (addr == nullptr) return SMEM_STATUS_OUT_OF_RESOURCES;
    params->buffer = addr;
    params->size = round_up(requested, 8);
    params->flags &= ~(SMEM_FLAG_CACHED | SMEM_FLAG_XPORT);
    return SMEM_STATUS_SUCCESS;
  }
  // Each kind grows only up to the pages the other kind has mapped.
  const int64_t room = cached ? (int64_t)p->offset_free_cached - p->uncached_mapped_end
                              : (int64_t)p->cached_mapped_start - p->offset_free_uncached;
  if ((int64_t)block > room) {
    smem_spin_unlock(SMEM_LOCK_ALLOC);
    return SMEM_STATUS_PARTITION_FULL;
  }
  uint8_t *hdr;
  uint16_t padding_hdr = 0;
  if (!cached) {
    hdr = p->header + p->offset_free_uncached;
    params->buffer = hdr + SMEM_ITEM_HDR_SIZE;
    p->offset_free_uncached += block;
    extend_uncached(*p, p->offset_free_uncached);
    p->uncached_count++;
  } else {
    padding_hdr = (uint16_t)hdr_pad(*p);
    hdr = p->header + p->offset_free_cached - round_up(16, p->cacheline);
    params->buffer = p->header + p->offset_free_cached - block;
    p->offset_free_cached -= block;
    extend_cached(*p, p->offset_free_cached);
    p->cached_count++;
  }
  std::memset(hdr, 0, SMEM_ITEM_HDR_SIZE);
  smem_put16(hdr + SMEM_IH_OFF_CANARY, SMEM_ITEM_CANARY);
  smem_put16(hdr + SMEM_IH_OFF_ID, params->smem_type);
  smem_put32(hdr + SMEM_IH_OFF_SIZE, data);
  smem_put16(hdr + SMEM_IH_OFF_PAD_DATA, (uint16_t)padding_data);
  smem_put16(hdr + SMEM_IH_OFF_PAD_HDR, padding_hdr);
  smem_memory_barrier();
  if (!cached) smem_shared_store32(p->header + SMEM_PH_OFF_FREE_UNCACHED, p->offset_free_uncached);
  else smem_shared_store32(p->header + SMEM_PH_OFF_FREE_CACHED, p->offset_free_cached);
  params->size = round_up(requested, 8);
  smem_memory_barrier();
  smem_spin_unlock(SMEM_LOCK_ALLOC);
  return SMEM_STATUS_SUCCESS;
}

uint32_t smem_version_set(uint32_t smem_type, uint32_t version, uint32_t mask) {
  constexpr uint32_t kVersionItemSize = 128;
  if (smem_type != SMEM_ITEM_VERSION && (smem_type < 107 || smem_type > 131)) return 0;
  auto *v = static_cast<uint8_t *>(smem_alloc(smem_type, kVersionItemSize));
  if (v == nullptr) ERR_FATAL_AT(kFile, 520, smem_type, 0, 0);
  uint8_t *mine = v + SMEM_VERSION_SLOT_APPS * 4;
  smem_shared_store32(mine, smem_shared_load32(mine) | (version & mask));
  smem_memory_barrier();
  for (uint32_t i = 0; i < SMEM_VERSION_SLOTS; i++) {
    const uint32_t s = smem_shared_load32(v + i * 4) & mask;
    if (s != 0 && s != (version & mask)) return 0;
  }
  return 1;
}

uint32_t smem_get_partition_size(uint32_t host) {
  return host < SMEM_NUM_PARTITION_HOSTS ? g.parts[host].size : 0;
}
uint32_t smem_get_num_hosts(void) { return SMEM_NUM_HOSTS; }
uint32_t smem_phys_base(void) { return g.phys_base; }
uint32_t smem_size(void) { return g.size; }
uint32_t smem_state(void) { return g.state; }

}  // extern "C"
