// NAND chip model: the cells, the id bytes and ONFI parameter page, and the
// injected faults (bit flips, failed programs and erases, worn-out blocks,
// power cuts).
//
// Backing store: cells followed by a trailer, either an anonymous mapping
// (RAM chip) or the image file, read and written a page at a time (pread,
// pwrite): the file is not mapped, so the cells a run goes through stay in
// the host's file cache and are no part of the image's own memory, however
// much of the chip it reads. What is written is in the file when the process
// ends, however it ends. Cells are kept inverted (stored = cell ^ 0xFF) so
// zero-filled memory or a hole of the file is an erased chip: creating a
// chip costs nothing however large it is. The trailer holds the geometry
// and the flip table in little-endian words; it is kept in memory and
// written to the file's end whenever it changes.
//
// Which pages may hold programmed cells is kept in a bitmap (from the file's
// holes at open, then every program): a read of any other page answers
// erased without touching the store, and an erase gives the block's host
// pages back (hole punched, or anonymous pages dropped). A blank chip that
// start-up reads block by block, and blocks erased again, so cost the host
// neither memory nor disk.
//
// Lock: nand_internal::lock() guards everything here and the controller
// model. The power-cut handler runs outside it.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hw/bam.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "hw_internal.h"
#include "nand_internal.h"
#include "run/control.h"

namespace {

constexpr uint32_t kTrailerBytes = 8192;
constexpr char kTrailerMagic[8] = {'N', 'A', 'N', 'D', 'I', 'M', 'G', '1'};
constexpr uint32_t kTrailerVersion = 1;
// Trailer words after the magic.
constexpr uint32_t kTrVersion = 8, kTrPageSize = 12, kTrSpareSize = 16, kTrPagesPerBlock = 20,
                   kTrBlocks = 24, kTrId = 28, kTrFlipCount = 36, kTrFlips = 64;
constexpr uint32_t kFlipEntryBytes = 8;  // page, bit position within the page
constexpr uint32_t kMaxFlips = (kTrailerBytes - kTrFlips) / kFlipEntryBytes;
constexpr uint32_t kFactoryMarkPages = 2;  // pages 0 and 1 of a block carry the mark
constexpr uint32_t kMaxBlocks = 1u << 16;
constexpr uint32_t kMaxWornBlocks = 64;
// ONFI parameter-page offsets.
constexpr uint32_t kOnfiFeatures = 6, kOnfiOptCmds = 8, kOnfiMakerName = 32, kOnfiModel = 44,
                   kOnfiMakerId = 64, kOnfiPageSize = 80, kOnfiSpareSize = 84,
                   kOnfiPagesPerBlock = 92, kOnfiBlocksPerUnit = 96, kOnfiUnits = 100,
                   kOnfiAddrCycles = 101, kOnfiEccBits = 112, kOnfiCrc = 254;
constexpr uint32_t kOnfiRevision = 4;
constexpr uint16_t kOnfiCrcStart = 0x4F4E;
constexpr uint16_t kOnfiCrcPoly = 0x8005;

struct Chip {
  std::mutex mu;
  bool open = false;
  bool created = false;  // this open made the cells (erased, factory bad blocks marked)
  hw_nand_chip desc{};
  uint32_t raw = 0;  // page + spare octets
  uint64_t cell_bytes = 0;
  uint8_t *base = nullptr;  // RAM chip: the mapping of its cells; null for a file
  size_t map_bytes = 0;     // cells and trailer: the mapping's or the file's size
  int fd = -1;              // the image file; -1 for a RAM chip
  uint8_t trailer[kTrailerBytes] = {};
  std::vector<uint8_t> scratch;  // one page's stored cells
  std::vector<uint64_t> written;  // one bit per page: its cells may be programmed
  // Fault injection (not kept in the image).
  uint32_t fail_program_block = 0, fail_program_count = 0;
  uint32_t fail_erase_block = 0, fail_erase_count = 0;
  uint32_t worn[kMaxWornBlocks];
  uint32_t worn_count = 0;
  bool cut_armed = false;
  uint32_t cut_after = 0;
  uint32_t torn_bytes = 0;
  uint32_t tear_noise = 0;  // seed of the part-programmed bits after the torn prefix; 0: none
  bool dead = false;
  uint32_t write_failures = 0;  // writes the cell file refused (report_write_failure)
  // Set and cleared under mu; read without it first by the check after
  // every programming and erase, which then takes mu only when one is due.
  std::atomic<bool> cut_handler_due{false};
  void (*cut_handler)(void) = nullptr;
  hw_nand_stats stats{};
};

Chip &c() {
  static Chip s;
  return s;
}

using nand_internal::le32;
using nand_internal::put32;

uint8_t *trailer() { return c().trailer; }
uint32_t page_count() { return c().desc.blocks * c().desc.pages_per_block; }

// A write to the cell file that failed (the host's disk is full, say): the
// cells the firmware asked for are not kept, so the operation fails and the
// chip stops as at a power cut (every later program and erase fails, reads
// go on; an armed cut's handler ends the run). Taken for a success, the
// program would leave the file system trusting data the file never held.
// Said once, on stderr.
void report_write_failure() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    std::fprintf(stderr, "nand: cannot write the cell file: %s; the chip stops as at a power cut\n",
                 std::strerror(errno));
  Chip &s = c();
  s.write_failures++;
  s.dead = true;
  s.cut_armed = false;
  s.cut_handler_due = s.cut_handler != nullptr;
}

bool page_written(uint32_t page) { return (c().written[page >> 6] >> (page & 63)) & 1u; }
void note_written(uint32_t page) { c().written[page >> 6] |= 1ull << (page & 63); }

