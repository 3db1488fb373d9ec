// The in-place object update (kd_inplace.h).
//
// Ownership: one run at a time, in the caller's task; everything lives in
// the caller's RAM through the engine arena, created afresh by each run.
// Invariants the resume rests on:
// - the resume record names operation k only after every block that k (or
//   an operation before it) overwrites and a later-or-same operation reads
//   has been saved;
// - slot assignment depends on the operation list only, so the rerun
//   rebuilds it for the operations up to the record's without any I/O;
// - every write that falls on the served block goes to slot 1, so the
//   served block's old content (slot 2) and its first word stay usable
//   until the end, when slot 1 is copied over it.
#include "kd_inplace.h"

#include "kd_component.h"

#include <lzma.h>

#include <algorithm>

namespace kd {

namespace {

constexpr uint32_t kRuntypePlainOps = 1u << 14;
constexpr uint32_t kRuntypeCrc32c = 1u << 15;
constexpr uint32_t kRuntypeFillGaps = 1u << 17;
constexpr uint32_t kFlagVerboseObject = 1u << 21;
constexpr uint32_t kRangeRecordBytes = 32;
constexpr uint32_t kLzmaPiece = 0x2000;
constexpr uint32_t kStateDone = 0xFFFFFFFF;
constexpr uint32_t kStateSetUp = 1; // the first record: slots 1 and 2 hold the served block, nothing saved yet
constexpr uint32_t kNoSlot = 0;
constexpr uint32_t kServedNewSlot = 1, kServedOldSlot = 2, kFirstSaveSlot = 3;
constexpr uint32_t kDescriptorBytes = 18;
// The resume record's two copies in slot 0: at its start and at its middle
// (a sector of at least kMinSector). Each: {u32 next operation, u32 state,
// marker and NUL, u32 at 28 the write count, u32 at 32 the CRC-32 of bytes
// 0..31}; the valid copy with the higher count is the record.
constexpr uint32_t kRecordCountAt = 28, kRecordCrcAt = 32, kRecordCopies = 2;
constexpr uint32_t kMinSector = 2 * 64;

struct Op {
  uint64_t tgt = 0, src = 0;
  uint32_t len = 0, kind = 0;
  uint32_t dlen = 0, slen = 0; // rebuild: its delta bytes, the source bytes it reads
  uint32_t exec = 0;
  uint32_t reads_len() const { return kind == kOpInsert ? 0 : kind == kOpCopy ? len : slen; }
};

struct Run {
  InPlacePorts p;
  uint32_t w[25];
  uint32_t ss = 0, nops = 0;
  uint64_t src_size = 0, tgt_size = 0, served = 0;
  uint64_t dpos = 0, dend = 0; // the delta read position, the object delta's end
  uint64_t ops_at = 0;          // the operation data
  Op *ops = nullptr;
  uint32_t *order = nullptr; // execution position -> op
  uint32_t nblocks = 0, nslots = 0;
  uint32_t *block_slot = nullptr;
  int64_t *slot_last = nullptr; // last execution position that reads the slot's block
  int64_t last_saved = -1;
  int newest_copy = -1;    // the copy of slot 0 holding the newest record (-1: none)
  uint32_t record_count = 0; // its write count
  bool fresh = true;
  bool direct = false; // run-type bit 17: source and target apart, no record area
  uint8_t *chunk = nullptr;
  uint8_t *rec = nullptr;
  uint64_t *src_off = nullptr, *src_len = nullptr;
  uint32_t nsrc = 0;
  // LZMA-compressed operation data
  lzma_stream *lz = nullptr;
  uint8_t *lz_in = nullptr;
  uint64_t lz_pos = 0;
  lzma_allocator lz_alloc{};
  uint32_t err = 0;
};

Run g_run;

uint32_t stop(uint32_t code) {
  if (!g_run.err) g_run.err = code;
  return fail(code);
}
uint32_t bad(const char *what) {
  trace("Sylvane: Bad object delta (%s)\n", what);
  return stop(KD_ERR_DELTA);
}

uint32_t port(uint32_t r) { return r == KD_OK ? KD_OK : stop(r); }

// ---- the operation data -------------------------------------------------------

uint32_t read_plain(uint8_t *dst, uint32_t n) {
  Run &r = g_run;
  if (r.dpos + n > r.dend) return bad("operation data past its end");
  uint32_t rc = port(r.p.read_delta(r.p.user, dst, r.dpos, n));
  r.dpos += n;
  return rc;
}

} // namespace

// The next bytes of the operation data, plain or through the LZMA decoder.
uint32_t KD_ReadStream(void *, uint8_t *buffer, uint32_t size) {
  Run &r = g_run;
  if (r.err) return r.err;
  if (!r.lz) return read_plain(buffer, size);
  r.lz->next_out = buffer;
  r.lz->avail_out = size;
  while (r.lz->avail_out) {
    if (r.lz->avail_in == 0) {
      uint64_t left = r.dend - r.lz_pos;
      uint32_t piece = left < kLzmaPiece ? uint32_t(left) : kLzmaPiece;
      if (!piece) return bad("LZMA operation data ends early");
      if (port(r.p.read_delta(r.p.user, r.lz_in, r.lz_pos, piece)) != KD_OK) return r.err;
      r.lz_pos += piece;
      r.lz->next_in = r.lz_in;
      r.lz->avail_in = piece;
    }
    lzma_ret st = lzma_code(r.lz, LZMA_RUN);
    if (st != LZMA_OK && !(st == LZMA_STREAM_END && r.lz->avail_out == 0)) return bad("LZMA operation data");
  }
  return KD_OK;
}

uint32_t KD_ReadU32(void *user, uint32_t *out) {
  uint8_t b[4];
  uint32_t rc = KD_ReadStream(user, b, 4);
  *out = get_u32(b);
  return rc;
}

// u8 < 255, else 0xFF + u16 < 0xFFFF, else 0xFF 0xFFFF + u32, and a u32 of
// 0xFFFFFFFF is followed by the 64-bit value in two u32; the value halved,
// negative when its bit 0 is set.
uint32_t KD_ReadSigned(void *user, int64_t *out) {
  uint8_t b[4];
  uint64_t v;
  uint32_t rc = KD_ReadStream(user, b, 1);
  v = b[0];
  if (rc == KD_OK && v == 0xFF) {
    rc = KD_ReadStream(user, b, 2);
    v = get_u16(b);
    if (rc == KD_OK && v == 0xFFFF) {
      uint32_t u = 0;
      rc = KD_ReadU32(user, &u);
      v = u;
      if (rc == KD_OK && u == 0xFFFFFFFF) {
        uint32_t lo = 0, hi = 0;
        rc = KD_ReadU32(user, &lo);
        if (rc == KD_OK) rc = KD_ReadU32(user, &hi);
        v = uint64_t(hi) << 32 | lo;
      }
    }
  }
  *out = (v & 1) ? -int64_t(v >> 1) : int64_t(v >> 1);
  return rc;
}

namespace {

uint32_t read_var16(uint32_t *out) {
  uint8_t b[2];
  uint32_t rc = KD_ReadStream(nullptr, b, 2);
  *out = get_u16(b);
  if (rc == KD_OK && *out == 0xFFFF) rc = KD_ReadU32(nullptr, out);
  return rc;
}

uint32_t skip_data(uint64_t n) {
  Run &r = g_run;
  while (n) {
    uint32_t piece = n < 2ull * r.ss ? uint32_t(n) : 2 * r.ss;
    if (KD_ReadStream(nullptr, r.chunk, piece) != KD_OK) return r.err;
    n -= piece;
  }
  return KD_OK;
}

// ---- old bytes, new bytes -------------------------------------------------------

uint32_t read_old(uint8_t *dst, uint64_t off, uint32_t n) {
  Run &r = g_run;
  if (off + n > r.src_size) return bad("read past the source");
  while (n) {
    uint64_t b = off / r.ss;
    uint32_t within = uint32_t(off - b * r.ss);
    uint32_t take = r.ss - within < n ? r.ss - within : n;
    uint32_t slot = b < r.nblocks ? r.block_slot[b] : kNoSlot;
    uint32_t rc = slot ? r.p.read_record(r.p.user, dst, uint64_t(slot) * r.ss + within, take)
                       : r.p.read_source(r.p.user, dst, off, take);
    if (port(rc) != KD_OK) return r.err;
    dst += take;
    off += take;
    n -= take;
  }
  return KD_OK;
}

uint32_t write_new(const uint8_t *src, uint64_t off, uint32_t n) {
  Run &r = g_run;
  if (off + n > r.tgt_size) return bad("write past the target");
  g_ctx.progress.bytes_written += n;
  while (n) {
    uint64_t b = off / r.ss;
    uint32_t within = uint32_t(off - b * r.ss);
    uint32_t take = r.ss - within < n ? r.ss - within : n;
    if (!r.direct && b * r.ss == r.served) {
      if (port(r.p.write_record(r.p.user, src, uint64_t(kServedNewSlot) * r.ss + within, take)) != KD_OK ||
          port(r.p.sync_record(r.p.user)) != KD_OK)
        return r.err;
    } else if (port(r.p.write_target(r.p.user, src, off, take)) != KD_OK) {
      return r.err;
    }
    src += take;
    off += take;
    n -= take;
  }
  return KD_OK;
}

// ---- the record area --------------------------------------------------------------

uint64_t copy_at(int copy) { return copy ? g_run.ss / 2 : 0; }

// The record goes into the copy that does not hold the newest one, so a
// write cut short (or torn so that it reads back as a failure) leaves the
// record before it in force: the resume then takes the step before.
uint32_t write_record(uint32_t index, uint32_t state) {
  Run &r = g_run;
  uint8_t rec[kResumeRecordBytes] = {};
  put_u32(rec, index);
  put_u32(rec + 4, state);
  std::memcpy(rec + 8, kResumeMarker, sizeof kResumeMarker);
  const int copy = r.newest_copy == 0 ? 1 : 0;
  const uint32_t count = r.record_count + 1;
  put_u32(rec + kRecordCountAt, count);
  put_u32(rec + kRecordCrcAt, signature(0, rec, kRecordCrcAt));
  if (port(r.p.sync_record(r.p.user)) != KD_OK ||
      port(r.p.write_record(r.p.user, rec, copy_at(copy), sizeof rec)) != KD_OK ||
      port(r.p.sync_record(r.p.user)) != KD_OK)
    return r.err;
  r.newest_copy = copy;
  r.record_count = count;
  return KD_OK;
}

// The newest valid copy of the resume record into rec: false when neither
// copy holds one. A copy that does not read back (the torn page of the
// write a reset cut), lacks the marker or fails its CRC was not written.
bool read_record(uint8_t (&rec)[kResumeRecordBytes]) {
  Run &r = g_run;
  r.newest_copy = -1;
  for (int copy = 0; copy < int(kRecordCopies); copy++) {
    uint8_t c[kResumeRecordBytes];
    if (r.p.read_record(r.p.user, c, copy_at(copy), sizeof c) != KD_OK) {
      trace("Sylvane: Resume record copy %d does not read back\n", copy);
      continue;
    }
    if (std::memcmp(c + 8, kResumeMarker, sizeof kResumeMarker) != 0 ||
        get_u32(c + kRecordCrcAt) != signature(0, c, kRecordCrcAt))
      continue;
    const uint32_t count = get_u32(c + kRecordCountAt);
    if (r.newest_copy >= 0 && int32_t(count - r.record_count) <= 0) continue;
    std::memcpy(rec, c, sizeof c);
    r.newest_copy = copy;
    r.record_count = count;
  }
  return r.newest_copy >= 0;
}

// The execution index in the served block's first word, as much of it as
// the target holds there (the served block lies inside the target).
uint32_t KD_WriteIndex(uint32_t v) {
  Run &r = g_run;
  uint8_t b[4];
  put_u32(b, v);
  const uint32_t n = r.tgt_size - r.served < 4 ? uint32_t(r.tgt_size - r.served) : 4;
  if (port(r.p.sync_target(r.p.user)) != KD_OK || port(r.p.write_target(r.p.user, b, r.served, n)) != KD_OK ||
      port(r.p.sync_target(r.p.user)) != KD_OK)
    return r.err;
  return KD_OK;
}

bool reads_block(const Op &op, uint64_t b, uint32_t ss) {
  uint32_t n = op.reads_len();
  return n && op.src < (b + 1) * ss && op.src + n > b * ss;
}

uint32_t KD_SaveBlock(uint64_t block, uint32_t slot, int64_t last_user, bool io) {
  Run &r = g_run;
  if (io) {
    uint64_t at = block * r.ss;
    uint32_t n = r.src_size - at < r.ss ? uint32_t(r.src_size - at) : r.ss;
    if (port(r.p.read_source(r.p.user, r.chunk, at, n)) != KD_OK ||
        port(r.p.write_record(r.p.user, r.chunk, uint64_t(slot) * r.ss, n)) != KD_OK)
      return r.err;
  }
  for (uint32_t b = 0; b < r.nblocks; b++)
    if (r.block_slot[b] == slot) r.block_slot[b] = kNoSlot;
  r.block_slot[block] = slot;
  r.slot_last[slot] = last_user;
  return KD_OK;
}

// Saves what the operations up to execution position n overwrite and a
// later-or-same operation still reads; with io, writes the resume record.
uint32_t KD_SaveProgress(uint32_t n, bool io) {
  Run &r = g_run;
  if (int64_t(n) <= r.last_saved) return KD_OK;
  bool full = false;
  for (uint32_t j = uint32_t(r.last_saved + 1); j <= n && !full; j++) {
    const Op &op = r.ops[r.order[j]];
    if (op.len == 0) continue;
    for (uint64_t b = op.tgt / r.ss; b * r.ss < op.tgt + op.len && !full; b++) {
      if (b >= r.nblocks || r.block_slot[b] != kNoSlot || b * r.ss >= r.src_size) continue;
      int64_t last = -1;
      for (uint32_t i = j; i < r.nops; i++)
        if (reads_block(r.ops[r.order[i]], b, r.ss)) last = i;
      if (last < 0) continue;
      // A slot is free once its last reader lies before the operation the
      // durable record names (j - 1 while j's blocks are saved): a reset
      // now repeats j - 1, which must still find its blocks.
      uint32_t slot = 0;
      for (uint32_t s = kFirstSaveSlot; s < r.nslots && !slot; s++)
        if (r.slot_last[s] < int64_t(j) - 1) slot = s;
      if (!slot) {
        full = true; // the run goes on with the blocks saved so far
        break;
      }
      if (KD_SaveBlock(b, slot, last, io) != KD_OK) return r.err;
    }
  }
  r.last_saved = n;
  if (!io) return KD_OK;
  if (write_record(n, 0) != KD_OK) return r.err;
  return r.fresh ? KD_WriteIndex(n) : KD_OK;
}

// ---- verification ------------------------------------------------------------------

uint32_t crc_of(bool source, uint32_t *out) {
  Run &r = g_run;
  uint32_t crc = 0;
  uint32_t n = source ? r.nsrc : 1;
  for (uint32_t i = 0; i < n; i++) {
    uint64_t off = source ? r.src_off[i] : 0, len = source ? r.src_len[i] : r.tgt_size;
    while (len) {
      uint32_t take = len < r.ss ? uint32_t(len) : r.ss;
      uint32_t rc = source ? r.p.read_source(r.p.user, r.chunk, off, take)
                           : r.p.read_source(r.p.user, r.chunk, off, take);
      if (rc != KD_OK) return rc; // an object shorter than the ranges: no match, not a run error
      crc = signature(crc, r.chunk, take);
      off += take;
      len -= take;
    }
  }
  *out = crc;
  return KD_OK;
}

uint32_t KD_VerifyObject(bool source) {
  Run &r = g_run;
  signature_select_crc32c((r.w[5] & kRuntypeCrc32c) != 0);
  uint32_t crc = 0;
  uint32_t rc = crc_of(source, &crc);
  signature_select_crc32c(false);
  uint32_t want = source ? r.w[7] : r.w[8];
  if (rc == KD_OK && crc == want) return KD_OK;
  if (source)
    trace("Sylvane: Source signature 0x%08x and CRC 0x%08x mismatch\n", want, crc);
  else
    trace("Sylvane: Target signature 0x%08x and CRC 0x%08x mismatch\n", want, crc);
  return source ? KD_ERR_NOT_SOURCE : KD_ERR_NOT_TARGET;
}

// ---- setting up ----------------------------------------------------------------------

// base + d when it lands in [0, limit]; the deltas' offsets are relative and
// untrusted, so no sum may wrap.
bool add_offset(uint64_t base, int64_t d, uint64_t limit, uint64_t *out) {
  if (d < 0) {
    uint64_t back = uint64_t(-(d + 1)) + 1;
    if (back > base) return false;
    *out = base - back;
  } else {
    if (uint64_t(d) > limit || base > limit - uint64_t(d)) return false;
    *out = base + uint64_t(d);
  }
  return *out <= limit;
}

uint32_t read_source_list() {
  Run &r = g_run;
  uint32_t n;
  if (KD_ReadU32(nullptr, &n) != KD_OK) return r.err;
  if (n > 0x10000) return bad("source list");
  r.src_off = static_cast<uint64_t *>(mal_allocate(8ull * (n + 1ull)));
  r.src_len = static_cast<uint64_t *>(mal_allocate(8ull * (n + 1ull)));
  if (!r.src_off || !r.src_len) return stop(KD_ERR_NO_MEMORY);
  uint64_t end = 0;
  for (uint32_t i = 0; i < n; i++) {
    int64_t d, sk;
    if (KD_ReadSigned(nullptr, &d) != KD_OK || KD_ReadSigned(nullptr, &sk) != KD_OK) return r.err;
    uint64_t off;
    uint64_t size = uint64_t(sk) >> 2;
    if (sk < 0 || !add_offset(end, d, r.src_size, &off) || size > r.src_size - off) return bad("source range");
    r.src_off[i] = off;
    r.src_len[i] = size;
    end = off + size;
  }
  r.nsrc = n;
  return KD_OK;
}

uint32_t start_lzma() {
  Run &r = g_run;
  uint8_t props[5];
  if (read_plain(props, 5) != KD_OK) return r.err;
  ArenaPool *pool = arena_pool_create(false);
  r.lz = static_cast<lzma_stream *>(mal_allocate(sizeof(lzma_stream)));
  r.lz_in = static_cast<uint8_t *>(mal_allocate(kLzmaPiece));
  if (!pool || !r.lz || !r.lz_in) return stop(KD_ERR_NO_MEMORY);
  r.lz_alloc = {arena_pool_lz_alloc, arena_pool_lz_free, pool};
  *r.lz = LZMA_STREAM_INIT;
  r.lz->allocator = &r.lz_alloc;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], &r.lz_alloc, props, 5) != LZMA_OK) {
    r.lz = nullptr;
    return stop(KD_ERR_STREAM_HEADER);
  }
  lzma_ret st = lzma_raw_decoder(r.lz, filters);
  if (st != LZMA_OK) {
    r.lz = nullptr;
    return stop(KD_ERR_STREAM_HEADER);
  }
  r.lz_pos = r.dpos;
  return KD_OK;
}

