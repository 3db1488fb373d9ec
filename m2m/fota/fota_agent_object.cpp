// The delta agent's object deltas: the in-place object update of an image
// partition (copies, inserts and rebuilds of compressed components), run
// over the NAND through a block journal.
//
// The object update writes byte ranges and orders them with syncs, as on
// a file. On NAND a range is written by rewriting its erase block, and a
// cut between the erase and the program would lose the block's other
// bytes. So the port keeps one block in RAM, merges every write into it,
// and commits it when a write or read leaves the block, and on every sync:
// the block's new bytes go into the journal block first, then a header
// naming the block and the bytes' CRC-32 into the header block, then the
// block itself is erased and programmed. A run that starts on a resumed
// update first programs the journal's block again when its header is
// whole; that is always right, since the journal holds the latest commit
// and nothing wrote that block after it. Commits happen in write order, so
// what a cut leaves is the writes up to some point, which the update's
// resume record is built for.
//
// Scrub's last `sectors` blocks (the delta engine's backup sectors): the
// record area (sectors - 2 slots), then the journal block and the header
// block. Progress word C names the entry whose record area is set up; a
// new entry erases the area first (a record of an earlier update would be
// taken for its own).
#include <cstring>

#include "delta/kd_inplace.h"
#include "fota_api.h"
#include "fota_common_priv.h"
#include "fota_internal.h"
#include "fota_main.h"
#include "kd_delta.h"
#include "memheap.h"
#include "zelt.h"
#include "zlib.h"

using namespace fota_internal;

