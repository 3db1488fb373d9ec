// Section streams over the delta (raw, LZMA-alone over liblzma, chunked
// deflate over zlib) and the integer encodings read from them.
//
// The decoders allocate through a small pool per stream on the arena: a
// block they free is kept and handed back to the next request it fits, so
// re-initialising a decoder (rewinding an LZMA section, resetting inflate for
// the next chunk) does not grow the arena.
#include "kd_stream.h"

#include <lzma.h>
#include <zlib.h>

namespace kd {

namespace {
constexpr uint32_t kRawWindow = 8192;
constexpr uint32_t kChunkWindow = 4096;
constexpr uint32_t kChunkInput = 4608;
constexpr uint32_t kLzmaHeaderBytes = 13;
constexpr uint32_t kLzmaInput = 8192;
constexpr uint32_t kMinCompressed = 20;
constexpr int kPoolSlots = 12;

uint32_t stream_fail(uint32_t code) {
  if (!g_ctx.sticky) {
    g_ctx.sticky = code;
    trace("Sylvane: Delta stream failed [0x%08x]\n", code);
  }
  return fail(code);
}
} // namespace

struct ArenaPool {
  struct Slot {
    uint8_t *p;
    uint32_t size;
    bool used;
  } slot[kPoolSlots];
  int n;
  bool high; // takes its blocks from the arena's high end
  lzma_allocator lz; // hands the decoder this pool
};

ArenaPool *arena_pool_create(bool high_end) {
  auto *pool = static_cast<ArenaPool *>(high_end ? mal_allocate_from_end(sizeof(ArenaPool))
                                                 : mal_allocate(sizeof(ArenaPool)));
  if (pool) {
    pool->n = 0;
    pool->high = high_end;
    pool->lz = {arena_pool_lz_alloc, arena_pool_lz_free, pool};
  }
  return pool;
}

void *arena_pool_alloc(ArenaPool *pool, size_t bytes) {
  if (bytes > 0x7FFFFFF0u) return nullptr;
  for (int i = 0; i < pool->n; i++)
    if (!pool->slot[i].used && pool->slot[i].size >= bytes) {
      pool->slot[i].used = true;
      return pool->slot[i].p;
    }
  if (pool->n == kPoolSlots) return nullptr;
  uint8_t *p = static_cast<uint8_t *>(pool->high ? mal_allocate_from_end(uint32_t(bytes))
                                                 : mal_allocate(uint32_t(bytes)));
  if (!p) return nullptr;
  pool->slot[pool->n++] = {p, uint32_t(bytes), true};
  return p;
}

void arena_pool_free(ArenaPool *pool, void *p) {
  for (int i = 0; i < pool->n; i++)
    if (pool->slot[i].p == p) pool->slot[i].used = false;
}


static ArenaPool *pool_get(DeltaStream *s) {
  if (!s->pool) s->pool = arena_pool_create(false);
  return s->pool;
}

void *arena_pool_lz_alloc(void *opaque, size_t nmemb, size_t size) {
  return arena_pool_alloc(static_cast<ArenaPool *>(opaque), nmemb * size);
}
void arena_pool_lz_free(void *opaque, void *p) { arena_pool_free(static_cast<ArenaPool *>(opaque), p); }
void *arena_pool_z_alloc(void *opaque, unsigned items, unsigned size) {
  return arena_pool_alloc(static_cast<ArenaPool *>(opaque), size_t(items) * size);
}
void arena_pool_z_free(void *opaque, void *p) { arena_pool_free(static_cast<ArenaPool *>(opaque), p); }

void delta_stream_setup(DeltaStream *s, int index, uint32_t section_offset, uint32_t section_size) {
  *s = DeltaStream();
  s->section_offset = section_offset;
  s->section_size = section_size;
  int8_t mode = g_ctx.stream_mode;
  if (mode == 0)
    s->kind = StreamKind::Raw;
  else if (mode == -1 && (index == 0 || index == 1))
    s->kind = StreamKind::Chunked;
  else
    s->kind = section_size >= kMinCompressed ? StreamKind::Lzma : StreamKind::Raw;
  if (s->kind == StreamKind::Raw) s->total = section_size;
}

// ---- raw ----

static uint32_t raw_refill(DeltaStream *s) {
  uint32_t n = s->total - s->buf_pos < s->window ? s->total - s->buf_pos : s->window;
  s->valid = n;
  s->cursor = 0;
  if (n == 0) return KD_OK;
  return KD_ReadDeltaAt(s->buf, uint64_t(s->section_offset) + s->buf_pos, n);
}

// ---- LZMA ----

// The decoder's input callback: the next piece of the section.
static uint32_t delta_stream_pull(DeltaStream *s) {
  uint32_t n = s->remaining_in < kLzmaInput ? s->remaining_in : kLzmaInput;
  if (n == 0) return KD_OK;
  uint32_t r = KD_ReadDeltaAt(s->in, uint64_t(s->section_offset) + s->read_offset, n);
  if (r != KD_OK) return r;
  s->read_offset += kLzmaInput;
  s->remaining_in -= n;
  s->in_len = n;
  s->in_used = 0;
  return KD_OK;
}

static uint32_t lzma_start(DeltaStream *s) {
  lzma_stream *lz = static_cast<lzma_stream *>(s->lz);
  lzma_options_lzma opt{};
  uint8_t p = s->props[0];
  opt.pb = p / 45;
  opt.lp = (p % 45) / 9;
  opt.lc = p % 9;
  opt.dict_size = s->dict < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : s->dict;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_raw_decoder(lz, filters) != LZMA_OK) {
    trace("Sylvane: Not enough RAM for initLzma\n");
    return stream_fail(KD_ERR_NO_MEMORY);
  }
  s->read_offset = kLzmaHeaderBytes;
  s->remaining_in = s->section_size - kLzmaHeaderBytes;
  s->in_len = s->in_used = 0;
  return KD_OK;
}

