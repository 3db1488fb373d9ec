// Component and image headers of a delta and the checks made on each
// component before anything is applied: versions, reverse deltas, the RAM
// test and the delta signature (CRC-32 over the component from byte 4 on).
#include "kd_engine.h"

namespace kd {

uint32_t KD_ReadComponentHeader(uint32_t header[12], uint64_t offset) {
  uint8_t bytes[kComponentHeaderBytes] = {};
  std::memset(header, 0, 12 * sizeof(uint32_t));
  uint32_t r = KD_GetDelta(g_ctx.user, bytes, offset, sizeof bytes);
  if (r != KD_OK) return r;
  for (int i = 0; i < 12; i++) header[i] = get_u32(bytes + 4 * i);
  return KD_OK;
}

bool KD_ParseImageHeader(const uint8_t *bytes, uint32_t available, ImageHeader *out) {
  std::memset(out, 0, sizeof *out);
  if (available < 28) return false;
  if (get_u32(bytes + 12) == 0) {
    // Short form: a fixed template around the delta's first word.
    out->w[0] = get_u32(bytes);
    out->w[1] = uint32_t(0u - get_u32(bytes + 4));
    out->w[9] = 1;
    out->w[10] = 0x10000;
    out->w[11] = 0x20000;
    out->w[13] = 1;
    out->length = 28;
    return true;
  }
  if (available < kImageHeaderBytes) return false;
  for (int i = 0; i < 25; i++) out->w[i] = get_u32(bytes + 4 * i);
  out->length = kImageHeaderBytes;
  if (available >= kSectionHeaderBytes) {
    out->extOldSize = get_u32(bytes + 100);
    out->extNewSize = get_u32(bytes + 104);
    out->extOldSig = get_u32(bytes + 108);
    out->extNewSig = get_u32(bytes + 112);
    out->length = kSectionHeaderBytes;
  }
  if (out->buffers() > kMaxBufferSectors) {
    fail(KD_ERR_TOO_MANY_BUFFERS);
  } else {
    g_ctx.flags = (g_ctx.flags & flag::kKeptMask) | out->flags();
    g_ctx.runtype |= out->runtype_flags();
  }
  return true;
}

uint32_t read_image_header(uint64_t offset, ImageHeader *out, bool with_extension) {
  uint8_t bytes[kSectionHeaderBytes] = {};
  uint32_t n = with_extension ? kSectionHeaderBytes : kImageHeaderBytes;
  uint32_t r = KD_ReadDeltaAt(bytes, offset, n);
  if (r != KD_OK) return r;
  if (!KD_ParseImageHeader(bytes, n, out)) return fail(KD_ERR_DELTA);
  if (out->buffers() > kMaxBufferSectors) {
    trace("Sylvane: Delta needs %u buffer sectors, at most %u\n", out->buffers(), kMaxBufferSectors);
    return fail(KD_ERR_TOO_MANY_BUFFERS);
  }
  return KD_OK;
}

// Writes a pattern over the free arena and reads it back; a RAM that aliases
// shows the later value in its first word.
static uint32_t ram_test() {
  bool verbose = g_ctx.flags & flag::kVerbose;
  if (verbose) trace("Sylvane: %s", "Beginning of check_memory\n");
  volatile uint32_t *first = reinterpret_cast<volatile uint32_t *>(g_arena.low);
  volatile uint32_t *end = reinterpret_cast<volatile uint32_t *>(g_arena.high);
  if (first >= end) return KD_OK;
  for (volatile uint32_t *p = first; p < end; p++) {
    uint32_t v = p == first ? 0x10E1u : 0x4D2u;
    *p = v;
    if (*p != v) {
      trace("Sylvane: RAM is corrupt (cant write to it) mem_addr 0x%08x mem 0x%08x\n",
            unsigned(reinterpret_cast<uintptr_t>(p)), unsigned(*p));
      return fail(KD_ERR_RAM_TEST);
    }
    if ((g_ctx.runtype & runtype::kWatchdog1) && (reinterpret_cast<uintptr_t>(p) & 0x1FFFF) == 0) watchdog();
  }
  if (*first != 0x10E1u) {
    if (*first == 0x4D2u)
      trace("Sylvane: RAM seems to be cyclic start_mem_addr 0x%08x \n", unsigned(reinterpret_cast<uintptr_t>(first)));
    else
      trace("Sylvane: RAM seems to be totally corrupted start_mem_addr 0x%08x \n",
            unsigned(reinterpret_cast<uintptr_t>(first)));
    return fail(KD_ERR_RAM_TEST);
  }
  if (verbose) trace("Sylvane: %s", "End of check_memory with succsess\n");
  return KD_OK;
}

static uint32_t delta_signature_check(const uint32_t header[12]) {
  constexpr uint32_t kPiece = 0x10000;
  bool verbose = g_ctx.flags & flag::kVerbose;
  uint64_t size = (uint64_t(header[6]) << 32) | header[1];
  void *mark = mal_allocate(0);
  uint8_t *buf = static_cast<uint8_t *>(mal_allocate(kPiece));
  if (!buf) return KD_ERR_NO_MEMORY;
  if (verbose) trace("Sylvane: %s", "Beginning of _dalta_calc_sig\n");
  uint32_t sig = 0;
  for (uint64_t off = 4; off < size;) {
    uint32_t n = uint32_t(size - off < kPiece ? size - off : kPiece);
    uint32_t r = KD_GetDelta(g_ctx.user, buf, g_ctx.delta_pos + off, n);
    if (r != KD_OK) {
      mal_set_free_start(mark);
      return fail(r);
    }
    sig = signature(sig, buf, n);
    if (g_ctx.flags & flag::kLogDeltaSig) trace("Sylvane: Delta intermediate signature value 0x%x\n", sig);
    if (g_ctx.flags & flag::kLogDeltaReads) {
      uint64_t a = g_ctx.delta_pos + off;
      trace("Sylvane: Read from delta - offset 0x%08x%08x, size 0x%x, sig 0x%x\n", unsigned(a >> 32), unsigned(a), n,
            signature(0, buf, n));
    }
    off += n;
    watchdog();
  }
  mal_set_free_start(mark);
  if (verbose) trace("Sylvane: %s", "End of _dalta_calc_sig\n");
  if (sig != header[0]) {
    trace("Sylvane: Error in delta signature - found 0x%08x expected 0x%08x\n", sig, header[0]);
    trace("Sylvane: Delta is corrupt (signature failure) [0x%08x]\n", KD_ERR_DELTA);
    return fail(KD_ERR_DELTA);
  }
  return KD_OK;
}

uint32_t KD_CheckComponent(const uint32_t header[12], bool full_check, uint32_t operation) {
  g_ctx.flags = (g_ctx.flags & flag::kKeptMask) | header[4];
  g_ctx.runtype = (g_ctx.runtype & runtype::kKeptMask) | header[5];
  if (operation != KD_OP_VERIFY && header[2] != kProtocolVersion) {
    trace("Sylvane: UPI version %x does not match delta version %x\n", kProtocolVersion, header[2]);
    return fail(KD_ERR_PROTOCOL);
  }
  if (header[3] != kScoutVersion) {
    trace("Sylvane: Delta scout version %x and UPI scout version %x do not match\n", header[3], kScoutVersion);
    return fail(KD_ERR_SCOUT);
  }
  if (header[5] & runtype::kReverse) {
    trace("Sylvane: The UPI was not compiled to support reverse delta.\n");
    return fail(KD_ERR_REVERSE);
  }
  if (!full_check) return KD_OK;
  if (g_ctx.flags & flag::kKeptMask) {
    uint32_t r = ram_test();
    if (r != KD_OK) return r;
  }
  return delta_signature_check(header);
}

} // namespace kd
