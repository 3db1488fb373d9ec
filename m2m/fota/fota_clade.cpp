// The dictionary format of the compressed modem images (fota_clade.h).
#include "fota_clade.h"

#include <algorithm>
#include <cstring>

#include "fota_bits.h"

namespace {

using fotabits::Bits;
using fotabits::get32;
using fotabits::put32;

// Compresses and expands a modem image in units, each holding two 64-byte high blocks and one low
// block. The high blocks are coded forwards, one per half; the low block is coded backwards from
// the ends of both halves into the space they leave. Words are coded against three dictionaries at
// the start of the head, which is stored uncompressed and so must be read before a block is
// decoded. What does not fit goes to exception areas behind the code. Both directions derive the
// free room and the order of raw low blocks by the same steps, so they must change together.
constexpr uint32_t kBlock = 64, kWords = 16, kHalfBits = 512;
// A raw half takes a flag bit, a 12-bit exc1 index and 60 bytes: 1 + 12 + 480 = 493. Rounded up to
// 496, that leaves 16 bits, one short of kFieldBits (5 + 12), so a raw high half forces its unit's
// low block to be raw too.
constexpr uint32_t kMaxHighBits = 493, kRawHighBytes = 60;
constexpr uint32_t kRoomMax = 256, kFieldBits = 17;
constexpr uint32_t kExc1Entry = 32, kLine = 64;
// Real overflow offsets are multiples of 4 and these markers are not, so the two cannot be
// confused. Both fit the 24 bits that the two 12-bit pointer fields hold together.
constexpr uint32_t kNoOverflow = 0xFFFFFF, kRawLow = 0xFFFFFE;
constexpr uint32_t kInputStep = 8192;
constexpr uint32_t kDictBytes = FOTA_CLADE_DICT_WORDS * 4;

// Positions must rise, since extract works from the last and insert from the first. A hit costs 2
// + 11 + n bits, so the three types cost 15, 22 and 28 bits against 34 for a raw word.
struct Type {
  uint32_t n;
  uint8_t pos[15];
};
constexpr Type kTypes[3] = {{2, {1, 15}},
                            {9, {1, 2, 4, 5, 6, 7, 8, 9, 16}},
                            {15, {0, 1, 2, 4, 5, 7, 8, 9, 10, 15, 16, 17, 18, 19, 20}}};

// The key of w for type t (its residual bits taken out, last inserted
// first) and the residual bits.
uint32_t extract(uint32_t w, const Type &t, uint32_t *residual) {
  uint32_t r = 0;
  // Going down from the highest position keeps the lower ones valid while the word shrinks. For
  // type 0 (bits 1 and 15), 0x8002 gives residual 3 and key 0.
  for (int k = int(t.n) - 1; k >= 0; k--) {
    uint32_t p = t.pos[k];
    r |= ((w >> p) & 1u) << k;
    w = (w & ((1u << p) - 1)) | ((w >> (p + 1)) << p);
  }
  *residual = r;
  return w;
}

// Undoes extract by adding the lowest position first: in type 0, key 0 with residual 3 becomes
// 0x0002 and then 0x8002.
uint32_t insert(uint32_t w, const Type &t, uint32_t r) {
  for (uint32_t k = 0; k < t.n; k++) {
    uint32_t p = t.pos[k];
    w = (w & ((1u << p) - 1)) | (((r >> k) & 1u) << p) | ((w >> p) << (p + 1));
  }
  return w;
}

// The coder's lookup: per type, (word, index) pairs sorted by word, the
// lowest index first among equal words.
struct Lookup {
  // These point into the caller's work buffer, which must stay unchanged as long as find is used.
  const uint64_t *pairs[3]; // word << 32 | index, sorted
  // work must be aligned for uint64_t and hold three tables of FOTA_CLADE_DICT_WORDS 8-byte pairs.
  void build(const uint8_t *head, uint8_t *work) {
    for (int t = 0; t < 3; t++) {
      auto *p = reinterpret_cast<uint64_t *>(work) + t * FOTA_CLADE_DICT_WORDS;
      for (uint32_t i = 0; i < FOTA_CLADE_DICT_WORDS; i++) p[i] = uint64_t(get32(head + t * kDictBytes + 4 * i)) << 32 | i;
      std::sort(p, p + FOTA_CLADE_DICT_WORDS);
      pairs[t] = p;
    }
  }
  int find(int t, uint32_t key) const {
    const uint64_t *p = pairs[t], *end = p + FOTA_CLADE_DICT_WORDS;
    // Searching with index 0 lands on the word's lowest index, or on a larger word (or the end) if
    // the key is absent.
    const uint64_t *at = std::lower_bound(p, end, uint64_t(key) << 32);
    if (at == end || uint32_t(*at >> 32) != key) return -1;
    return int(*at & 0xFFFFFFFFu);
  }
};

// Codes the 16 words of a block (Bits marks an overflow).
template <typename Find>
void code_words(const uint8_t *block, Bits &b, Find find) {
  for (uint32_t k = 0; k < kWords; k++) {
    const uint32_t w = get32(block + 4 * k);
    bool done = false;
    // The types are tried from cheapest to dearest, so the first hit is also the shortest code.
    for (int t = 0; t < 3 && !done; t++) {
      uint32_t r = 0, key = extract(w, kTypes[t], &r);
      int idx = find(t, key);
      if (idx < 0) continue;
      b.put(uint32_t(t), 2);
      b.put(uint32_t(idx), 11);
      b.put(r, kTypes[t].n);
      done = true;
    }
    // Sixteen raw words make the longest code, 16 * 34 = 544 bits, which fits the callers' 80-byte
    // buffers but not a half.
    if (!done) {
      b.put(3, 2);
      b.put(w, 32);
    }
  }
}

// A bit source for the decoder.
struct Reader {
  virtual uint32_t get(uint32_t n) = 0;
  virtual bool over() const = 0;
};
struct BitsReader : Reader {
  Bits b;
  explicit BitsReader(const uint8_t *p, uint32_t bits, uint32_t from = 0) : b{const_cast<uint8_t *>(p), bits} {
    b.pos = from;
  }
  uint32_t get(uint32_t n) override { return b.get(n); }
  bool over() const override { return b.over; }
};

bool decode_words(Reader &in, const uint8_t *head, uint8_t *out) {
  for (uint32_t k = 0; k < kWords; k++) {
    uint32_t t = in.get(2), w;
    if (t == 3) {
      w = in.get(32);
    } else {
      uint32_t idx = in.get(11), r = in.get(kTypes[t].n);
      w = insert(get32(head + t * kDictBytes + 4 * idx), kTypes[t], r);
    }
    // Tested before the store, so a word built from missing bits is not written; earlier words of
    // the block stay in out.
    if (in.over()) return false;
    put32(out + 4 * k, w);
  }
  return true;
}

// A half's bit j of the low stream: written backwards from its last bit.
void put_back(uint8_t *half, uint32_t j, uint32_t bit) {
  // Bit j = 0 is bit 7 of byte 63. Bits are only set here, not cleared, so the half must start
  // zeroed.
  uint32_t pos = kHalfBits - 1 - j;
  if (bit) half[pos / 8] |= uint8_t(1u << (pos % 8));
}
uint32_t get_back(const uint8_t *half, uint32_t j) {
  uint32_t pos = kHalfBits - 1 - j;
  return (half[pos / 8] >> (pos % 8)) & 1u;
}
void put_back_bits(uint8_t *half, uint32_t *j, uint32_t v, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) put_back(half, (*j)++, (v >> i) & 1u);
}
uint32_t get_back_bits(const uint8_t *half, uint32_t *j, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; i++) v |= get_back(half, (*j)++) << i;
  return v;
}

