// The branch and pointer relocation filter: shift tables from the delta say
// where moved code and data went, and the filter rewrites branch
// displacements (Thumb BL/BLX pairs, ARM B/BL/BLX and PC-relative loads and
// stores, x86 CALL/JMP/Jcc rel32) and absolute pointers in the old bytes of
// a segment before the diff is added. The delta builder runs the same filter
// (tools/fota/fotadelta.py), so both sides must stay bit-identical.
#pragma once

#include "kd_stream.h"

namespace kd {

struct RelocSub {
  uint32_t nmoves = 0, nbuckets = 0;
  uint32_t *keys = nullptr;         // ascending
  uint32_t *bucket_first = nullptr; // into refs
  uint32_t *bucket_count = nullptr;
  uint32_t *refs = nullptr;         // move indices
  uint32_t *shift = nullptr, *start = nullptr, *end = nullptr;
};

struct RelocRegion {
  uint8_t kind = 0, nsub = 0;
  RelocSub sub[2];
  uint32_t P = 0, L = 0, S = 0, T = 0;
};

struct RelocTables {
  uint32_t nregions = 0;
  RelocRegion *regions = nullptr;
  const RelocRegion *current = nullptr;
};

// Parses the tables from the stream into arena memory.
uint32_t reloc_read_tables(DeltaStream *s, RelocTables *t);
void reloc_select(RelocTables *t, uint32_t new_position);
void reloc_clear(RelocTables *t);
// Adjusts data in place. data[k] is the byte whose old-image address is
// data_old + k; it now lies at old address + displacement. Scans old
// positions [low, high); targets in [keep_from, keep_to) are left alone.
void reloc_apply(const RelocTables *t, int64_t low, int64_t high, int64_t displacement, uint8_t *data,
                 uint32_t data_old, uint32_t data_len, uint32_t keep_from, uint32_t keep_to);

} // namespace kd
