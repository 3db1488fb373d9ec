// Page fixture: logical pages kept in place in the simulated page store,
// with the 32 counters in a pair of header pages.
//
// Ownership: the caller owns the fs_pm_fixture object; the fixture owns
// its header page buffer (firmware heap) from init to close. Calls arrive
// under the file system's global lock.
//
// Header copy (store pages 0 and 1), little-endian:
//   0 magic, 4 sequence, 8 page size, 12 store page count,
//   16 counters (32 x u32), 144 CRC-32 of bytes 0 to 143.
// The newer valid copy wins; a write goes to the other copy.

#include "fs_pm_fixture.h"

#include <cstring>

#include "err.h"
#include "fs_buffer_bytes.h"
#include "fs_counters.h"
#include "hw/page_store.h"
#include "memheap.h"
#include "zelt.h"

namespace {

using fs_bytes::get32;
using fs_bytes::put32;

constexpr const char *kFile = "fs_pm_fixture";
constexpr uint32_t kMagic = 0x4D505846u;  // "FXPM"
constexpr uint32_t kOffSequence = 4;
constexpr uint32_t kOffPageSize = 8;
constexpr uint32_t kOffPageCount = 12;
constexpr uint32_t kOffCounters = 16;
constexpr uint32_t kOffCrc = kOffCounters + 4 * FS_PM_COUNTER_COUNT;
constexpr uint32_t kMinPageBytes = 512;
constexpr uint32_t kCrcSeed = 0xFFFFFFFFu;



uint32_t header_crc(const uint8_t *p) { return crc_32_calc(p, kOffCrc * 8, kCrcSeed); }

fs_pm_fixture *fx_of(fs_pm_base *pm) { return reinterpret_cast<fs_pm_fixture *>(pm); }

// Timed and counted store transfers.
void store_read(uint32_t page, void *buf, uint32_t kind) {
  const uint64_t t0 = fs_ticks_now();
  const int rc = hw_page_store_read(page, buf);
  fs_counters_add(FS_OP_READ, kind, 1, uint32_t(fs_ticks_to_us(fs_ticks_now() - t0)));
  if (rc != 0) ERR_FATAL_AT(kFile, __LINE__, page, rc, 0);
}

void store_write(uint32_t page, const void *buf, uint32_t kind) {
  const uint64_t t0 = fs_ticks_now();
  // A failed write means the store lost power: nothing more reaches it,
  // exactly as on a cut, so the failure is not reported upwards.
  (void)hw_page_store_write(page, buf);
  fs_counters_add(FS_OP_WRITE, kind, 1, uint32_t(fs_ticks_to_us(fs_ticks_now() - t0)));
}

bool header_valid(const uint8_t *p, uint32_t page_size, uint32_t store_pages) {
  return get32(p) == kMagic && get32(p + kOffPageSize) == page_size &&
         get32(p + kOffPageCount) == store_pages && get32(p + kOffCrc) == header_crc(p);
}

void write_header(fs_pm_fixture *fx) {
  uint8_t *p = fx->page_buf;
  std::memset(p, 0xFF, fx->page_size);
  ++fx->sequence;
  put32(p, kMagic);
  put32(p + kOffSequence, fx->sequence);
  put32(p + kOffPageSize, fx->page_size);
  put32(p + kOffPageCount, fx->page_count + FS_PM_FIXTURE_HEADER_PAGES);
  for (uint32_t i = 0; i < FS_PM_COUNTER_COUNT; ++i) put32(p + kOffCounters + 4 * i, fx->counters[i]);
  put32(p + kOffCrc, header_crc(p));
  store_write(fx->sequence & 1u, p, FS_KIND_SUPERBLOCK);
  fx->counters_changed = 0;
}

void check_page(fs_pm_fixture *fx, uint32_t page) {
  if (page >= fx->page_count) ERR_FATAL_AT(kFile, __LINE__, page, fx->page_count, 0);
}

void op_page_write(fs_pm_base *pm, uint32_t page, const void *buf, uint8_t tag) {
  fs_pm_fixture *fx = fx_of(pm);
  if (!fx->transaction_open) ERR_FATAL_AT(kFile, __LINE__, page, tag, 0);
  check_page(fx, page);
  store_write(page + FS_PM_FIXTURE_HEADER_PAGES, buf, FS_KIND_DATA);
}

int op_page_read(fs_pm_base *pm, uint32_t page, void *buf) {
  fs_pm_fixture *fx = fx_of(pm);
  check_page(fx, page);
  store_read(page + FS_PM_FIXTURE_HEADER_PAGES, buf, FS_KIND_DATA);
  return 0;
}

void op_store_info(fs_pm_base *pm, uint32_t index, uint32_t value) {
  fs_pm_fixture *fx = fx_of(pm);
  if (index >= FS_PM_COUNTER_COUNT) ERR_FATAL_AT(kFile, __LINE__, index, value, 0);
  if (fx->counters[index] != value) fx->counters_changed = 1;
  fx->counters[index] = value;
}

uint32_t op_get_info(fs_pm_base *pm, uint32_t index) {
  fs_pm_fixture *fx = fx_of(pm);
  if (index >= FS_PM_COUNTER_COUNT) ERR_FATAL_AT(kFile, __LINE__, index, 0, 0);
  return fx->counters[index];
}

int op_begin(fs_pm_base *pm) {
  fs_pm_fixture *fx = fx_of(pm);
  if (fx->transaction_open) ERR_FATAL_AT(kFile, __LINE__, fx->transactions, 0, 0);
  fx->transaction_open = 1;
  return 1;
}

void op_end(fs_pm_base *pm) {
  fs_pm_fixture *fx = fx_of(pm);
  if (!fx->transaction_open) ERR_FATAL_AT(kFile, __LINE__, fx->transactions, 0, 0);
  // Counters go last, so a header names only pages already written.
  if (fx->counters_changed) write_header(fx);
  fx->transaction_open = 0;
  ++fx->transactions;
}

uint32_t op_space_limit(fs_pm_base *pm) { return fx_of(pm)->page_count; }

void op_register_in_use(fs_pm_base *pm, fs_pm_in_use_fn fn, void *ctx) {
  fs_pm_fixture *fx = fx_of(pm);
  if (fx->in_use != nullptr) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  fx->in_use = fn;
  fx->in_use_ctx = ctx;
}

void op_register_reserved(fs_pm_base *pm, fs_pm_reserved_fn fn, void *ctx) {
  fs_pm_fixture *fx = fx_of(pm);
  if (fx->reserved != nullptr) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  fx->reserved = fn;
  fx->reserved_ctx = ctx;
}

// Pages are written in place, so there is nothing to collect or to sync.
int op_full_gc_step(fs_pm_base *) { return 0; }
int op_sync_step(fs_pm_base *) { return 0; }

template <unsigned Slot>
int op_request(fs_pm_base *, uintptr_t a0, uintptr_t a1, uintptr_t a2) {
  return fs_pm_fixed_request(Slot, a0, a1, a2);
}

constexpr fs_pm_ops kOps = {
    op_page_write,        op_page_read,        op_store_info,    op_get_info,
    op_begin,             op_end,              op_space_limit,   op_register_in_use,
    op_register_reserved, op_full_gc_step,     op_sync_step,     nullptr,
    nullptr,
    {op_request<13>, op_request<14>, op_request<15>, op_request<16>, op_request<17>,
     op_request<18>, op_request<19>, op_request<20>, op_request<21>, op_request<22>,
     op_request<23>, op_request<24>},
};

}  // namespace