// The room a half leaves for the low fields and code, from its high code
// (parsed again: the code says how long it is).
uint32_t room_of(uint32_t high_bits) {
  // The high code is rounded up to whole bytes: 493 bits use 496 and leave 16, while 100 bits use
  // 104 and leave 408, capped at 256. The room is thus a multiple of 8, and room / 8 - 1 fits in
  // five bits.
  uint32_t used = (high_bits + 7) / 8 * 8;
  return std::min(kRoomMax, kHalfBits - used);
}

uint32_t parse_high_bits(const uint8_t *half) {
  BitsReader r(half, kHalfBits);
  if (r.get(1)) return kMaxHighBits;
  for (uint32_t k = 0; k < kWords; k++) {
    uint32_t t = r.get(2);
    r.get(t == 3 ? 32 : 11 + kTypes[t].n);
  }
  return r.over() ? kHalfBits : r.b.pos;
}

// The result may be pad itself, so it lasts only until the next call with the same pad. An index
// past the region gives a block of zeros, which fills up units where one region is shorter.
const uint8_t *block_at(const uint8_t *region, uint32_t length, uint32_t index, uint8_t *pad) {
  uint32_t at = index * kBlock;
  if (at + kBlock <= length) return region + at;
  std::memset(pad, 0, kBlock);
  if (at < length) std::memcpy(pad, region + at, length - at);
  return pad;
}