// Decodes exactly n bytes into dst.
static uint32_t lzma_decode(DeltaStream *s, uint8_t *dst, uint32_t n) {
  lzma_stream *lz = static_cast<lzma_stream *>(s->lz);
  lz->next_out = dst;
  lz->avail_out = n;
  while (lz->avail_out > 0) {
    if (s->in_used == s->in_len) {
      if (s->remaining_in == 0) {
        trace("Sylvane: LZMA input ended at 0x%x of 0x%x\n", s->buf_pos, s->total);
        return stream_fail(KD_ERR_STREAM);
      }
      uint32_t r = delta_stream_pull(s);
      if (r != KD_OK) return r;
    }
    lz->next_in = s->in + s->in_used;
    lz->avail_in = s->in_len - s->in_used;
    lzma_ret ret = lzma_code(lz, LZMA_RUN);
    s->in_used = s->in_len - uint32_t(lz->avail_in);
    if ((ret == LZMA_STREAM_END && lz->avail_out > 0) || (ret != LZMA_OK && ret != LZMA_STREAM_END)) {
      trace("Sylvane: LZMA decode failed (%d) at 0x%x of 0x%x\n", int(ret), s->buf_pos, s->total);
      return stream_fail(KD_ERR_STREAM);
    }
  }
  return KD_OK;
}

static uint32_t lzma_open(DeltaStream *s, bool whole) {
  uint8_t hdr[kLzmaHeaderBytes];
  uint32_t r = KD_ReadDeltaAt(hdr, s->section_offset, kLzmaHeaderBytes);
  if (r != KD_OK) return r;
  if (g_ctx.flags & flag::kLogDeltaReads) {
    uint64_t a = g_ctx.delta_pos + s->section_offset;
    trace("Sylvane: Read from delta - offset 0x%08x%08x, size 0x%x, sig 0x%x\n", unsigned(a >> 32), unsigned(a),
          kLzmaHeaderBytes, signature(0, hdr, kLzmaHeaderBytes));
  }
  if (hdr[0] >= 225 || get_u32(hdr + 9) != 0) return stream_fail(KD_ERR_STREAM_HEADER);
  std::memcpy(s->props, hdr, 5);
  s->total = get_u32(hdr + 5);
  s->dict = get_u32(hdr + 1);
  if (whole || s->dict > s->total) s->dict = s->total;
  s->window = kRawWindow;
  ArenaPool *pool = pool_get(s);
  if (!pool) return stream_fail(KD_ERR_NO_MEMORY);
  if (whole) {
    s->buf = static_cast<uint8_t *>(mal_allocate(s->total ? uint64_t(s->total) : 1));
    if (!s->buf) {
      trace("Sylvane: Not enough RAM for decompressZ\n");
      return stream_fail(KD_ERR_NO_MEMORY);
    }
  } else {
    s->buf = static_cast<uint8_t *>(mal_allocate(kRawWindow));
  }
  void *mark = mal_allocate(0);
  lzma_stream *lz = static_cast<lzma_stream *>(mal_allocate(sizeof(lzma_stream)));
  s->in = static_cast<uint8_t *>(mal_allocate(kLzmaInput));
  if (!s->buf || !lz || !s->in) {
    trace("Sylvane: Not enough RAM for initLzma\n");
    return stream_fail(KD_ERR_NO_MEMORY);
  }
  *lz = LZMA_STREAM_INIT;
  lz->allocator = &pool->lz;
  s->lz = lz;
  if ((r = lzma_start(s)) != KD_OK) return r;
  s->buf_pos = 0;
  s->cursor = 0;
  if (whole) {
    r = lzma_decode(s, s->buf, s->total);
    lzma_end(lz);
    s->lz = nullptr;
    s->in = nullptr;
    mal_set_free_start(mark); // keep only the output
    pool->n = 0;
    if (r != KD_OK) return r;
    s->whole = true;
    s->valid = s->total;
    return KD_OK;
  }
  s->valid = s->total < s->window ? s->total : s->window;
  return lzma_decode(s, s->buf, s->valid);
}