uint32_t read_operations() {
  Run &r = g_run;
  r.ops = static_cast<Op *>(mal_allocate(sizeof(Op) * (r.nops + 1ull)));
  r.order = static_cast<uint32_t *>(mal_allocate(4ull * (r.nops + 1ull)));
  if (!r.ops || !r.order) return stop(KD_ERR_NO_MEMORY);
  uint64_t tend = 0, send = 0;
  for (uint32_t i = 0; i < r.nops; i++) {
    Op &op = r.ops[i];
    op = Op();
    int64_t d;
    uint32_t lk;
    if (KD_ReadSigned(nullptr, &d) != KD_OK || KD_ReadU32(nullptr, &lk) != KD_OK) return r.err;
    if (!add_offset(tend, d, r.tgt_size, &op.tgt)) return bad("target offset");
    op.len = lk & 0x3FFFFFFF;
    op.kind = lk >> 30;
    if (op.kind == 3) return bad("operation kind");
    if (op.kind == kOpRebuild) {
      if (KD_ReadU32(nullptr, &op.dlen) != KD_OK || KD_ReadU32(nullptr, &op.slen) != KD_OK) return r.err;
    }
    if (op.kind != kOpInsert) {
      if (KD_ReadSigned(nullptr, &d) != KD_OK) return r.err;
      if (!add_offset(send, d, r.src_size, &op.src) || op.reads_len() > r.src_size - op.src)
        return bad("source past the object");
      send = op.src + op.reads_len();
    }
    if (op.len > r.tgt_size - op.tgt) return bad("target past the object");
    tend = op.tgt + op.len;
  }
  for (uint32_t i = 0; i < r.nops; i++) r.order[i] = UINT32_MAX;
  for (uint32_t i = 0; i < r.nops; i++) {
    if (read_var16(&r.ops[i].exec) != KD_OK) return r.err;
    if (r.ops[i].exec >= r.nops || r.order[r.ops[i].exec] != UINT32_MAX) return bad("execution numbers");
    r.order[r.ops[i].exec] = i;
  }
  uint32_t count;
  if (KD_ReadU32(nullptr, &count) != KD_OK) return r.err;
  if (count != r.nops) return bad("operation count");
  // Plain operation data must hold exactly what the operations consume, so
  // a cut or padded delta is refused before the first write.
  if (!r.lz) {
    uint64_t need = 0;
    for (uint32_t i = 0; i < r.nops; i++)
      need += r.ops[i].kind == kOpInsert ? r.ops[i].len : r.ops[i].kind == kOpRebuild ? r.ops[i].dlen : 0;
    if (need != r.dend - r.dpos) return bad("operation data size");
  }
  return KD_OK;
}