// A unit takes two high blocks but one low block. With 200 high bytes (4 blocks, 2 units) and 200
// low bytes (4 units), the result is 4.
uint32_t units_of(const fota_clade_desc *d) {
  uint32_t nh = (d->high_length + kBlock - 1) / kBlock, nl = (d->low_length + kBlock - 1) / kBlock;
  return std::max((nh + 1) / 2, nl);
}

uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

}  // namespace

extern "C" {

void fota_clade_desc_read(const uint8_t *p, int mode, fota_clade_desc *d) {
  // Relies on code_offset being the first of ten consecutive 32-bit fields in the struct, in the
  // order of the stored words.
  uint32_t *w = &d->code_offset;
  for (int i = 0; i < 10; i++) w[i] = get32(p + 4 * i);
  // The two lengths sit at bytes 104 and 108 in mode 0 and at 48 and 52 otherwise, so p must cover
  // 112 or 56 bytes.
  const int hi = mode == 0 ? 26 : 12;
  d->high_length = get32(p + 4 * hi);
  d->low_length = get32(p + 4 * (hi + 1));
}

void fota_clade_desc_write(const fota_clade_desc *d, int mode, uint8_t *p) {
  const uint32_t *w = &d->code_offset;
  for (int i = 0; i < 10; i++) put32(p + 4 * i, w[i]);
  const int hi = mode == 0 ? 26 : 12;
  put32(p + 4 * hi, d->high_length);
  put32(p + 4 * (hi + 1), d->low_length);
}

// Scans for the first match, the same index Lookup::find returns, so the size agrees with the
// compressor without a work buffer. The half's flag bit is not counted.
uint32_t fota_clade_block_bits(const uint8_t *block, const uint8_t *head) {
  uint8_t tmp[80] = {};
  Bits b{tmp, sizeof tmp * 8};
  code_words(block, b, [&](int t, uint32_t key) {
    for (uint32_t i = 0; i < FOTA_CLADE_DICT_WORDS; i++)
      if (get32(head + t * kDictBytes + 4 * i) == key) return int(i);
    return -1;
  });
  return b.pos;
}

// Needs the head, high and low lengths set in d. The other fields and *out_length are filled at
// the end of the second pass, so an error leaves them as they were, though out may already be
// written.
int32_t fota_clade_compress(const uint8_t *image, fota_clade_desc *d, uint8_t *out, uint32_t room,
                            uint32_t *out_length, uint8_t *work) {
  if (!image || !d || !out || !out_length || !work) return FOTA_CLADE_ERR_ARGS;
  if (d->head_length < FOTA_CLADE_HEAD_MIN) return FOTA_CLADE_ERR_HEAD;
  Lookup lk;
  lk.build(image, work);
  auto find = [&](int t, uint32_t key) { return lk.find(t, key); };
  const uint8_t *high = image + d->head_length, *low = high + d->high_length;
  const uint32_t units = units_of(d);
  const uint32_t code_at = align(d->head_length, kLine), code_len = units * FOTA_CLADE_UNIT;
  if (uint64_t(code_at) + code_len > room) return FOTA_CLADE_ERR_ROOM;
  std::memset(out, 0, code_at + code_len);
  std::memcpy(out, image, d->head_length);
  // The exception areas grow behind the code in two passes: first their
  // sizes (the raw high blocks, the overflows, the raw low blocks), then
  // their bytes. One pass writes the code and collects them in `out` past
  // the code, as lists laid out after the pass.
  uint32_t n_exc1 = 0, exc2a = 0, n_raw_low = 0;
  // First pass: the sizes.
  uint8_t pad[kBlock];
  uint8_t unit[FOTA_CLADE_UNIT];
  struct Plan {
    uint32_t exc1_bytes, exc2a_bytes, exc2b_bytes;
  } plan{};
  // plan is zero in the first pass, so the area offsets count only in the second. Both passes must
  // make the same choices, or the bytes would not match the planned sizes.
  for (int pass = 0; pass < 2; pass++) {
    const uint32_t exc1_at = code_at + code_len;
    const uint32_t exc2a_at = exc1_at + plan.exc1_bytes;
    const uint32_t exc2b_at = exc2a_at + plan.exc2a_bytes;
    const uint32_t total = exc2b_at + plan.exc2b_bytes;
    if (pass == 1) {
      if (total > room) return FOTA_CLADE_ERR_ROOM;
      // Overflow bits are ORed in, and an exc1 entry uses only 4 of its 32 bytes, so the areas
      // must start as zeros.
      std::memset(out + exc1_at, 0, total - exc1_at);
    }
    n_exc1 = exc2a = n_raw_low = 0;
    for (uint32_t u = 0; u < units; u++) {
      std::memset(unit, 0, sizeof unit);
      uint32_t rooms[2];
      for (uint32_t h = 0; h < 2; h++) {
        uint8_t *half = unit + 64 * h;
        const uint8_t *blk = block_at(high, d->high_length, 2 * u + h, pad);
        uint8_t tmp[80] = {};
        Bits c{tmp, sizeof tmp * 8};
        code_words(blk, c, find);
        Bits hb{half, kHalfBits};
        if (1 + c.pos <= kMaxHighBits) {
          hb.put(0, 1);
          for (uint32_t i = 0; i < c.pos; i++) hb.put((tmp[i / 8] >> (i % 8)) & 1u, 1);
          rooms[h] = room_of(1 + c.pos);
        } else {
          // The index has 12 bits in the half, so 4095 is the last one that can be stored.
          if (n_exc1 >= 4096) return FOTA_CLADE_ERR_EXC;
          hb.put(1, 1);
          hb.put(n_exc1, 12);
          for (uint32_t i = 0; i < kRawHighBytes; i++) hb.put(blk[i], 8);
          if (pass == 1) std::memcpy(out + exc1_at + n_exc1 * kExc1Entry, blk + kRawHighBytes, 4);
          n_exc1++;
          rooms[h] = room_of(kMaxHighBits);
        }
      }
      // The low block.
      const uint8_t *lb = block_at(low, d->low_length, u, pad);
      uint8_t lc[80] = {};
      Bits lbits{lc, sizeof lc * 8};
      code_words(lb, lbits, find);
      const bool fields = rooms[0] >= kFieldBits && rooms[1] >= kFieldBits;
      uint32_t ptr = kRawLow;
      uint32_t cap0 = fields ? rooms[0] - kFieldBits : 0, cap1 = fields ? rooms[1] - kFieldBits : 0;
      uint32_t over = lbits.pos > cap0 + cap1 ? lbits.pos - cap0 - cap1 : 0;
      uint32_t over_bytes = (over + 7) / 8;
      // An overflow must fit one 64-byte line. With two rooms of 24 bits, 14 bits are left for
      // code, so a 544-bit block overflows by 530 bits, or 67 bytes, and is stored raw.
      if (fields && over_bytes <= kLine) {
        ptr = kNoOverflow;
        if (over) {
          uint32_t p = align(exc2a, 4);
          // No length is stored: the expander may read up to the end of the line, so an overflow
          // must not cross one. With exc2a at 50 and 20 bytes to add, 52 + 20 passes 64, so the
          // overflow starts at 64.
          if (p % kLine + over_bytes > kLine) p = align(p, kLine);
          ptr = p;
          if (pass == 1)
            for (uint32_t i = 0; i < over; i++) {
              uint32_t bit = (lc[(cap0 + cap1 + i) / 8] >> ((cap0 + cap1 + i) % 8)) & 1u;
              if (bit) out[exc2a_at + p + i / 8] |= uint8_t(1u << (i % 8));
            }
          exc2a = p + over_bytes;
        }
      }
      // Raw low blocks carry no index and are found by counting, so they must be stored in unit
      // order.
      if (ptr == kRawLow) {
        if (pass == 1) std::memcpy(out + exc2b_at + n_raw_low * kBlock, lb, kBlock);
        n_raw_low++;
      }
      for (uint32_t h = 0; fields && h < 2; h++) {
        uint8_t *half = unit + 64 * h;
        uint32_t j = 0;
        put_back_bits(half, &j, rooms[h] / 8 - 1, 5);
        // Half 0 gets the pointer's low 12 bits and half 1 the high 12.
        put_back_bits(half, &j, (ptr >> (12 * h)) & 0xFFF, 12);
        if (ptr == kRawLow) continue;
        uint32_t from = h == 0 ? 0 : cap0, n = h == 0 ? cap0 : cap1;
        for (uint32_t i = 0; i < n && from + i < lbits.pos; i++)
          put_back(half, j + i, (lc[(from + i) / 8] >> ((from + i) % 8)) & 1u);
      }
      if (pass == 1) std::memcpy(out + code_at + u * FOTA_CLADE_UNIT, unit, sizeof unit);
    }
    plan.exc1_bytes = align(n_exc1 * kExc1Entry, kLine);
    plan.exc2a_bytes = align(exc2a, kLine);
    plan.exc2b_bytes = n_raw_low * kBlock;
    if (pass == 1) {
      d->head_offset = 0;
      d->code_offset = code_at;
      d->code_length = code_len;
      d->exc1_offset = exc1_at;
      d->exc1_length = plan.exc1_bytes;
      d->exc2a_offset = exc2a_at;
      d->exc2a_length = plan.exc2a_bytes;
      d->exc2b_offset = exc2b_at;
      d->exc2b_length = plan.exc2b_bytes;
      *out_length = total;
    }
  }
  return FOTA_CLADE_OK;
}

// out must hold head, high and low regions together. work takes one input step followed by all
// three exception areas, and the results -3 to -7 tell which read failed.
int32_t fota_clade_expand(fota_clade_read_fn read, void *ctx, const fota_clade_desc *d, uint8_t *out, uint8_t *work,
                          uint32_t work_size) {
  if (!read || !d || !out || !work) return FOTA_CLADE_ERR_ARGS;
  if (d->head_length < FOTA_CLADE_HEAD_MIN) return FOTA_CLADE_ERR_HEAD;
  const uint32_t units = units_of(d);
  if (d->code_length < units * FOTA_CLADE_UNIT) return FOTA_CLADE_ERR_BOUNDS;
  const uint64_t need = uint64_t(kInputStep) + d->exc1_length + d->exc2a_length + d->exc2b_length;
  if (need > work_size) return -2;
  uint8_t *in = work, *exc1 = work + kInputStep, *exc2 = exc1 + d->exc1_length;
  if (read(ctx, d->head_offset, out, d->head_length) != 0) return -3;
  if (d->exc1_length && read(ctx, d->exc1_offset, exc1, d->exc1_length) != 0) return -4;
  if (d->exc2a_length && read(ctx, d->exc2a_offset, exc2, d->exc2a_length) != 0) return -5;
  if (d->exc2b_length && read(ctx, d->exc2b_offset, exc2 + d->exc2a_length, d->exc2b_length) != 0) return -6;
  // The dictionaries are used from the head already placed in out, so that read must come first.
  const uint8_t *head = out;
  uint8_t *high = out + d->head_length, *low = high + d->high_length;
  uint8_t blk[kBlock];
  uint32_t raw_low = 0;
  for (int pass = 0; pass < 2; pass++) { // the high region, then the low region
    for (uint32_t u0 = 0; u0 < units; u0 += kInputStep / FOTA_CLADE_UNIT) {
      uint32_t n = std::min(units - u0, kInputStep / FOTA_CLADE_UNIT);
      if (read(ctx, d->code_offset + u0 * FOTA_CLADE_UNIT, in, n * FOTA_CLADE_UNIT) != 0) return -7;
      for (uint32_t k = 0; k < n; k++) {
        const uint32_t u = u0 + k;
        const uint8_t *unit = in + k * FOTA_CLADE_UNIT;
        if (pass == 0) {
          for (uint32_t h = 0; h < 2; h++) {
            const uint8_t *half = unit + 64 * h;
            BitsReader r(half, kHalfBits);
            if (r.get(1)) {
              uint32_t idx = r.get(12);
              for (uint32_t i = 0; i < kRawHighBytes; i++) blk[i] = uint8_t(r.get(8));
              if (uint64_t(idx + 1) * kExc1Entry > d->exc1_length) return FOTA_CLADE_ERR_BOUNDS;
              std::memcpy(blk + kRawHighBytes, exc1 + idx * kExc1Entry, 4);
            } else if (!decode_words(r, head, blk)) {
              return FOTA_CLADE_ERR_DECODE;
            }
            // Blocks that only pad the last units are dropped, and a partial last block is cut to
            // the region's length.
            uint32_t at = (2 * u + h) * kBlock;
            if (at < d->high_length) std::memcpy(high + at, blk, std::min(kBlock, d->high_length - at));
          }
          continue;
        }
        uint32_t rooms[2] = {room_of(parse_high_bits(unit)), room_of(parse_high_bits(unit + 64))};
        const bool fields = rooms[0] >= kFieldBits && rooms[1] >= kFieldBits;
        uint32_t ptr = kRawLow, j[2] = {0, 0};
        if (fields) {
          ptr = 0;
          for (uint32_t h = 0; h < 2; h++) {
            // The stored room must equal the one derived from the high code; a mismatch means the
            // two streams do not belong together.
            if (get_back_bits(unit + 64 * h, &j[h], 5) != rooms[h] / 8 - 1) return FOTA_CLADE_ERR_DECODE;
            ptr |= get_back_bits(unit + 64 * h, &j[h], 12) << (12 * h);
          }
        }
        if (ptr == kRawLow) {
          // The count goes up even for padding units, because the compressor stored their raw
          // blocks too.
          if (uint64_t(raw_low + 1) * kBlock > d->exc2b_length) return FOTA_CLADE_ERR_BOUNDS;
          std::memcpy(blk, exc2 + d->exc2a_length + raw_low * kBlock, kBlock);
          raw_low++;
        } else {
          // Half 0's room, half 1's, then the overflow to the end of its line.
          struct Low : Reader {
            const uint8_t *unit, *ov;
            uint32_t cap0, cap1, ov_bits, pos = 0, j0, j1;
            bool bad = false;
            // Joins three pieces into one stream. With cap0 = 239 and cap1 = 7, position 240 is
            // the second code bit in half 1 and position 246 the first overflow bit.
            uint32_t get(uint32_t n) override {
              uint32_t v = 0;
              for (uint32_t i = 0; i < n; i++, pos++) {
                uint32_t bit;
                if (pos < cap0) bit = get_back(unit, j0 + pos);
                else if (pos < cap0 + cap1) bit = get_back(unit + 64, j1 + pos - cap0);
                else if (pos - cap0 - cap1 < ov_bits) bit = (ov[(pos - cap0 - cap1) / 8] >> ((pos - cap0 - cap1) % 8)) & 1u;
                else {
                  bad = true;
                  bit = 0;
                }
                v |= bit << i;
              }
              return v;
            }
            bool over() const override { return bad; }
          } lr;
          lr.unit = unit;
          lr.cap0 = rooms[0] - kFieldBits;
          lr.cap1 = rooms[1] - kFieldBits;
          lr.j0 = j[0];
          lr.j1 = j[1];
          lr.ov = nullptr;
          lr.ov_bits = 0;
          if (ptr != kNoOverflow) {
            if (ptr % 4 || ptr >= d->exc2a_length) return FOTA_CLADE_ERR_BOUNDS;
            lr.ov = exc2 + ptr;
            // Offset 84 is 20 bytes into its line, which leaves 44 bytes or 352 bits. That can
            // exceed the real overflow, but decoding stops after 16 words.
            lr.ov_bits = (kLine - ptr % kLine) * 8;
          }
          if (!decode_words(lr, head, blk)) return FOTA_CLADE_ERR_DECODE;
        }
        uint32_t at = u * kBlock;
        if (at < d->low_length) std::memcpy(low + at, blk, std::min(kBlock, d->low_length - at));
      }
    }
  }
  return FOTA_CLADE_OK;
}

}  // extern "C"
