// Relocation filter (see kd_reloc.h). Bytes before the start of the data
// handed in are never looked at: an x86 opcode must lie inside the data for
// the word behind it to count as a displacement.
#include "kd_reloc.h"

#include <algorithm>

namespace kd {

namespace {
constexpr uint32_t kLastRangeEnd = 0x3FFFFFFF;

uint32_t read_sub(DeltaStream *s, RelocSub *sub, bool keep) {
  uint32_t n = delta_stream_read_u16(s);
  delta_stream_read_u32(s); // move references minus 2: recomputed from the coverage
  uint32_t k = delta_stream_read_u16(s);
  if (stream_error()) return stream_error();
  RelocSub tmp;
  RelocSub *out = keep ? sub : &tmp;
  void *mark = mal_allocate(0);
  out->nmoves = n;
  out->nbuckets = k;
  uint32_t *cov = static_cast<uint32_t *>(mal_allocate(4 * n + 4));
  out->keys = static_cast<uint32_t *>(mal_allocate(4 * k + 4));
  out->bucket_first = static_cast<uint32_t *>(mal_allocate(4 * k + 4));
  out->bucket_count = static_cast<uint32_t *>(mal_allocate(4 * k + 4));
  out->shift = static_cast<uint32_t *>(mal_allocate(4 * n + 4));
  out->start = static_cast<uint32_t *>(mal_allocate(4 * n + 4));
  out->end = static_cast<uint32_t *>(mal_allocate(4 * n + 4));
  if (!cov || !out->keys || !out->bucket_first || !out->bucket_count || !out->shift || !out->start || !out->end)
    return KD_ERR_NO_MEMORY;
  for (uint32_t j = 0; j < n; j++) cov[j] = delta_stream_read_u32(s);
  uint32_t key = 0;
  for (uint32_t b = 0; b < k; b++) {
    key += delta_stream_read_u32(s);
    out->keys[b] = key;
    out->bucket_count[b] = 0;
  }
  for (uint32_t j = 0; j < n; j++) out->shift[j] = delta_stream_read_u32(s);
  for (uint32_t j = 0; j < n; j++) out->start[j] = delta_stream_read_u32(s);
  for (uint32_t j = 0; j < n; j++) out->end[j] = out->start[j] + delta_stream_read_u32(s);
  if (stream_error()) return stream_error();
  // Bucket lists: count the references of each bucket, then fill them.
  uint64_t first = 0, refs = 0;
  for (uint32_t j = 0; j < n; j++) {
    first += cov[j] & 0xFFFF;
    uint32_t count = cov[j] >> 16;
    if (first + count > k) {
      trace("Sylvane: Relocation table move %u outside its buckets\n", j);
      return fail(KD_ERR_DELTA);
    }
    for (uint32_t b = 0; b < count; b++) out->bucket_count[first + b]++;
    refs += count;
  }
  out->refs = static_cast<uint32_t *>(mal_allocate(4 * refs + 4));
  if (!out->refs) return KD_ERR_NO_MEMORY;
  uint32_t at = 0;
  for (uint32_t b = 0; b < k; b++) {
    out->bucket_first[b] = at;
    at += out->bucket_count[b];
    out->bucket_count[b] = 0;
  }
  first = 0;
  for (uint32_t j = 0; j < n; j++) {
    first += cov[j] & 0xFFFF;
    for (uint32_t b = 0; b < (cov[j] >> 16); b++) {
      uint32_t bk = uint32_t(first + b);
      out->refs[out->bucket_first[bk] + out->bucket_count[bk]++] = j;
    }
  }
  if (!keep) mal_set_free_start(mark);
  return KD_OK;
}

// The move for `key` that covers position i, or -1.
int64_t find_move(const RelocSub &sub, uint32_t key, uint32_t i) {
  uint32_t lo = 0, hi = sub.nbuckets; // first bucket whose key is above `key`
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (sub.keys[mid] > key)
      hi = mid;
    else
      lo = mid + 1;
  }
  if (lo == 0) return -1;
  uint32_t b = lo - 1;
  for (uint32_t r = 0; r < sub.bucket_count[b]; r++) {
    uint32_t j = sub.refs[sub.bucket_first[b] + r];
    if (sub.start[j] <= i && i <= sub.end[j]) return j;
  }
  return -1;
}

int32_t sext(uint32_t v, int bits) { return int32_t(v << (32 - bits)) >> (32 - bits); }
} // namespace

uint32_t reloc_read_tables(DeltaStream *s, RelocTables *t) {
  *t = RelocTables();
  uint8_t kinds[256];
  uint32_t n = 0;
  for (;;) {
    uint8_t k = delta_stream_read_u8(s);
    if (stream_error()) return stream_error();
    if (k == 0) break;
    if (n == sizeof kinds) return fail(KD_ERR_DELTA);
    kinds[n++] = k;
  }
  t->regions = static_cast<RelocRegion *>(mal_allocate(sizeof(RelocRegion) * (n + 1ull)));
  if (!t->regions) return KD_ERR_NO_MEMORY;
  for (uint32_t r = 0; r < n; r++) {
    RelocRegion &reg = t->regions[r];
    reg = RelocRegion();
    reg.nsub = kinds[r] & 0x0F;
    reg.kind = kinds[r] >> 4;
    reg.P = delta_stream_read_u32(s);
    for (uint32_t j = 0; j < reg.nsub; j++) {
      uint32_t e = read_sub(s, &reg.sub[j < 2 ? j : 0], j < 2);
      if (e != KD_OK) return e;
    }
    if (reg.P != 0) {
      reg.L = delta_stream_read_u32(s);
      reg.S = delta_stream_read_u32(s);
      reg.T = delta_stream_read_u32(s);
    } else {
      reg.L = kLastRangeEnd;
      reg.S = 0;
      reg.T = kLastRangeEnd;
    }
    if (stream_error()) return stream_error();
    t->nregions = r + 1;
    if (reg.P == 0) break;
  }
  t->current = t->nregions ? &t->regions[0] : nullptr;
  return KD_OK;
}

