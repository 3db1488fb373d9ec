// Pass 1 of a section: the buffers, the sector writes and the two ways of
// keeping the old bytes that later sectors read.
//
// Buffered sections: before the sector at position p is overwritten, every
// buffer whose fill falls on p is rewritten with the pieces of old bytes
// that the positions it serves will read, read from the source image at
// that moment; a buffer is always rebuilt from intact old sectors, so a
// torn buffer write is repaired by doing step 2p again.
//
// In-place fail-safe sections (flags bit 29): the buffers are written once,
// before the section's first sector, with the XOR of every saved piece (the
// parity; kd_plan.cpp places the pieces so that the ones that matter at any
// moment never overlap). The run keeps the live pieces in the RAM copy of
// the buffers. After a reset at position q the RAM copy is rebuilt from the
// parity: every piece whose source sector is still intact (after q) is read
// and XORed out, and every piece whose target sector is already written
// (before q) is recovered from that sector's new content by undoing its
// patch (such sections have no copy runs and no relocation) and XORed out;
// what stays are exactly the pieces that position q onward still need.
#include "kd_image.h"

namespace kd {

ImageRun g_run;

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

uint32_t signature_excluding(uint32_t crc, const Section &sec, const uint8_t *data, uint32_t n, uint32_t a,
                             bool is_new) {
  uint32_t k = 0;
  if (is_new) { // the ranges by new offset are ascending: found, not scanned
    for_each_excluded(sec, a, a + n, [&](uint32_t x0, uint32_t x1) {
      crc = signature(crc, data + k, x0 - a - k);
      k = x1 - a;
    });
    return signature(crc, data + k, n - k);
  }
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

void use_section_buffers(const Section &sec) {
  g_run.sec_B = sec.h.buffers();
  g_run.sec_I = sec.ninner;
  g_run.sec_start = sec.start_sector;
  g_run.sec_inner = sec.inner;
}

namespace {

bool is_internal(uint32_t b) { return b >= g_run.sec_B; }

uint32_t block_address(uint32_t b, uint32_t j) {
  if (!is_internal(b)) return g_run.table[b * g_run.bps + j];
  return (g_run.sec_start + g_run.sec_inner[b - g_run.sec_B]) * g_run.ss + j * g_run.bs;
}

} // namespace

uint32_t read_backup(uint32_t b, uint32_t off, uint8_t *dst, uint32_t n) {
  if (g_run.op == KD_OP_DRY_RUN) return KD_OK;
  while (n > 0) {
    uint32_t j = off / g_run.bs, in = off % g_run.bs;
    uint32_t k = std::min(n, g_run.bs - in);
    uint32_t addr = block_address(b, j) + in;
    uint32_t r = is_internal(b) ? KD_ReadImage(g_run.user, dst, addr, k) : KD_ReadBackupBlock(g_run.user, dst, addr, k);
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
  if (marker_on() && b + 1 == g_run.sec_B + g_run.sec_I) {
    std::memcpy(data + ss - 6, "KDLT", 4);
    data[ss - 2] = uint8_t(section);
    data[ss - 1] = uint8_t(section >> 8);
  }
  if ((g_ctx.flags & flag::kNoBackupWrite) || g_run.op == KD_OP_DRY_RUN) return KD_OK;
  const bool inner = is_internal(b);
  for (uint32_t j = 0; j < g_run.bps; j++) {
    uint32_t addr = block_address(b, j);
    const uint8_t *blk = data + j * g_run.bs;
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

bool find_marker(uint32_t *section) {
  uint8_t tail[6];
  // The marker's own buffer first: another buffer's last bytes are old
  // image bytes that could spell the marker by chance.
  for (uint32_t b = g_run.sec_B + g_run.sec_I; b-- > 0;) {
    const uint32_t before = g_ctx.last_error;
    if (read_backup(b, g_run.ss - 6, tail, 6) != KD_OK) { // a torn buffer holds no marker
      g_ctx.sticky = 0;
      g_ctx.last_error = before;
      continue;
    }
    if (std::memcmp(tail, "KDLT", 4) == 0) {
      *section = get_u16(tail + 4);
      return true;
    }
  }
  return false;
}

namespace {

// A buffer of the RAM copy that did not read back when the run resumed
// holds nothing: it is used only once its fill at this position wrote it
// again.
uint32_t buffer_in_ram(uint32_t b) {
  if (!g_run.lost || !g_run.lost[b]) return KD_OK;
  trace("Sylvane: Backup buffer %u could not be read and is not written again before its use\n", b);
  return fail(KD_ERR_PORT);
}

// Bytes beyond the new size in the last sector, and the sector write.
uint32_t write_target(const Section &sec, const Plan &p, uint32_t k) {
  const uint32_t ss = sec.ss;
  uint32_t len = sector_len(k, sec.h.new_size());
  uint8_t *buf = g_run.sector;
  if (len < ss) {
    if (marker_on() && uint64_t(sec.h.old_size()) < uint64_t(sec.h.new_size()) + ss && p.nbuf > 0) {
      // From buffer 0 at the same offset; an in-place fail-safe section takes
      // them from its last buffer 6 bytes earlier, clear of the marker.
      const uint32_t b = p.ifs ? p.nbuf - 1 : 0, shift = p.ifs ? 6 : 0;
      const uint32_t from = std::max(len, shift);
      std::memset(buf + len, 0xFF, from - len);
      if (g_run.ram_copy) {
        if (buffer_in_ram(b) != KD_OK) return g_ctx.last_error;
        std::memcpy(buf + from, g_run.ram_copy + b * ss + from - shift, ss - from);
      } else if (read_backup(b, from - shift, buf + from, ss - from) != KD_OK)
        return g_ctx.last_error;
    } else {
      std::memset(buf + len, 0xFF, ss - len);
    }
  }
  return write_sector(sec, p, k, buf);
}

} // namespace

uint32_t write_sector(const Section &sec, const Plan &p, uint32_t k, const uint8_t *buf) {
  const uint32_t ss = sec.ss, len = sector_len(k, sec.h.new_size());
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

namespace {

// Old bytes at section offset `off`: as flash holds them, or decoded from a
// compressed image.
uint32_t read_source(const Section &sec, uint32_t off, uint8_t *dst, uint32_t n) {
  return g_run.comp ? compressed_read_old(sec, off, dst, n) : read_image(sec, off, dst, n, "source");
}

// A piece read straight from the old image, at its place in dst.
uint32_t gather_from_source(const Section &sec, const Piece &pc, uint8_t *dst) {
  return read_source(sec, pc.src, dst + pc.dst, pc.len);
}

// A piece saved in the buffer sectors (offset / sector size is the buffer,
// the rest the position in it), read back or copied from their RAM copy.
uint32_t gather_from_buffers(const Section &sec, const Piece &pc, uint8_t *dst) {
  const uint32_t ss = sec.ss, b = uint32_t(pc.saved) / ss;
  if (!g_run.ram_copy) return read_backup(b, uint32_t(pc.saved) % ss, dst + pc.dst, pc.len);
  const uint32_t r = buffer_in_ram(b);
  if (r == KD_OK) std::memcpy(dst + pc.dst, g_run.ram_copy + pc.saved, pc.len);
  return r;
}

// The old bytes the sector at `pos` reads, into the work sector (0xFF
// where it reads none): KD_OK, or the failed read's result.
uint32_t gather_to_work(const Section &sec, const Plan &p, uint32_t pos) {
  std::memset(g_run.sector, 0xFF, sec.ss);
  for (uint32_t i = p.list_start[pos]; i < p.list_start[pos + 1]; i++) {
    const Piece &pc = p.pieces[i];
    const uint32_t r =
        pc.saved < 0 ? gather_from_source(sec, pc, g_run.sector) : gather_from_buffers(sec, pc, g_run.sector);
    if (r != KD_OK) return r;
  }
  return KD_OK;
}

// Gathers the old bytes the sector at `pos` reads (in place, or saved in
// the buffers), applies the patch and writes the sector.
uint32_t compute_and_write(const Section &sec, Plan &p, uint32_t pos) {
  const uint32_t k = p.order[pos];
  if (gather_to_work(sec, p, pos) != KD_OK) return g_ctx.last_error;
  uint32_t r = apply_block(&p, sec, k, g_run.sector);
  if (r != KD_OK) return fail(r);
  return g_run.comp ? compressed_write_sector(sec, p, k) : write_target(sec, p, k);
}

uint32_t step_done(uint32_t pos) {
  g_ctx.progress.steps_done = 2 * (pos + 1);
  update_progress();
  return g_ctx.last_error;
}

uint32_t update_buffered(const Section &sec, Plan &p, uint32_t t, uint32_t section) {
  const uint32_t ss = sec.ss;
  const bool direct = g_ctx.runtype & runtype::kDirect;
  uint32_t fi = 0; // fills by position
  uint32_t *by_pos = static_cast<uint32_t *>(mal_allocate_from_end(4ull * (p.nfills + 1ull)));
  if (!by_pos) return KD_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < p.nfills; i++) by_pos[i] = i;
  std::sort(by_pos, by_pos + p.nfills, [&](uint32_t a, uint32_t b) {
    return p.fills[a].pos != p.fills[b].pos ? p.fills[a].pos < p.fills[b].pos : a < b;
  });
  for (uint32_t pos = t / 2; pos < p.K; pos++) {
    // The buffers filled at this position (not again when resuming at 2p + 1).
    while (fi < p.nfills && p.fills[by_pos[fi]].pos < pos) fi++;
    for (; fi < p.nfills && p.fills[by_pos[fi]].pos == pos; fi++) {
      if (direct || t > 2 * pos) continue;
      const Fill &f = p.fills[by_pos[fi]];
      uint8_t *copy = g_run.ram_copy ? g_run.ram_copy + f.buffer * ss : g_run.scratch;
      for (uint32_t i = 0; i < f.piece_count; i++) {
        const Piece &pc = p.pieces[p.fill_pieces[f.piece_start + i]];
        uint32_t off = uint32_t(pc.saved) - f.buffer * ss;
        if (read_source(sec, pc.src, copy + off, pc.len) != KD_OK) return g_ctx.last_error;
      }
      if (write_backup(f.buffer, copy, f.cursor, section) != KD_OK) return g_ctx.last_error;
      if (g_run.lost) g_run.lost[f.buffer] = 0;
    }
    uint32_t r = compute_and_write(sec, p, pos);
    if (r == KD_OK) r = step_done(pos);
    if (r != KD_OK) return r;
  }
  return KD_OK;
}

uint32_t parity_add(const Section &sec, const Piece &pc, const uint8_t *value) {
  uint8_t *c = g_run.ram_copy + pc.saved;
  if (!value) {
    if (read_image(sec, pc.src, g_run.scratch, pc.len, "source") != KD_OK) return g_ctx.last_error;
    value = g_run.scratch;
  }
  for (uint32_t i = 0; i < pc.len; i++) c[i] ^= value[i];
  return KD_OK;
}

uint32_t update_parity(const Section &sec, Plan &p, uint32_t t, uint32_t section) {
  const uint32_t ss = sec.ss, q0 = t / 2;
  uint8_t *c = g_run.ram_copy;
  if (!c) {
    trace("Sylvane: In-place fail-safe section needs RAM for its %u buffer sectors\n", p.nbuf);
    return fail(KD_ERR_NO_MEMORY);
  }
  const size_t all = size_t(p.nbuf) * ss;
  if (p.K == 0) return KD_OK;
  if (t == 0) { // the parity of every saved piece, from the intact source
    std::memset(c, 0, all);
    for (uint32_t i = 0; i < p.npieces; i++)
      if (p.pieces[i].saved >= 0 && parity_add(sec, p.pieces[i], nullptr) != KD_OK) return g_ctx.last_error;
    for (uint32_t b = 0; b < p.nbuf; b++)
      if (write_backup(b, c + b * ss, ss, section) != KD_OK) return g_ctx.last_error;
    std::memset(c, 0, all);
  } else { // the RAM copy holds the parity read back from flash
    for (uint32_t a = p.add_start[std::min(q0 + 1, p.K)]; a < p.add_start[p.K]; a++)
      if (parity_add(sec, p.pieces[p.adds[a]], nullptr) != KD_OK) return g_ctx.last_error;
    for (uint32_t pos = 0; pos < q0; pos++) {
      uint32_t first = p.list_start[pos], last = p.list_start[pos + 1], k = p.order[pos];
      bool any = false;
      for (uint32_t i = first; i < last; i++) any |= p.pieces[i].saved >= 0;
      if (!any) continue;
      if (read_image(sec, k * ss, g_run.sector, sector_len(k, sec.h.new_size()), "target") != KD_OK)
        return g_ctx.last_error;
      uint32_t r = apply_block(&p, sec, k, g_run.sector, true);
      if (r != KD_OK) return fail(r);
      for (uint32_t i = first; i < last; i++)
        if (p.pieces[i].saved >= 0) parity_add(sec, p.pieces[i], g_run.sector + p.pieces[i].dst);
    }
  }
  for (uint32_t pos = q0; pos < p.K; pos++) {
    if (t == 0 || pos > q0) // pieces whose source sector is rewritten now
      for (uint32_t a = p.add_start[pos]; a < p.add_start[pos + 1]; a++) {
        const Piece &pc = p.pieces[p.adds[a]];
        if (read_image(sec, pc.src, c + pc.saved, pc.len, "source") != KD_OK) return g_ctx.last_error;
      }
    uint32_t r = compute_and_write(sec, p, pos);
    if (r != KD_OK) return r;
    for (uint32_t i = p.list_start[pos]; i < p.list_start[pos + 1]; i++) // consumed
      if (p.pieces[i].saved >= 0) std::memset(c + p.pieces[i].saved, 0, p.pieces[i].len);
    if ((r = step_done(pos)) != KD_OK) return r;
  }
  return KD_OK;
}

} // namespace

uint32_t update_section(const Section &sec, Plan &p, uint32_t t, uint32_t section) {
  const uint32_t ss = sec.ss;
  uint32_t nbuf = p.nbuf;
  g_run.ram_copy = nullptr;
  g_run.lost = nullptr;
  bool direct = g_ctx.runtype & runtype::kDirect;
  if (!direct && nbuf > 0) {
    if (uint64_t(nbuf) * (ss + 1) + 64 <= mal_free_bytes()) {
      g_run.ram_copy = static_cast<uint8_t *>(mal_allocate_from_end(uint64_t(nbuf) * ss));
      g_run.lost = static_cast<uint8_t *>(mal_allocate_from_end(nbuf));
      std::memset(g_run.ram_copy, 0, size_t(nbuf) * ss);
      std::memset(g_run.lost, 0, nbuf);
      // A resumed run takes the buffers back from flash. The one whose write
      // the reset cut can read back as a failure (a torn page): it is one
      // that this position fills again, from source sectors still intact,
      // so it counts as holding nothing until then. A parity section wrote
      // its buffers before its first sector and needs every one of them.
      if (t > 0 && t < 2 * p.K)
        for (uint32_t b = 0; b < nbuf; b++) {
          const uint32_t before = g_ctx.last_error;
          if (read_backup(b, 0, g_run.ram_copy + b * ss, ss) == KD_OK) continue;
          if (p.ifs) return g_ctx.last_error;
          trace("Sylvane: Backup buffer %u does not read back; its fill is done again\n", b);
          g_ctx.last_error = before;
          std::memset(g_run.ram_copy + b * ss, 0xFF, ss);
          g_run.lost[b] = 1;
        }
    } else if (g_run.op == KD_OP_DRY_RUN) {
      return fail(KD_ERR_DRY_RUN_RAM);
    }
  }
  g_ctx.progress.plan_sectors = p.K;
  g_ctx.progress.steps_done = t;
  g_ctx.progress.section_new = sec.h.new_size();
  uint32_t r = p.ifs && !direct ? update_parity(sec, p, t, section) : update_buffered(sec, p, t, section);
  if (r != KD_OK) return r;
  g_ctx.progress.steps_done = 2 * p.K;
  return KD_OK;
}

} // namespace kd
