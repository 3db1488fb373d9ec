// In-place image update with backup and resume.
//
// A section is rewritten sector by sector in the order of its plan. Before
// the sector at position p is overwritten, every buffer whose fill falls on
// p is rewritten with the pieces of old bytes that the positions it serves
// will read; those pieces are read from the source image at that moment, so
// a buffer is always rebuilt from intact old sectors and a torn buffer
// write is repaired by doing step 2p again. Steps: 2p = position p not
// started, 2p + 1 = its buffers saved and its sector not (fully) written,
// 2K = section done. Nothing is kept in RAM across resets: the resume step
// is found again from the sector signatures (and the "KDLT" marker in the
// last buffer when the delta asks for it).
#include "kd_plan.h"

#include <algorithm>

namespace kd {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

struct ImageRun {
  void *user = nullptr;
  uint32_t start_address = 0;
  uint32_t bs = 0, bps = 0; // block size, blocks per sector
  uint32_t op = 0;
  bool writing = false, check_target = false;
  uint32_t B = 0, I = 0;
  const uint32_t *backups = nullptr;
  uint32_t nbackups = 0;
  uint32_t *table = nullptr; // block addresses of the buffers
  uint32_t nsections = 1;
  uint32_t marker_section = 0;
  bool marker_found = false;
  uint32_t half_written = kNone; // absolute sector index
  bool first_write = true;
  uint8_t *ram_copy = nullptr;   // all buffers, or null
  uint8_t *sector = nullptr;     // the sector being computed
  uint8_t *scratch = nullptr;    // reads for signatures, fill staging
  uint32_t ss = 0;
};
ImageRun g_run;

bool marker_on() { return (g_ctx.flags & flag::kMarker) != 0; }

uint32_t image_address(const Section &sec, uint32_t off) { return sec.start_sector * sec.ss + off; }

uint32_t read_image(const Section &sec, uint32_t off, uint8_t *dst, uint32_t n, const char *which) {
  uint32_t addr = image_address(sec, off);
  uint32_t r = KD_ReadImage(g_run.user, dst, addr, n);
  if (r != KD_OK) return fail(r);
  if (g_ctx.flags & flag::kLogImageReads) {
    trace("Sylvane: %s %s - address 0x%08x%08x, size 0x%x, sig 0x%x\n", "Read from", which, 0u, addr, n,
          signature(0, dst, n));
  }
  return KD_OK;
}

// Continues a signature over bytes lying at section offset `a` of the old
// or new image, leaving out the excluded ranges.
uint32_t signature_excluding(uint32_t crc, const Section &sec, const uint8_t *data, uint32_t n, uint32_t a,
                             bool is_new) {
  uint32_t k = 0;
  while (k < n) {
    uint32_t skip_to = k;
    for (uint32_t e = 0; e < sec.nex; e++) {
      uint32_t es = sec.excl[3 * e + (is_new ? 1 : 0)], el = sec.excl[3 * e + 2];
      if (a + k >= es && a + k < es + el) skip_to = std::max(skip_to, std::min(n, es + el - a));
    }
    if (skip_to > k) {
      k = skip_to;
      continue;
    }
    uint32_t stop = n;
    for (uint32_t e = 0; e < sec.nex; e++) {
      uint32_t es = sec.excl[3 * e + (is_new ? 1 : 0)];
      if (es > a + k && es < a + stop) stop = es - a;
    }
    crc = signature(crc, data + k, stop - k);
    k = stop;
  }
  return crc;
}

// Signature of [off, off + len) of the old or new image, leaving out the
// excluded ranges.
uint32_t image_signature(const Section &sec, uint32_t off, uint32_t len, bool is_new, uint32_t *sig) {
  uint32_t crc = 0;
  for (uint32_t done = 0; done < len;) {
    uint32_t n = std::min(len - done, g_run.ss);
    uint32_t r = read_image(sec, off + done, g_run.scratch, n, is_new ? "target" : "source");
    if (r != KD_OK) return r;
    crc = signature_excluding(crc, sec, g_run.scratch, n, off + done, is_new);
    done += n;
    if (g_ctx.runtype & runtype::kWatchdog1) watchdog();
  }
  *sig = crc;
  return KD_OK;
}

uint32_t sector_len(uint32_t k, uint32_t size) {
  uint64_t s = uint64_t(k) * g_run.ss;
  return s >= size ? 0 : uint32_t(std::min<uint64_t>(g_run.ss, size - s));
}

// Does sector k hold its expected old (or new) content?
bool holds(const Section &sec, const Plan &p, uint32_t k, bool is_new, uint32_t *calc) {
  uint32_t size = is_new ? sec.h.new_size() : sec.h.old_size();
  uint32_t expected = is_new ? p.new_sig[k] : p.old_sig[k];
  if (!is_new && k >= p.O) return true; // beyond the old image
  if (!is_new && !p.have_sigs) return true;
  uint32_t sig = 0;
  if (image_signature(sec, k * g_run.ss, sector_len(k, size), is_new, &sig) != KD_OK) {
    g_ctx.sticky = 0; // a failed read counts as no match
    return false;
  }
  *calc = sig;
  return sig == expected;
}

uint32_t read_backup(uint32_t b, uint32_t off, uint8_t *dst, uint32_t n) {
  if (g_run.op == KD_OP_DRY_RUN) return KD_OK;
  while (n > 0) {
    uint32_t j = off / g_run.bs, in = off % g_run.bs;
    uint32_t k = std::min(n, g_run.bs - in);
    uint32_t addr = g_run.table[b * g_run.bps + j] + in;
    uint32_t r = b >= g_run.B ? KD_ReadImage(g_run.user, dst, addr, k) : KD_ReadBackupBlock(g_run.user, dst, addr, k);
    if (r != KD_OK) return fail(r);
    if (g_ctx.flags & flag::kLogBackupReads)
      trace("Sylvane: %s %s - address 0x%08x%08x, size 0x%x, sig 0x%x\n", "Read from", "backup", 0u, addr, k,
            signature(0, dst, k));
    dst += k;
    off += k;
    n -= k;
  }
  return KD_OK;
}

uint32_t write_backup(uint32_t b, uint8_t *data, uint32_t length, uint32_t section) {
  const uint32_t ss = g_run.ss;
  if (length < ss) std::memset(data + length, 0xFF, ss - length);
  if (marker_on() && b + 1 == g_run.B + g_run.I) {
    std::memcpy(data + ss - 6, "KDLT", 4);
    data[ss - 2] = uint8_t(section);
    data[ss - 1] = uint8_t(section >> 8);
  }
  if ((g_ctx.flags & flag::kNoBackupWrite) || g_run.op == KD_OP_DRY_RUN) return KD_OK;
  for (uint32_t j = 0; j < g_run.bps; j++) {
    uint32_t addr = g_run.table[b * g_run.bps + j];
    const uint8_t *blk = data + j * g_run.bs;
    bool inner = b >= g_run.B;
    uint32_t r = inner ? KD_WriteBlock(g_run.user, addr, blk) : KD_WriteBackupBlock(g_run.user, addr, blk);
    if (r != KD_OK) return fail(r);
    if (g_ctx.flags & flag::kLogBackupWrites)
      trace("Sylvane: %s %s - address 0x%08x%08x, size 0x%x, sig 0x%x\n", "Write to", "backup", 0u, addr, g_run.bs,
            signature(0, blk, g_run.bs));
    if (g_ctx.flags & flag::kReadBackBackup) {
      uint32_t pre = signature(0, blk, g_run.bs);
      if (g_ctx.flags & flag::kVerbose)
        trace("Sylvane: Post-write to target check: address 0x%x, backup=%s, pre-signature 0x%x\n", addr,
              inner ? "NO" : "YES", pre);
      std::memset(g_run.scratch, 0xFF, g_run.bs);
      r = inner ? KD_ReadImage(g_run.user, g_run.scratch, addr, g_run.bs)
                : KD_ReadBackupBlock(g_run.user, g_run.scratch, addr, g_run.bs);
      if (r != KD_OK) {
        trace(inner ? "Sylvane: Could not read from image at address 0x%x\n"
                    : "Sylvane: Could not read from backup at address 0x%x\n",
              addr);
        return fail(r);
      }
      uint32_t post = signature(0, g_run.scratch, g_run.bs);
      if (post != pre) {
        trace("Sylvane: Post-write to target error - post-calculated sig 0x%x, pre-calculated sig 0x%x, address 0x%x\n",
              post, pre, addr);
        return fail(KD_ERR_VERIFY);
      }
    }
  }
  return KD_OK;
}

// The marker in the last 6 bytes of a buffer: the section being updated
// when that buffer was last written.
bool find_marker(uint32_t *section) {
  uint8_t tail[6];
  for (uint32_t b = 0; b < g_run.B + g_run.I; b++) {
    if (read_backup(b, g_run.ss - 6, tail, 6) != KD_OK) {
      g_ctx.sticky = 0;
      continue;
    }
    if (std::memcmp(tail, "KDLT", 4) == 0) {
      *section = get_u16(tail + 4);
      return true;
    }
  }
  return false;
}

void record_half_written(uint32_t abs_sector) {
  if (g_run.half_written != kNone && g_run.half_written != abs_sector)
    trace("Sylvane: two sectors corrupted: %08x and %08x\n", g_run.half_written, abs_sector);
  g_run.half_written = abs_sector;
}

bool half_written_in(const Section &sec, const Plan &p) {
  return g_run.half_written != kNone && g_run.half_written >= sec.start_sector &&
         g_run.half_written < sec.start_sector + p.M;
}

// Pass 0: where the interrupted run stopped in this section. Returns the
// step, or kNone with the run's error set.
uint32_t find_resume_step(const Section &sec, const Plan &p, uint32_t s, bool *restart) {
  *restart = false;
  if (g_run.op == KD_OP_UPDATE_ONLY) return 0;
  bool log = g_ctx.flags & flag::kLogSectorSig;
  uint32_t calc = 0;
  if (g_ctx.flags & flag::kVerifyUnchanged) {
    trace("Sylvane: Start verifying unchanged sectors\n");
    for (uint32_t k = 0; k < p.N; k++) {
      if (p.inv[k] < p.K || k >= p.O) continue;
      if (!holds(sec, p, k, false, &calc)) {
        trace("Sylvane: Error in position 0x%x, sector number 0x%x - expected signature 0x%08x, calculated signature "
              "0x%08x\n",
              p.inv[k], k, p.old_sig[k], calc);
        trace("Sylvane: Current app is corrupt or mismatch in delta base version\n");
        fail(KD_ERR_VERIFY);
        return kNone;
      }
      if (log) trace("Sylvane: Verify sector %d. Sector status: same\n", int(k));
    }
    trace("Sylvane: End verifying unchanged sectors\n");
  }
  trace("match sectors to base version\n");
  uint32_t m = 0;
  for (uint32_t pos = p.N; pos-- > 0;) {
    uint32_t k = p.order[pos];
    bool ok = holds(sec, p, k, false, &calc);
    if (log)
      trace(ok ? "Sylvane: signature for pos 0x%x sector id 0x%x order 0x%x calculated sig 0x%x expected sig 0x%x is_a %d\n"
               : "Sylvane: signature failure for pos 0x%08x sector id 0x%08x order 0x%08x calculated sig val 0x%08x "
                 "expected sig val 0x%08x a\n",
            pos, k, pos, calc, k < p.O ? p.old_sig[k] : 0, 1);
    if (!ok) {
      m = pos + 1;
      break;
    }
  }
  trace("match sectors to new version\n");
  uint32_t n = 0;
  while (n < p.K) {
    uint32_t k = p.order[n];
    bool ok = holds(sec, p, k, true, &calc);
    if (log)
      trace(ok ? "Sylvane: signature for pos 0x%x sector id 0x%x order 0x%x calculated sig 0x%x expected sig 0x%x is_a %d\n"
               : "Sylvane: signature failure for pos 0x%08x sector id 0x%08x order 0x%08x calculated sig val 0x%08x "
                 "expected sig val 0x%08x b\n",
            n, k, n, calc, p.new_sig[k], 0);
    if (!ok) break;
    n++;
  }
  auto marker_decides = [&](bool report, uint32_t *step) -> bool {
    uint32_t ms = 0;
    if (!find_marker(&ms)) {
      if (report) {
        trace("Sylvane: Cannot find 'KDLT' in backup 0x%08x\n", g_run.B + g_run.I);
        fail(KD_ERR_NO_MARKER);
      }
      return false;
    }
    if (!g_run.marker_found) {
      g_run.marker_found = true;
      g_run.marker_section = ms;
      if (ms != 0 && s != 0) *restart = true; // pass 0 starts again from section 0
    }
    if (ms < s) {
      if (m > 0) record_half_written(sec.start_sector + p.order[m - 1]);
      *step = 0;
      return true;
    }
    if (ms > s) {
      if (n < p.K) record_half_written(sec.start_sector + p.order[n]);
      *step = 2 * p.K;
      return true;
    }
    return false;
  };
  uint32_t step = 0;
  if (n < m) {
    if (marker_on()) {
      if (marker_decides(true, &step)) return step;
      if (g_ctx.last_error == KD_ERR_NO_MARKER) return kNone;
    }
    if (m != n + 1) {
      uint32_t k = n < p.M ? p.order[n] : 0;
      trace("Sylvane: Source signature error in order %d, sectorIndex %d, offset %u\n", int(n), int(k), k * sec.ss);
      fail(KD_ERR_VERIFY);
      return kNone;
    }
    return 2 * n + 1;
  }
  if (marker_on() && m == 0 && marker_decides(false, &step)) return step;
  step = 2 * n;
  if (half_written_in(sec, p) && n < p.K) step++;
  return step;
}

// Bytes beyond the new size in the last sector, and the sector write.
uint32_t write_target(const Section &sec, const Plan &p, uint32_t k, uint32_t section) {
  (void)section;
  const uint32_t ss = sec.ss;
  uint32_t len = sector_len(k, sec.h.new_size());
  uint8_t *buf = g_run.sector;
  if (len < ss) {
    if (marker_on() && uint64_t(sec.h.old_size()) < uint64_t(sec.h.new_size()) + ss && p.nbuf > 0) {
      if (g_run.ram_copy)
        std::memcpy(buf + len, g_run.ram_copy + len, ss - len);
      else if (read_backup(0, len, buf + len, ss - len) != KD_OK)
        return g_ctx.last_error;
    } else {
      std::memset(buf + len, 0xFF, ss - len);
    }
  }
  if (g_ctx.flags & flag::kNoTargetWrite) return KD_OK;
  // Every sector is checked against its new signature before it is written
  // (not only the first): a sector written wrong would destroy source bytes
  // that no later run could recover.
  if (p.have_sigs) {
    uint32_t crc = signature_excluding(0, sec, buf, len, k * ss, true);
    if (crc != p.new_sig[k]) {
      if (g_run.op == KD_OP_DRY_RUN || !g_run.first_write)
        trace("Sylvane: Mismatch in signature - curr_sect 0x%08x, wr_sz 0x%08x, addr 0x%08x, calculated 0x%08x, "
              "expected 0x%08x\n",
              k, len, image_address(sec, k * ss), crc, p.new_sig[k]);
      else
        trace("Sylvane: Mismatch in signature, first sector. curr_sect 0x%08x et->start_sect 0x%08x, et->end_sect "
              "0x%08x calculated 0x%08x expected 0x%08x\n",
              k, sec.start_sector, sec.start_sector + p.M, crc, p.new_sig[k]);
      return fail(KD_ERR_NOT_TARGET);
    }
    g_run.first_write = false;
  }
  if (g_run.op == KD_OP_DRY_RUN) return KD_OK;
  for (uint32_t j = 0; j * g_run.bs < len; j++) {
    uint32_t addr = image_address(sec, k * ss + j * g_run.bs);
    uint32_t r = KD_WriteBlock(g_run.user, addr, buf + j * g_run.bs);
    if (r != KD_OK) return fail(r);
    if (g_ctx.flags & flag::kLogTargetWrites)
      trace("Sylvane: %s %s - address 0x%08x%08x, size 0x%x, sig 0x%x\n", "Write to", "target", 0u, addr, g_run.bs,
            signature(0, buf + j * g_run.bs, g_run.bs));
  }
  return KD_OK;
}

// Pass 1 of one section, from step t.
uint32_t update_section(const Section &sec, Plan &p, uint32_t t, uint32_t section) {
  const uint32_t ss = sec.ss;
  uint32_t nbuf = p.nbuf;
  g_run.ram_copy = nullptr;
  bool direct = g_ctx.runtype & runtype::kDirect;
  if (!direct && nbuf > 0) {
    if (uint64_t(nbuf) * ss + 64 <= mal_free_bytes()) {
      g_run.ram_copy = static_cast<uint8_t *>(mal_allocate_from_end(nbuf * ss));
      std::memset(g_run.ram_copy, 0, size_t(nbuf) * ss);
      if (t > 0 && t < 2 * p.K)
        for (uint32_t b = 0; b < nbuf; b++)
          if (read_backup(b, 0, g_run.ram_copy + b * ss, ss) != KD_OK) return g_ctx.last_error;
    } else if (g_run.op == KD_OP_DRY_RUN) {
      return fail(KD_ERR_DRY_RUN_RAM);
    }
  }
  g_ctx.progress.plan_sectors = p.K;
  g_ctx.progress.steps_done = t;
  g_ctx.progress.section_new = sec.h.new_size();
  uint32_t fi = 0; // fills by position
  uint32_t *by_pos = static_cast<uint32_t *>(mal_allocate_from_end(4 * (p.nfills + 1)));
  if (!by_pos) return KD_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < p.nfills; i++) by_pos[i] = i;
  std::sort(by_pos, by_pos + p.nfills, [&](uint32_t a, uint32_t b) {
    return p.fills[a].pos != p.fills[b].pos ? p.fills[a].pos < p.fills[b].pos : a < b;
  });
  for (uint32_t pos = t / 2; pos < p.K; pos++) {
    uint32_t k = p.order[pos];
    // a. The buffers filled at this position (not again when resuming at 2p + 1).
    while (fi < p.nfills && p.fills[by_pos[fi]].pos < pos) fi++;
    for (; fi < p.nfills && p.fills[by_pos[fi]].pos == pos; fi++) {
      if (direct || t > 2 * pos) continue;
      const Fill &f = p.fills[by_pos[fi]];
      uint8_t *copy = g_run.ram_copy ? g_run.ram_copy + f.buffer * ss : g_run.scratch;
      for (uint32_t i = 0; i < f.piece_count; i++) {
        const Piece &pc = p.pieces[p.fill_pieces[f.piece_start + i]];
        uint32_t off = uint32_t(pc.saved) - f.buffer * ss;
        if (read_image(sec, pc.src, copy + off, pc.len, "source") != KD_OK) return g_ctx.last_error;
      }
      if (write_backup(f.buffer, copy, f.cursor, section) != KD_OK) return g_ctx.last_error;
    }
    // b. Gather the old bytes the sector reads, then apply the patch.
    std::memset(g_run.sector, 0xFF, ss);
    for (uint32_t i = p.list_start[pos]; i < p.list_start[pos + 1]; i++) {
      const Piece &pc = p.pieces[i];
      uint8_t *dst = g_run.sector + pc.dst;
      uint32_t r;
      if (pc.saved < 0) {
        r = read_image(sec, pc.src, dst, pc.len, "source");
      } else if (g_run.ram_copy) {
        std::memcpy(dst, g_run.ram_copy + pc.saved, pc.len);
        r = KD_OK;
      } else {
        r = read_backup(uint32_t(pc.saved) / ss, uint32_t(pc.saved) % ss, dst, pc.len);
      }
      if (r != KD_OK) return g_ctx.last_error;
    }
    uint32_t r = apply_sector(&p, sec, k, g_run.sector);
    if (r != KD_OK) return fail(r);
    // c. Write it.
    if ((r = write_target(sec, p, k, section)) != KD_OK) return r;
    g_ctx.progress.steps_done = 2 * (pos + 1);
    update_progress();
    if (g_ctx.last_error) return g_ctx.last_error;
  }
  g_ctx.progress.steps_done = 2 * p.K;
  return KD_OK;
}