static uint32_t lzma_refill(DeltaStream *s) {
  uint32_t n = s->total - s->buf_pos < s->window ? s->total - s->buf_pos : s->window;
  s->valid = n;
  s->cursor = 0;
  return n ? lzma_decode(s, s->buf, n) : KD_OK;
}

// ---- chunked deflate ----

static uint32_t chunk_refill(DeltaStream *s) {
  s->cursor = 0;
  s->valid = 0;
  if (s->buf_pos >= s->total) return KD_OK;
  uint32_t i = s->buf_pos / kChunkWindow;
  uint32_t want = s->total - s->buf_pos < kChunkWindow ? s->total - s->buf_pos : kChunkWindow;
  uint32_t clen = s->chunks[i + 1] - s->chunks[i];
  uint32_t r = KD_ReadDeltaAt(s->cbuf, uint64_t(s->section_offset) + s->chunks[i], clen);
  if (r != KD_OK) return r;
  z_stream *z = static_cast<z_stream *>(s->z);
  if (inflateReset(z) != Z_OK) return stream_fail(KD_ERR_STREAM);
  z->next_in = s->cbuf;
  z->avail_in = clen;
  z->next_out = s->buf;
  z->avail_out = want;
  int ret = inflate(z, Z_FINISH);
  if ((ret != Z_STREAM_END && ret != Z_OK) || z->avail_out != 0) return stream_fail(KD_ERR_STREAM);
  s->valid = want;
  return KD_OK;
}

static uint32_t delta_chunks_open(DeltaStream *s) {
  s->window = kChunkWindow;
  uint8_t head[512];
  uint32_t first = s->section_size < sizeof head ? s->section_size : uint32_t(sizeof head);
  if (first < 4) return stream_fail(KD_ERR_DELTA);
  uint32_t r = KD_ReadDeltaAt(head, s->section_offset, first);
  if (r != KD_OK) return r;
  s->total = get_u32(head);
  uint64_t n = (uint64_t(s->total) + kChunkWindow - 1) / kChunkWindow;
  uint64_t table = 4 + 2 * n;
  if (table > s->section_size) return stream_fail(KD_ERR_DELTA);
  s->nchunks = uint32_t(n);
  ArenaPool *pool = pool_get(s);
  s->cbuf = static_cast<uint8_t *>(mal_allocate(kChunkInput));
  s->buf = static_cast<uint8_t *>(mal_allocate(kChunkWindow));
  s->chunks = static_cast<uint32_t *>(mal_allocate(4ull * (n + 1ull)));
  uint8_t *sizes = static_cast<uint8_t *>(mal_allocate(2ull * n));
  z_stream *z = static_cast<z_stream *>(mal_allocate(sizeof(z_stream)));
  if (!pool || !s->cbuf || !s->buf || !s->chunks || (n && !sizes) || !z) return stream_fail(KD_ERR_NO_MEMORY);
  uint32_t in_head = first - 4 < 2 * n ? first - 4 : uint32_t(2 * n);
  std::memcpy(sizes, head + 4, in_head);
  if (table > first) {
    r = KD_ReadDeltaAt(sizes + in_head, uint64_t(s->section_offset) + first, uint32_t(table - first));
    if (r != KD_OK) return r;
  }
  // The chunk offsets summed in 64 bits and held to the section as they
  // go: a sum that wrapped would make a later chunk's length huge.
  uint64_t off = table;
  for (uint32_t i = 0; i < n; i++) {
    s->chunks[i] = uint32_t(off);
    uint32_t c = get_u16(sizes + 2 * i);
    if (c > kChunkInput) return stream_fail(KD_ERR_DELTA);
    off += c;
    if (off > s->section_size) return stream_fail(KD_ERR_DELTA);
  }
  s->chunks[n] = uint32_t(off);
  std::memset(z, 0, sizeof *z);
  z->zalloc = arena_pool_z_alloc;
  z->zfree = arena_pool_z_free;
  z->opaque = pool;
  if (inflateInit2(z, -15) != Z_OK) return stream_fail(KD_ERR_NO_MEMORY);
  s->z = z;
  s->buf_pos = 0;
  return chunk_refill(s);
}

