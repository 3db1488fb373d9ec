// Decoding the sector plan of an image section and applying the patch to
// one sector (see kd_plan.h and README.md for the stream layout).
#include "kd_plan.h"

#include <algorithm>

namespace kd {

namespace {
constexpr uint32_t kCopyRun = 0x7FFFFFFF; // run lengths from here up copy from stream A
constexpr uint32_t kPartialFill = 0xFFFFFFFE;

uint32_t bad_delta(const char *what) {
  trace("Sylvane: Delta section is corrupt: %s\n", what);
  if (!g_ctx.sticky) g_ctx.sticky = KD_ERR_DELTA;
  return fail(KD_ERR_DELTA);
}

template <typename T> T *take_list(uint64_t count) {
  if (count > 0xFFFFFFF0u / sizeof(T)) return nullptr;
  return static_cast<T *>(mal_allocate_list(count * sizeof(T)));
}
template <typename T> T *take_end(uint64_t count) {
  if (count > 0xFFFFFFF0u / sizeof(T)) return nullptr;
  return static_cast<T *>(mal_allocate_from_end(count * sizeof(T)));
}

uint32_t KD_DecodeOrder(Plan *p, DeltaStream *s3) {
  for (uint32_t k = 0; k < p->M; k++) p->inv[k] = 0xFFFF;
  p->K = 0;
  if (p->nbuf == 0) {
    for (uint32_t k = 0; k < p->N; k++) p->order[p->K++] = uint16_t(k);
  } else {
    int64_t v = -1;
    for (;;) {
      int64_t d = delta_stream_read_svarint(s3);
      if (stream_error()) return stream_error();
      if (d == 0) break;
      v += d;
      if (v < 0 || v >= p->N || p->inv[v] != 0xFFFF) return bad_delta("order");
      p->inv[v] = uint16_t(p->K);
      p->order[p->K++] = uint16_t(v);
    }
  }
  for (uint32_t k = 0; k < p->K; k++) p->inv[p->order[k]] = uint16_t(k);
  uint32_t at = p->K;
  for (uint32_t k = 0; k < p->M; k++)
    if (p->inv[k] == 0xFFFF) {
      p->inv[k] = uint16_t(at);
      p->order[at++] = uint16_t(k);
    }
  return KD_OK;
}

uint32_t decode_schedules(Plan *p, DeltaStream *s3, uint32_t declared, uint32_t ss, bool marker,
                          uint32_t *bfirst) {
  p->nfills = 0;
  for (uint32_t b = 0; b < p->nbuf; b++) {
    bfirst[b] = p->nfills;
    uint64_t pos = delta_stream_read_varint(s3);
    while (pos < p->K && !stream_error()) {
      if (p->nfills == declared) return bad_delta("more fills than declared");
      Fill &f = p->fills[p->nfills++];
      f = Fill{uint32_t(pos), uint32_t(pos), uint32_t(pos), 0, 0, b, 0, 0};
      uint32_t step = delta_stream_read_varint(s3);
      if (step == 0) return bad_delta("fill positions");
      pos += step;
    }
    if (stream_error()) return stream_error();
    uint32_t count = p->nfills - bfirst[b];
    bool last = b + 1 == p->nbuf;
    for (uint32_t i = 0; i < count; i++) {
      Fill &f = p->fills[bfirst[b] + i];
      uint32_t next = i + 1 < count ? p->fills[bfirst[b] + i + 1].pos : p->K;
      if (last || next - f.pos <= 2) { // holds up to a whole sector for the positions up to the next fill
        f.amount = last && marker ? ss - 6 : ss;
        f.last = next - 1;
        continue;
      }
      uint32_t c = delta_stream_read_varint(s3);
      if (c == 0) {
        f.amount = 0;
        continue;
      }
      uint32_t first = delta_stream_read_varint(s3), span = delta_stream_read_varint(s3);
      if (stream_error()) return stream_error();
      if (first < f.pos || span == 0 || uint64_t(first) + span > next || c - 1 > ss)
        return bad_delta("fill record");
      f.first = first;
      f.last = first + span - 1;
      f.amount = c - 1;
    }
    int64_t v = -1;
    for (;;) { // fills with partial content
      uint32_t d = delta_stream_read_varint(s3);
      if (stream_error()) return stream_error();
      if (d == 0) return bad_delta("partial fill list");
      v += d;
      if (v >= count) break;
      Fill &f = p->fills[bfirst[b] + v];
      uint32_t next = v + 1 < count ? p->fills[bfirst[b] + v + 1].pos : p->K;
      f.amount = kPartialFill;
      if (f.last < f.first || f.last >= next) f.last = next - 1;
    }
  }
  for (uint32_t i = 0; i < p->nfills; i++) {
    Fill &f = p->fills[i];
    uint32_t cap = (f.buffer + 1 == p->nbuf && marker) ? ss - 6 : ss;
    if (f.amount == kPartialFill || f.amount > cap) f.amount = cap;
  }
  return KD_OK;
}

uint32_t KD_ReadSectorSignatures(Plan *p, DeltaStream *s3, const ImageHeader &h) {
  if (p->nbuf == 0) {
    for (uint32_t k = 0; k < p->N; k++) p->new_sig[k] = 0;
    for (uint32_t k = 0; k < p->O; k++) p->old_sig[k] = 0xFFFFFFFF;
    p->have_sigs = false;
    return KD_OK;
  }
  if (p->O >= 2)
    for (uint32_t k = 0; k < p->O; k++) p->old_sig[k] = delta_stream_read_u32(s3);
  else if (p->O == 1)
    p->old_sig[0] = h.extOldSig;
  if (p->N >= 2)
    for (uint32_t k = 0; k < p->N; k++) p->new_sig[k] = delta_stream_read_u32(s3);
  else if (p->N == 1)
    p->new_sig[0] = h.extNewSig;
  p->have_sigs = true;
  return stream_error();
}

// Where each sector's data begins: positions as recorded (flags bit 27),
// or the per-sector lengths summed in update order.
void stream_offsets(Plan *p) {
  if (g_ctx.flags & flag::kStreamPositions) {
    for (uint32_t k = 0; k < p->M + 2; k++) {
      p->recs[k].pos_a = p->recs[k].cum_a;
      p->recs[k].pos_b = p->recs[k].cum_b;
    }
  } else {
    uint32_t a = 0, b = 0;
    for (uint32_t i = 0; i < p->M; i++) {
      uint32_t k = p->order[i];
      p->recs[k].pos_a = a;
      p->recs[k].pos_b = b;
      if (k < p->N) {
        a += p->recs[k + 1].cum_a - p->recs[k].cum_a;
        b += p->recs[k + 1].cum_b - p->recs[k].cum_b;
      }
    }
  }
}

// Walks the new image segment by segment and records the decoding state at
// every sector start.
uint32_t KD_DecodeInstructions(Plan *p, DeltaStream *s3, const Section &sec, uint32_t declared_segs) {
  const uint32_t ss = sec.ss, new_size = sec.h.new_size(), old_size = sec.h.old_size();
  uint64_t new_pos = 0;
  int64_t old_pos = 0;
  uint32_t cum_a = 0, cum_b = 0;
  uint32_t next_rec = 0; // next sector whose start is still to be recorded
  bool wd = g_ctx.runtype & runtype::kWatchdog3;
  auto record = [&](uint64_t end, uint8_t kind, uint32_t remaining_at_start) {
    while (next_rec < p->N && uint64_t(next_rec) * ss < end) {
      uint32_t into = uint32_t(uint64_t(next_rec) * ss - new_pos);
      SectorRec &r = p->recs[next_rec++];
      r.cum_a = cum_a + (kind == kCopy || kind == 3 ? into : 0);
      r.cum_b = cum_b + (kind == kDiff ? into : 0);
      r.run_cursor = p->runs.pos;
      uint32_t rem = remaining_at_start - into;
      r.remaining = kind == 3 ? 0 : (rem | (kind == kCopy ? 0x80000000u : 0));
      r.kind = kind == 3 ? uint8_t(kDiff) : kind; // in a gap the next run read is a keep run
      r.seg = p->nsegs;
    }
  };
  while (new_pos < new_size) {
    uint32_t c = delta_stream_read_varint(s3);
    if (stream_error()) return stream_error();
    if (c == 0) {
      old_pos += delta_stream_read_svarint(s3);
      uint32_t gap = delta_stream_read_varint(s3);
      if (stream_error()) return stream_error();
      if (new_pos + gap > new_size) return bad_delta("gap");
      record(new_pos + gap, 3, gap); // gap bytes come from stream A
      cum_a += gap;
      new_pos += gap;
      continue;
    }
    if (p->nsegs == declared_segs) return bad_delta("more segments than declared");
    Segment &sg = p->segs[p->nsegs];
    if (old_pos < 0) return bad_delta("segment before the old image");
    sg.old_off = uint32_t(old_pos);
    sg.new_start = uint32_t(new_pos);
    sg.run_start = p->runs.pos;
    for (uint64_t i = 0; i < 2ull * c; i++) {
      uint32_t v = mem_varint(&p->runs);
      if (stream_error()) return stream_error();
      // An in-place fail-safe section has no copy runs: its old bytes must
      // be recoverable from the new ones.
      uint8_t kind = (i & 1) == 0 ? kKeep : (v >= kCopyRun && !p->ifs) ? kCopy : kDiff;
      uint32_t len = kind == kCopy ? v - kCopyRun : v;
      if (new_pos + len > new_size) return bad_delta("run past the new image");
      record(new_pos + len, kind, len);
      if (kind == kCopy) cum_a += len;
      if (kind == kDiff) cum_b += len;
      new_pos += len;
      old_pos += len;
      if (wd) watchdog();
    }
    sg.len = uint32_t(new_pos - sg.new_start);
    if (uint64_t(sg.old_off) + sg.len > old_size) return bad_delta("segment past the old image");
    p->nsegs++;
  }
  for (uint32_t k = next_rec; k < p->M + 2; k++) {
    p->recs[k] = SectorRec{cum_a, cum_b, 0, 0, p->runs.pos, 0, kDiff, p->nsegs};
  }
  stream_offsets(p);
  return KD_OK;
}

// Visits the pieces of old bytes that sector t reads: each segment's share
// of the sector, split at old-sector boundaries.
template <typename F> void for_each_piece(const Plan *p, uint32_t ss, uint32_t new_size, uint32_t t, F &&f) {
  uint64_t lo = uint64_t(t) * ss, hi = std::min<uint64_t>(lo + ss, new_size);
  uint32_t a = 0, b = p->nsegs; // first segment ending after lo
  while (a < b) {
    uint32_t mid = (a + b) / 2;
    if (uint64_t(p->segs[mid].new_start) + p->segs[mid].len <= lo)
      a = mid + 1;
    else
      b = mid;
  }
  for (uint32_t i = a; i < p->nsegs && p->segs[i].new_start < hi; i++) {
    const Segment &sg = p->segs[i];
    uint64_t x0 = std::max<uint64_t>(lo, sg.new_start), x1 = std::min<uint64_t>(hi, uint64_t(sg.new_start) + sg.len);
    while (x0 < x1) {
      uint64_t old = sg.old_off + (x0 - sg.new_start);
      uint32_t s = uint32_t(old / ss);
      uint64_t n = std::min<uint64_t>(x1 - x0, uint64_t(s + 1) * ss - old);
      f(Piece{uint32_t(old), uint32_t(x0 - lo), uint32_t(n), -1, s});
      x0 += n;
    }
  }
}

bool needs_copy(const Plan *p, const Piece &pc) {
  uint32_t spos = p->inv[pc.src_sector];
  return spos < p->K && spos <= pc.tpos && !(g_ctx.runtype & runtype::kDirect);
}

// Places the saved pieces of an in-place fail-safe section in the buffers
// seen as one space. The buffers hold the XOR of all of them, written once
// before the section's first sector, so two pieces may share bytes when
// one is consumed before the other's source sector is rewritten: at any
// moment the pieces that are neither readable in place nor recoverable
// from their rewritten target sector never overlap. Source sectors are
// walked in update order; ranges whose target came before are released;
// each piece goes first-fit into the lowest gap that holds it (no piece is
// split).
uint32_t place_parity(Plan *p, uint32_t ss) {
  struct Range {
    uint32_t start, end, tpos;
  };
  const uint64_t space = uint64_t(p->nbuf) * ss, marker = g_ctx.flags & flag::kMarker ? 6 : 0;
  const uint64_t cap = space > marker ? space - marker : 0;
  p->add_start = take_list<uint32_t>(uint64_t(p->K) + 2);
  if (!p->add_start) return KD_ERR_NO_MEMORY;
  std::memset(p->add_start, 0, 4 * (size_t(p->K) + 2));
  uint32_t n = 0;
  for (uint32_t i = 0; i < p->npieces; i++)
    if (needs_copy(p, p->pieces[i])) {
      p->add_start[p->inv[p->pieces[i].src_sector] + 1]++;
      n++;
    }
  for (uint32_t k = 0; k < p->K; k++) p->add_start[k + 1] += p->add_start[k];
  p->adds = take_list<uint32_t>(uint64_t(n) + 1);
  uint32_t *fill = take_end<uint32_t>(uint64_t(p->K) + 1);
  Range *ranges = take_end<Range>(uint64_t(n) + 1);
  if (!p->adds || !fill || !ranges) return KD_ERR_NO_MEMORY;
  std::memcpy(fill, p->add_start, 4 * size_t(p->K));
  for (uint32_t i = 0; i < p->npieces; i++) // stable by source position
    if (needs_copy(p, p->pieces[i])) p->adds[fill[p->inv[p->pieces[i].src_sector]]++] = i;
  uint32_t nr = 0;
  for (uint32_t s = 0; s < p->K; s++) {
    uint32_t kept = 0;
    for (uint32_t j = 0; j < nr; j++)
      if (ranges[j].tpos >= s) ranges[kept++] = ranges[j];
    nr = kept;
    for (uint32_t a = p->add_start[s]; a < p->add_start[s + 1]; a++) {
      Piece &pc = p->pieces[p->adds[a]];
      uint32_t at = 0, j = 0;
      while (j < nr && ranges[j].start - at < pc.len) at = ranges[j++].end;
      if (uint64_t(at) + pc.len > cap) {
        trace("Sylvane: Buffer plan does not hold the pieces of position %u\n", pc.tpos);
        return fail(KD_ERR_NO_MEMORY);
      }
      std::memmove(ranges + j + 1, ranges + j, sizeof(Range) * (nr - j));
      ranges[j] = Range{at, at + pc.len, pc.tpos};
      nr++;
      pc.saved = int32_t(at);
    }
  }
  return KD_OK;
}

// Every excluded range of the new image must be old bytes kept where one
// segment puts them (the device's own bytes go through the update as they
// are); a delta that computes them from anything else is refused.
uint32_t check_exclusions(const Plan *p, const Section &sec) {
  for (uint32_t e = 0; e < sec.nex; e++) {
    uint32_t o = sec.excl[3 * e], nw = sec.excl[3 * e + 1], n = sec.excl[3 * e + 2];
    if (n == 0) continue;
    if (uint64_t(nw) + n > sec.h.new_size() || uint64_t(o) + n > sec.h.old_size()) return bad_delta("exclusion");
    bool kept = false;
    for (uint32_t i = 0; i < p->nsegs && !kept; i++) {
      const Segment &sg = p->segs[i];
      kept = sg.new_start <= nw && uint64_t(nw) + n <= uint64_t(sg.new_start) + sg.len &&
             sg.old_off + (nw - sg.new_start) == o;
    }
    if (!kept) return bad_delta("excluded range not kept by a segment");
  }
  return KD_OK;
}

// Read lists of the rewritten sectors, and the place of every piece that a
// buffer must hold: target positions in order, each piece into the first
// buffer whose current fill serves the position, was filled while the
// piece's source was still intact, and has room.
uint32_t plan_buffered_reads(Plan *p, const Section &sec, const uint32_t *bfirst) {
  const uint32_t ss = sec.ss, new_size = sec.h.new_size();
  uint64_t count = 0;
  for (uint32_t pos = 0; pos < p->K; pos++) for_each_piece(p, ss, new_size, p->order[pos], [&](const Piece &) { count++; });
  p->pieces = take_list<Piece>(count + 1);
  p->list_start = take_list<uint32_t>(p->K + 1);
  uint32_t *piece_fill = take_end<uint32_t>(count + 1);
  uint32_t *cur = take_end<uint32_t>(p->nbuf + 1);
  if (!p->pieces || !p->list_start || !piece_fill || !cur) return KD_ERR_NO_MEMORY;
  for (uint32_t b = 0; b < p->nbuf; b++) cur[b] = bfirst[b];
  p->npieces = 0;
  uint32_t err = KD_OK;
  for (uint32_t pos = 0; pos < p->K && err == KD_OK; pos++) {
    p->list_start[pos] = p->npieces;
    for (uint32_t b = 0; b < p->nbuf; b++)
      while (cur[b] < bfirst[b + 1] && p->fills[cur[b]].last < pos) cur[b]++;
    for_each_piece(p, ss, new_size, p->order[pos], [&](Piece pc) {
      uint32_t idx = p->npieces++;
      piece_fill[idx] = 0xFFFFFFFF;
      pc.tpos = pos;
      if (needs_copy(p, pc) && !p->ifs) {
        const uint32_t spos = p->inv[pc.src_sector];
        for (uint32_t b = 0; b < p->nbuf; b++) {
          if (cur[b] == bfirst[b + 1]) continue;
          Fill &f = p->fills[cur[b]];
          if (f.first <= pos && pos <= f.last && f.pos <= spos && f.cursor + pc.len <= f.amount) {
            pc.saved = int32_t(b * ss + f.cursor);
            f.cursor += pc.len;
            piece_fill[idx] = cur[b];
            break;
          }
        }
        if (pc.saved < 0 && err == KD_OK) {
          trace("Sylvane: Buffer plan does not hold the pieces of position %u\n", pos);
          err = fail(KD_ERR_NO_MEMORY);
        }
      }
      p->pieces[idx] = pc;
    });
  }
  p->list_start[p->K] = p->npieces;
  if (err != KD_OK) return err;
  if (p->ifs) return place_parity(p, ss);
  // The pieces each fill copies, grouped by fill.
  p->fill_pieces = take_list<uint32_t>(p->npieces + 1);
  if (!p->fill_pieces) return KD_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < p->nfills; i++) p->fills[i].piece_count = 0;
  for (uint32_t i = 0; i < p->npieces; i++)
    if (piece_fill[i] != 0xFFFFFFFF) p->fills[piece_fill[i]].piece_count++;
  uint32_t at = 0;
  for (uint32_t i = 0; i < p->nfills; i++) {
    p->fills[i].piece_start = at;
    at += p->fills[i].piece_count;
    p->fills[i].piece_count = 0;
  }
  for (uint32_t i = 0; i < p->npieces; i++)
    if (piece_fill[i] != 0xFFFFFFFF) {
      Fill &f = p->fills[piece_fill[i]];
      p->fill_pieces[f.piece_start + f.piece_count++] = i;
    }
  return KD_OK;
}
} // namespace