uint32_t read_section_lists(Section *sec) {
  const ImageHeader &h = sec->h;
  sec->nex = h.excludes();
  sec->ninner = h.inner_buffers();
  uint64_t list = 12ull * sec->nex + 2ull * sec->ninner + 1 + 16;
  if (list > 0x1000000) return fail(KD_ERR_DELTA);
  uint8_t *bytes = static_cast<uint8_t *>(mal_allocate(uint32_t(list)));
  sec->excl = static_cast<uint32_t *>(mal_allocate(12 * sec->nex + 4));
  sec->inner = static_cast<uint16_t *>(mal_allocate(2 * sec->ninner + 2));
  if (!bytes || !sec->excl || !sec->inner) return KD_ERR_NO_MEMORY;
  uint32_t at = sec->offset + kSectionHeaderBytes;
  uint32_t r = read_delta(bytes, at, uint32_t(list));
  if (r != KD_OK) return r;
  for (uint32_t i = 0; i < 3 * sec->nex; i++) sec->excl[i] = get_u32(bytes + 4 * i);
  const uint8_t *q = bytes + 12 * sec->nex;
  for (uint32_t i = 0; i < sec->ninner; i++) sec->inner[i] = get_u16(q + 2 * i);
  q += 2 * sec->ninner;
  g_ctx.stream_mode = int8_t(*q++);
  uint64_t off = uint64_t(at) + list;
  for (int i = 0; i < 4; i++) {
    sec->stream_size[i] = get_u32(q + 4 * i);
    sec->stream_off[i] = uint32_t(off);
    off += sec->stream_size[i];
  }
  if (off > h.delta_size() + sec->offset || off > 0xFFFFFFFFu) {
    trace("Sylvane: Section streams run past the section\n");
    return fail(KD_ERR_DELTA);
  }
  return KD_OK;
}