// Cells are stored inverted. The page-sized loops below go eight octets at
// a time: byte by byte, inverting each page read was a good part of the
// flash model's time at start-up (the compiler leaves such loops alone at
// -O2).
void invert_copy(uint8_t *out, const uint8_t *in, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    w = ~w;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; i++) out[i] = (uint8_t)~in[i];
}

// p |= ~data over n octets: programming only clears cell bits.
void or_inverted(uint8_t *p, const uint8_t *data, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w, d;
    std::memcpy(&w, p + i, 8);
    std::memcpy(&d, data + i, 8);
    w |= ~d;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; i++) p[i] |= (uint8_t)~data[i];
}

// The trailer as it is in memory, written to the file's end.
void save_trailer() {
  Chip &s = c();
  if (s.fd >= 0 && ::pwrite(s.fd, s.trailer, kTrailerBytes, (off_t)s.cell_bytes) != (ssize_t)kTrailerBytes)
    report_write_failure();
}

// A page's stored cells into s.scratch: zeroes for a page not written
// since its erase, without reading; for a file, a hole reads as zeroes.
uint8_t *load_cells(uint32_t page) {
  Chip &s = c();
  s.scratch.resize(s.raw);
  const uint64_t at = (uint64_t)page * s.raw;
  if (!page_written(page)) {
    std::memset(s.scratch.data(), 0, s.raw);
  } else if (s.fd < 0) {
    std::memcpy(s.scratch.data(), s.base + at, s.raw);
  } else {
    const ssize_t n = ::pread(s.fd, s.scratch.data(), s.raw, (off_t)at);
    std::memset(s.scratch.data() + (n > 0 ? n : 0), 0, s.raw - (n > 0 ? (size_t)n : 0));
  }
  return s.scratch.data();
}

// s.scratch back as the page's stored cells.
void store_cells(uint32_t page) {
  Chip &s = c();
  const uint64_t at = (uint64_t)page * s.raw;
  if (s.fd < 0)
    std::memcpy(s.base + at, s.scratch.data(), s.raw);
  else if (::pwrite(s.fd, s.scratch.data(), s.raw, (off_t)at) != (ssize_t)s.raw)
    report_write_failure();
}

// Stored octets [offset, offset + len) set to zero (erased): a file's host
// pages inside are punched to holes, the rest written.
void zero_stored(uint64_t offset, uint64_t len) {
  Chip &s = c();
  if (s.fd < 0) {
    hw_internal::discard_backing(s.base, -1, offset, len);
    return;
  }
  if (::fallocate(s.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)offset, (off_t)len) == 0) return;
  static const std::vector<uint8_t> zeros(64 * 1024);
  for (uint64_t done = 0; done < len;) {
    const size_t n = (size_t)std::min<uint64_t>(zeros.size(), len - done);
    if (::pwrite(s.fd, zeros.data(), n, (off_t)(offset + done)) != (ssize_t)n) {
      report_write_failure();
      return;
    }
    done += n;
  }
}
// The open chip's blocks, 0 when closed; takes the lock.
uint32_t open_chip_blocks() {
  std::lock_guard<std::mutex> g(c().mu);
  return c().open ? c().desc.blocks : 0;
}


// Erases the cells of pages [first, first + count).
void clear_cells(uint32_t first, uint32_t count) {
  Chip &s = c();
  zero_stored((uint64_t)first * s.raw, (uint64_t)count * s.raw);
  for (uint32_t p = first; p < first + count; p++) s.written[p >> 6] &= ~(1ull << (p & 63));
}

// Every page that a range of the file holding data touches.
void note_data(uint64_t from, uint64_t to, void *) {
  const uint64_t last = (to - 1) / c().raw;
  for (uint64_t p = from / c().raw; p <= last && p < page_count(); p++) note_written((uint32_t)p);
}

bool geometry_ok(const hw_nand_chip &d) {
  if (d.page_size != 2048 && d.page_size != 4096) return false;
  if (d.spare_size == 0 || d.spare_size > d.page_size / 8) return false;
  if (d.pages_per_block < 2 || d.pages_per_block > 256) return false;
  if ((d.pages_per_block & (d.pages_per_block - 1)) != 0) return false;
  return d.blocks >= 1 && d.blocks <= kMaxBlocks && d.factory_bad_count <= HW_NAND_MAX_FACTORY_BAD;
}

bool trailer_matches(const hw_nand_chip &d) {
  const uint8_t *t = trailer();
  return std::memcmp(t, kTrailerMagic, sizeof kTrailerMagic) == 0 &&
         le32(t + kTrVersion) == kTrailerVersion && le32(t + kTrPageSize) == d.page_size &&
         le32(t + kTrSpareSize) == d.spare_size && le32(t + kTrPagesPerBlock) == d.pages_per_block &&
         le32(t + kTrBlocks) == d.blocks && std::memcmp(t + kTrId, d.id, HW_NAND_MAX_ID) == 0;
}

void write_trailer(const hw_nand_chip &d) {
  uint8_t *t = trailer();
  std::memset(t, 0, kTrailerBytes);
  std::memcpy(t, kTrailerMagic, sizeof kTrailerMagic);
  put32(t + kTrVersion, kTrailerVersion);
  put32(t + kTrPageSize, d.page_size);
  put32(t + kTrSpareSize, d.spare_size);
  put32(t + kTrPagesPerBlock, d.pages_per_block);
  put32(t + kTrBlocks, d.blocks);
  std::memcpy(t + kTrId, d.id, HW_NAND_MAX_ID);
}

// The factory writes 0x00 over the first spare octet of pages 0 and 1.
void mark_factory_bad(const hw_nand_chip &d) {
  for (uint32_t i = 0; i < d.factory_bad_count; i++) {
    if (d.factory_bad[i] >= d.blocks) continue;
    for (uint32_t p = 0; p < kFactoryMarkPages; p++) {
      const uint32_t page = d.factory_bad[i] * d.pages_per_block + p;
      load_cells(page)[d.page_size] = HW_NAND_ERASED;  // inverted 0x00
      store_cells(page);
      note_written(page);
    }
  }
}

