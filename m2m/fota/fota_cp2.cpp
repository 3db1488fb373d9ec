// The block format of the compressed modem images (fota_cp2.h).
#include "fota_cp2.h"

#include <cstring>

#include "fota_bits.h"

namespace {

using fotabits::Bits;
using fotabits::get32;
using fotabits::put32;

constexpr uint32_t kWords = FOTA_CP2_BLOCK / 4;
constexpr uint32_t kMaxCoded = 48;
constexpr uint32_t kZeroBlock = 0xFFFFFF;
constexpr uint32_t kLine = 64;
constexpr uint32_t kListPerLine = 23;
constexpr uint32_t kTableBytes = 64;
constexpr uint32_t kSlotsPerLine[4] = {4, 2, 1, 1};

// Codes one block; the coded bits (over the room: more than kMaxCoded bytes).
uint32_t code_block(const uint8_t *block, const uint32_t seeds[4], uint8_t *out, uint32_t room) {
  uint32_t dict[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
  uint32_t next = 0;
  std::memset(out, 0, room);
  Bits b{out, room * 8};
  for (uint32_t k = 0; k < kWords; k++) {
    const uint32_t w = get32(block + 4 * k);
    if (w == 0) {
      b.put(0, 2);
      continue;
    }
    int exact = -1, upper = -1;
    for (uint32_t back = 1; back <= 4; back++) {
      uint32_t i = (next - back) & 3;
      if (exact < 0 && dict[i] == w) exact = (int)i;
      if (upper < 0 && (dict[i] >> 10) == (w >> 10)) upper = (int)i;
    }
    if (exact >= 0) {
      b.put(1, 2);
      b.put((uint32_t)exact, 2);
    } else if (upper >= 0) {
      b.put(2, 2);
      b.put((uint32_t)upper, 2);
      b.put(w & 0x3FF, 10);
      dict[upper] = w;
    } else {
      b.put(3, 2);
      b.put(w, 32);
      dict[next] = w;
      next = (next + 1) & 3;
    }
  }
  return b.over ? room * 8 + 1 : b.pos;
}

bool decode_block(const uint8_t *in, uint32_t bytes, const uint32_t seeds[4], uint8_t *out) {
  uint32_t dict[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
  uint32_t next = 0;
  Bits b{const_cast<uint8_t *>(in), bytes * 8};
  for (uint32_t k = 0; k < kWords; k++) {
    uint32_t w = 0;
    switch (b.get(2)) {
      case 0: break;
      case 1: w = dict[b.get(2)]; break;
      case 2: {
        uint32_t i = b.get(2);
        w = (dict[i] & ~0x3FFu) | b.get(10);
        dict[i] = w;
        break;
      }
      default:
        w = b.get(32);
        dict[next] = w;
        next = (next + 1) & 3;
    }
    if (b.over) return false;
    put32(out + 4 * k, w);
  }
  return true;
}

bool all_zero(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

}  // namespace

extern "C" {

void fota_cp2_desc_read(const uint8_t *p, fota_cp2_desc *d) {
  d->data_offset = get32(p + 48);
  d->data_length = get32(p + 52);
  d->meta_offset = get32(p + 56);
  d->meta_length = get32(p + 60);
  d->image_length = get32(p + 112);
  for (int i = 0; i < 4; i++) d->seeds[i] = get32(p + 116 + 4 * i);
}

void fota_cp2_desc_write(const fota_cp2_desc *d, uint8_t *p) {
  put32(p + 48, d->data_offset);
  put32(p + 52, d->data_length);
  put32(p + 56, d->meta_offset);
  put32(p + 60, d->meta_length);
  put32(p + 112, d->image_length);
  for (int i = 0; i < 4; i++) put32(p + 116 + 4 * i, d->seeds[i]);
}

uint32_t fota_cp2_block_bits(const uint8_t *block, const uint32_t seeds[4]) {
  if (all_zero(block, FOTA_CP2_BLOCK)) return 0;
  uint8_t tmp[FOTA_CP2_BLOCK + 8];
  return code_block(block, seeds, tmp, sizeof tmp);
}

int32_t fota_cp2_compress(const uint8_t *image, fota_cp2_desc *d, uint8_t *out, uint32_t room, uint32_t *out_length) {
  if (!image || !d || !out || !out_length) return FOTA_CP2_ERR_BUFFER;
  for (uint32_t s : d->seeds)
    if (s == 0) return FOTA_CP2_ERR_SEED;
  if (d->image_length == 0) return FOTA_CP2_ERR_LENGTH;
  if (d->image_length % FOTA_CP2_BLOCK) return FOTA_CP2_ERR_RANGE;
  const uint32_t n = d->image_length / FOTA_CP2_BLOCK;
  // First pass: the class of every block, and the area sizes.
  uint32_t count[4] = {};
  uint8_t coded[FOTA_CP2_BLOCK];
  for (uint32_t k = 0; k < n; k++) {
    const uint8_t *blk = image + k * FOTA_CP2_BLOCK;
    if (all_zero(blk, FOTA_CP2_BLOCK)) continue;
    uint32_t bits = code_block(blk, d->seeds, coded, kMaxCoded);
    uint32_t c = bits > kMaxCoded * 8 ? 3 : ((bits + 7) / 8 + 15) / 16 - 1;
    count[c]++;
  }
  uint32_t area[4], lines[4], at = 0;
  for (int c = 0; c < 4; c++) {
    lines[c] = (count[c] + kSlotsPerLine[c] - 1) / kSlotsPerLine[c];
    area[c] = at;
    at += lines[c] * kLine;
  }
  const uint32_t data_length = at;
  const uint32_t meta_offset = data_length, meta_length = 3 * n;
  uint32_t list_entries[4];
  uint32_t lists_at = meta_offset + meta_length, list_bytes = 0;
  for (int c = 0; c < 4; c++) {
    list_entries[c] = lines[c] * kSlotsPerLine[c] - count[c];
    list_bytes += (list_entries[c] + kListPerLine - 1) / kListPerLine * kLine;
  }
  const uint32_t total = lists_at + list_bytes + kTableBytes;
  if (total > room) return FOTA_CP2_ERR_BUFFER;
  std::memset(out, 0, total);
  // Second pass: place the blocks class by class, in image order.
  uint32_t used[4] = {};
  for (uint32_t k = 0; k < n; k++) {
    const uint8_t *blk = image + k * FOTA_CP2_BLOCK;
    uint8_t *meta = out + meta_offset + 3 * k;
    uint32_t m = kZeroBlock;
    if (!all_zero(blk, FOTA_CP2_BLOCK)) {
      uint32_t bits = code_block(blk, d->seeds, coded, kMaxCoded);
      uint32_t c = bits > kMaxCoded * 8 ? 3 : ((bits + 7) / 8 + 15) / 16 - 1;
      uint32_t size = (c + 1) * 16;
      uint32_t off = area[c] + (used[c] / kSlotsPerLine[c]) * kLine + (used[c] % kSlotsPerLine[c]) * size;
      used[c]++;
      if (c == 3) std::memcpy(out + off, blk, FOTA_CP2_BLOCK);
      else std::memcpy(out + off, coded, size);
      m = (off / 16) | c << 22;
    }
    meta[0] = (uint8_t)m, meta[1] = (uint8_t)(m >> 8), meta[2] = (uint8_t)(m >> 16);
  }
  // The class lists: the free slots of each class's last line.
  uint32_t p = lists_at;
  uint8_t *table = out + total - kTableBytes;
  for (uint32_t c = 0; c < 4; c++) {
    uint32_t size = (c + 1) * 16;
    Bits b{out + p, 0};
    uint32_t lines_of_list = (list_entries[c] + kListPerLine - 1) / kListPerLine;
    b.room_bits = lines_of_list * kLine * 8;
    for (uint32_t e = 0; e < list_entries[c]; e++) {
      uint32_t slot = count[c] + e;
      uint32_t off = area[c] + (slot / kSlotsPerLine[c]) * kLine + (slot % kSlotsPerLine[c]) * size;
      if (e && e % kListPerLine == 0) b.pos += 6;  // a line's last 6 bits stay zero
      b.put(off / 16, 22);
    }
    p += lines_of_list * kLine;
    uint32_t full = list_entries[c] / kListPerLine, rest = list_entries[c] % kListPerLine;
    put32(table + 8 * c, 0x48 + 16 * c);
    put32(table + 8 * c + 4, rest | full << 6);
  }
  for (uint32_t i = 0; i < 4; i++) {
    put32(table + 32 + 8 * i, 0x100 + 4 * i);
    put32(table + 36 + 8 * i, d->seeds[i]);
  }
  d->data_offset = 0;
  d->data_length = data_length;
  d->meta_offset = meta_offset;
  d->meta_length = meta_length;
  *out_length = total;
  return 0;
}

int32_t fota_cp2_expand(const uint8_t *in, uint32_t in_length, const fota_cp2_desc *d, uint32_t first, uint32_t count,
                        uint8_t *out) {
  if (!in || !d || !out) return FOTA_CP2_ERR_BUFFER;
  for (uint32_t s : d->seeds)
    if (s == 0) return FOTA_CP2_ERR_SEED;
  if (d->image_length == 0) return FOTA_CP2_ERR_LENGTH;
  const uint32_t n = d->image_length / FOTA_CP2_BLOCK;
  if (first > n || count > n - first) return FOTA_CP2_ERR_RANGE;
  if ((uint64_t)d->meta_offset + 3ull * n > in_length || d->meta_length < 3 * n ||
      (uint64_t)d->data_offset + d->data_length > in_length)
    return FOTA_CP2_ERR_RANGE;
  for (uint32_t k = first; k < first + count; k++) {
    const uint8_t *meta = in + d->meta_offset + 3 * k;
    uint32_t m = meta[0] | meta[1] << 8 | meta[2] << 16;
    uint8_t *dst = out + (k - first) * FOTA_CP2_BLOCK;
    if (m == kZeroBlock) {
      std::memset(dst, 0, FOTA_CP2_BLOCK);
      continue;
    }
    uint32_t off = (m & 0x3FFFFF) * 16, c = m >> 22, size = (c + 1) * 16;
    if ((off % kLine) % size != 0 || off % kLine + size > kLine) return FOTA_CP2_ERR_ALIGN;
    if ((uint64_t)off + size > d->data_length) return FOTA_CP2_ERR_AREA;
    const uint8_t *src = in + d->data_offset + off;
    if (c == 3) std::memcpy(dst, src, FOTA_CP2_BLOCK);
    else if (!decode_block(src, size, d->seeds, dst)) return FOTA_CP2_ERR_DECODE;
  }
  return 0;
}

}  // extern "C"