uint32_t section_start_sector(uint32_t start_address, const ImageHeader &h) {
  uint32_t ss = h.sector_size();
  uint32_t mn = std::min(h.old_offset(), h.new_offset());
  if (g_ctx.runtype & runtype::kSectorOffsets) return mn + start_address / ss;
  return uint32_t((uint64_t(start_address) + uint64_t(ss) * (mn / ss)) / ss);
}

// Reads, checks and lists one section at `offset` of the component.
uint32_t open_section(uint32_t offset, uint32_t s, Section *sec, uint32_t pass) {
  std::memset(static_cast<void *>(sec), 0, sizeof *sec);
  sec->offset = offset;
  uint32_t keep_flags = g_ctx.flags;
  uint32_t r = read_image_header(offset, &sec->h, true);
  if (r != KD_OK) return r;
  if (g_ctx.flags & flag::kVerbose)
    trace("Sylvane: Delta parameters - deltaSig 0x%08x, deltaSize 0x%08x, numBuffers 0x%08x, newSize 0x%08x, "
          "oldSize 0x%08x, sector_size 0x%08x\n",
          sec->h.delta_sig(), sec->h.w[1], sec->h.buffers(), sec->h.new_size(), sec->h.old_size(),
          sec->h.sector_size());
  if (s > 0 || offset > 0) // bits 27 and 29 come from the section, the rest from the component
    g_ctx.flags = (keep_flags & ~(flag::kStreamPositions | flag::kInPlaceFailSafe)) |
                  (sec->h.flags() & (flag::kStreamPositions | flag::kInPlaceFailSafe));
  sec->ss = sec->h.sector_size();
  uint32_t need = sec->h.buffers();
  (void)pass;
  if (g_run.writing && g_run.nbackups < need) {
    trace("Sylvane: Number of supplied buffer 0x%08x is smaller than expected in delta 0x%08x\n", g_run.nbackups, need);
    return fail(KD_ERR_BACKUP_COUNT);
  }
  if (sec->h.frags() != 1) {
    trace("Sylvane: Number of fragments in section 0x%08x is not valid 0x%08x\n", s, sec->h.frags());
    return fail(KD_ERR_FRAGMENTS);
  }
  if (sec->ss == 0 || sec->ss != g_run.ss || g_run.start_address % sec->ss) {
    trace("Sylvane: dwStartAddress %08x is not sector aligned.\n", g_run.start_address);
    return fail(KD_ERR_PARAM);
  }
  if (sec->ss % g_run.bs) {
    trace("Sylvane: Block size mismatch - vcmG.sectorSz 0x%08x, g_block_sz 0x%08x, num_blocks_in_sect, 0x%08x\n",
          sec->ss, g_run.bs, sec->ss / g_run.bs);
    return fail(KD_ERR_BLOCK_SIZE);
  }
  if (sec->h.buffers() + sec->h.inner_buffers() > g_run.B + g_run.I) {
    trace("Sylvane: Section needs more buffers than its component\n");
    return fail(KD_ERR_DELTA);
  }
  if ((r = read_section_lists(sec)) != KD_OK) return r;
  sec->start_sector = section_start_sector(g_run.start_address, sec->h);
  for (uint32_t i = 0; i < sec->ninner && g_run.table; i++) // internal buffers lie in the image
    for (uint32_t j = 0; j < g_run.bps; j++)
      g_run.table[(g_run.B + i) * g_run.bps + j] = (sec->start_sector + sec->inner[i]) * sec->ss + j * g_run.bs;
  if (sec->h.flags() & flag::kCompressionMask) {
    trace("Sylvane: Unsupported compression type %d\n", int(sec->h.flags() & flag::kCompressionMask));
    return fail(KD_ERR_COMPRESSION);
  }
  if (g_ctx.flags & flag::kInPlaceFailSafe) {
    trace("Sylvane: In-place fail-safe sections are not supported\n");
    return fail(KD_ERR_COMPRESSION);
  }
  return KD_OK;
}

} // namespace