// ---- flip table (in the trailer) -----------------------------------------------

uint32_t flip_count() { return le32(trailer() + kTrFlipCount); }
uint8_t *flip_at(uint32_t i) { return trailer() + kTrFlips + i * kFlipEntryBytes; }

// Forgets the flips of pages [first, first + count).
void drop_flips(uint32_t first, uint32_t count) {
  uint32_t n = flip_count(), w = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t page = le32(flip_at(i));
    if (page >= first && page - first < count) continue;
    if (w != i) std::memmove(flip_at(w), flip_at(i), kFlipEntryBytes);
    w++;
  }
  if (w == n) return;
  put32(trailer() + kTrFlipCount, w);
  save_trailer();
}

// After a program, a remembered flip is still an error only where the cell
// differs from what was programmed (a stuck 0 under a 1 of the data); where
// the program cleared the bit anyway the cell is right again.
void resolve_flips(uint32_t page, const uint8_t *data) {
  uint32_t n = flip_count(), w = 0;
  if (n == 0) return;
  const uint8_t *p = load_cells(page);
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t pg = le32(flip_at(i)), bit = le32(flip_at(i) + 4);
    if (pg == page) {
      const uint32_t cell = ((uint8_t)~p[bit / 8] >> (bit % 8)) & 1u;
      if (cell == ((data[bit / 8] >> (bit % 8)) & 1u)) continue;
    }
    if (w != i) std::memmove(flip_at(w), flip_at(i), kFlipEntryBytes);
    w++;
  }
  if (w == n) return;
  put32(trailer() + kTrFlipCount, w);
  save_trailer();
}

// ---- what an existing image file holds, checked before it is mapped ----------
//
// Nothing read from the file is trusted. An image whose trailer is missing,
// of another version, with an impossible geometry or a size its geometry
// does not give is damaged: it is refused and left as it is on disk (the
// board then reports that the NAND did not come up) rather than erased or
// read out of bounds. A sound trailer of another chip is a different part's
// image and is recreated for this one, as documented in hw/nand.h.

enum class FileKind { fresh, sound, damaged };

void report(const std::string &line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  hw_console_write(line.c_str());
}

// `t` holds the file's trailer when the answer is sound.
FileKind inspect_file(const char *path, std::string &why, uint8_t (&t)[kTrailerBytes]) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileKind::fresh;  // made by the mapping
  struct stat st{};
  FileKind kind = FileKind::sound;
  if (::fstat(fd, &st) != 0) {
    why = "cannot be examined";
    kind = FileKind::damaged;
  } else if (st.st_size == 0) {
    kind = FileKind::fresh;
  } else if ((uint64_t)st.st_size < kTrailerBytes ||
             ::pread(fd, t, kTrailerBytes, st.st_size - (off_t)kTrailerBytes) != (ssize_t)kTrailerBytes) {
    why = "is shorter than its trailer";
    kind = FileKind::damaged;
  } else if (std::memcmp(t, kTrailerMagic, sizeof kTrailerMagic) != 0) {
    why = "has no NAND image trailer at its end";
    kind = FileKind::damaged;
  } else if (le32(t + kTrVersion) != kTrailerVersion) {
    why = "has trailer version " + std::to_string(le32(t + kTrVersion));
    kind = FileKind::damaged;
  } else {
    hw_nand_chip g{};
    g.page_size = le32(t + kTrPageSize);
    g.spare_size = le32(t + kTrSpareSize);
    g.pages_per_block = le32(t + kTrPagesPerBlock);
    g.blocks = le32(t + kTrBlocks);
    const uint64_t want =
        (uint64_t)(g.page_size + g.spare_size) * g.pages_per_block * g.blocks + kTrailerBytes;
    if (!geometry_ok(g)) {
      why = "has an impossible geometry in its trailer";
      kind = FileKind::damaged;
    } else if ((uint64_t)st.st_size != want) {
      why = "is " + std::to_string(st.st_size) + " bytes where its geometry gives " + std::to_string(want);
      kind = FileKind::damaged;
    }
  }
  ::close(fd);
  return kind;
}

// Keeps the flips that name a cell of this chip, once each. The table only
// remembers injected faults for the ECC model: an entry beyond the page or
// the chip names no cell, a repeated one would undo itself, and a count
// beyond the table means none of it can be read, so such entries are
// dropped (the cells themselves are not touched) and the image is kept.
void check_flips(const char *path) {
  const uint32_t n = flip_count();
  const uint64_t page_bits = (uint64_t)c().raw * 8;
  uint32_t w = 0;
  if (n <= kMaxFlips) {
    for (uint32_t i = 0; i < n; i++) {
      const uint32_t page = le32(flip_at(i)), bit = le32(flip_at(i) + 4);
      bool keep = page < page_count() && bit < page_bits;
      for (uint32_t k = 0; keep && k < w; k++)
        keep = le32(flip_at(k)) != page || le32(flip_at(k) + 4) != bit;
      if (!keep) continue;
      if (w != i) std::memmove(flip_at(w), flip_at(i), kFlipEntryBytes);
      w++;
    }
  }
  if (w == n) return;
  put32(trailer() + kTrFlipCount, w);
  save_trailer();
  report(std::string("nand: ") + path + ": flip table damaged (" + std::to_string(n) + " entries, " +
         std::to_string(n - w) + " name no cell); dropped those, kept " + std::to_string(w));
}

bool worn(uint32_t block) {
  for (uint32_t i = 0; i < c().worn_count; i++)
    if (c().worn[i] == block) return true;
  return false;
}

bool take_failure(uint32_t &target, uint32_t &count, uint32_t block) {
  if (count == 0 || (target != HW_NAND_ANY_BLOCK && target != block)) return false;
  --count;
  return true;
}