uint32_t delta_section_open(DeltaStream *s) {
  if (s->opened) return stream_error();
  s->opened = true;
  bool whole = (g_ctx.stream_mode & 0x80) != 0;
  switch (s->kind) {
  case StreamKind::Raw:
    s->window = kRawWindow;
    s->buf = static_cast<uint8_t *>(mal_allocate(kRawWindow));
    if (!s->buf) return stream_fail(KD_ERR_NO_MEMORY);
    s->buf_pos = 0;
    return raw_refill(s);
  case StreamKind::Lzma:
    return lzma_open(s, whole);
  case StreamKind::Chunked:
    return delta_chunks_open(s);
  }
  return KD_OK;
}

uint8_t *delta_section_ram(DeltaStream *s) {
  if (s->opened) return s->whole ? s->buf : nullptr;
  s->opened = true;
  if (s->kind == StreamKind::Lzma) return lzma_open(s, true) == KD_OK ? s->buf : nullptr;
  if (s->kind == StreamKind::Chunked) return nullptr;
  s->buf = static_cast<uint8_t *>(mal_allocate(s->total ? uint64_t(s->total) : 1));
  if (!s->buf) {
    trace("Sylvane: Not enough RAM for decompressZ\n");
    stream_fail(KD_ERR_NO_MEMORY);
    return nullptr;
  }
  if (s->total && KD_ReadDeltaAt(s->buf, s->section_offset, s->total) != KD_OK) return nullptr;
  s->whole = true;
  s->window = s->valid = s->total;
  s->buf_pos = s->cursor = 0;
  return s->buf;
}

static uint32_t refill(DeltaStream *s) {
  switch (s->kind) {
  case StreamKind::Raw: return raw_refill(s);
  case StreamKind::Lzma: return lzma_refill(s);
  case StreamKind::Chunked: return chunk_refill(s);
  }
  return KD_OK;
}

// Moves the window on; reading past the decoded size is a broken delta.
static uint32_t next_window(DeltaStream *s) {
  if (s->whole || s->buf_pos + s->valid >= s->total) {
    trace("Sylvane: Read past the end of a delta stream\n");
    return stream_fail(KD_ERR_DELTA);
  }
  s->buf_pos += s->valid;
  uint32_t r = refill(s);
  if (r == KD_OK && s->valid == 0) return stream_fail(KD_ERR_DELTA);
  return r;
}

uint32_t delta_stream_read(DeltaStream *s, uint8_t *dst, uint32_t n) {
  if (!s->opened) {
    uint32_t r = delta_section_open(s);
    if (r != KD_OK) return r;
  }
  while (n > 0) {
    if (stream_error()) {
      std::memset(dst, 0, n);
      return stream_error();
    }
    if (s->cursor == s->valid) {
      if (next_window(s) != KD_OK) continue;
    }
    uint32_t k = s->valid - s->cursor < n ? s->valid - s->cursor : n;
    std::memcpy(dst, s->buf + s->cursor, k);
    s->cursor += k;
    dst += k;
    n -= k;
  }
  return KD_OK;
}

uint32_t stream_copy_into(DeltaStream *s, uint8_t *dst, uint32_t n) { return delta_stream_read(s, dst, n); }

template <bool kAdd>
static uint32_t stream_combine(DeltaStream *s, uint8_t *dst, uint32_t n) {
  if (!s->opened) {
    uint32_t r = delta_section_open(s);
    if (r != KD_OK) return r;
  }
  while (n > 0) {
    if (stream_error()) return stream_error();
    if (s->cursor == s->valid) {
      if (next_window(s) != KD_OK) continue;
    }
    uint32_t k = s->valid - s->cursor < n ? s->valid - s->cursor : n;
    const uint8_t *src = s->buf + s->cursor;
    for (uint32_t i = 0; i < k; i++) dst[i] = uint8_t(kAdd ? dst[i] + src[i] : dst[i] - src[i]);
    s->cursor += k;
    dst += k;
    n -= k;
  }
  return KD_OK;
}