// ---- running one operation -----------------------------------------------------

uint32_t read_descriptor(ComponentDesc *d) {
  uint8_t b[kDescriptorBytes];
  if (KD_ReadStream(nullptr, b, sizeof b) != KD_OK) return g_run.err;
  d->compression = b[0];
  d->param = b[1];
  d->block_size = get_u32(b + 2);
  d->base = get_u32(b + 6);
  d->csize = get_u32(b + 10);
  d->dsize = get_u32(b + 14);
  if (d->blocked()) return bad("blocked components in an object delta");
  return KD_OK;
}

uint32_t port_old(void *, uint8_t *dst, uint32_t off, uint32_t n) { return read_old(dst, off, n); }
uint32_t port_new(void *, const uint8_t *src, uint32_t off, uint32_t n) { return write_new(src, off, n); }

// Rebuild through components: the old component decoded, plus the
// difference, encoded into the new one.
uint32_t rebuild_component(const Op &op, bool skip) {
  Run &r = g_run;
  ComponentDesc from, to;
  uint32_t ntails;
  if (read_descriptor(&from) != KD_OK || read_descriptor(&to) != KD_OK || KD_ReadU32(nullptr, &ntails) != KD_OK)
    return r.err;
  uint64_t used = 2 * kDescriptorBytes + 4 + uint64_t(ntails) + to.dsize + 1;
  if (used != op.dlen || ntails > 0x10000) return bad("rebuild size");
  if (from.base != op.src || from.csize != op.slen || to.base != op.tgt || to.csize != op.len)
    return bad("component outside its operation");
  if (skip) return skip_data(uint64_t(ntails) + to.dsize);
  void *mark = mal_allocate(0);
  void *mark_end = mal_allocate_from_end(0);
  uint8_t *tails = static_cast<uint8_t *>(mal_allocate(ntails ? ntails : 1));
  if (!tails) return stop(KD_ERR_NO_MEMORY);
  if (KD_ReadStream(nullptr, tails, ntails) != KD_OK) return r.err;
  set_deflate_tails(tails, ntails);
  uint32_t rc = KD_OK;
  ComponentPort old_port{nullptr, port_old, nullptr}, new_port{nullptr, nullptr, port_new};
  DataStream *in = data_stream_open(from, false, old_port);
  DataStream *out = in ? data_stream_open(to, true, new_port) : nullptr;
  uint8_t *diff = r.chunk, *old = r.chunk + r.ss;
  for (uint32_t at = 0; out && rc == KD_OK && at < to.dsize;) {
    uint32_t n = to.dsize - at < r.ss ? to.dsize - at : r.ss;
    if ((rc = KD_ReadStream(nullptr, diff, n)) != KD_OK) break;
    uint32_t have = at < from.dsize ? (from.dsize - at < n ? from.dsize - at : n) : 0;
    std::memset(old, 0, n);
    if (have && data_stream_read(in, old, at, have) != 0) rc = r.err ? r.err : stop(KD_ERR_STREAM);
    for (uint32_t i = 0; rc == KD_OK && i < n; i++) diff[i] = uint8_t(diff[i] + old[i]);
    uint32_t written;
    if (rc == KD_OK && data_stream_write(out, diff, n, &written) != 0) rc = r.err ? r.err : stop(KD_ERR_STREAM);
    at += n;
  }
  if (!in || !out) rc = r.err ? r.err : stop(KD_ERR_COMPRESSION);
  else if (rc == KD_OK && stream_close(out) != 0) rc = r.err ? r.err : stop(KD_ERR_STREAM);
  set_deflate_tails(nullptr, 0);
  mal_set_free_finish(mark_end);
  mal_set_free_start(mark);
  return rc;
}

