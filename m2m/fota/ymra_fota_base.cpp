// The update partition layer (fota_api.h): logical ids to flash
// partitions and areas, byte reads and whole-block writes through the
// flash partition access layer, the partition copy and the calibration
// backup.
//
// Each operation opens its flash partition, works and closes it. Page
// transfers go through the update transfer buffer (a few pages at a time),
// except data_read_pages, which reads runs of pages straight into the
// caller's buffer. Pages of 0xFF only are not programmed: the block was
// erased, so they read the same.
#include <cstring>

#include "fota_api.h"
#include "fota_internal.h"
#include "flash_partition.h"
#include "hw/hw.h"
#include "memheap.h"
#include "ymra_os.h"
#include "zelt.h"

namespace {

// Limits how many pages one write transfer carries, and so the size of the transfer buffer asked
// for.
constexpr uint32_t kRunPages = 8;
constexpr uint32_t kCalibrationBackupBytes = 0x40200;

struct IdName {
  uint16_t id;
  const char *name;
};
// Several ids share a flash partition, above all "scrub"; area() tells their parts of it apart.
// Ids 19 and 20 have names here but are memory windows, so the flash paths test is_window first.
// An id not in the table, such as 9, has no name, and Open then reports not ok.
constexpr IdName kNames[] = {
    {0, "t_fota_stat"}, {1, "apps"},       {2, "scrub"},        {3, "scrub"},       {4, "scrub"},
    {5, "ico"},         {6, "scrub"},      {7, "scrub"},        {8, "0:BACKUP"},    {10, "sbl"},
    {11, "mibib"},      {12, "tz"},        {13, "0:MBA"},       {14, "acdb"},       {15, "rpm"},
    {16, "pevo"},       {17, "secdata"},   {18, "0:DEVCFG"},    {19, "0:PEVO"},     {20, "pevo"},
    {30, "pevo_tiny"},  {31, "pevo_paging"}, {32, "multi_image"}, {33, "tz_devcfg"}, {34, "scrub"},
    {35, "scrub"},
};

bool is_window(uint16_t id) { return id == 19 || id == 20; }

// Partitions held open by ymra_fota_base_partition_keep_open, by name (the
// names of kNames, compared by address).
struct Kept {
  const char *name = nullptr;
  flash_partition_handle h = nullptr;
  uint32_t count = 0;
};
// Four slots, so at most four names can be held open at a time; a fifth is refused.
Kept g_kept[4];
zelt_lazy_pimutex g_kept_lock;

// The geometry of one open flash partition.
struct Open {
  flash_partition_handle h = nullptr;
  flash_partition_info info{};
  uint32_t page = 0, block = 0, bytes = 0;
  bool ok = false;
  explicit Open(const char *name) {
    if (!name || flash_partition_open(&h, name) != FLASH_PARTITION_OK) {
      h = nullptr;
      return;
    }
    // A zero page size is refused because users divide by it. h stays set on this path, so the
    // destructor still closes the partition.
    if (flash_partition_get_info(h, &info) != FLASH_PARTITION_OK || info.page_kib == 0 || info.usable_blocks == 0) {
      FOTA_LOG_ERROR("Bad info");
      return;
    }
    page = info.page_kib * 1024;
    block = info.block_kib * 1024;
    bytes = info.usable_blocks * block;
    ok = true;
  }
  ~Open() {
    if (h) flash_partition_close(&h);
  }
  // A copy would close the same handle a second time.
  Open(const Open &) = delete;
  Open &operator=(const Open &) = delete;
};

// The scrub areas, computed once: the backup area from the sizes of the
// four boot images, then the package area up to the delta engine's backup
// sectors at the end.
struct Layout {
  bool ready = false;
  uint32_t block = 0, scrub = 0;
  uint32_t size_apps = 0, size_tz = 0, size_rpm = 0, size_devcfg = 0;
  uint32_t backup_area = 0;
};
Layout g_layout;
zelt_lazy_pimutex g_layout_lock;

bool flash_size(const char *name, uint32_t &block, uint32_t &bytes) {
  Open o(name);
  if (!o.ok) return false;
  block = o.block;
  bytes = o.bytes;
  return true;
}

// The result is stored only when all sizes were read and fit, so a failed attempt leaves nothing
// behind and the next call tries again.
bool layout(Layout &out) {
  zelt_pimutex_guard g(g_layout_lock.get());
  if (!g_layout.ready) {
    Layout l;
    uint32_t b = 0;
    if (!flash_size("apps", b, l.size_apps) || !flash_size("tz", b, l.size_tz) || !flash_size("rpm", b, l.size_rpm) ||
        !flash_size("tz_devcfg", b, l.size_devcfg) || !flash_size("scrub", l.block, l.scrub)) {
      FOTA_LOG_ERROR("Size failure: %ld", 0L);
      return false;
    }
    // Added in 64 bits so that four large sizes cannot wrap before the comparison with the
    // minimum.
    const uint64_t sum = (uint64_t)l.size_apps + l.size_tz + l.size_rpm + l.size_devcfg;
    l.backup_area = sum > YMRA_FOTA_BACKUP_AREA_MIN ? (uint32_t)sum : YMRA_FOTA_BACKUP_AREA_MIN;
    const uint64_t tail = (uint64_t)l.block * YMRA_FOTA_DELTA_SECTORS_MAX;
    // Equality is refused too, which leaves the package area at least one byte and keeps the
    // subtraction in area() from going below zero.
    if ((uint64_t)l.backup_area + tail >= l.scrub) {
      FOTA_LOG_ERROR("Size failure: %ld", (long)l.scrub);
      return false;
    }
    l.ready = true;
    g_layout = l;
  }
  out = g_layout;
  return true;
}

// Where an id's area begins in its flash partition and how far it reaches.
bool area(uint16_t id, uint32_t &base, uint32_t &extent) {
  base = 0;
  extent = 0;
  if (id != 2 && id != 3 && id != 6 && id != 7 && id != 34) return true;  // the whole partition
  Layout l;
  if (!layout(l)) return false;
  switch (id) {
    case 2: base = 0, extent = l.size_apps; break;
    case 6: base = l.size_apps, extent = l.size_tz; break;
    case 7: base = l.size_apps + l.size_tz, extent = l.size_rpm; break;
    case 34: base = l.size_apps + l.size_tz + l.size_rpm, extent = l.size_devcfg; break;
    // Id 3, the package area, is the one id left for this case. It lies between the backup area
    // and the delta engine's sectors.
    default: base = l.backup_area, extent = l.scrub - l.backup_area - l.block * YMRA_FOTA_DELTA_SECTORS_MAX; break;
  }
  return true;
}

// The memory window behind ids 19 and 20: host memory of the FOTA pool's
// window, null outside it.
uint8_t *window(uint16_t id, uint32_t offset, uint32_t len) {
  // For id 20 the offset counts from the window's base, for id 19 it is the physical address
  // itself. The 64-bit sum keeps a large offset from wrapping back into the window. A length of 0
  // is refused, unlike in the flash reads.
  const uint64_t pa = (id == 20 ? (uint64_t)YMRA_FOTA_WINDOW_BASE : 0) + offset;
  if (pa < YMRA_FOTA_WINDOW_BASE || pa + len > (uint64_t)YMRA_FOTA_WINDOW_BASE + YMRA_FOTA_WINDOW_BYTES || len == 0)
    return nullptr;
  return static_cast<uint8_t *>(hw_phys_ptr((uint32_t)pa, len));
}

// Reads count pages from first through the transfer buffer.
bool ymra_fota_base_read_pages(flash_partition_handle h, uint32_t first, uint32_t count, uint32_t page, uint8_t *out) {
  void *dma = nullptr;
  if (fota_dma_buffer_alloc(count * page, &dma) != FLASH_PARTITION_OK) return false;
  const bool ok = flash_partition_read_pages(h, first, count, dma) == FLASH_PARTITION_OK;
  if (ok) std::memcpy(out, dma, (size_t)count * page);
  fota_dma_buffer_free(dma);
  return ok;
}

// Writes count pages from first through the transfer buffer; pages of
// 0xFF only stay as the erase left them.
bool ymra_fota_base_write_pages(flash_partition_handle h, uint32_t first, uint32_t count, uint32_t page,
                                const uint8_t *in) {
  for (uint32_t p = 0; p < count;) {
    // All 0xFF: the first byte is, and every byte equals the one before.
    const uint8_t *pg = in + (size_t)p * page;
    // Comparing the page with itself shifted by one byte shows that all its bytes are equal, so no
    // reference page of 0xFF is needed.
    if (pg[0] == 0xFF && std::memcmp(pg, pg + 1, page - 1) == 0) {
      p++;
      continue;
    }
    uint32_t n = 1;
    while (p + n < count && n < kRunPages) n++;
    void *dma = nullptr;
    if (fota_dma_buffer_alloc(n * page, &dma) != FLASH_PARTITION_OK) return false;
    std::memcpy(dma, in + (size_t)p * page, (size_t)n * page);
    const bool ok = flash_partition_write_pages(h, first + p, n, dma) == FLASH_PARTITION_OK;
    fota_dma_buffer_free(dma);
    if (!ok) return false;
    p += n;
  }
  return true;
}

// A byte range of an id resolved to its flash partition: the absolute
// offset, refused beyond the id's area.
bool resolve(uint16_t id, uint32_t offset, uint32_t len, const Open &o, uint32_t &at) {
  uint32_t base = 0, extent = 0;
  if (!area(id, base, extent)) return false;
  const uint64_t add = id == YMRA_FOTA_PART_PACKAGE ? base : 0;
  // Summed in 64 bits, so an offset near 4 GiB is refused and does not wrap to a small one.
  const uint64_t end = (uint64_t)offset + len + add;
  const uint64_t limit = extent ? (uint64_t)base + extent : o.bytes;
  if (end > limit || end > o.bytes) {
    FOTA_LOG_ERROR("Bad size");
    return false;
  }
  at = (uint32_t)(offset + add);
  return true;
}

bool erase_block_at(const Open &o, uint32_t at) {
  return flash_partition_erase_blocks(o.h, at / o.block, 1) == FLASH_PARTITION_OK;
}

// Erases the block that holds at and programs it anew, so data must hold a whole block and
// whatever was there is lost. With a 0x20000 block and 0x800 pages that is 64 pages in 8 runs. A
// failure in between leaves the block partly written.
bool write_block_at(const Open &o, uint32_t at, const uint8_t *data) {
  const uint32_t start = at - at % o.block;
  if (!erase_block_at(o, start)) return false;
  const uint32_t ppb = o.block / o.page;
  for (uint32_t p = 0; p < ppb; p += kRunPages) {
    const uint32_t n = ppb - p < kRunPages ? ppb - p : kRunPages;
    if (!ymra_fota_base_write_pages(o.h, start / o.page + p, n, o.page, data + (size_t)p * o.page)) return false;
  }
  return true;
}

}  // namespace

