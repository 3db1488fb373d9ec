// The update of a compressed image section: the delta is computed on the
// decoded ("virtual") image, and the update decodes the old sectors that a
// sector's pieces need, applies the runs, encodes the new sector and writes
// the encoded bytes in place, with the buffers and the step counting of a
// plain section (kd_sector.cpp does the positions, calling back here for
// the old bytes and the sector write).
//
// Layout: decoded sector k is one block; its encoded bytes lie at the start
// of image sector k, the rest of that sector erased. Every block decodes on
// its own, so no decoder state is ever saved or resumed, and a sector whose
// write a reset cut only has to be encoded and written again. Signatures
// cover the bytes as flash holds them, so finding the resume step needs no
// decoding.
//
// Stream 0 begins with the image descriptors of the new and of the old image
// and the two (empty) decoder-state maps; the copy data follows them.
#include "kd_component.h"
#include "kd_image.h"

#include <cstdio>
#include <new>

namespace kd {

namespace {

constexpr uint32_t kWorkArea = 0x522F0;
constexpr uint32_t kRegionsEnd = 0x7FFFFFFF;
constexpr uint16_t kMapEnd = 0xFFFF;

struct TypeInfo {
  const char *name; // null: logged by number
  bool supported, encodes, whole_block;
};

TypeInfo type_info(uint32_t type) {
  switch (type) {
  case 1: return {"lzo", false, false, false};
  case 4: return {"core", true, false, false};
  case 6: return {"pkzip", true, true, false};
  case 7: return {"squashfs", true, true, true};
  case 8: return {"zImage", true, false, false};
  case 11: return {"lzma", false, false, false};
  case 12: return {"yaffs2", false, false, false};
  case 13: return {nullptr, true, false, false};
  case 14: return {"lz4", false, false, false};
  case 15: return {nullptr, true, true, false};
  case 16: return {"viva", false, false, false};
  case 17: return {"readfilecvecs", true, true, true};
  case 18: return {"romfsreadfilecvecs", true, true, false};
  case 19: return {"xz", false, false, false};
  default: return {nullptr, false, false, false};
  }
}

uint32_t bad_image(const char *what) {
  trace("Sylvane: Compressed image descriptor is corrupt: %s\n", what);
  if (!g_ctx.sticky) g_ctx.sticky = KD_ERR_DELTA;
  return fail(KD_ERR_DELTA);
}

} // namespace

struct CompressedImage {
  ImageDescriptor new_image, old_image;
  ArenaPool *pool = nullptr, *encoder_pool = nullptr; // apart, so that neither takes the other's blocks
  uint8_t *decoded = nullptr; // the old sector last decoded
  uint32_t decoded_sector = kNone;
  uint8_t *encoded = nullptr; // a sector as flash holds it
  uint8_t *out = nullptr;     // encoder output
  uint32_t out_room = 0;
};

uint32_t KD_SelectCompression(uint32_t type, bool *whole_block, ImageDescriptor *descriptor) {
  const TypeInfo t = type_info(type);
  if (g_ctx.flags & flag::kVerbose) {
    char number[12];
    std::snprintf(number, sizeof number, "%u", type);
    trace("Sylvane: compress update type is %s\n", t.name ? t.name : number);
  }
  if (!t.supported) {
    trace("Sylvane: Unsupported compression type %d\n", int(type));
    return fail(KD_ERR_COMPRESSION);
  }
  // Every supported type is a deflate variant with a 32 KiB window.
  register_deflate();
  if (whole_block) *whole_block = t.whole_block;
  if (descriptor) {
    descriptor->ops = compression_type(kTypeDeflate);
    descriptor->encodes = t.encodes;
  }
  return KD_OK;
}

namespace {

// An image descriptor from stream 0: u16 region count, u32 block size (the
// sector size here), per region {u16 kind, u32 gap, u32 decoded length (bit
// 31: one single block), u32 encoded length}, a closing record whose gap is
// 0x7FFFFFFF; per region its block table (each block's encoded size, var16),
// then alternating counts of entries to leave and to mark; u32 n and n bytes
// of codec parameters (the first two: the encoder's parameter word). Gaps
// hold stored sectors; regions start on sector boundaries.
uint32_t read_descriptor(const Section &sec, DeltaStream *s0, uint32_t type, uint32_t size, bool is_new,
                         ImageDescriptor *d) {
  const uint32_t ss = sec.ss;
  bool whole = false;
  uint32_t r = KD_SelectCompression(type, &whole, d);
  if (r != KD_OK) return r;
  d->nsectors = uint32_t((uint64_t(size) + ss - 1) / ss);
  d->sector_enc = static_cast<uint32_t *>(mal_allocate(4ull * d->nsectors + 4));
  if (!d->sector_enc) return KD_ERR_NO_MEMORY;
  const uint32_t nregions = delta_stream_read_u16(s0);
  const uint32_t block = delta_stream_read_u32(s0);
  if (stream_error()) return stream_error();
  if (block != ss) return bad_image("block size is not the sector size");
  if (nregions > d->nsectors + 1) return bad_image("region count");
  struct Region {
    uint32_t first, blocks, decoded, encoded;
  };
  void *mark = mal_allocate_from_end(0);
  Region *regions = static_cast<Region *>(mal_allocate_from_end(sizeof(Region) * (uint64_t(nregions) + 1)));
  if (!regions) return KD_ERR_NO_MEMORY;
  uint64_t pos = 0;
  auto decoded_len = [&](uint32_t k) { return sector_len(k, size); };
  for (uint32_t i = 0; i < nregions; i++) {
    delta_stream_read_u16(s0); // kind
    const uint32_t gap = delta_stream_read_u32(s0), dlen = delta_stream_read_u32(s0), elen = delta_stream_read_u32(s0);
    if (stream_error()) return stream_error();
    const bool single = dlen & 0x80000000u;
    const uint32_t len = dlen & 0x7FFFFFFF;
    if (gap % ss || pos + gap > size) return bad_image("gap");
    for (uint32_t k = uint32_t(pos / ss); k < (pos + gap) / ss; k++) d->sector_enc[k] = decoded_len(k) | kSectorStored;
    pos += gap;
    if (whole) pos = (pos + 3) & ~uint64_t(3);
    if (pos % ss || pos + len > size || (single && len > ss) || (i + 1 < nregions && len % ss))
      return bad_image("region bounds");
    regions[i] = Region{uint32_t(pos / ss), uint32_t((uint64_t(len) + ss - 1) / ss), len, elen};
    pos += len;
  }
  delta_stream_read_u16(s0);
  const uint32_t closing = delta_stream_read_u32(s0);
  delta_stream_read_u32(s0);
  delta_stream_read_u32(s0);
  if (stream_error()) return stream_error();
  if (closing != kRegionsEnd) return bad_image("region list end");
  if (pos != size) return bad_image("decoded size");
  for (uint32_t i = 0; i < nregions; i++) {
    const Region &g = regions[i];
    uint64_t encoded = 0;
    for (uint32_t b = 0; b < g.blocks; b++) {
      const uint32_t k = g.first + b, n = delta_stream_read_var16(s0);
      if (stream_error()) return stream_error();
      if (n == 0 || n > decoded_len(k)) return bad_image("block size");
      const bool stored = n == decoded_len(k);
      if (!stored && is_new && !d->encodes) {
        trace("Sylvane: Compression type %d cannot encode the block of sector %u\n", int(type), k);
        return fail(KD_ERR_COMPRESSION);
      }
      d->sector_enc[k] = n | (stored ? kSectorStored : 0);
      encoded += n;
    }
    if (encoded != g.encoded) return bad_image("region's encoded length");
    // Entries to leave and to mark (bit 30) alternate up to the end of the
    // table; every block decodes on its own here, so a mark changes nothing.
    for (uint64_t seen = 0; seen < g.blocks;) {
      const uint32_t leave = delta_stream_read_varint(s0);
      seen += leave;
      if (seen >= g.blocks) break;
      const uint32_t mark = delta_stream_read_varint(s0);
      if (stream_error()) return stream_error();
      if (leave == 0 && mark == 0) return bad_image("block marks");
      seen += mark;
    }
  }
  const uint32_t nparams = delta_stream_read_u32(s0);
  if (stream_error()) return stream_error();
  if (nparams > 64) return bad_image("codec parameters");
  uint8_t params[64] = {};
  delta_stream_read(s0, params, nparams);
  d->param = nparams >= 2 ? get_u16(params) : uint16_t(9u << 8);
  d->compression = kTypeDeflate | ((d->param & (1u << 12)) ? kDeflateWrapped : 0);
  mal_set_free_finish(mark);
  return stream_error();
}

// The decoder-state maps of both images: u16 sectors until 0xFFFF, each
// with an s16 count. Every block here decodes on its own, so a delta that
// saves states for sectors was built for another layout.
uint32_t read_state_maps(DeltaStream *s0) {
  for (int image = 0; image < 2; image++) {
    const uint16_t sector = delta_stream_read_u16(s0);
    if (stream_error()) return stream_error();
    if (sector != kMapEnd) return bad_image("decoder states are not used by this layout");
  }
  return KD_OK;
}

} // namespace

uint32_t compressed_read_old(const Section &sec, uint32_t off, uint8_t *dst, uint32_t n) {
  CompressedImage &c = *g_run.comp;
  const uint32_t ss = sec.ss;
  while (n > 0) {
    const uint32_t k = off / ss, in = off % ss, take = std::min(n, ss - in);
    if (k >= c.old_image.nsectors) return fail(KD_ERR_DELTA);
    if (c.decoded_sector != k) {
      c.decoded_sector = kNone;
      const uint32_t enc = c.old_image.sector_enc[k] & ~kSectorStored, len = sector_len(k, sec.h.old_size());
      if (read_image(sec, k * ss, c.encoded, enc, "source") != KD_OK) return g_ctx.last_error;
      if (c.old_image.sector_enc[k] & kSectorStored) {
        std::memcpy(c.decoded, c.encoded, len);
      } else if (c.old_image.ops->oneshot(c.encoded, enc, c.decoded, len, c.old_image.compression, c.pool) !=
                 int32_t(len)) {
        trace("Sylvane: Old sector 0x%x does not decode\n", k);
        return fail(KD_ERR_VERIFY);
      }
      c.decoded_sector = k;
    }
    std::memcpy(dst, c.decoded + in, take);
    dst += take;
    off += take;
    n -= take;
  }
  return KD_OK;
}

uint32_t compressed_write_sector(const Section &sec, const Plan &p, uint32_t k) {
  CompressedImage &c = *g_run.comp;
  const ImageDescriptor &d = c.new_image;
  const uint32_t len = sector_len(k, sec.h.new_size()), enc = d.sector_enc[k] & ~kSectorStored;
  std::memset(c.encoded, 0xFF, sec.ss);
  if (d.sector_enc[k] & kSectorStored) {
    std::memcpy(c.encoded, g_run.sector, len);
  } else {
    void *e = d.ops->encoder_open(d.param, c.encoder_pool);
    uint32_t produced = 0, consumed = 0;
    const int st = e ? d.ops->encode(e, g_run.sector, c.out, c.out_room, len, &produced, &consumed, true) : 2;
    if (e) d.ops->encoder_close(e);
    if (st != 1 || consumed != len || produced != enc) {
      trace("Sylvane: Sector 0x%x encodes to 0x%x bytes, the new image holds 0x%x\n", k, produced, enc);
      return fail(KD_ERR_NOT_TARGET);
    }
    std::memcpy(c.encoded, c.out, enc);
  }
  if (c.decoded_sector == k) c.decoded_sector = kNone; // its old bytes are gone from flash
  return write_sector(sec, p, k, c.encoded);
}

uint32_t KD_UpdateCompressedSection(const Section &sec, uint32_t index, uint32_t type, uint32_t pass, uint32_t status,
                                    Plan *plan) {
  if (g_run.op == KD_OP_REVERSE && !(g_ctx.runtype & runtype::kReverse)) {
    trace("Sylvane: Cannot apply reverse update for delta not generated as reverse delta\n");
    return fail(KD_ERR_NOT_REVERSE);
  }
  if (g_ctx.flags & flag::kInPlaceFailSafe) {
    trace("Sylvane: Instant fail safe on compressed is not supported\n");
    return fail(KD_ERR_NO_PORT);
  }
  uint32_t r = KD_SelectCompression(type, nullptr, nullptr);
  if (r != KD_OK) return r;
  if (sec.nex) { // signatures cover encoded bytes: a decoded range cannot be left out of them
    trace("Sylvane: Excluded ranges in a compressed image are not supported\n");
    return fail(KD_ERR_DELTA);
  }
  if ((r = KD_BuildSectorPlan(sec, plan, pass == 1, marker_on())) != KD_OK) return r;
  void *mem = mal_allocate(sizeof(CompressedImage));
  if (!mem) return KD_ERR_NO_MEMORY;
  auto *c = new (mem) CompressedImage();
  DeltaStream *s0 = &plan->st[0];
  if ((r = delta_stream_seek(s0, 0)) != KD_OK) return r;
  if ((r = read_descriptor(sec, s0, type, sec.h.new_size(), true, &c->new_image)) != KD_OK) return r;
  if ((r = read_descriptor(sec, s0, type, sec.h.old_size(), false, &c->old_image)) != KD_OK) return r;
  if (c->new_image.nsectors != plan->N || c->old_image.nsectors != plan->O) return bad_image("sector count");
  if (pass == 0) return KD_OK;
  if ((r = read_state_maps(s0)) != KD_OK) return r;
  plan->base_a = delta_stream_position(s0);
  // The work area holds the decoded old sector, a sector as flash holds it
  // and the encoder's output (room past a sector for the encoder's finish).
  const uint32_t ss = sec.ss;
  c->out_room = ss + ss / 8 + 1024;
  uint8_t *work = static_cast<uint8_t *>(mal_allocate(std::max<uint64_t>(kWorkArea, 2ull * ss + c->out_room)));
  c->pool = arena_pool_create(false);
  c->encoder_pool = arena_pool_create(false);
  if (!work || !c->pool || !c->encoder_pool) return KD_ERR_NO_MEMORY;
  c->decoded = work;
  c->encoded = work + ss;
  c->out = work + 2 * ss;
  // The codec's memory is taken now, from what the pool will hand back to
  // every later sector, not half-way through the section.
  if (c->new_image.encodes) {
    void *e = c->new_image.ops->encoder_open(c->new_image.param, c->encoder_pool);
    if (!e) return fail(KD_ERR_NO_MEMORY);
    c->new_image.ops->encoder_close(e);
  }
  g_run.comp = c;
  r = update_section(sec, *plan, status, index);
  g_run.comp = nullptr;
  return r;
}

} // namespace kd