uint32_t run_op(const Op &op, bool skip) {
  Run &r = g_run;
  if (op.kind == kOpInsert) {
    if (skip) return skip_data(op.len);
    for (uint32_t at = 0; at < op.len;) {
      uint32_t n = op.len - at < r.ss ? op.len - at : r.ss;
      if (KD_ReadStream(nullptr, r.chunk, n) != KD_OK || write_new(r.chunk, op.tgt + at, n) != KD_OK) return r.err;
      at += n;
    }
    return KD_OK;
  }
  if (op.kind == kOpCopy) {
    if (skip) return KD_OK;
    for (uint32_t at = 0; at < op.len;) {
      uint32_t n = op.len - at < r.ss ? op.len - at : r.ss;
      if (read_old(r.chunk, op.src + at, n) != KD_OK || write_new(r.chunk, op.tgt + at, n) != KD_OK) return r.err;
      at += n;
    }
    return KD_OK;
  }
  uint8_t sub;
  if (op.dlen == 0 || KD_ReadStream(nullptr, &sub, 1) != KD_OK) return r.err ? r.err : bad("rebuild");
  if (sub != 0) return rebuild_component(op, skip);
  // A difference over the old bytes, same length.
  if (op.dlen != op.len + 1u || op.slen != op.len) return bad("rebuild size");
  if (skip) return skip_data(op.len);
  for (uint32_t at = 0; at < op.len;) {
    uint32_t n = op.len - at < r.ss ? op.len - at : r.ss;
    uint8_t *old = r.chunk + r.ss;
    if (KD_ReadStream(nullptr, r.chunk, n) != KD_OK || read_old(old, op.src + at, n) != KD_OK) return r.err;
    for (uint32_t i = 0; i < n; i++) r.chunk[i] = uint8_t(r.chunk[i] + old[i]);
    if (write_new(r.chunk, op.tgt + at, n) != KD_OK) return r.err;
    at += n;
  }
  return KD_OK;
}