enum class Cut { none, now };

// Counts one program or erase towards an armed cut.
Cut cut_step() {
  Chip &s = c();
  if (!s.cut_armed) return Cut::none;
  if (s.cut_after > 0) {
    --s.cut_after;
    return Cut::none;
  }
  s.cut_armed = false;
  s.dead = true;
  s.cut_handler_due = s.cut_handler != nullptr;
  return Cut::now;
}

void program_cells(uint32_t page, const uint8_t *data, uint32_t len) {
  uint8_t *p = load_cells(page);
  note_written(page);
  // Stored inverted: clearing a cell bit sets the stored bit.
  or_inverted(p, data, len);
  store_cells(page);
}

// A program cut part-way: octets [from, raw) keep an arbitrary part of the
// bits the data clears, from a generator seeded with the tear's seed and
// the page, so the same cut leaves the same cells again.
void program_some_bits(uint32_t page, const uint8_t *data, uint32_t from, uint32_t seed) {
  uint8_t *p = load_cells(page);
  note_written(page);
  uint64_t x = (uint64_t(seed) << 32 | page) * 0x9E3779B97F4A7C15ull | 1u;
  for (uint32_t i = from; i < c().raw; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] |= (uint8_t)(~data[i] & (uint8_t)(x >> 24));
  }
  store_cells(page);
}

// A RAM chip's cells (path null), or the image file, made the chip's size
// (fresh when it had another size: a new chip). The trailer is read from a
// file of the right size.
int open_backing(const char *path, uint64_t bytes, bool &fresh) {
  Chip &s = c();
  fresh = true;
  std::memset(s.trailer, 0, kTrailerBytes);
  if (path == nullptr) {
    void *m = ::mmap(nullptr, bytes - kTrailerBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return -1;
    s.base = static_cast<uint8_t *>(m);
    s.fd = -1;
    return 0;
  }
  int fd = -1;
  if (hw_internal::open_backing_file(path, bytes, &fd, &fresh) != 0) return -1;
  if (!fresh && ::pread(fd, s.trailer, kTrailerBytes, (off_t)(bytes - kTrailerBytes)) != (ssize_t)kTrailerBytes) {
    ::close(fd);
    return -1;
  }
  s.base = nullptr;
  s.fd = fd;
  return 0;
}

void close_backing() {
  Chip &s = c();
  if (s.fd >= 0) {
    ::fdatasync(s.fd);
    ::close(s.fd);
    s.fd = -1;
  }
  if (s.base) ::munmap(s.base, s.map_bytes - kTrailerBytes);
  s.base = nullptr;
}

void clear_faults() {
  Chip &s = c();
  s.fail_program_count = s.fail_erase_count = 0;
  s.worn_count = 0;
  s.cut_armed = false;
  s.dead = false;
  s.cut_handler_due = false;
}

}  // namespace

namespace nand_internal {

std::mutex &lock() { return c().mu; }
bool is_open() { return c().open; }
const hw_nand_chip &chip() { return c().desc; }
uint32_t raw_size() { return c().raw; }

void read_cells(uint32_t page, uint8_t *out) {
  const uint32_t raw = c().raw;
  if (page_written(page)) {
    const uint8_t *p = load_cells(page);
    invert_copy(out, p, raw);
  } else {
    std::memset(out, 0xFF, raw);
  }
  c().stats.page_reads++;
}

void read_cells_run(uint32_t page, uint32_t count, uint8_t *out) {
  Chip &s = c();
  const uint32_t raw = s.raw;
  const size_t len = (size_t)raw * count;
  bool any = false;
  for (uint32_t k = 0; k < count && !any; k++) any = page_written(page + k);
  s.stats.page_reads += count;
  if (!any) {
    std::memset(out, 0xFF, len);
    return;
  }
  const uint64_t at = (uint64_t)page * raw;
  if (s.fd < 0) {
    std::memcpy(out, s.base + at, len);
  } else {
    size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(s.fd, out + got, len - got, (off_t)(at + got));
      if (n <= 0) break;
      got += (size_t)n;
    }
    std::memset(out + got, 0, len - got);  // past the file's end: never programmed
  }
  for (uint32_t k = 0; k < count; k++) {
    uint8_t *p = out + (size_t)k * raw;
    if (!page_written(page + k)) {
      std::memset(p, 0xFF, raw);
      continue;
    }
    invert_copy(p, p, raw);
  }
}

uint32_t flips_in(uint32_t page, uint32_t from, uint32_t len, uint32_t *bits, uint32_t max) {
  uint32_t found = 0;
  for (uint32_t i = 0, n = flip_count(); i < n && found < max; i++) {
    const uint8_t *f = flip_at(i);
    const uint32_t bit = le32(f + 4);
    if (le32(f) == page && bit / 8 >= from && bit / 8 - from < len) bits[found++] = bit;
  }
  return found;
}

bool program(uint32_t page, const uint8_t *data) {
  Chip &s = c();
  const uint32_t refused = s.write_failures;
  const uint32_t block = page / s.desc.pages_per_block;
  if (s.dead || worn(block) || take_failure(s.fail_program_block, s.fail_program_count, block)) {
    s.stats.failed_programs++;
    return false;
  }
  if (cut_step() == Cut::now) {
    const uint32_t whole = s.torn_bytes < s.raw ? s.torn_bytes : s.raw;
    if (whole > 0) program_cells(page, data, whole);
    if (s.tear_noise != 0 && whole < s.raw) program_some_bits(page, data, whole, s.tear_noise);
    s.stats.failed_programs++;
    return false;
  }
  program_cells(page, data, s.raw);
  resolve_flips(page, data);
  if (s.write_failures != refused) {  // the cell file did not take the cells
    s.stats.failed_programs++;
    return false;
  }
  s.stats.programs++;
  return true;
}