uint32_t KD_BuildSectorPlan(const Section &sec, Plan *p, bool full, bool marker) {
  const ImageHeader &h = sec.h;
  const uint32_t ss = sec.ss;
  p->N = uint32_t((uint64_t(h.new_size()) + ss - 1) / ss);
  p->O = uint32_t((uint64_t(h.old_size()) + ss - 1) / ss);
  p->M = std::max(p->N, p->O);
  p->nbuf = h.buffers() + h.inner_buffers();
  p->ifs = (g_ctx.flags & flag::kInPlaceFailSafe) != 0;
  if (p->M >= 0xFFFF) return bad_delta("too many sectors");
  for (int i = 0; i < 4; i++) delta_stream_setup(&p->st[i], i, sec.stream_off[i], sec.stream_size[i]);
  p->recs = take_list<SectorRec>(p->M + 2);
  p->order = take_list<uint16_t>(p->M + 1);
  p->inv = take_list<uint16_t>(p->M + 1);
  p->old_sig = take_list<uint32_t>(p->O + 1);
  p->new_sig = take_list<uint32_t>(p->N + 1);
  uint32_t *bfirst = take_end<uint32_t>(p->nbuf + 1);
  if (!p->recs || !p->order || !p->inv || !p->old_sig || !p->new_sig || !bfirst) return KD_ERR_NO_MEMORY;
  // Stream 2, whole in RAM: segment count, a word the plan does not use,
  // the number of fills, then the run lengths.
  uint8_t *runs = delta_section_ram(&p->st[2]);
  if (!runs) return stream_error() ? stream_error() : bad_delta("run list");
  p->runs = MemCursor{runs, p->st[2].total, 0};
  uint32_t nseg = mem_u32(&p->runs);
  mem_u32(&p->runs);
  uint32_t nfill = mem_u16(&p->runs);
  if (stream_error()) return stream_error();
  if (nseg > p->st[2].total) return bad_delta("segment count");
  p->segs = take_end<Segment>(uint64_t(nseg) + 1);
  p->fills = take_end<Fill>(uint64_t(nfill) + 1);
  if (!p->segs || !p->fills) return KD_ERR_NO_MEMORY;
  DeltaStream *s3 = &p->st[3];
  uint32_t r = KD_DecodeOrder(p, s3);
  // An in-place fail-safe section has no schedules: every buffer is
  // written once, before the section's first sector.
  if (r == KD_OK && p->nbuf && !p->ifs) r = decode_schedules(p, s3, nfill, ss, marker, bfirst);
  bfirst[p->nbuf] = p->nfills;
  if (r == KD_OK) r = KD_ReadSectorSignatures(p, s3, h);
  if (r != KD_OK || !full) return r;
  p->nsegs = 0;
  if ((r = KD_DecodeInstructions(p, s3, sec, nseg)) != KD_OK) return r;
  if ((r = check_exclusions(p, sec)) != KD_OK) return r;
  if (sec.nex && !(p->excl_keep = take_list<uint8_t>(ss))) return KD_ERR_NO_MEMORY;
  p->have_reloc = false;
  if (g_ctx.runtype & runtype::kRelocTables) {
    if ((r = reloc_read_tables(s3, &p->reloc)) != KD_OK) return r;
    p->have_reloc = p->reloc.nregions > 0;
  }
  if (p->have_reloc && p->ifs) { // the filter cannot be undone, so the old bytes could not be recovered
    trace("Sylvane: In-place fail-safe sections cannot carry relocation tables\n");
    return fail(KD_ERR_COMPRESSION);
  }
  // The data streams' headers (an LZMA header, a chunk table) are checked
  // here, before the update writes anything, not at their first read.
  for (int i = 0; i < 2; i++)
    if ((r = delta_section_open(&p->st[i])) != KD_OK) return r;
  return plan_buffered_reads(p, sec, bfirst);
}