void reloc_clear(RelocTables *t) { t->current = nullptr; }

void reloc_select(RelocTables *t, uint32_t pos) {
  t->current = nullptr;
  for (uint32_t r = 0; r < t->nregions; r++) {
    const RelocRegion &reg = t->regions[r];
    if (uint64_t(reg.S) + reg.T > pos) {
      if (uint64_t(pos) + 3 >= reg.S) t->current = &reg;
      return;
    }
  }
}

void reloc_apply(const RelocTables *t, int64_t low, int64_t high, int64_t disp, uint8_t *data, uint32_t data_old,
                 uint32_t data_len, uint32_t keep_from, uint32_t keep_to) {
  if (!t || !t->current) return;
  const RelocRegion &reg = *t->current;
  if (reg.kind == 0 || reg.nsub == 0) return;
  bool branch = reg.kind >= 4;
  int isa = branch ? (reg.kind - 4 >= 2 ? 2 : reg.kind - 4) : -1; // 0 Thumb, 1 ARM, 2 x86
  bool odd = (disp & 1) != 0;
  if (branch && isa < 2 && odd) return;
  int64_t lo = std::max<int64_t>({int64_t(reg.P), low, int64_t(reg.S) - disp, int64_t(data_old)});
  int64_t hi = std::min<int64_t>({int64_t(reg.P) + reg.L - 3, high, int64_t(reg.S) + reg.T - disp - 3,
                                  int64_t(data_old) + data_len - 3});
  if (lo >= hi) return;
  auto at = [&](int64_t i) { return data + (i - data_old); };
  auto word = [&](int64_t i) { return get_u32(at(i)); };
  if (!branch) {
    for (int64_t i = (lo + 1) & ~int64_t(1); i < hi;) {
      uint32_t w = word(i);
      int64_t j = find_move(reg.sub[0], w, uint32_t(i));
      if (j >= 0) {
        put_u32(at(i), w - reg.sub[0].shift[j]);
        i += 4;
      } else {
        i += 2;
      }
    }
    return;
  }
  int step = isa == 0 ? 2 : isa == 1 ? 4 : 1;
  for (int64_t i = (lo + step - 1) / step * step; i < hi;) {
    uint32_t w = word(i);
    uint32_t pos = uint32_t(i);
    bool cand = false;
    uint32_t d = 0;
    int armkind = 0; // 1 load/store, 2 BLX, 3 B/BL
    if (isa == 0) {
      if ((w & 0xE800F800u) == 0xE800F000u) {
        cand = true;
        d = 2 * ((w >> 16) & 0x7FF) + uint32_t(sext(w & 0x7FF, 11)) * 4096u + 4;
      }
    } else if (isa == 1) {
      if ((pos & 3) == 0 && (w & 0x0E000000u) == 0x0A000000u) {
        cand = true;
        bool blx = (w >> 28) == 0xF;
        d = uint32_t(sext(w & 0xFFFFFF, 24)) * 4u + 8 + ((blx && (w & (1u << 24))) ? 2 : 0);
        armkind = blx ? 2 : 3;
      } else if ((pos & 3) == 0 && (w & 0x0F5F0000u) == 0x051F0000u) {
        cand = true;
        d = (w & (1u << 23)) ? (w & 0xFFC) + 8 : 8 - (w & 0xFFC);
        armkind = 1;
      }
    } else {
      uint8_t b1 = i - 1 >= int64_t(data_old) ? *at(i - 1) : 0;
      uint8_t b2 = i - 2 >= int64_t(data_old) ? *at(i - 2) : 0;
      if (((b1 == 0xE8 || b1 == 0xE9) && i - 1 >= int64_t(data_old)) ||
          (i - 2 >= int64_t(data_old) && b2 == 0x0F && b1 >= 0x80 && b1 <= 0x8F)) {
        cand = true;
        d = w;
      }
    }
    if (cand) {
      uint32_t target = pos + d;
      if (!(target >= keep_from && target < keep_to)) {
        int64_t j = find_move(reg.sub[0], target, pos);
        if (j >= 0) {
          uint32_t e = reg.sub[0].shift[j] + d - uint32_t(disp);
          uint32_t nw;
          if (isa == 0) {
            uint32_t lo16 = (w & 0xF800) | (((e - 4) >> 12) & 0x7FF);
            uint32_t hi16 = ((w >> 16) & 0xF800) | (((e - 4) >> 1) & 0x7FF);
            nw = lo16 | hi16 << 16;
          } else if (isa == 1) {
            if (armkind == 1) {
              nw = w & ~((1u << 23) | 0xFFCu);
              if (int32_t(e - 8) >= 0)
                nw |= ((e - 8) & 0xFFC) | (1u << 23);
              else
                nw |= (8 - e) & 0xFFC;
            } else if (armkind == 2) {
              nw = (w & 0xFE000000u) | ((e & 2) << 23) | (((e - 8) >> 2) & 0xFFFFFF);
            } else {
              nw = (w & 0xFF000000u) | (((e - 8) >> 2) & 0xFFFFFF);
            }
          } else {
            nw = e;
          }
          put_u32(at(i), nw);
          i += 4;
          continue;
        }
      }
    }
    if (reg.nsub >= 2 && (pos & 3) == 0 && !odd) {
      int64_t j = find_move(reg.sub[1], w, pos);
      if (j >= 0) put_u32(at(i), w - reg.sub[1].shift[j]);
    }
    i += step;
  }
}

} // namespace kd