uint32_t restore_served() {
  Run &r = g_run;
  if (r.direct || r.served >= r.tgt_size) return bad("served block");
  uint32_t n = r.tgt_size - r.served < r.ss ? uint32_t(r.tgt_size - r.served) : r.ss;
  if (port(r.p.read_record(r.p.user, r.chunk, uint64_t(kServedNewSlot) * r.ss, n)) != KD_OK ||
      port(r.p.write_target(r.p.user, r.chunk, r.served, n)) != KD_OK || port(r.p.sync_target(r.p.user)) != KD_OK)
    return r.err;
  return KD_OK;
}

// Source and target apart (run-type bit 17): nothing the operations read
// is overwritten, so they run without saving blocks or records; the gaps
// the operations leave, and the tail up to the target size, take the old
// object's bytes from the same offsets (zeros past its end).
uint32_t run_direct() {
  Run &r = g_run;
  uint64_t covered = 0;
  for (uint32_t j = 0; j < r.nops; j++) {
    const Op &op = r.ops[r.order[j]];
    if (run_op(op, false) != KD_OK) return r.err;
    covered += op.len;
    watchdog();
  }
  if (covered != r.tgt_size) {
    uint32_t *by_target = static_cast<uint32_t *>(mal_allocate(4ull * (r.nops + 1ull)));
    if (!by_target) return stop(KD_ERR_NO_MEMORY);
    for (uint32_t i = 0; i < r.nops; i++) by_target[i] = i;
    std::sort(by_target, by_target + r.nops, [&](uint32_t x, uint32_t y) { return r.ops[x].tgt < r.ops[y].tgt; });
    uint64_t at = 0;
    auto fill = [&](uint64_t end) -> uint32_t {
      while (at < end) {
        uint32_t n = end - at < r.ss ? uint32_t(end - at) : r.ss;
        std::memset(r.chunk, 0, n);
        uint32_t have = at < r.src_size ? uint32_t(std::min<uint64_t>(n, r.src_size - at)) : 0;
        if (have && read_old(r.chunk, at, have) != KD_OK) return r.err;
        if (write_new(r.chunk, at, n) != KD_OK) return r.err;
        at += n;
      }
      return KD_OK;
    };
    for (uint32_t i = 0; i < r.nops; i++) {
      const Op &op = r.ops[by_target[i]];
      if (op.tgt > at && fill(std::min<uint64_t>(op.tgt, r.tgt_size)) != KD_OK) return r.err;
      at = std::max<uint64_t>(at, op.tgt + op.len);
    }
    if (fill(r.tgt_size) != KD_OK) return r.err;
  }
  return port(r.p.sync_target(r.p.user));
}