uint32_t KD_FindExclusion(const uint32_t *list, uint32_t new_offset, uint32_t count) {
  uint32_t a = 0, b = count; // the first entry whose new offset is above new_offset
  while (a < b) {
    const uint32_t mid = a + (b - a) / 2;
    if (list[3 * mid + 1] <= new_offset)
      a = mid + 1;
    else
      b = mid;
  }
  return a == 0 ? count : a - 1;
}

uint32_t apply_block(Plan *p, const Section &sec, uint32_t t, uint8_t *out, bool inverse) {
  const uint32_t ss = sec.ss;
  const SectorRec &rec = p->recs[t];
  DeltaStream *a = &p->st[0], *b = &p->st[1];
  uint32_t r = delta_stream_seek(a, p->base_a + rec.pos_a);
  if (r == KD_OK) r = delta_stream_seek(b, rec.pos_b);
  if (r != KD_OK) return r;
  const uint32_t base = t * ss;
  uint32_t pos = base;
  const uint32_t end = std::min<uint64_t>(uint64_t(base) + ss, sec.h.new_size());
  for_each_excluded(sec, base, end, [&](uint32_t x0, uint32_t x1) {
    std::memcpy(p->excl_keep + (x0 - base), out + (x0 - base), x1 - x0);
  });
  // Bytes of stream A are new data: the inverse only steps over them.
  auto take_a = [&](uint8_t *dst, uint32_t n) {
    return inverse ? delta_stream_seek(a, delta_stream_position(a) + n) : delta_stream_read(a, dst, n);
  };
  uint32_t seg = rec.seg, cursor = rec.run_cursor;
  uint32_t remaining = rec.remaining & 0x7FFFFFFF;
  uint8_t kind = rec.kind;
  bool next_keep = kind != kKeep;
  bool filtered = false;
  const bool reloc = p->have_reloc && !inverse;
  if (reloc) reloc_select(&p->reloc, end >= 4 ? end - 4 : 0);
  while (pos < end) {
    if (stream_error()) return stream_error();
    if (seg < p->nsegs && pos >= p->segs[seg].new_start + p->segs[seg].len) {
      seg++;
      remaining = 0;
      next_keep = true;
      filtered = false;
      if (seg < p->nsegs) cursor = p->segs[seg].run_start;
      continue;
    }
    if (seg >= p->nsegs || pos < p->segs[seg].new_start) { // between segments: bytes of stream A
      uint32_t gap_end = seg < p->nsegs ? std::min(p->segs[seg].new_start, end) : end;
      if ((r = take_a(out + (pos - base), gap_end - pos)) != KD_OK) return r;
      pos = gap_end;
      continue;
    }
    const Segment &sg = p->segs[seg];
    uint32_t seg_end = sg.new_start + sg.len;
    if (!filtered && reloc) {
      uint32_t cend = std::min(seg_end, end);
      int64_t disp = int64_t(sg.new_start) - int64_t(sg.old_off);
      reloc_apply(&p->reloc, int64_t(pos) - disp, int64_t(cend) - 3 - disp, disp, out + (pos - base),
                  uint32_t(int64_t(pos) - disp), cend - pos, sg.old_off, sg.old_off + sg.len);
    }
    filtered = true;
    if (remaining == 0) {
      MemCursor c = p->runs;
      c.pos = cursor;
      uint32_t v = mem_varint(&c);
      if (stream_error()) return stream_error();
      cursor = c.pos;
      if (next_keep) {
        kind = kKeep;
        remaining = v;
      } else {
        kind = v >= kCopyRun && !p->ifs ? kCopy : kDiff;
        remaining = kind == kCopy ? v - kCopyRun : v;
      }
      next_keep = !next_keep;
      if (remaining > seg_end - pos) return bad_delta("run past its segment");
      continue;
    }
    uint32_t n = std::min({remaining, end - pos, seg_end - pos});
    if (kind == kDiff)
      r = inverse ? delta_stream_sub(b, out + (pos - base), n) : delta_stream_add(b, out + (pos - base), n);
    else if (kind == kCopy)
      r = take_a(out + (pos - base), n);
    if (r != KD_OK) return r;
    pos += n;
    remaining -= n;
  }
  for_each_excluded(sec, base, end, [&](uint32_t x0, uint32_t x1) {
    std::memcpy(out + (x0 - base), p->excl_keep + (x0 - base), x1 - x0);
  });
  if (g_ctx.flags & flag::kVerbose) trace("Sylvane: %s", "finish apply\n");
  return stream_error();
}

} // namespace kd