extern "C" {

fs_pm_base *fs_pm_fixture_init(fs_pm_fixture *fx) {
  const uint32_t page_size = hw_page_store_page_size();
  const uint32_t store_pages = hw_page_store_page_count();
  if (!hw_page_store_is_open() || page_size < kMinPageBytes ||
      store_pages <= FS_PM_FIXTURE_HEADER_PAGES)
    return nullptr;
  std::memset(fx, 0, sizeof *fx);
  fx->base.ops = &kOps;
  fx->page_size = page_size;
  fx->page_count = store_pages - FS_PM_FIXTURE_HEADER_PAGES;
  fx->page_buf = static_cast<uint8_t *>(zelt_malloc(page_size));
  if (fx->page_buf == nullptr) ERR_FATAL_AT(kFile, __LINE__, page_size, 0, 0);

  bool found = false;
  uint32_t best_seq = 0;
  for (uint32_t copy = 0; copy < FS_PM_FIXTURE_HEADER_PAGES; ++copy) {
    store_read(copy, fx->page_buf, FS_KIND_SUPERBLOCK);
    if (!header_valid(fx->page_buf, page_size, store_pages)) continue;
    const uint32_t seq = get32(fx->page_buf + kOffSequence);
    // Sequence numbers wrap: the newer of two is the one a small step ahead.
    if (found && int32_t(seq - best_seq) <= 0) continue;
    found = true;
    best_seq = seq;
    for (uint32_t i = 0; i < FS_PM_COUNTER_COUNT; ++i)
      fx->counters[i] = get32(fx->page_buf + kOffCounters + 4 * i);
  }
  if (found) {
    fx->sequence = best_seq;
  } else {
    for (uint32_t &c : fx->counters) c = 0xFFFFFFFFu;
    fx->fresh = 1;
    write_header(fx);
  }
  return &fx->base;
}

void fs_pm_fixture_close(fs_pm_fixture *fx) {
  zelt_free(fx->page_buf);
  fx->page_buf = nullptr;
}

int fs_pm_fixture_was_fresh(const fs_pm_fixture *fx) { return fx->fresh ? 1 : 0; }

}  // extern "C"