bool erase(uint32_t block) {
  Chip &s = c();
  const uint32_t refused = s.write_failures;
  const uint32_t ppb = s.desc.pages_per_block;
  if (s.dead || worn(block) || take_failure(s.fail_erase_block, s.fail_erase_count, block)) {
    s.stats.failed_erases++;
    return false;
  }
  uint32_t pages = ppb;
  bool ok = true;
  if (cut_step() == Cut::now) {
    pages = s.torn_bytes > 0 || s.tear_noise != 0 ? ppb / 2 : 0;
    ok = false;
  }
  clear_cells(block * ppb, pages);
  drop_flips(block * ppb, pages);
  ok = ok && s.write_failures == refused;  // the cell file did not take the erase
  if (ok)
    s.stats.erases++;
  else
    s.stats.failed_erases++;
  return ok;
}

bool program_production(uint32_t page, const uint8_t *data) {
  const uint32_t refused = c().write_failures;
  program_cells(page, data, c().raw);
  resolve_flips(page, data);
  return c().write_failures == refused;
}

bool erase_production(uint32_t block) {
  const uint32_t refused = c().write_failures;
  const uint32_t ppb = c().desc.pages_per_block;
  zero_stored((uint64_t)block * ppb * c().raw, (uint64_t)ppb * c().raw);
  drop_flips(block * ppb, ppb);
  return c().write_failures == refused;
}

uint8_t id_byte(uint32_t address, uint32_t index) {
  const hw_nand_chip &d = c().desc;
  if (address == 0) return index < HW_NAND_MAX_ID ? d.id[index] : 0;
  static const char kOnfi[4] = {'O', 'N', 'F', 'I'};
  if (address == 0x20 && d.onfi && index < 4) return (uint8_t)kOnfi[index];
  return 0;
}

void param_page(uint8_t *out) {
  const hw_nand_chip &d = c().desc;
  uint8_t copy[HW_NAND_PARAM_COPY_BYTES] = {};
  std::memcpy(copy, "ONFI", 4);
  copy[4] = kOnfiRevision;
  copy[kOnfiFeatures] = (uint8_t)d.onfi_features;
  copy[kOnfiFeatures + 1] = (uint8_t)(d.onfi_features >> 8);
  copy[kOnfiOptCmds] = (uint8_t)d.onfi_opt_commands;
  copy[kOnfiOptCmds + 1] = (uint8_t)(d.onfi_opt_commands >> 8);
  std::memset(copy + kOnfiMakerName, ' ', 12);
  std::memcpy(copy + kOnfiMakerName, "SIMNAND", 7);
  std::memset(copy + kOnfiModel, ' ', 20);
  std::memcpy(copy + kOnfiModel, d.model, strnlen(d.model, 20));
  copy[kOnfiMakerId] = d.id[0];
  put32(copy + kOnfiPageSize, d.page_size);
  copy[kOnfiSpareSize] = (uint8_t)d.spare_size;
  copy[kOnfiSpareSize + 1] = (uint8_t)(d.spare_size >> 8);
  put32(copy + kOnfiPagesPerBlock, d.pages_per_block);
  put32(copy + kOnfiBlocksPerUnit, d.blocks);
  copy[kOnfiUnits] = 1;
  copy[kOnfiAddrCycles] = 0x23;  // 3 row, 2 column cycles
  copy[kOnfiEccBits] = (uint8_t)d.ecc_bits;
  const uint16_t crc = hw_nand_onfi_crc16(copy, kOnfiCrc);
  for (uint32_t k = 0; k < HW_NAND_PARAM_COPIES; k++) {
    uint8_t *o = out + k * HW_NAND_PARAM_COPY_BYTES;
    std::memcpy(o, copy, HW_NAND_PARAM_COPY_BYTES);
    const uint16_t v = k < d.onfi_bad_copies ? (uint16_t)~crc : crc;
    o[kOnfiCrc] = (uint8_t)v;
    o[kOnfiCrc + 1] = (uint8_t)(v >> 8);
  }
}

void count_corrected(uint32_t bits) { c().stats.corrected_bits += bits; }
void count_uncorrectable() { c().stats.uncorrectable++; }
void count_dma_error() { c().stats.dma_errors++; }

void run_cut_handler_if_due() {
  if (!c().cut_handler_due.load(std::memory_order_acquire)) return;
  void (*fn)(void) = nullptr;
  {
    std::lock_guard<std::mutex> g(lock());
    if (!c().cut_handler_due) return;
    c().cut_handler_due = false;
    fn = c().cut_handler;
    // The cells must be on the host's disk before a handler ends the run.
    if (c().fd >= 0) ::fdatasync(c().fd);
  }
  if (fn) fn();
}

}  // namespace nand_internal

