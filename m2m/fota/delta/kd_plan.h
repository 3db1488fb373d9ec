// The sector plan of one image section: the update order, the buffer fill
// schedule, the sector signatures, the segments and runs of the patch with
// a decoding state at every sector start, and the read list of every
// rewritten sector (which pieces of the old image it needs and where each
// saved piece sits in the buffers). Built from the section's streams into
// the arena; nothing is written while it is built.
#pragma once

#include "kd_reloc.h"

#include <algorithm>

namespace kd {

// One fill of a buffer: at position `pos` of the order the buffer is
// rewritten with the pieces it holds for the positions first..last.
struct Fill {
  uint32_t pos, first, last, amount, cursor;
  uint32_t buffer;
  uint32_t piece_start, piece_count; // into Plan::fill_pieces
};

// A stretch of the new image computed from old bytes at a fixed shift.
struct Segment {
  uint32_t old_off, new_start, len, run_start;
};

// Decoding state at a sector's first byte (in new-image order).
struct SectorRec {
  uint32_t cum_a, cum_b;  // data-stream bytes consumed before the sector
  uint32_t pos_a, pos_b;  // where the sector's data begins in each stream
  uint32_t run_cursor;    // stream-2 offset of the next run length
  uint32_t remaining;     // of the current run; bit 31: a copy run
  uint8_t kind;           // RunKind of the current run
  uint32_t seg;           // segment index
};

enum RunKind : uint8_t { kKeep = 0, kDiff = 1, kCopy = 2 };

// A piece of old bytes that a target sector reads.
struct Piece {
  uint32_t src;     // section-relative old-image offset
  uint32_t dst;     // offset inside the target sector
  uint32_t len;
  int32_t saved;    // -1: read from the source image; else buffer * sector size + offset
  uint32_t src_sector;
  uint32_t tpos;    // position of the target sector in the order
};

struct Section {
  ImageHeader h;
  uint32_t offset;          // of the section header, component-relative
  uint32_t ss;              // sector size
  uint32_t start_sector;    // absolute sector index of the section's start
  uint32_t nex, ninner;
  int8_t stream_mode;       // of its stream table
  uint32_t *excl = nullptr; // triples {old, new, size}
  uint16_t *inner = nullptr;
  uint32_t stream_off[4], stream_size[4];
};

struct Plan {
  uint32_t N = 0, O = 0, K = 0, M = 0; // new, old sectors; order length; max(N, O)
  uint32_t nbuf = 0;                   // B + I
  uint16_t *order = nullptr, *inv = nullptr;
  uint32_t *old_sig = nullptr, *new_sig = nullptr;
  bool have_sigs = false;
  Fill *fills = nullptr; // sorted by position, then buffer
  uint32_t nfills = 0;
  uint32_t *fill_pieces = nullptr;
  Segment *segs = nullptr;
  uint32_t nsegs = 0;
  SectorRec *recs = nullptr; // M + 2
  uint32_t *list_start = nullptr; // by order position, K + 1
  Piece *pieces = nullptr;
  uint32_t npieces = 0;
  // In-place fail-safe sections (flags bit 29): the saved pieces by the
  // position of their source sector.
  bool ifs = false;
  uint32_t *adds = nullptr, *add_start = nullptr; // add_start: K + 1
  uint8_t *excl_keep = nullptr; // a sector: excluded bytes kept across the runs
  MemCursor runs;
  bool have_reloc = false;
  RelocTables reloc;
  DeltaStream st[4];
  uint32_t base_a = 0; // where the data of stream 0 begins (a compressed section's descriptors come first)
};

// Opens the section's streams and decodes the plan; with `full` also the
// runs, the read lists and the relocation tables.
uint32_t KD_BuildSectorPlan(const Section &sec, Plan *plan, bool full, bool marker);

// The excluded range whose new offset is the largest not above `new_offset`
// (list: triples {old, new, size} in ascending new offset), or `count` when
// every range starts above it.
uint32_t KD_FindExclusion(const uint32_t *list, uint32_t new_offset, uint32_t count);

// Visits, in order, the intersections of the excluded new ranges with
// [lo, hi) (ranges ascending and apart, as the section load checks).
template <typename F> void for_each_excluded(const Section &sec, uint32_t lo, uint32_t hi, F &&f) {
  uint32_t e = KD_FindExclusion(sec.excl, lo, sec.nex);
  for (e = e == sec.nex ? 0 : e; e < sec.nex; e++) {
    const uint64_t a = sec.excl[3 * e + 1], b = a + sec.excl[3 * e + 2];
    if (a >= hi) break;
    if (b > lo) f(uint32_t(std::max<uint64_t>(a, lo)), uint32_t(std::min<uint64_t>(b, hi)));
  }
}

// The patch applied to one target sector: old bytes already gathered into
// `out` (the sector's new range), the data streams positioned by the record.
// Bytes of excluded ranges keep what they held before the runs. `inverse`
// undoes the patch of an in-place fail-safe section: `out` holds the
// sector's new content and gets back the old bytes of its pieces.
uint32_t apply_block(Plan *plan, const Section &sec, uint32_t sector, uint8_t *out, bool inverse = false);

} // namespace kd