uint32_t update(uint32_t slots, uint32_t operation) {
  Run &r = g_run;
  const bool verify_only = operation == KD_OP_VERIFY || operation == KD_OP_VERIFY_SOURCE;
  const bool listing = operation == KD_OP_INFO;
  r.direct = r.w[5] & kRuntypeFillGaps;
  if (!r.direct && slots < r.w[9]) {
    trace("Sylvane: Not enough backup, needed %d, given %d\n", int(r.w[9]), int(slots));
    return stop(KD_ERR_BACKUP_SPACE);
  }
  if (r.w[4] & kFlagVerboseObject) {
    trace("Sylvane: Starting update. version: %s\n", kVersionText);
    trace("Sylvane: OEM parameters. RAM <0x%08x, 0x%08x>, Operation %d\n", unsigned(g_arena.base),
          unsigned(g_arena.top - g_arena.base), int(operation));
  }
  r.chunk = static_cast<uint8_t *>(mal_allocate(2 * r.ss));
  if (!r.chunk) return stop(KD_ERR_NO_MEMORY);
  if (read_source_list() != KD_OK) return r.err;
  if (r.dpos > r.ops_at) return bad("source list runs into the operation data");
  r.dpos = r.ops_at;
  if (operation == KD_OP_CHECK_TARGET) return KD_VerifyObject(false);
  uint32_t resume = 0;
  bool saved_for_resume = false; // the record's operation had its blocks saved
  r.fresh = true;
  if (!listing && operation != KD_OP_UPDATE_ONLY) {
    uint32_t v = KD_VerifyObject(true);
    if (verify_only || (v != KD_OK && v != KD_ERR_NOT_SOURCE)) return v;
    if (v != KD_OK) {
      if (KD_VerifyObject(false) == KD_OK) return KD_OK; // already updated
      if (r.direct) return stop(KD_ERR_NOT_SOURCE);      // no record area to resume from
      uint8_t rec[kResumeRecordBytes];
      if (!read_record(rec)) return stop(KD_ERR_NOT_SOURCE);
      uint32_t state = get_u32(rec + 4);
      if (state & 0x80000000u) return restore_served();
      resume = get_u32(rec);
      r.fresh = false;
      saved_for_resume = state != kStateSetUp;
    }
  }
  if (r.nops == 0 && r.src_size == r.tgt_size && !r.direct) return KD_OK;
  if (!(r.w[5] & kRuntypePlainOps) && start_lzma() != KD_OK) return r.err;
  if (read_operations() != KD_OK) return r.err;
  // A record names an operation that is still to run (the last one's
  // record is the final state, taken above).
  if (r.nops ? resume >= r.nops : resume != 0) return bad("resume record");
  r.nblocks = uint32_t((std::max(r.src_size, r.tgt_size) + r.ss - 1) / r.ss);
  // The slots the record area holds and the delta asks for (checked above);
  // a direct run saves nothing and takes none, whatever the header says.
  r.nslots = r.direct ? 0 : r.w[9];
  r.block_slot = static_cast<uint32_t *>(mal_allocate(4ull * (r.nblocks + 1ull)));
  r.slot_last = static_cast<int64_t *>(mal_allocate(8ull * (r.nslots + 1ull)));
  if (!r.block_slot || !r.slot_last) return stop(KD_ERR_NO_MEMORY);
  std::memset(r.block_slot, 0, 4ull * (r.nblocks + 1ull));
  for (uint32_t s = 0; s <= r.nslots; s++) r.slot_last[s] = INT64_MIN; // never used
  r.last_saved = -1;
  // The served block's old content lives in slot 2 for the whole run.
  if (!r.direct && r.nops && r.served / r.ss < r.nblocks && r.served < r.src_size) {
    r.block_slot[r.served / r.ss] = kServedOldSlot;
    r.slot_last[kServedOldSlot] = INT64_MAX;
  }
  if (!r.direct && r.nops && r.fresh && !listing) {
    uint32_t n = r.src_size - r.served < r.ss ? uint32_t(r.src_size - r.served) : r.ss;
    if (r.served < r.src_size &&
        (port(r.p.read_source(r.p.user, r.chunk, r.served, n)) != KD_OK ||
         port(r.p.write_record(r.p.user, r.chunk, uint64_t(kServedNewSlot) * r.ss, n)) != KD_OK ||
         port(r.p.write_record(r.p.user, r.chunk, uint64_t(kServedOldSlot) * r.ss, n)) != KD_OK))
      return r.err;
    if (write_record(0, kStateSetUp) != KD_OK) return r.err;
  }
  if (listing) {
    for (uint32_t j = 0; j < r.nops; j++) {
      const Op &op = r.ops[r.order[j]];
      trace("Sylvane: op %u kind %u target 0x%llx length 0x%x source 0x%llx\n", unsigned(j), unsigned(op.kind),
            (unsigned long long)op.tgt, unsigned(op.len), (unsigned long long)op.src);
    }
    return KD_OK;
  }
  if (r.direct) return run_direct();
  if (r.fresh && r.nops && KD_WriteIndex(0) != KD_OK) return r.err; // without operations nothing is written
  // A resumed run: the slot map of the operations up to the record's, as
  // the first run made it (no I/O).
  if (saved_for_resume && KD_SaveProgress(resume, false) != KD_OK) return r.err;
  for (uint32_t j = 0; j < r.nops; j++) {
    const Op &op = r.ops[r.order[j]];
    bool skip = j < resume;
    if (!skip) {
      if (KD_SaveProgress(j, true) != KD_OK) return r.err;
      watchdog();
    }
    if (run_op(op, skip) != KD_OK) return r.err;
  }
  if (port(r.p.sync_target(r.p.user)) != KD_OK) return r.err;
  if (r.nops && (write_record(r.nops, kStateDone) != KD_OK || restore_served() != KD_OK)) return r.err;
  return port(r.p.sync_target(r.p.user));
}

} // namespace