namespace {

constexpr uint32_t kEntryPartition = 16, kEntryPayloadOffset = 222, kDeltaHeader = 12;
constexpr uint32_t kJournalMagic = 0x4C4E524Au;  // "JRNL"
constexpr uint32_t kJournalBlocks = 2;
constexpr uint32_t kMinSectors = 3 + kJournalBlocks;

enum Where : uint8_t { kNone, kTarget, kRecord };

struct Journal {
  uint16_t target = 0;        // the image partition
  uint32_t block = 0;         // erase block size = the delta's sector size
  uint32_t record_base = 0;   // scrub offset of slot 0
  uint32_t record_bytes = 0;
  uint32_t journal_at = 0;    // scrub offset of the journal block; the header block follows
  uint32_t payload = 0;       // package offset of the delta
  uint32_t target_blocks = 0;
  uint8_t *buf = nullptr;     // the cached block
  uint8_t *head = nullptr;    // one block for the header
  Where where = kNone;
  uint32_t index = 0;         // cached block's index in its area
  bool dirty = false;
  bool failed = false;
};

uint16_t part_of(Where w, const Journal &j) { return w == kTarget ? j.target : (uint16_t)YMRA_FOTA_PART_SCRUB; }
uint32_t base_of(Where w, const Journal &j) { return w == kTarget ? 0 : j.record_base; }

// Header block: {magic, area (1 target, 2 record), block index, CRC-32 of
// the journal block, the magic's complement}.
bool commit(Journal &j) {
  if (!j.dirty) return true;
  const uint16_t part = part_of(j.where, j);
  const uint32_t at = base_of(j.where, j) + j.index * j.block;
  std::memset(j.head, 0xFF, j.block);
  put32(j.head, kJournalMagic);
  put32(j.head + 4, j.where);
  put32(j.head + 8, j.index);
  put32(j.head + 12, (uint32_t)crc32(0, j.buf, j.block));
  put32(j.head + 16, ~kJournalMagic);
  const bool ok = ymra_fota_base_partition_block_clear(YMRA_FOTA_PART_SCRUB, j.journal_at + j.block) == 1 &&
                  ymra_fota_base_partition_block_write(YMRA_FOTA_PART_SCRUB, j.journal_at, j.buf) == 1 &&
                  ymra_fota_base_partition_block_write(YMRA_FOTA_PART_SCRUB, j.journal_at + j.block, j.head) == 1 &&
                  ymra_fota_base_partition_block_write(part, at, j.buf) == 1;
  if (!ok) j.failed = true;
  j.dirty = false;
  return ok;
}

// The journal's block programmed again when its header is whole. A header
// page that does not read back is the torn program of a commit the power
// cut while it wrote the header: the block that commit was for has not
// been touched yet, so there is nothing to program again. Only a journal
// whose header is whole (and so was written after it) must read back.
bool replay(Journal &j) {
  if (ymra_fota_base_partition_data_read(YMRA_FOTA_PART_SCRUB, j.journal_at + j.block, j.head, 20) != 1) {
    ymra_fota_printf(2, 0, "Journal: header torn, nothing to program again");
    return true;
  }
  const uint32_t where = le32(j.head + 4), index = le32(j.head + 8), crc = le32(j.head + 12);
  if (le32(j.head) != kJournalMagic || le32(j.head + 16) != ~kJournalMagic || (where != kTarget && where != kRecord))
    return true;
  if (ymra_fota_base_partition_data_read(YMRA_FOTA_PART_SCRUB, j.journal_at, j.buf, j.block) != 1) return false;
  if ((uint32_t)crc32(0, j.buf, j.block) != crc) return true;  // cut while the journal was written
  const Where w = (Where)where;
  const uint32_t limit = w == kTarget ? j.target_blocks : j.record_bytes / j.block;
  if (index >= limit) return true;
  ymra_fota_printf(2, 0, "Journal: block %u of %s again", (unsigned)index, w == kTarget ? "the image" : "the record");
  return ymra_fota_base_partition_block_write(part_of(w, j), base_of(w, j) + index * j.block, j.buf) == 1;
}

// The cached block becomes block `index` of `w` (the current one committed
// first): true when it holds that block's bytes.
bool load(Journal &j, Where w, uint32_t index) {
  if (j.where == w && j.index == index) return true;
  if (!commit(j)) return false;
  j.where = kNone;
  if (ymra_fota_base_partition_data_read(part_of(w, j), base_of(w, j) + index * j.block, j.buf, j.block) != 1) {
    j.failed = true;
    return false;
  }
  j.where = w;
  j.index = index;
  return true;
}

uint32_t access(Journal &j, Where w, uint8_t *dst, const uint8_t *src, uint64_t offset, uint32_t n) {
  if (w == kRecord && offset + n > j.record_bytes) return KD_ERR_PORT;
  while (n) {
    const uint32_t index = (uint32_t)(offset / j.block), within = (uint32_t)(offset % j.block);
    const uint32_t take = n < j.block - within ? n : j.block - within;
    if (src) {
      if (!load(j, w, index)) return KD_ERR_PORT;
      std::memcpy(j.buf + within, src, take);
      j.dirty = true;
      src += take;
    } else if (j.where == w && j.index == index) {
      std::memcpy(dst, j.buf + within, take);
      dst += take;
    } else {
      if (ymra_fota_base_partition_data_read(part_of(w, j), base_of(w, j) + (uint32_t)offset, dst, take) != 1)
        return KD_ERR_PORT;
      dst += take;
    }
    offset += take;
    n -= take;
  }
  return KD_OK;
}

Journal *of(void *user) { return static_cast<Journal *>(user); }
uint32_t read_target(void *u, uint8_t *dst, uint64_t off, uint32_t n) { return access(*of(u), kTarget, dst, nullptr, off, n); }
uint32_t write_target(void *u, const uint8_t *src, uint64_t off, uint32_t n) {
  return access(*of(u), kTarget, nullptr, src, off, n);
}
uint32_t read_record(void *u, uint8_t *dst, uint64_t off, uint32_t n) { return access(*of(u), kRecord, dst, nullptr, off, n); }
uint32_t write_record(void *u, const uint8_t *src, uint64_t off, uint32_t n) {
  return access(*of(u), kRecord, nullptr, src, off, n);
}
uint32_t sync(void *u) { return commit(*of(u)) ? KD_OK : KD_ERR_PORT; }
uint32_t read_delta(void *u, uint8_t *dst, uint64_t position, uint32_t n) {
  const Journal &j = *of(u);
  if (position > 0xFFFFFFFFull) return KD_ERR_PORT;
  return ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, j.payload + (uint32_t)position, dst, n) == 1
             ? KD_OK
             : KD_ERR_PORT;
}