uint32_t update_image(void *user, uint32_t start_address, uint8_t *ram, uint32_t ram_size,
                      const uint32_t *backup_sectors, uint32_t num_backup_sectors, uint32_t operation) {
  g_run = ImageRun();
  g_run.user = user;
  g_run.start_address = start_address;
  g_run.backups = backup_sectors;
  g_run.nbackups = num_backup_sectors;
  g_run.check_target = operation == KD_OP_CHECK_TARGET;
  uint32_t op = operation;
  uint32_t bs = KD_GetBlockSize(user);
  if (bs == 0) {
    trace("Sylvane: Error getting block size\n");
    return fail(KD_ERR_BLOCK_SIZE);
  }
  if (op == KD_OP_RESERVED) return fail(KD_ERR_OPERATION);
  if (op == KD_OP_VERIFY_SOURCE || op == KD_OP_CHECK_TARGET) op = KD_OP_VERIFY;
  if (op == KD_OP_UPDATE_SAVE) op = KD_OP_UPDATE;
  g_run.op = op;
  g_run.bs = bs;
  g_run.writing = op == KD_OP_UPDATE || op == KD_OP_UPDATE_ONLY;
  uint64_t saved_pos = g_ctx.delta_pos;
  g_ctx.flags &= flag::kKeptMask;
  g_ctx.read = delta_read_component;
  mal_create(ram, ram_size);
  auto finish = [&](uint32_t r) {
    g_ctx.delta_pos = saved_pos;
    mal_free_all();
    return r;
  };
  ImageHeader h;
  uint32_t r = read_image_header(0, &h, true);
  if (r != KD_OK) return finish(r);
  if (h.new_size() == 0) return finish(KD_OK);
  const uint32_t ss = h.sector_size();
  g_run.ss = ss;
  if (g_ctx.runtype & runtype::kWatchdog1) trace("WatchDog option 1 is set\n");
  if (g_ctx.runtype & runtype::kWatchdog2) trace("WatchDog option 2 is set\n");
  if (g_ctx.runtype & runtype::kWatchdog3) trace("WatchDog option 3 is set\n");
  if (g_ctx.flags & flag::kVerbose) {
    trace("Sylvane: Starting update. version: %s\n", kVersionText);
    trace("Sylvane: Protocol versions are: UPI %d, delta %d, scout %d, delta scout %d\n", kProtocolVersion, h.ver(),
          kScoutVersion, h.scout_ver());
    trace("Sylvane: OEM parameters. Start address 0x%08x, RAM <0x%08x,0x%08x>, NumBuff=0x%08x, Op=0x%08x\n",
          start_address, unsigned(reinterpret_cast<uintptr_t>(ram)), ram_size, num_backup_sectors, op);
  }
  g_run.B = h.buffers();
  g_run.I = h.inner_buffers();
  if (g_run.writing) {
    if (num_backup_sectors < g_run.B) {
      trace("Sylvane: Number of buffer do not match - delta created with = %d, given = %d\n", int(g_run.B),
            int(num_backup_sectors));
      return finish(fail(KD_ERR_BACKUP_COUNT));
    }
    for (uint32_t i = 0; i < num_backup_sectors; i++)
      if (backup_sectors[i] % bs) {
        trace("Sylvane: Backup sector %d at address 0x%08x is not block size aligned\n", int(i), backup_sectors[i]);
        return finish(fail(KD_ERR_BACKUP_ALIGN));
      }
  }
  if (op > KD_OP_UPDATE_SAVE) {
    trace("Sylvane: Invalid operation number %d\n", int(op));
    return finish(fail(KD_ERR_OPERATION));
  }
  if (ss == 0 || ss % bs) {
    trace("Sylvane: Error in sector size match. delta created with sector size 0x%08x, given 0x%08x as the number of "
          "blocks and g_block_sz is 0x%08x\n",
          ss, ss / bs, bs);
    return finish(fail(KD_ERR_BLOCK_SIZE));
  }
  g_run.bps = ss / bs;
  if (g_run.writing && uint64_t(g_run.B) * ss > uint64_t(num_backup_sectors) * bs) {
    trace("Sylvane: Not enough backup space - backups on device: %d, backup size: %08x, required space: at least %08x\n",
          int(num_backup_sectors), num_backup_sectors * bs, g_run.B * ss);
    return finish(fail(KD_ERR_BACKUP_SPACE));
  }
  if (start_address % bs) {
    trace("Sylvane: rom_start_address is NOT sector aligned\n");
    return finish(fail(KD_ERR_START_ALIGN));
  }
  if (op == KD_OP_REVERSE) {
    trace("Sylvane: Cannot do reverse update as UPI does not support it\n");
    return finish(fail(KD_ERR_REVERSE));
  }
  // The buffers' block addresses.
  uint32_t nb = g_run.B + g_run.I;
  g_run.table = static_cast<uint32_t *>(mal_allocate(4 * (nb * g_run.bps + 1)));
  g_run.sector = static_cast<uint8_t *>(mal_allocate(ss));
  g_run.scratch = static_cast<uint8_t *>(mal_allocate(ss));
  if (!g_run.table || !g_run.sector || !g_run.scratch) return finish(KD_ERR_NO_MEMORY);
  for (uint32_t i = 0; i < g_run.B * g_run.bps; i++)
    g_run.table[i] = i < num_backup_sectors ? backup_sectors[i] : backup_sectors[num_backup_sectors - 1];
  // Totals for the progress, and the section count.
  bool several = h.flags() & flag::kSections;
  uint32_t nsec = several ? h.frags() : 1;
  if (nsec == 0 || nsec > 0xFFFF) return finish(fail(KD_ERR_FRAGMENTS));
  if ((h.flags() & flag::kCompressionMask) && (h.flags() & flag::kInPlaceFailSafe)) {
    trace("Sylvane: This UPI does not support IFS on compressed images\n");
    return finish(fail(KD_ERR_IFS_COMPRESSED));
  }
  uint32_t *offsets = static_cast<uint32_t *>(mal_allocate(4 * (nsec + 1)));
  uint32_t *status = static_cast<uint32_t *>(mal_allocate(4 * (nsec + 1)));
  bool *done = static_cast<bool *>(mal_allocate(nsec + 1));
  if (!offsets || !status || !done) return finish(KD_ERR_NO_MEMORY);
  uint64_t total_old = 0, total_new = 0;
  if (!several) {
    offsets[0] = 0;
    total_old = h.extOldSize;
    total_new = h.extNewSize;
  } else {
    uint32_t off = kImageHeaderBytes;
    for (uint32_t s = 0; s < nsec; s++) {
      ImageHeader sh;
      if ((r = read_image_header(off, &sh, true)) != KD_OK) return finish(r);
      if ((sh.flags() & flag::kCompressionMask) && (sh.flags() & flag::kInPlaceFailSafe)) {
        trace("Sylvane: This UPI does not support IFS on compressed images\n");
        return finish(fail(KD_ERR_IFS_COMPRESSED));
      }
      offsets[s] = off;
      total_old += sh.old_size();
      total_new += sh.new_size();
      uint64_t next = (uint64_t(off) + sh.delta_size() + 3) & ~uint64_t(3);
      if (sh.delta_size() == 0 || next > h.delta_size()) return finish(fail(KD_ERR_DELTA));
      off = uint32_t(next);
    }
    g_ctx.flags = (g_ctx.flags & flag::kKeptMask) | h.flags();
  }
  for (uint32_t s = 0; s < nsec; s++) status[s] = 0, done[s] = false;
  g_ctx.progress.total_new = total_new ? total_new : 1;
  g_ctx.progress.to_verify = uint32_t(std::max<uint64_t>(1, (total_old + ss - 1) / ss));
  g_ctx.progress.verified = 0;
  g_run.nsections = nsec;
  void *mark_low = mal_allocate(0), *mark_high = mal_allocate_from_end(0);
  auto release = [&]() {
    g_ctx.sticky = 0;
    mal_set_free_start(mark_low);
    mal_set_free_finish(mark_high);
  };
  // Pass 0 ("Scout"): check the source and find where a previous run
  // stopped. Flags bit 12 (skip it) is not obeyed: a write never happens
  // without this check.
  if (op != KD_OP_UPDATE_ONLY) {
    for (uint32_t s = 0; s < nsec; s++) {
      if (g_ctx.flags & flag::kVerbose) trace("Sylvane: %s delta %d out of %d\n", "Scout", int(s + 1), int(nsec));
      Section sec;
      Plan plan;
      r = open_section(offsets[s], s, &sec, 0);
      if (r == KD_OK) r = build_plan(sec, &plan, false, marker_on());
      if (r != KD_OK) {
        release();
        return finish(r);
      }
      // Whole-image check.
      uint32_t sig = 0;
      bool is_new = g_run.check_target;
      uint32_t size = is_new ? sec.h.new_size() : sec.h.old_size();
      bool match = image_signature(sec, 0, size, is_new, &sig) == KD_OK &&
                   sig == (is_new ? sec.h.extNewSig : sec.h.extOldSig);
      if (!match && g_ctx.last_error) {
        trace("Sylvane: Read from image failed\n");
        g_ctx.last_error = 0;
      }
      g_ctx.sticky = 0;
      g_ctx.progress.verified += (sec.h.old_size() + ss - 1) / ss;
      update_progress();
      if (half_written_in(sec, plan) || (g_run.marker_found && s < g_run.marker_section)) match = false;
      if (match) {
        status[s] = 0;
        release();
        continue;
      }
      if (op == KD_OP_VERIFY) {
        release();
        if (g_run.check_target) {
          trace("Sylvane: Image is not B, delta section %d\n", int(s));
          return finish(fail(KD_ERR_NOT_TARGET));
        }
        trace("Sylvane: Image is not A, delta section %d\n", int(s));
        return finish(fail(KD_ERR_NOT_SOURCE));
      }
      bool restart = false;
      uint32_t step = find_resume_step(sec, plan, s, &restart);
      release();
      if (step == kNone) return finish(g_ctx.last_error ? g_ctx.last_error : fail(KD_ERR_VERIFY));
      if (restart) {
        s = uint32_t(-1);
        continue;
      }
      status[s] = step;
      done[s] = step == 2 * plan.K;
    }
  }
  if (op == KD_OP_VERIFY) return finish(KD_OK);
  // Pass 1 ("Updating").
  for (uint32_t s = 0; s < nsec; s++) {
    if (g_ctx.flags & flag::kVerbose) trace("Sylvane: %s delta %d out of %d\n", "Updating", int(s + 1), int(nsec));
    if (done[s]) {
      g_ctx.progress.bytes_written += 0;
      continue;
    }
    Section sec;
    Plan plan;
    r = open_section(offsets[s], s, &sec, 1);
    if (r == KD_OK) r = build_plan(sec, &plan, true, marker_on());
    if (r == KD_OK) r = update_section(sec, plan, status[s], s);
    g_ctx.progress.plan_sectors = 0;
    if (r == KD_OK) g_ctx.progress.bytes_written += sec.h.new_size();
    release();
    if (r != KD_OK) return finish(r);
    update_progress();
  }
  // No buffer data stays in the image.
  if (g_run.writing && g_run.I > 0) {
    uint8_t *ff = g_run.scratch;
    std::memset(ff, 0xFF, bs);
    for (uint32_t b = g_run.B; b < nb; b++)
      for (uint32_t j = 0; j < g_run.bps; j++)
        if ((r = KD_WriteBlock(user, g_run.table[b * g_run.bps + j], ff)) != KD_OK) return finish(fail(r));
  }
  update_progress();
  return finish(KD_OK);
}

} // namespace kd