extern "C" {

void hw_nand_chip_earlier(hw_nand_chip *d) {
  *d = hw_nand_chip{};
  std::snprintf(d->model, sizeof d->model, "%s", "W25N512GW");
  const uint8_t id[] = {0xEF, 0xBA, 0x20, 0x00};
  std::memcpy(d->id, id, sizeof id);
  d->page_size = 2048;
  d->spare_size = 64;
  d->pages_per_block = 64;
  d->blocks = HW_NAND_EARLIER_BLOCKS;
  d->ecc_bits = 4;
}

void hw_nand_chip_default(hw_nand_chip *d) {
  hw_nand_chip_earlier(d);
  std::snprintf(d->model, sizeof d->model, "%s", "SIMNAND1G");
  d->id[2] = 0x21;
  d->blocks = HW_NAND_BOARD_BLOCKS;
}

void hw_nand_chip_onfi(hw_nand_chip *d, uint32_t blocks) {
  *d = hw_nand_chip{};
  std::snprintf(d->model, sizeof d->model, "%s", "SIM1G08ONFI");
  const uint8_t id[] = {0x2C, 0xAA, 0x90, 0x15};
  std::memcpy(d->id, id, sizeof id);
  d->page_size = 2048;
  d->spare_size = 64;
  d->pages_per_block = 64;
  d->blocks = blocks;
  d->ecc_bits = 4;
  d->onfi = 1;
}

int hw_nand_open(const char *path, const hw_nand_chip *chip) {
  hw_nand_chip d;
  if (chip)
    d = *chip;
  else
    hw_nand_chip_default(&d);
  d.model[sizeof d.model - 1] = '\0';
  nand_internal::ctrl_attach();
  {
    Chip &s = c();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.open) return -1;
    std::string why;
    uint8_t t[kTrailerBytes];
    const FileKind kind = path ? inspect_file(path, why, t) : FileKind::fresh;
    if (kind == FileKind::damaged) {
      report(std::string("nand: ") + path + " " + why + ": damaged image refused, left as it is");
      return -1;
    }
    // The board's part: an image of the earlier, smaller part keeps it.
    if (!chip && kind == FileKind::sound) {
      hw_nand_chip earlier;
      hw_nand_chip_earlier(&earlier);
      if (le32(t + kTrBlocks) == earlier.blocks && std::memcmp(t + kTrId, earlier.id, HW_NAND_MAX_ID) == 0) d = earlier;
    }
    if (!geometry_ok(d)) return -1;
    s.desc = d;
    s.raw = d.page_size + d.spare_size;
    s.cell_bytes = (uint64_t)s.raw * d.pages_per_block * d.blocks;
    s.map_bytes = (size_t)(s.cell_bytes + kTrailerBytes);
    bool fresh = true;
    if (open_backing(path, s.map_bytes, fresh) != 0) return -1;
    s.written.assign((page_count() + 63) / 64, 0);
    s.created = fresh || !trailer_matches(d);
    if (s.created) {
      if (!fresh) zero_stored(0, s.map_bytes);
      write_trailer(d);
      save_trailer();
      mark_factory_bad(d);
    } else {
      hw_internal::backing_data_ranges(s.fd, s.cell_bytes, note_data, nullptr);
      check_flips(path);
    }
    clear_faults();
    s.stats = hw_nand_stats{};
    s.open = true;
  }
  nand_internal::ctrl_reset();
  return 0;
}

void hw_nand_close(void) {
  {
    Chip &s = c();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.open) return;
    close_backing();
    clear_faults();
    s.open = false;
    s.raw = 0;
  }
  nand_internal::ctrl_reset();
}

int hw_nand_is_open(void) {
  std::lock_guard<std::mutex> g(c().mu);
  return c().open ? 1 : 0;
}

const hw_nand_chip *hw_nand_chip_info(void) {
  std::lock_guard<std::mutex> g(c().mu);
  return c().open ? &c().desc : nullptr;
}

int hw_nand_created(void) {
  std::lock_guard<std::mutex> g(c().mu);
  return c().open && c().created ? 1 : 0;
}

uint32_t hw_nand_raw_page_size(void) {
  std::lock_guard<std::mutex> g(c().mu);
  return c().raw;
}

int hw_nand_raw_read(uint32_t page, void *buf) {
  std::lock_guard<std::mutex> g(c().mu);
  if (!c().open || page >= page_count() || !buf) return -1;
  nand_internal::read_cells(page, static_cast<uint8_t *>(buf));
  return 0;
}

int hw_nand_raw_program(uint32_t page, const void *buf) {
  bool ok;
  {
    std::lock_guard<std::mutex> g(c().mu);
    if (!c().open || page >= page_count() || !buf) return -1;
    ok = nand_internal::program(page, static_cast<const uint8_t *>(buf));
  }
  nand_internal::run_cut_handler_if_due();
  return ok ? 0 : -1;
}

int hw_nand_raw_erase(uint32_t block) {
  bool ok;
  {
    std::lock_guard<std::mutex> g(c().mu);
    if (!c().open || block >= c().desc.blocks) return -1;
    ok = nand_internal::erase(block);
  }
  nand_internal::run_cut_handler_if_due();
  return ok ? 0 : -1;
}

int hw_nand_param_page(uint8_t *out) {
  std::lock_guard<std::mutex> g(c().mu);
  if (!c().open || !out) return -1;
  nand_internal::param_page(out);
  return 0;
}

uint16_t hw_nand_onfi_crc16(const uint8_t *p, uint32_t len) {
  uint16_t crc = kOnfiCrcStart;
  for (uint32_t i = 0; i < len; i++) {
    for (int b = 7; b >= 0; b--) {
      const bool in = ((p[i] >> b) & 1u) != 0;
      const bool top = (crc & 0x8000u) != 0;
      crc = (uint16_t)(crc << 1);
      if (in != top) crc ^= kOnfiCrcPoly;
    }
  }
  return crc;
}

int hw_nand_inject_bitflip(uint32_t page, uint32_t offset, uint32_t bit) {
  std::lock_guard<std::mutex> g(c().mu);
  if (!c().open || page >= page_count() || offset >= c().raw || bit > 7) return -1;
  const uint32_t refused = c().write_failures;
  const uint32_t pos = offset * 8 + bit;
  const uint32_t n = flip_count();
  // Flipping the same cell twice restores it.
  for (uint32_t i = 0; i < n; i++) {
    if (le32(flip_at(i)) == page && le32(flip_at(i) + 4) == pos) {
      std::memmove(flip_at(i), flip_at(i + 1), (size_t)(n - 1 - i) * kFlipEntryBytes);
      put32(trailer() + kTrFlipCount, n - 1);
      save_trailer();
      load_cells(page)[offset] ^= (uint8_t)(1u << bit);
      note_written(page);
      store_cells(page);
      return c().write_failures == refused ? 0 : -1;
    }
  }
  if (n >= kMaxFlips) return -1;
  put32(flip_at(n), page);
  put32(flip_at(n) + 4, pos);
  put32(trailer() + kTrFlipCount, n + 1);
  save_trailer();
  load_cells(page)[offset] ^= (uint8_t)(1u << bit);
  note_written(page);
  store_cells(page);
  return c().write_failures == refused ? 0 : -1;
}