// Erases the record area and the journal for the entry of the state word,
// unless progress word C says it is already set up for it.
bool record_area_ready(const Journal &j, uint32_t sectors) {
  YMRA_FOTA_STATE_RECORD r;
  if (!ymra_fota_state_record_read(&r)) return false;
  if (r.word_c != 0xFFFF && r.word_c == r.state) return true;
  for (uint32_t i = 0; i < sectors; i++)
    if (ymra_fota_base_partition_block_clear(YMRA_FOTA_PART_SCRUB, j.record_base + i * j.block) != 1) return false;
  r.word_c = r.state;
  return ymra_fota_state_record_write(&r) == 1;
}

}  // namespace

extern "C" {

int fota_agent_object(uint8_t *entry, uint32_t ram, uint32_t sector, uint32_t sectors) {
  Journal j;
  j.target = le16(entry + kEntryPartition);
  j.payload = le32(entry + kEntryPayloadOffset) + kDeltaHeader;
  // The record area and the journal lie in "scrub": an image there (or a
  // memory window) is not updated this way.
  const char *name = ymra_fota_base_partition_name(j.target);
  if (!name || std::strcmp(name, "scrub") == 0 || j.target == 19 || j.target == 20) return -11;
  uint32_t block = 0, size = 0, scrub_block = 0, scrub = 0;
  if (!ymra_fota_base_partition_info_get(j.target, &block, &size) ||
      !ymra_fota_base_partition_info_get(YMRA_FOTA_PART_SCRUB, &scrub_block, &scrub))
    return -11;
  // One slot is one erase block of both partitions.
  if (sector != block || sector != scrub_block) return -12;
  if (sectors < kMinSectors || sectors > YMRA_FOTA_DELTA_SECTORS_MAX) return -13;
  // The working RAM and the two block buffers behind it lie in the pool's
  // window; the package's RAM word is not trusted.
  if (ram > YMRA_FOTA_WINDOW_BYTES - 2 * block) return -5;
  j.block = block;
  j.target_blocks = size / block;
  j.record_base = scrub - block * sectors;
  j.record_bytes = block * (sectors - kJournalBlocks);
  j.journal_at = j.record_base + j.record_bytes;
  if (!record_area_ready(j, sectors)) return -14;
  fota_region region = nullptr;
  void *mem = nullptr;
  if (fota_pool_alloc(&region, ram + 2 * block, &mem) != 0) return -5;
  j.buf = static_cast<uint8_t *>(mem) + ram;
  j.head = j.buf + block;
  ymra_fota_base_partition_keep_open(j.target, 1);
  ymra_fota_base_partition_keep_open(YMRA_FOTA_PART_SCRUB, 1);
  int rc = 0;
  if (!replay(j)) {
    rc = -15;
  } else {
    kd::InPlacePorts p;
    p.user = &j;
    p.object_bytes = size;
    p.read_source = read_target;
    p.write_target = write_target;
    p.sync_target = sync;
    p.read_record = read_record;
    p.write_record = write_record;
    p.sync_record = sync;
    p.read_delta = read_delta;
    const uint32_t r = KD_UpdatePartitionInPlace(&p, 0, static_cast<uint8_t *>(mem), ram, j.record_bytes, KD_OP_UPDATE);
    if (r == KD_OK && (!commit(j) || j.failed)) rc = -16;
    if (r != KD_OK) {
      ymra_fota_printf(0, 0, "Engine result 0x%08X", (unsigned)r);
      rc = -6;
    }
  }
  ymra_fota_base_partition_keep_open(YMRA_FOTA_PART_SCRUB, 0);
  ymra_fota_base_partition_keep_open(j.target, 0);
  fota_pool_free(region);
  if (rc == 0) ymra_fota_printf(0, 0, "Done");
  return rc;
}

}  // extern "C"
