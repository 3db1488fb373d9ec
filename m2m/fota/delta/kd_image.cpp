// In-place image update with backup and resume: the set-up checks, the
// sections, pass 0 ("Scout": check the source, find where an interrupted
// run stopped) and pass 1 ("Updating", kd_sector.cpp), and the final wipe
// of the internal buffers.
//
// Steps: 2p = position p not started, 2p + 1 = its buffers saved and its
// sector not (fully) written, 2K = section done. Nothing is kept in RAM
// across resets: the resume step is found again from the sector signatures
// (and the "KDLT" marker in the last buffer when the delta asks for it).
//
// The contexts of all sections (header, lists, stream table) are read once
// in the set-up walk and kept in the arena for both passes; each pass then
// takes a mark, builds the section's plan above it and rolls back.
#include "kd_image.h"

namespace kd {

namespace {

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

// Does sector k hold its expected old (or new) content?
bool holds(const Section &sec, const Plan &p, uint32_t k, bool is_new, uint32_t *calc) {
  uint32_t size = is_new ? sec.h.new_size() : sec.h.old_size();
  uint32_t expected = is_new ? p.new_sig[k] : p.old_sig[k];
  if (!is_new && k >= p.O) return true; // beyond the old image
  if (!is_new && !p.have_sigs) return true;
  uint32_t sig = 0;
  const uint32_t before = g_ctx.last_error;
  if (image_signature(sec, k * g_run.ss, sector_len(k, size), is_new, &sig) != KD_OK) {
    // A failed read (the torn page of a sector whose write a reset cut)
    // counts as no match, not as the run's error.
    g_ctx.sticky = 0;
    g_ctx.last_error = before;
    return false;
  }
  *calc = sig;
  return sig == expected;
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
  // An in-place fail-safe section wrote its buffers before its first
  // sector: a started section resumes with them saved. A step already odd
  // stays: one more would skip the half-written sector at position n.
  if ((g_ctx.flags & flag::kInPlaceFailSafe) && step != 0 && n < p.K) step |= 1;
  return step;
}

uint32_t read_section_lists(Section *sec) {
  const ImageHeader &h = sec->h;
  sec->nex = h.excludes();
  sec->ninner = h.inner_buffers();
  uint64_t list = 12ull * sec->nex + 2ull * sec->ninner + 1 + 16;
  if (list > 0x1000000) return fail(KD_ERR_DELTA);
  sec->excl = static_cast<uint32_t *>(mal_allocate(12ull * sec->nex + 4));
  sec->inner = static_cast<uint16_t *>(mal_allocate(2ull * sec->ninner + 2));
  uint8_t *bytes = static_cast<uint8_t *>(mal_allocate(uint32_t(list)));
  if (!bytes || !sec->excl || !sec->inner) return KD_ERR_NO_MEMORY;
  uint32_t at = sec->offset + kSectionHeaderBytes;
  uint32_t r = KD_ReadDeltaAt(bytes, at, uint32_t(list));
  if (r != KD_OK) return r;
  for (uint32_t i = 0; i < 3 * sec->nex; i++) sec->excl[i] = get_u32(bytes + 4 * i);
  for (uint32_t e = 1; e < sec->nex; e++) // found by binary search: ascending by new offset, apart
    if (uint64_t(sec->excl[3 * e - 2]) + sec->excl[3 * e - 1] > sec->excl[3 * e + 1]) {
      trace("Sylvane: Excluded range %u is not after the one before it\n", e);
      return fail(KD_ERR_DELTA);
    }
  const uint8_t *q = bytes + 12 * sec->nex;
  for (uint32_t i = 0; i < sec->ninner; i++) sec->inner[i] = get_u16(q + 2 * i);
  q += 2 * sec->ninner;
  sec->stream_mode = int8_t(*q++);
  uint64_t off = uint64_t(at) + list;
  for (int i = 0; i < 4; i++) {
    sec->stream_size[i] = get_u32(q + 4 * i);
    sec->stream_off[i] = uint32_t(off);
    off += sec->stream_size[i];
  }
  mal_set_free_start(bytes); // the lists stay, the raw bytes go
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

// Reads the section at `offset` of the component: its header and lists.
uint32_t load_section(uint32_t offset, Section *sec) {
  std::memset(static_cast<void *>(sec), 0, sizeof *sec);
  sec->offset = offset;
  uint32_t keep_flags = g_ctx.flags;
  uint32_t r = read_image_header(offset, &sec->h, true);
  g_ctx.flags = keep_flags;
  if (r != KD_OK) return r;
  sec->ss = sec->h.sector_size();
  if (sec->ss == 0) {
    trace("Sylvane: dwStartAddress %08x is not sector aligned.\n", g_run.start_address);
    return fail(KD_ERR_PARAM);
  }
  if ((r = read_section_lists(sec)) != KD_OK) return r;
  sec->start_sector = section_start_sector(g_run.start_address, sec->h);
  return KD_OK;
}

uint32_t sectors_of(uint32_t size, uint32_t ss) { return uint32_t((uint64_t(size) + ss - 1) / ss); }

// An internal buffer lies outside every section's new image and outside the
// old image of every later section: buffer writes and the final wipe then
// never touch bytes that the update still reads or has written.
uint32_t check_internal_buffers(const Section *secs, uint32_t nsec) {
  for (uint32_t s = 0; s < nsec; s++)
    for (uint32_t i = 0; i < secs[s].ninner; i++) {
      uint32_t x = secs[s].start_sector + secs[s].inner[i];
      for (uint32_t o = 0; o < nsec; o++) {
        uint32_t start = secs[o].start_sector, ss = secs[o].ss;
        uint32_t end = start + sectors_of(o > s ? std::max(secs[o].h.old_size(), secs[o].h.new_size())
                                                : secs[o].h.new_size(),
                                          ss);
        if (x >= start && x < end) {
          trace("Sylvane: Internal buffer sector 0x%x of delta %d lies inside an image\n", x, int(s + 1));
          return fail(KD_ERR_DELTA);
        }
      }
    }
  return KD_OK;
}

// Makes `sec` the current section: the checks, the flags it brings and its
// buffers.
uint32_t enter_section(const Section &sec, uint32_t s) {
  if (s > 0 || sec.offset > 0) // bits 27 and 29 come from the section, the rest from the component
    g_ctx.flags = (g_ctx.flags & ~(flag::kStreamPositions | flag::kInPlaceFailSafe)) |
                  (sec.h.flags() & (flag::kStreamPositions | flag::kInPlaceFailSafe));
  if (g_ctx.flags & flag::kVerbose)
    trace("Sylvane: Delta parameters - deltaSig 0x%08x, deltaSize 0x%08x, numBuffers 0x%08x, newSize 0x%08x, "
          "oldSize 0x%08x, sector_size 0x%08x\n",
          sec.h.delta_sig(), sec.h.w[1], sec.h.buffers(), sec.h.new_size(), sec.h.old_size(), sec.h.sector_size());
  uint32_t need = sec.h.buffers();
  if (g_run.writing && g_run.nbackups < need) {
    trace("Sylvane: Number of supplied buffer 0x%08x is smaller than expected in delta 0x%08x\n", g_run.nbackups, need);
    return fail(KD_ERR_BACKUP_COUNT);
  }
  if (sec.h.frags() != 1) {
    trace("Sylvane: Number of fragments in section 0x%08x is not valid 0x%08x\n", s, sec.h.frags());
    return fail(KD_ERR_FRAGMENTS);
  }
  if (sec.ss != g_run.ss || g_run.start_address % sec.ss) {
    trace("Sylvane: dwStartAddress %08x is not sector aligned.\n", g_run.start_address);
    return fail(KD_ERR_PARAM);
  }
  if (sec.ss % g_run.bs) {
    trace("Sylvane: Block size mismatch - vcmG.sectorSz 0x%08x, g_block_sz 0x%08x, num_blocks_in_sect, 0x%08x\n",
          sec.ss, g_run.bs, sec.ss / g_run.bs);
    return fail(KD_ERR_BLOCK_SIZE);
  }
  if (sec.h.buffers() > g_run.B || sec.h.buffers() + sec.h.inner_buffers() > g_run.B + g_run.I) {
    trace("Sylvane: Section needs more buffers than its component\n");
    return fail(KD_ERR_DELTA);
  }
  g_run.comp = nullptr;
  g_ctx.stream_mode = sec.stream_mode;
  use_section_buffers(sec);
  return KD_OK;
}

// No buffer data stays in the image: every block of every section's
// internal buffers is erased, unless it already is (a finished update run
// again writes nothing).
uint32_t wipe_internal_buffers(const Section *secs, uint32_t nsec) {
  uint8_t *ff = g_run.sector, *seen = g_run.scratch;
  std::memset(ff, 0xFF, g_run.bs);
  for (uint32_t s = 0; s < nsec; s++)
    for (uint32_t i = 0; i < secs[s].ninner; i++)
      for (uint32_t j = 0; j < g_run.bps; j++) {
        uint32_t addr = (secs[s].start_sector + secs[s].inner[i]) * g_run.ss + j * g_run.bs;
        if (KD_ReadImage(g_run.user, seen, addr, g_run.bs) == KD_OK && std::memcmp(seen, ff, g_run.bs) == 0) continue;
        uint32_t r = KD_WriteBlock(g_run.user, addr, ff);
        if (r != KD_OK) return fail(r);
      }
  return KD_OK;
}

} // namespace

uint32_t KD_UpdateImage(void *user, uint32_t start_address, uint8_t *ram, uint32_t ram_size,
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
  if (op == KD_OP_UPDATE_SAVE) op = KD_OP_UPDATE; // the section contexts are kept for every operation
  g_run.op = op;
  g_run.bs = bs;
  g_run.writing = op == KD_OP_UPDATE || op == KD_OP_UPDATE_ONLY;
  uint64_t saved_pos = g_ctx.delta_pos;
  g_ctx.flags &= flag::kKeptMask;
  g_ctx.read = KD_ReadDeltaFile;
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
  // The backup buffers' block addresses (pBackupSectors holds blocks).
  // A run that does not write takes the buffer count as the delta says;
  // it still has to fit a list of block addresses.
  const uint64_t buffer_blocks = uint64_t(g_run.B) * g_run.bps;
  if (g_run.B > kMaxBufferSectors || buffer_blocks > 0x1000000) return finish(fail(KD_ERR_BACKUP_COUNT));
  g_run.table = static_cast<uint32_t *>(mal_allocate(4 * (buffer_blocks + 1)));
  g_run.sector = static_cast<uint8_t *>(mal_allocate(ss));
  g_run.scratch = static_cast<uint8_t *>(mal_allocate(ss));
  if (!g_run.table || !g_run.sector || !g_run.scratch) return finish(KD_ERR_NO_MEMORY);
  for (uint32_t i = 0; i < buffer_blocks; i++)
    g_run.table[i] = i < num_backup_sectors ? backup_sectors[i] : num_backup_sectors ? backup_sectors[num_backup_sectors - 1] : 0;
  // The sections: their contexts, the totals for the progress.
  bool several = h.flags() & flag::kSections;
  uint32_t nsec = several ? h.frags() : 1;
  if (nsec == 0 || nsec > 0xFFFF) return finish(fail(KD_ERR_FRAGMENTS));
  Section *secs = static_cast<Section *>(mal_allocate(sizeof(Section) * nsec));
  uint32_t *status = static_cast<uint32_t *>(mal_allocate(4ull * (nsec + 1ull)));
  bool *done = static_cast<bool *>(mal_allocate(nsec + 1ull));
  if (!secs || !status || !done) return finish(KD_ERR_NO_MEMORY);
  uint64_t total_old = 0, total_new = 0;
  uint32_t off = several ? kImageHeaderBytes : 0;
  for (uint32_t s = 0; s < nsec; s++) {
    Section &sec = secs[s];
    if ((r = load_section(off, &sec)) != KD_OK) return finish(r);
    if ((sec.h.flags() & flag::kCompressionMask) && (sec.h.flags() & flag::kInPlaceFailSafe)) {
      trace("Sylvane: This UPI does not support IFS on compressed images\n");
      return finish(fail(KD_ERR_IFS_COMPRESSED));
    }
    total_old += several ? sec.h.old_size() : sec.h.extOldSize;
    total_new += several ? sec.h.new_size() : sec.h.extNewSize;
    if (several) {
      uint64_t next = (uint64_t(off) + sec.h.delta_size() + 3) & ~uint64_t(3);
      if (sec.h.delta_size() == 0 || next > h.delta_size()) return finish(fail(KD_ERR_DELTA));
      off = uint32_t(next);
    }
  }
  g_ctx.flags = (g_ctx.flags & flag::kKeptMask) | h.flags();
  if (g_run.writing && (r = check_internal_buffers(secs, nsec)) != KD_OK) return finish(r);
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
      const Section &sec = secs[s];
      Plan plan;
      const uint32_t type = sec.h.flags() & flag::kCompressionMask;
      r = enter_section(sec, s);
      if (r == KD_OK)
        r = type ? KD_UpdateCompressedSection(sec, s, type, 0, 0, &plan) : KD_BuildSectorPlan(sec, &plan, false, marker_on());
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
    if (done[s]) continue;
    const Section &sec = secs[s];
    Plan plan;
    const uint32_t type = sec.h.flags() & flag::kCompressionMask;
    r = enter_section(sec, s);
    if (r == KD_OK && type) r = KD_UpdateCompressedSection(sec, s, type, 1, status[s], &plan);
    if (r == KD_OK && !type) r = KD_BuildSectorPlan(sec, &plan, true, marker_on());
    if (r == KD_OK && !type) r = update_section(sec, plan, status[s], s);
    g_ctx.progress.plan_sectors = 0;
    if (r == KD_OK) g_ctx.progress.bytes_written += sec.h.new_size();
    release();
    if (r != KD_OK) return finish(r);
    update_progress();
  }
  if (g_run.writing && (r = wipe_internal_buffers(secs, nsec)) != KD_OK) return finish(r);
  update_progress();
  return finish(KD_OK);
}

} // namespace kd