void hw_nand_fail_program(uint32_t block, uint32_t count) {
  std::lock_guard<std::mutex> g(c().mu);
  c().fail_program_block = block;
  c().fail_program_count = count;
}

void hw_nand_fail_erase(uint32_t block, uint32_t count) {
  std::lock_guard<std::mutex> g(c().mu);
  c().fail_erase_block = block;
  c().fail_erase_count = count;
}

void hw_nand_wear_out(uint32_t block) {
  std::lock_guard<std::mutex> g(c().mu);
  if (worn(block) || c().worn_count >= kMaxWornBlocks) return;
  c().worn[c().worn_count++] = block;
}

void hw_nand_cut_power_tearing(uint32_t ops, uint32_t torn_bytes, uint32_t noise_seed) {
  std::lock_guard<std::mutex> g(c().mu);
  c().cut_armed = true;
  c().cut_after = ops;
  c().torn_bytes = torn_bytes;
  c().tear_noise = noise_seed;
}

void hw_nand_cut_power_after(uint32_t ops, uint32_t torn_bytes) { hw_nand_cut_power_tearing(ops, torn_bytes, 0); }

void hw_nand_cancel_power_cut(void) {
  std::lock_guard<std::mutex> g(c().mu);
  c().cut_armed = false;
}

int hw_nand_power_is_cut(void) {
  std::lock_guard<std::mutex> g(c().mu);
  return c().dead ? 1 : 0;
}

void hw_nand_power_restore(void) {
  {
    std::lock_guard<std::mutex> g(c().mu);
    c().dead = false;
    c().cut_armed = false;
    c().cut_handler_due = false;
  }
}

void hw_nand_set_power_cut_handler(void (*fn)(void)) {
  std::lock_guard<std::mutex> g(c().mu);
  c().cut_handler = fn;
}

void hw_nand_get_stats(hw_nand_stats *out) {
  if (!out) return;
  hw_bam_pipe_stats cmd{};
  hw_bam_pipe_stats_get(HW_NAND_BAM_BASE, HW_NAND_PIPE_CMD, &cmd);
  std::lock_guard<std::mutex> g(c().mu);
  *out = c().stats;
  out->submissions = cmd.doorbells;
}

uint32_t hw_nand_boot_ptable(uint8_t *out, uint32_t size, uint32_t efs_blocks) {
  struct Entry {
    const char *name;
    uint32_t start, length;
  };
  // The boot chain's layout: loaders and the partition table first, the
  // modem's file system, the secure world, the image, the factory record's
  // block (taken from the image's end), then this image's file system.
  // The spare partition and the golden-copy partition, carved from the
  // image's unused end before the factory record, are the one the flash
  // log may write images into and the one the file system keeps its golden
  // copy in; their cells were never written by anything else, so older
  // state folders read them as erased. On the earlier part the file system
  // runs to the end of the device; the board's part keeps it that size and
  // has the firmware update's partitions behind it, and its "ico" (the
  // calibration partition, which begins with the factory record) behind
  // those: one block cannot hold the calibration layout.
  const bool update = open_chip_blocks() >= HW_NAND_BOARD_BLOCKS;
  const uint32_t efs = efs_blocks ? efs_blocks : update ? HW_NAND_EFS2APPS_BLOCKS : 0xFFFFFFFFu;
  const Entry base[] = {
      {"0:SBL", 0, 8},       {"0:MIBIB", 8, 4},   {"0:EFS2", 12, 64},
      {"0:TZ", 76, 4},       {"0:APPS", 80, HW_NAND_GOLDEN_START - 80},
      {"ico", update ? HW_NAND_CAL_START : HW_NAND_ICO_BLOCK, update ? HW_NAND_CAL_BLOCKS : 1},
      {"efs2apps", HW_NAND_EFS2APPS_START, efs},
      {HW_NAND_SPARE_PARTITION, HW_NAND_SPARE_START, HW_NAND_SPARE_BLOCKS},
      {HW_NAND_GOLDEN_PARTITION, HW_NAND_GOLDEN_START, HW_NAND_SPARE_START - HW_NAND_GOLDEN_START},
  };
  const Entry fota[] = {
      {HW_NAND_FOTA_STAT_PARTITION, HW_NAND_FOTA_STAT_START, HW_NAND_RPM_START - HW_NAND_FOTA_STAT_START},
      {"rpm", HW_NAND_RPM_START, HW_NAND_TZ_DEVCFG_START - HW_NAND_RPM_START},
      {"tz_devcfg", HW_NAND_TZ_DEVCFG_START, HW_NAND_SCRUB_START - HW_NAND_TZ_DEVCFG_START},
      {HW_NAND_SCRUB_PARTITION, HW_NAND_SCRUB_START, HW_NAND_SCRUB_BLOCKS},
      {"pevo", HW_NAND_PEVO_START, HW_NAND_PEVO_BLOCKS},
      {"pevo_tiny", HW_NAND_PEVO_TINY_START, 8},
      {"pevo_paging", HW_NAND_PEVO_PAGING_START, 8},
  };
  Entry entries[sizeof base / sizeof base[0] + sizeof fota / sizeof fota[0]];
  uint32_t n = 0;
  for (const Entry &e : base) entries[n++] = e;
  if (update)
    for (const Entry &e : fota) entries[n++] = e;
  constexpr uint32_t kHeader = 16, kEntry = 28, kName = 16;
  const uint32_t bytes = kHeader + n * kEntry;
  if (!out || size < bytes) return 0;
  std::memset(out, 0, bytes);
  put32(out, 0x55EE73AAu);
  put32(out + 4, 0xE35EBDDBu);
  put32(out + 8, 4);
  put32(out + 12, n);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *e = out + kHeader + i * kEntry;
    std::memcpy(e, entries[i].name, strnlen(entries[i].name, kName));
    put32(e + 16, entries[i].start);
    put32(e + 20, entries[i].length);
    e[24] = 0xFF;  // attributes: no override of the ECC mode
    e[25] = 0xFF;
    e[26] = 0xFF;
    e[27] = 0;
  }
  return bytes;
}

}  // extern "C"