uint32_t delta_stream_add(DeltaStream *s, uint8_t *dst, uint32_t n) { return stream_combine<true>(s, dst, n); }
uint32_t delta_stream_sub(DeltaStream *s, uint8_t *dst, uint32_t n) { return stream_combine<false>(s, dst, n); }

uint8_t delta_stream_read_u8(DeltaStream *s) {
  uint8_t b[1];
  delta_stream_read(s, b, 1);
  return b[0];
}
uint16_t delta_stream_read_u16(DeltaStream *s) {
  uint8_t b[2];
  delta_stream_read(s, b, 2);
  return get_u16(b);
}
uint32_t delta_stream_read_u32(DeltaStream *s) {
  uint8_t b[4];
  delta_stream_read(s, b, 4);
  return get_u32(b);
}
uint32_t delta_stream_read_var16(DeltaStream *s) {
  uint32_t v = delta_stream_read_u16(s);
  return v == 0xFFFF ? delta_stream_read_u32(s) : v;
}
uint32_t delta_stream_read_varint(DeltaStream *s) {
  uint32_t v = delta_stream_read_u8(s);
  if (v < 255) return v;
  v = delta_stream_read_u16(s);
  return v == 0xFFFF ? delta_stream_read_u32(s) : v;
}

int64_t delta_stream_read_svarint(DeltaStream *s) {
  uint32_t v = delta_stream_read_u8(s);
  bool four = false;
  if (v == 255) {
    v = delta_stream_read_u16(s);
    if (v == 0xFFFF) {
      v = delta_stream_read_u32(s);
      four = true;
    }
  }
  if (four && v == 0xFFFFFFFFu) return int64_t(delta_stream_read_u32(s));
  return (v & 1) ? -int64_t((uint64_t(v) + 1) / 2) : int64_t(v / 2);
}

uint32_t delta_stream_position(const DeltaStream *s) { return s->buf_pos + s->cursor; }

uint32_t delta_stream_seek(DeltaStream *s, uint32_t position) {
  if (!s->opened) {
    uint32_t r = delta_section_open(s);
    if (r != KD_OK) return r;
  }
  if (stream_error()) return stream_error();
  if (position > s->total) return stream_fail(KD_ERR_DELTA);
  if (position >= s->buf_pos && position < s->buf_pos + s->valid) {
    s->cursor = position - s->buf_pos;
    return KD_OK;
  }
  if (position == s->total) { // the end: nothing to decode
    s->buf_pos = s->total;
    s->valid = s->cursor = 0;
    return KD_OK;
  }
  if (s->whole) return stream_fail(KD_ERR_DELTA);
  if (s->kind == StreamKind::Lzma) {
    if (position < s->buf_pos) { // rewind and decode forward again
      uint32_t r = lzma_start(s);
      if (r != KD_OK) return r;
      s->buf_pos = 0;
      if ((r = lzma_refill(s)) != KD_OK) return r;
    }
    while (position >= s->buf_pos + s->valid) {
      s->buf_pos += s->valid;
      uint32_t r = lzma_refill(s);
      if (r != KD_OK) return r;
    }
    s->cursor = position - s->buf_pos;
    return KD_OK;
  }
  s->buf_pos = position - position % s->window;
  uint32_t r = refill(s);
  if (r != KD_OK) return r;
  s->cursor = position - s->buf_pos;
  return KD_OK;
}

// ---- memory cursors ----

uint32_t mem_read(MemCursor *c, uint8_t *dst, uint32_t n) {
  if (stream_error()) {
    std::memset(dst, 0, n);
    return stream_error();
  }
  if (n > c->size - c->pos) {
    std::memset(dst, 0, n);
    trace("Sylvane: Read past the end of a delta stream\n");
    return stream_fail(KD_ERR_DELTA);
  }
  std::memcpy(dst, c->start + c->pos, n);
  c->pos += n;
  return KD_OK;
}
uint16_t mem_u16(MemCursor *c) {
  uint8_t b[2];
  mem_read(c, b, 2);
  return get_u16(b);
}
uint32_t mem_u32(MemCursor *c) {
  uint8_t b[4];
  mem_read(c, b, 4);
  return get_u32(b);
}
uint32_t mem_varint(MemCursor *c) {
  uint8_t b[1];
  mem_read(c, b, 1);
  if (b[0] < 255) return b[0];
  uint32_t v = mem_u16(c);
  return v == 0xFFFF ? mem_u32(c) : v;
}

} // namespace kd