namespace {
int g_direct_override = -1; // KD_UpdateFileInPlace: run-type bit 17 forced set (1) or clear (0)
}

uint32_t KD_UpdateFileInPlace(const InPlacePorts &ports, uint8_t *ram, uint32_t ram_size, uint64_t position,
                              uint64_t record_bytes, uint32_t operation, bool direct) {
  g_direct_override = direct ? 1 : 0;
  uint32_t r = KD_UpdateInPlace(ports, ram, ram_size, position, record_bytes, operation);
  g_direct_override = -1;
  return r;
}

uint32_t KD_UpdateInPlace(const InPlacePorts &ports, uint8_t *ram, uint32_t ram_size, uint64_t position,
                          uint64_t record_bytes, uint32_t operation) {
  if (operation == 400) operation = KD_OP_UPDATE_ONLY;
  if (!ram || ram_size < KD_MIN_RAM || !ports.read_source || !ports.write_target || !ports.sync_target ||
      !ports.read_record || !ports.write_record || !ports.sync_record || !ports.read_delta)
    return KD_ERR_PARAM;
  Run &r = g_run;
  r = Run();
  r.p = ports;
  mal_create(ram, ram_size);
  uint8_t head[kImageHeaderBytes + kRangeRecordBytes];
  if (ports.read_delta(ports.user, head, position, sizeof head) != KD_OK) return stop(KD_ERR_PORT);
  for (int i = 0; i < 25; i++) r.w[i] = get_u32(head + 4 * i);
  if (g_direct_override >= 0)
    r.w[5] = g_direct_override ? r.w[5] | kRuntypeFillGaps : r.w[5] & ~kRuntypeFillGaps;
  if (!(r.w[4] & flag::kLittleEndian)) return stop(KD_ERR_ENDIAN);
  if (r.w[2] != kProtocolVersion) return stop(KD_ERR_PROTOCOL);
  r.ss = r.w[10];
  r.nops = r.w[13] & 0xFFFFFF;
  r.served = r.w[16];
  const uint8_t *range = head + kImageHeaderBytes;
  uint32_t distance = get_u32(range);
  r.src_size = get_u32(range + 4);
  r.tgt_size = get_u32(range + 8);
  uint64_t size = (uint64_t(r.w[6]) << 32) | r.w[1];
  if (r.ss < kMinSector || r.ss > (1u << 20) || (r.ss & (r.ss - 1)) || distance < kRangeRecordBytes ||
      kImageHeaderBytes + uint64_t(distance) > size || (r.nops && (r.served % r.ss || r.served >= r.tgt_size)) ||
      r.src_size > ports.object_bytes || r.tgt_size > ports.object_bytes ||
      r.w[9] < kFirstSaveSlot)
    return bad("header");
  // The source list follows the range record, the operation data lies
  // `distance` bytes behind the header.
  r.dpos = position + kImageHeaderBytes + kRangeRecordBytes;
  r.dend = position + size;
  r.ops_at = position + kImageHeaderBytes + distance;
  // A delta shorter than its header says is refused before anything is written.
  uint8_t last;
  if (ports.read_delta(ports.user, &last, r.dend - 1, 1) != KD_OK) return bad("delta shorter than its header");
  compression_types_clear();
  register_deflate();
  register_lzma();
  uint64_t slots = record_bytes / r.ss;
  return update(slots > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(slots), operation);
}

} // namespace kd

extern "C" uint32_t KD_UpdatePartitionInPlace(const kd::InPlacePorts *ports, uint64_t offset, uint8_t *ram,
                                              uint32_t ram_size, uint64_t record_bytes, uint32_t operation) {
  if (!ports) return KD_ERR_PARAM;
  kd::g_ctx.progress = kd::Progress();
  return kd::KD_UpdateInPlace(*ports, ram, ram_size, offset, record_bytes, operation);
}