namespace {

bool parse_u32(const std::string &s, uint32_t &out) {
  if (s.empty()) return false;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (!end || *end || v > 0xFFFFFFFFull) return false;
  out = (uint32_t)v;
  return true;
}

// A power cut armed from outside ends the run the way a power loss would:
// at once, with the cells as they are and nothing of the module's flushed
// (the UARTs' bytes already off the wire are the host's and reach it). One
// unbuffered line on stderr says why the run ended.
void end_run_at_power_cut() {
  hw_internal::uart_host_out_flush();
  static const char kLine[] = "nand: power cut, run ended\n";
  ssize_t n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  (void)n;
  ::_exit(HW_NAND_POWER_CUT_EXIT_CODE);
}

std::string info_json() {
  hw_nand_stats st;
  hw_nand_get_stats(&st);
  const hw_nand_chip *chip = hw_nand_chip_info();
  std::string s = "\"open\":";
  s += chip ? "true" : "false";
  if (chip) {
    s += ",\"model\":\"" + control::json_escape(chip->model) + "\",\"blocks\":" +
         std::to_string(chip->blocks) + ",\"pages_per_block\":" + std::to_string(chip->pages_per_block) +
         ",\"page_size\":" + std::to_string(chip->page_size) + ",\"spare_size\":" +
         std::to_string(chip->spare_size);
  }
  s += ",\"programs\":" + std::to_string(st.programs) + ",\"erases\":" + std::to_string(st.erases) +
       ",\"page_reads\":" + std::to_string(st.page_reads) + ",\"failed_programs\":" +
       std::to_string(st.failed_programs) + ",\"failed_erases\":" + std::to_string(st.failed_erases) +
       ",\"corrected_bits\":" + std::to_string(st.corrected_bits) + ",\"uncorrectable\":" +
       std::to_string(st.uncorrectable) + ",\"power_cut\":" + (hw_nand_power_is_cut() ? "true" : "false");
  // An armed cut: the operations still to complete before it, what it tears.
  std::lock_guard<std::mutex> g(c().mu);
  if (c().cut_armed)
    s += ",\"cut\":{\"after\":" + std::to_string(c().cut_after) + ",\"torn_bytes\":" +
         std::to_string(c().torn_bytes) + ",\"noise_seed\":" + std::to_string(c().tear_noise) + "}";
  return s;
}

}  // namespace

void hw_nand_arm_power_cut_exit(uint32_t ops, uint32_t torn_bytes, uint32_t noise_seed) {
  hw_nand_set_power_cut_handler(end_run_at_power_cut);
  hw_nand_cut_power_tearing(ops, torn_bytes, noise_seed);
}

void hw_nand_register_control_commands() {
  control::register_command(
      "nand",
      "NAND chip: nand info | cut <ops> [torn_bytes [noise_seed]] (power cut after ops programs/erases; ends the "
      "run; a noise seed leaves arbitrary bits programmed after the torn octets) "
      "| cut off | flip <page> <offset> <bit> | wear <block> | fail program|erase <block|any> [count]",
      [](const std::vector<std::string> &args, std::string &err) -> std::string {
        const std::string what = args.empty() ? "info" : args[0];
        uint32_t a = 0, b = 0, n = 1;
        if (what == "info" && args.size() <= 1) return info_json();
        if (what == "cut" && args.size() == 2 && args[1] == "off") {
          hw_nand_cancel_power_cut();
          return info_json();
        }
        uint32_t noise = 0;
        if (what == "cut" && args.size() >= 2 && args.size() <= 4 && parse_u32(args[1], a) &&
            (args.size() < 3 || parse_u32(args[2], b)) && (args.size() < 4 || parse_u32(args[3], noise))) {
          hw_nand_arm_power_cut_exit(a, b, noise);
          return "\"cut_after\":" + std::to_string(a) + ",\"torn_bytes\":" + std::to_string(b) +
                 ",\"noise_seed\":" + std::to_string(noise);
        }
        if (what == "flip" && args.size() == 4 && parse_u32(args[1], a) && parse_u32(args[2], b) &&
            parse_u32(args[3], n)) {
          if (hw_nand_inject_bitflip(a, b, n) != 0) {
            err = "no such cell, or the flip table is full";
            return {};
          }
          return info_json();
        }
        if (what == "wear" && args.size() == 2 && parse_u32(args[1], a)) {
          hw_nand_wear_out(a);
          return info_json();
        }
        if (what == "fail" && (args.size() == 3 || args.size() == 4) &&
            (args[1] == "program" || args[1] == "erase") &&
            (args[2] == "any" ? (a = HW_NAND_ANY_BLOCK, true) : parse_u32(args[2], a)) &&
            (args.size() == 3 || parse_u32(args[3], n))) {
          if (args[1] == "program")
            hw_nand_fail_program(a, n);
          else
            hw_nand_fail_erase(a, n);
          return info_json();
        }
        err = "usage: nand info | cut <ops> [torn_bytes [noise_seed]] | cut off | flip <page> <offset> <bit> | wear <block> "
              "| fail program|erase <block|any> [count]";
        return {};
      });
}