extern "C" {

const char *ymra_fota_base_partition_name(uint16_t id) {
  for (const IdName &n : kNames)
    if (n.id == id) return n.name;
  return nullptr;
}

// Holds are counted: each keep of 1 needs its own keep of 0, and the last of these closes the
// partition. Letting go of something not held returns 0.
int32_t ymra_fota_base_partition_keep_open(uint16_t id, uint8_t keep) {
  const char *name = ymra_fota_base_partition_name(id);
  if (!name || is_window(id)) return 0;
  zelt_pimutex_guard g(g_kept_lock.get());
  Kept *slot = nullptr, *free_slot = nullptr;
  for (Kept &k : g_kept) {
    if (k.count && k.name == name) slot = &k;
    if (!k.count && !free_slot) free_slot = &k;
  }
  if (!keep) {
    if (!slot) return 0;
    if (--slot->count == 0) flash_partition_close(&slot->h);
    return 1;
  }
  if (slot) {
    slot->count++;
    return 1;
  }
  // The count is set only after the open succeeded, so after a failure the slot still counts as
  // free.
  if (!free_slot || flash_partition_open(&free_slot->h, name) != FLASH_PARTITION_OK) return 0;
  free_slot->name = name;
  free_slot->count = 1;
  return 1;
}

int32_t ymra_fota_base_partition_offset_get(uint16_t id, uint32_t *out) {
  if (!out) return 0;
  uint32_t base = 0, extent = 0;
  if (!area(id, base, extent)) return 0;
  *out = base;
  return 1;
}

// For an id with its own area the size is that area's, not the flash partition's. The memory
// windows are refused, and with them block_read, which asks here first.
int32_t ymra_fota_base_partition_info_get(uint16_t id, uint32_t *block_size, uint32_t *partition_size) {
  if (!block_size || !partition_size) return 0;
  const char *name = ymra_fota_base_partition_name(id);
  if (!name || is_window(id)) {
    FOTA_LOG_ERROR("Error %d", (int)id);
    return 0;
  }
  Open o(name);
  uint32_t base = 0, extent = 0;
  if (!o.ok || !area(id, base, extent)) {
    FOTA_LOG_ERROR("Error %d", (int)id);
    return 0;
  }
  *block_size = o.block;
  *partition_size = extent ? extent : o.bytes;
  // Callers divide by the block size without testing it, relying on this refusal.
  if (*block_size == 0 || *partition_size == 0) {
    FOTA_LOG_ERROR("Bad info");
    return 0;
  }
  return 1;
}

int32_t ymra_fota_base_partition_info_get_extended(uint16_t id, uint32_t *block_size, uint32_t *partition_size,
                                                   uint32_t *sub_block) {
  if (!sub_block || !ymra_fota_base_partition_info_get(id, block_size, partition_size)) return 0;
  // The block is raised to at least one sub-block, so that a copy loop stepping by sub-blocks has
  // something to do in each block.
  if (*block_size < YMRA_FOTA_SUB_BLOCK) *block_size = YMRA_FOTA_SUB_BLOCK;
  *sub_block = YMRA_FOTA_SUB_BLOCK;
  return 1;
}

int32_t ymra_fota_base_partition_data_read(uint16_t id, uint32_t offset, void *buf, uint32_t len) {
  if (!buf) return 0;
  if (is_window(id)) {
    const uint8_t *w = window(id, offset, len);
    if (w) std::memcpy(buf, w, len);
    return w ? 1 : 0;
  }
  Open o(ymra_fota_base_partition_name(id));
  uint32_t at = 0;
  if (!o.ok || !resolve(id, offset, len, o, at)) return 0;
  // Comes after resolve, so an offset out of range fails even with no bytes to read, and before
  // the loop, whose last page is worked out from at + len - 1.
  if (len == 0) return 1;
  const uint32_t run = FOTA_DMA_BUFFER_MAX / o.page < 16 ? FOTA_DMA_BUFFER_MAX / o.page : 16;
  auto *pages = static_cast<uint8_t *>(zelt_malloc((size_t)run * o.page));
  if (!pages) return 0;
  auto *dst = static_cast<uint8_t *>(buf);
  bool ok = true;
  for (uint32_t done = 0; ok && done < len;) {
    // With 2048-byte pages, at 3000 and len 3000, first is 1, from is 952 and last is 5999 / 2048
    // = 2. Two pages are read, and take is the smaller of 4096 - 952 = 3144 and 3000.
    const uint32_t first = (at + done) / o.page, from = (at + done) % o.page;
    const uint32_t last = (at + len - 1) / o.page;
    const uint32_t n = last - first + 1 < run ? last - first + 1 : run;
    ok = ymra_fota_base_read_pages(o.h, first, n, o.page, pages);
    const uint32_t take = n * o.page - from < len - done ? n * o.page - from : len - done;
    if (ok) std::memcpy(dst + done, pages + from, take);
    done += take;
  }
  zelt_free(pages);
  if (!ok) FOTA_LOG_ERROR("Error %d", (int)id);
  return ok ? 1 : 0;
}

int32_t ymra_fota_base_partition_data_read_pages(uint16_t id, uint32_t offset, void *buf, uint32_t len,
                                                 uint32_t buf_size) {
  // buf holds buf_size plus one page: a longer range goes the byte way.
  if (!buf || is_window(id) || len > buf_size) return ymra_fota_base_partition_data_read(id, offset, buf, len);
  Open o(ymra_fota_base_partition_name(id));
  uint32_t at = 0;
  if (!o.ok || !resolve(id, offset, len, o, at) || buf_size < o.page) return 0;
  auto *dst = static_cast<uint8_t *>(buf);
  const uint32_t per_run = buf_size / o.page;
  bool ok = true;
  for (uint32_t done = 0; ok && done < len;) {
    const uint32_t first = (at + done) / o.page, from = (at + done) % o.page;
    const uint32_t need = (from + (len - done) + o.page - 1) / o.page;
    // An unaligned start spreads the range over one page more. With 2048-byte pages, a buf_size of
    // 0x8000 and from 1000, a full-length read needs 17 pages against a per_run of 16; the 17th
    // goes into the buffer's spare page.
    const uint32_t n = need < per_run ? need : per_run + (from ? 1 : 0);
    // No interrupt masking around the run: the controller's transfer ends
    // within the call, and the read may wait for the layer's lock.
    ok = flash_partition_read_pages(o.h, first, n, dst + done) == FLASH_PARTITION_OK;
    const uint32_t take = n * o.page - from < len - done ? n * o.page - from : len - done;
    // The pages arrive with from unwanted bytes in front. The two ranges overlap, which memcpy
    // does not allow.
    if (ok && from) std::memmove(dst + done, dst + done + from, take);
    done += take;
  }
  if (!ok) FOTA_LOG_ERROR("Error %d", (int)id);
  return ok ? 1 : 0;
}

// The unlock is an erase of the whole block around offset: its content is gone afterwards.
// data_write erases nothing itself, so it depends on this having been done for the block. The
// windows have nothing to erase and report success.
int32_t ymra_fota_base_partition_block_unlock(uint16_t id, uint32_t offset) {
  if (is_window(id)) return 1;
  Open o(ymra_fota_base_partition_name(id));
  uint32_t at = 0;
  return o.ok && resolve(id, offset - offset % (o.block ? o.block : 1), o.block, o, at) && erase_block_at(o, at) ? 1 : 0;
}

int32_t ymra_fota_base_partition_data_write(uint16_t id, uint32_t offset, const void *data, uint32_t len) {
  if (!data) return 0;
  if (is_window(id)) {
    uint8_t *w = window(id, offset, len);
    if (w) std::memcpy(w, data, len);
    return w ? 1 : 0;
  }
  Open o(ymra_fota_base_partition_name(id));
  if (!o.ok) return 0;
  if (len % o.page) {
    FOTA_LOG_ERROR("Bad size");
    return 0;
  }
  if (offset % o.page) {
    FOTA_LOG_ERROR("Bad DataOffset");
    return 0;
  }
  // For flash, length and offset must be page multiples by now, so both divisions by the page size
  // below are exact.
  uint32_t at = 0;
  if (!resolve(id, offset, len, o, at)) return 0;
  for (uint32_t p = 0; p < len / o.page; p += kRunPages) {
    const uint32_t n = len / o.page - p < kRunPages ? len / o.page - p : kRunPages;
    if (!ymra_fota_base_write_pages(o.h, at / o.page + p, n, o.page,
                                    static_cast<const uint8_t *>(data) + (size_t)p * o.page))
      return 0;
  }
  return 1;
}

// An offset inside a block is rounded down to the block's start, and the whole block is replaced
// from data. The memory windows have no flash geometry, so a fixed 128 KiB is copied there,
// starting at offset itself.
int32_t ymra_fota_base_partition_block_write(uint16_t id, uint32_t offset, const void *data) {
  if (!data) return 0;
  if (is_window(id)) {
    uint8_t *w = window(id, offset, 128 * 1024);
    if (w) std::memcpy(w, data, 128 * 1024);
    return w ? 1 : 0;
  }
  Open o(ymra_fota_base_partition_name(id));
  uint32_t at = 0;
  if (!o.ok || !resolve(id, offset - offset % (o.block ? o.block : 1), o.block, o, at)) return 0;
  return write_block_at(o, at, static_cast<const uint8_t *>(data)) ? 1 : 0;
}

int32_t ymra_fota_base_partition_block_read(uint16_t id, uint32_t offset, void *data) {
  uint32_t block = 0, size = 0;
  if (!ymra_fota_base_partition_info_get(id, &block, &size)) return 0;
  return ymra_fota_base_partition_data_read(id, offset - offset % block, data, block);
}

int32_t ymra_fota_base_partition_block_clear(uint16_t id, uint32_t offset) {
  uint32_t block = 0, size = 0;
  if (!ymra_fota_base_partition_info_get(id, &block, &size)) return 0;
  if (is_window(id)) return 0;
  // An erased block reads 0xFF: the erase is the clear.
  Open o(ymra_fota_base_partition_name(id));
  uint32_t at = 0;
  return o.ok && resolve(id, offset - offset % block, block, o, at) && erase_block_at(o, at) ? 1 : 0;
}

int32_t ymra_fota_package_invalidate(void) {
  uint32_t block = 0, size = 0;
  if (!ymra_fota_base_partition_info_get(YMRA_FOTA_PART_PACKAGE, &block, &size)) return 0;
  // The first block holds the header with its tag. Once it reads 0xFF the tag has no terminator in
  // its field, and the package check ends with "No tag".
  for (uint32_t i = 0; i < 3; i++)
    if (!ymra_fota_base_partition_block_clear(YMRA_FOTA_PART_PACKAGE, i * block)) return 0;
  return 1;
}

// buffer needs one sub-block plus one flash page, as data_read_pages may read a page more than
// asked. The destination may be larger than the source but not smaller. A failure stops the copy
// and leaves the blocks written so far.
int32_t ymra_fota_partition_copy(uint16_t from, uint16_t to, uint8_t *buffer) {
  uint32_t fb = 0, fs = 0, fl = 0, tb = 0, ts = 0, tl = 0;
  if (!buffer || !ymra_fota_base_partition_info_get_extended(from, &fb, &fs, &fl) ||
      !ymra_fota_base_partition_info_get_extended(to, &tb, &ts, &tl))
    return 0;
  if (fb != tb) {
    FOTA_LOG_ERROR("Error FromBlockSize 0x%08X, ToBlockSize 0x%08X", (unsigned)fb, (unsigned)tb);
    return 0;
  }
  if (fl != tl) {
    FOTA_LOG_ERROR("Error FromLpaSize 0x%08X, ToLpaSize 0x%08X", (unsigned)fl, (unsigned)tl);
    return 0;
  }
  if (ts < fs) {
    FOTA_LOG_ERROR("Error FromPartitionSize: 0x%08X, ToPartitionSize: 0x%08X", (unsigned)fs, (unsigned)ts);
    return 0;
  }
  // The copy's bases: callers add them for the backup copies in "scrub"
  // (the package area adds its own), so a copy back from a backup reads
  // at its base too.
  uint32_t base = 0, from_base = 0;
  if (!ymra_fota_base_partition_offset_get(to, &base) || !ymra_fota_base_partition_offset_get(from, &from_base))
    return 0;
  if (from == YMRA_FOTA_PART_PACKAGE) from_base = 0;
  if (to == YMRA_FOTA_PART_PACKAGE) base = 0;
  // Writes go out in whole blocks, so the sub-block reads are gathered here first. With 0x20000
  // blocks and 0x8000 sub-blocks, four reads fill one block.
  auto *block = static_cast<uint8_t *>(zelt_malloc(fb));
  if (!block) return 0;
  bool ok = true;
  for (uint32_t at = 0; ok && at < fs; at += fb) {
    for (uint32_t sub = 0; ok && sub < fb; sub += fl) {
      ok = ymra_fota_base_partition_data_read_pages(from, from_base + at + sub, buffer, fl, fl);
      if (ok) std::memcpy(block + sub, buffer, fl);
    }
    ok = ok && ymra_fota_base_partition_block_write(to, base + at, block);
  }
  zelt_free(block);
  return ok ? 1 : 0;
}

int32_t ymra_fota_calibration_backup_compare(void) {
  uint32_t offset = 0, block = 0, size = 0;
  // With no recorded backup there is nothing to differ from, so the answer is 1, as for an equal
  // one. A failed allocation or read further down gives 0.
  if (!ymra_fota_state_get_backup_offset(&offset) || offset == 0xFFFFFFFFu) return 1;
  if (!ymra_fota_base_partition_info_get(YMRA_FOTA_PART_CALIBRATION, &block, &size) || offset % block) return 1;
  auto *a = static_cast<uint8_t *>(zelt_malloc(0x8800));
  auto *b = static_cast<uint8_t *>(zelt_malloc(0x8800));
  if (!a) FOTA_LOG_ERROR("Malloc FromDataBuffer error");
  if (!b) FOTA_LOG_ERROR("Malloc ToDataBuffer error");
  int32_t equal = a && b ? 1 : 0;
  uint32_t differ = 0;
  for (uint32_t at = 0; equal && at < block; at += YMRA_FOTA_SUB_BLOCK) {
    if (!ymra_fota_base_partition_data_read_pages(YMRA_FOTA_PART_CALIBRATION, at, a, YMRA_FOTA_SUB_BLOCK,
                                                  YMRA_FOTA_SUB_BLOCK) ||
        !ymra_fota_base_partition_data_read_pages(YMRA_FOTA_PART_SCRUB, offset + at, b, YMRA_FOTA_SUB_BLOCK,
                                                  YMRA_FOTA_SUB_BLOCK)) {
      equal = 0;
      break;
    }
    for (uint32_t i = 0; i < YMRA_FOTA_SUB_BLOCK; i++) differ += a[i] != b[i];
    // The count runs on over all sub-blocks of the block: one differing byte in total is
    // tolerated, the second ends the comparison as unequal.
    if (differ > 1) equal = 0;
  }
  zelt_free(a);
  zelt_free(b);
  return equal;
}

int32_t ymra_fota_calibration_backup_restore(void) {
  uint32_t cal_block = 0, cal_size = 0, scrub_block = 0, scrub_size = 0;
  if (!ymra_fota_base_partition_info_get(YMRA_FOTA_PART_CALIBRATION, &cal_block, &cal_size) ||
      !ymra_fota_base_partition_info_get(YMRA_FOTA_PART_SCRUB, &scrub_block, &scrub_size))
    return 0;
  // Rounded up to whole blocks: with 0x20000 blocks, 0x40200 bytes take 3. The backup is looked
  // for that many blocks before the end of the scrub partition.
  const uint32_t n = (kCalibrationBackupBytes + cal_block - 1) / cal_block;
  const uint32_t start = scrub_size - n * scrub_block;
  auto *buf = static_cast<uint8_t *>(zelt_malloc(0x8800));
  auto *block = static_cast<uint8_t *>(buf ? zelt_malloc(cal_block) : nullptr);
  if (!buf) FOTA_LOG_ERROR("Malloc DataBuffer error");
  bool ok = buf && block;
  for (uint32_t at = 0; ok && at < cal_block; at += YMRA_FOTA_SUB_BLOCK) {
    ok = ymra_fota_base_partition_data_read_pages(YMRA_FOTA_PART_SCRUB, start + at, buf, YMRA_FOTA_SUB_BLOCK,
                                                  YMRA_FOTA_SUB_BLOCK);
    if (ok && at == 0) {
      bool same = true;
      // A first sub-block of one repeated byte, as erased flash gives with 0xFF, counts as no
      // backup.
      for (uint32_t i = 1; i < YMRA_FOTA_SUB_BLOCK && same; i++) same = buf[i] == buf[0];
      if (same) ok = false;  // an empty backup: nothing is written
    }
    if (ok) std::memcpy(block + at, buf, YMRA_FOTA_SUB_BLOCK);
  }
  // Written only after the whole block was read, so a failed read or an empty backup leaves the
  // calibration partition as it was.
  ok = ok && ymra_fota_base_partition_block_write(YMRA_FOTA_PART_CALIBRATION, 0, block);
  zelt_free(block);
  zelt_free(buf);
  return ok ? 1 : 0;
}

}  // extern "C"
