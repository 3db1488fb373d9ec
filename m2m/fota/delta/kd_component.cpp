// Compressed component streams and the compression-type table.
//
// Type 6 single-stream reads go through a random-access inflater: a set of
// windows over the decoded stream, each with its own saved decoder state,
// and checkpoints of the decoder spread over the stream (components above
// 0x280000 decoded bytes), so a read far from the current position decodes
// at most one checkpoint interval. A saved decoder state is zlib's inflate
// state and window copied by inflateCopy into one 45,056-byte slot (the
// slot's own bump allocator takes the copy), which holds everything inflate
// needs to continue: mode, bit buffer, window and code tables.
#include "kd_component.h"

#include "kd_stream.h"

#include <lzma.h>
#include <zlib.h>

#include <new>

namespace kd {

namespace {

// Reads and writes components through a port, using codecs from a table that the register
// functions fill. data_stream_open chooses the path from the descriptor: stored bytes go straight
// to the port, blocked components go block by block, type 6 single streams are coded piecewise,
// and other single streams are held whole in memory. Readers allocate from the arena's low end and
// writers from its high end, so one of each can be open and rolled back separately. Codecs, tail
// records and nested parameters must be set before the streams that use them. A writer is complete
// only after stream_close.
constexpr uint32_t kInputPiece = 4096;
constexpr uint32_t kOutputPiece = 4096;
// Up to this size one window holds the whole decoded stream. Its ring then needs no more memory
// than the ten windows of a larger stream, since 10 * 0x40000 = 0x280000.
constexpr uint32_t kOneWindowLimit = 0x280000;
constexpr uint32_t kWindowBytes = 0x40000;
constexpr uint32_t kWindows = 10;
constexpr uint32_t kMaxCheckpoints = 40;
constexpr uint32_t kCacheSlots = 50;
constexpr uint32_t kDeflateWindow = 32768;

CodecOps g_types[kCompressionTypes];
bool g_registered[kCompressionTypes];
const uint8_t *g_tails = nullptr;
uint32_t g_tails_len = 0;

// ---- deflate -------------------------------------------------------------

struct Inflater {
  z_stream z;
  uint8_t compression;
  bool live; // z holds an initialised inflate state
};

// zlib takes a negative value as raw deflate without header or checksum, and a positive one as a
// zlib-wrapped stream.
int window_bits(uint8_t compression) { return (compression & kDeflateWrapped) ? 15 : -15; }

// With an existing record the decoder is reset in place, which is how restart goes back to the
// stream's beginning without taking another record from the pool.
void *inflate_open(void *existing, ArenaPool *pool, uint8_t compression) {
  auto *d = static_cast<Inflater *>(existing);
  if (!d) {
    d = static_cast<Inflater *>(arena_pool_alloc(pool, sizeof(Inflater)));
    if (!d) return nullptr;
    std::memset(d, 0, sizeof *d);
  }
  // The old state must be released before the memset wipes the pointers to it.
  if (d->live) inflateEnd(&d->z);
  std::memset(&d->z, 0, sizeof d->z);
  d->z.zalloc = arena_pool_z_alloc;
  d->z.zfree = arena_pool_z_free;
  d->z.opaque = pool;
  d->compression = compression;
  d->live = inflateInit2(&d->z, window_bits(compression)) == Z_OK;
  return d->live ? d : nullptr;
}

// The decoder keeps a pointer into the caller's buffer, so those bytes must stay in place until
// they are consumed.
void inflate_set_input(void *decoder, const uint8_t *input, uint32_t n) {
  auto *d = static_cast<Inflater *>(decoder);
  d->z.next_in = const_cast<uint8_t *>(input);
  d->z.avail_in = n;
}

int32_t inflate_run(void *decoder, uint8_t *out, uint32_t n) {
  auto *d = static_cast<Inflater *>(decoder);
  d->z.next_out = out;
  d->z.avail_out = n;
  int r = inflate(&d->z, Z_NO_FLUSH);
  // Z_BUF_ERROR with no input left only means that more input is needed; the call then returns the
  // bytes made so far, possibly 0. With input left it counts as an error.
  if (r != Z_OK && r != Z_STREAM_END && !(r == Z_BUF_ERROR && d->z.avail_in == 0)) return -2;
  return int32_t(n - d->z.avail_out);
}

// The slot: a header {u32 bytes used, z_stream} then the bump area inflateCopy
// allocates the copied state and window from.
struct SnapshotHeader {
  // Offset of the next free byte from the slot's start, header included.
  uint32_t used;
  uint32_t room;
  z_stream z;
};
// Rounded to 16 so that the first block bump_alloc hands out begins at a multiple of 16 from the
// slot's start.
constexpr uint32_t kSnapshotHeader = (sizeof(SnapshotHeader) + 15u) & ~15u;

void *bump_alloc(void *opaque, unsigned items, unsigned size) {
  auto *slot = static_cast<uint8_t *>(opaque);
  auto *h = reinterpret_cast<SnapshotHeader *>(slot);
  // The product is taken in 64 bits and rounded up to 16, so 100 bytes occupy 112. A null return
  // makes inflateCopy fail, and inflate_save then answers 0.
  uint64_t want = (uint64_t(items) * size + 15u) & ~uint64_t(15);
  if (h->used + want > h->room) return nullptr;
  void *p = slot + h->used;
  h->used += uint32_t(want);
  return p;
}
// Nothing is freed singly: the next inflate_save into the slot starts again behind the header.
void bump_free(void *, void *) {}

// Returns the bytes used, or 0 on failure. The record holds pointers into itself, so a snapshot
// must be restored from the address where it was saved and cannot be moved with memcpy.
uint32_t inflate_save(void *decoder, uint8_t *record, uint32_t room) {
  auto *d = static_cast<Inflater *>(decoder);
  if (!d->live || room < kSnapshotHeader) return 0;
  auto *h = new (record) SnapshotHeader{kSnapshotHeader, room, {}};
  // inflateCopy allocates with the source's allocator: point it at the slot.
  alloc_func za = d->z.zalloc;
  free_func zf = d->z.zfree;
  voidpf op = d->z.opaque;
  d->z.zalloc = bump_alloc;
  d->z.zfree = bump_free;
  d->z.opaque = record;
  int r = inflateCopy(&h->z, &d->z);
  // The live decoder gets its own allocator back at once; otherwise its pool blocks would later be
  // released through bump_free, which does nothing.
  d->z.zalloc = za;
  d->z.zfree = zf;
  d->z.opaque = op;
  return r == Z_OK ? h->used : 0;
}

bool inflate_restore(void *decoder, const uint8_t *record) {
  auto *d = static_cast<Inflater *>(decoder);
  auto *h = reinterpret_cast<SnapshotHeader *>(const_cast<uint8_t *>(record));
  // The pool is known only through the decoder's opaque field, so it is read before the stream is
  // overwritten.
  ArenaPool *pool = static_cast<ArenaPool *>(d->z.opaque);
  // Releasing the old state first lets the pool reuse its blocks for the incoming copy.
  if (d->live) inflateEnd(&d->z);
  d->live = false;
  // The copy must live in the pool, not in the slot, and inflateCopy uses the source's allocator.
  // The snapshot's own allocator is put back afterwards, so the same snapshot can be restored
  // again.
  h->z.zalloc = arena_pool_z_alloc;
  h->z.zfree = arena_pool_z_free;
  h->z.opaque = pool;
  int r = inflateCopy(&d->z, &h->z);
  h->z.zalloc = bump_alloc;
  h->z.zfree = bump_free;
  h->z.opaque = const_cast<uint8_t *>(record);
  d->live = r == Z_OK;
  if (!d->live) {
    // Even after a failed copy the record names its pool, which the next restore reads from
    // opaque.
    d->z.zalloc = arena_pool_z_alloc;
    d->z.zfree = arena_pool_z_free;
    d->z.opaque = pool;
  }
  // The copied input pointer belongs to the time of the save. Input has to be read again from the
  // compressed position the caller noted with the snapshot.
  d->z.next_in = nullptr;
  d->z.avail_in = 0;
  return d->live;
}

// Decodes a whole stream in one call. Only a stream that reaches its end within room succeeds;
// truncated input or too little room gives -1. A shorter result is returned as its length, for the
// caller to compare.
int32_t inflate_oneshot(const uint8_t *in, uint32_t n, uint8_t *out, uint32_t room, uint8_t compression,
                        ArenaPool *pool) {
  z_stream z{};
  z.zalloc = arena_pool_z_alloc;
  z.zfree = arena_pool_z_free;
  z.opaque = pool;
  if (inflateInit2(&z, window_bits(compression)) != Z_OK) return -1;
  z.next_in = const_cast<uint8_t *>(in);
  z.avail_in = n;
  z.next_out = out;
  z.avail_out = room;
  int r = inflate(&z, Z_FINISH);
  int32_t produced = int32_t(room - z.avail_out);
  inflateEnd(&z);
  return r == Z_STREAM_END ? produced : -1;
}

struct Deflater {
  z_stream z;
};

void *deflate_open(uint16_t param, ArenaPool *pool) {
  auto *e = static_cast<Deflater *>(arena_pool_alloc(pool, sizeof(Deflater)));
  if (!e) return nullptr;
  std::memset(e, 0, sizeof *e);
  e->z.zalloc = arena_pool_z_alloc;
  e->z.zfree = arena_pool_z_free;
  e->z.opaque = pool;
  // Bits 8 to 11 hold the level, capped at 9, and bit 12 selects the zlib wrapper: 0x1600 means
  // level 6, wrapped.
  int level = (param >> 8) & 0xF;
  if (level > 9) level = 9;
  int bits = (param & (1u << 12)) ? 15 : -15;
  return deflateInit2(&e->z, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) == Z_OK ? e : nullptr;
}

// Encoders share this result: 1 when the stream has ended, 0 when the call may be repeated with
// more input or room, 2 on error.
int deflate_run(void *encoder, const uint8_t *in, uint8_t *out, uint32_t room, uint32_t n, uint32_t *produced,
                uint32_t *consumed, bool finish) {
  auto *e = static_cast<Deflater *>(encoder);
  e->z.next_in = const_cast<uint8_t *>(in);
  e->z.avail_in = n;
  e->z.next_out = out;
  e->z.avail_out = room;
  int r = deflate(&e->z, finish ? Z_FINISH : Z_NO_FLUSH);
  *produced = room - e->z.avail_out;
  *consumed = n - e->z.avail_in;
  if (r == Z_STREAM_END) return 1;
  if (r == Z_OK || r == Z_BUF_ERROR) return 0;
  return 2;
}

// The record goes back to its pool too, so that an encoder opened per block
// reuses the same blocks.
void deflate_close(void *encoder) {
  auto *e = static_cast<Deflater *>(encoder);
  // The encoder's state goes back first, because the record freed next is what points to it.
  deflateEnd(&e->z);
  arena_pool_free(static_cast<ArenaPool *>(e->z.opaque), e);
}

// ---- LZMA-alone ----------------------------------------------------------

struct LzmaCoder {
  lzma_stream s;
  // s.allocator points at this member, so it has to sit in the same record and stay at its address
  // until lzma_end.
  lzma_allocator alloc;
};

int32_t lzma_oneshot(const uint8_t *in, uint32_t n, uint8_t *out, uint32_t room, uint8_t, ArenaPool *pool) {
  lzma_allocator alloc{arena_pool_lz_alloc, arena_pool_lz_free, pool};
  lzma_stream s = LZMA_STREAM_INIT;
  s.allocator = &alloc;
  // The decoder gets no memory limit of its own; what the pool can supply is the limit.
  if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) return -1;
  s.next_in = in;
  s.avail_in = n;
  s.next_out = out;
  s.avail_out = room;
  lzma_ret r = lzma_code(&s, LZMA_FINISH);
  int32_t produced = int32_t(room - s.avail_out);
  lzma_end(&s);
  return r == LZMA_STREAM_END ? produced : -1;
}

void *lzma_encoder_open(uint16_t param, ArenaPool *pool) {
  auto *e = static_cast<LzmaCoder *>(arena_pool_alloc(pool, sizeof(LzmaCoder)));
  if (!e) return nullptr;
  e->alloc = {arena_pool_lz_alloc, arena_pool_lz_free, pool};
  e->s = LZMA_STREAM_INIT;
  e->s.allocator = &e->alloc;
  lzma_options_lzma opt;
  // Takes the preset from bits 8 to 11. liblzma knows presets 0 to 9, so a higher value fails
  // here, whereas deflate_open caps it.
  if (lzma_lzma_preset(&opt, (param >> 8) & 0xF)) return nullptr;
  // Bits 12 to 15 override the dictionary size: 4 gives 1 << 16, or 64 KiB, and 0 keeps the
  // preset's size.
  if (uint32_t dict = (param >> 12) & 0xF) opt.dict_size = 1u << (12 + dict);
  return lzma_alone_encoder(&e->s, &opt) == LZMA_OK ? e : nullptr;
}

int lzma_encode(void *encoder, const uint8_t *in, uint8_t *out, uint32_t room, uint32_t n, uint32_t *produced,
                uint32_t *consumed, bool finish) {
  auto *e = static_cast<LzmaCoder *>(encoder);
  e->s.next_in = in;
  e->s.avail_in = n;
  e->s.next_out = out;
  e->s.avail_out = room;
  lzma_ret r = lzma_code(&e->s, finish ? LZMA_FINISH : LZMA_RUN);
  *produced = uint32_t(room - e->s.avail_out);
  *consumed = uint32_t(n - e->s.avail_in);
  if (r == LZMA_STREAM_END) return 1;
  if (r == LZMA_OK || r == LZMA_BUF_ERROR) return 0;
  return 2;
}

// Only the coder's memory goes back to the pool; the record itself stays until the arena is rolled
// back.
void lzma_encoder_close(void *encoder) { lzma_end(&static_cast<LzmaCoder *>(encoder)->s); }

// ---- nested deflate (type 10) ------------------------------------------------

constexpr uint32_t kNestedHeader = 8;
// A borrowed list of 16-bit parameter words for the inner encoders. The cursor is shared, and each
// nested_open that succeeds takes the next word.
const uint8_t *g_nested = nullptr;
uint32_t g_nested_len = 0, g_nested_cursor = 0;

// The outer stream is raw deflate and yields 8 plain bytes followed by a zlib-wrapped inner
// stream. The output is those 8 bytes and then the inner data, so room must cover both.
int32_t nested_oneshot(const uint8_t *in, uint32_t n, uint8_t *out, uint32_t room, uint8_t, ArenaPool *pool) {
  if (room < kNestedHeader) return -1;
  // The outer stream decodes into a scratch of 1.5 times the room.
  // Buffers go back to the caller's pool: rolling the arena back here would
  // free blocks the pool still lists.
  uint32_t scratch_len = room + room / 2;
  auto *scratch = static_cast<uint8_t *>(arena_pool_alloc(pool, scratch_len));
  int32_t result = -1;
  if (scratch) {
    int32_t outer = inflate_oneshot(in, n, scratch, scratch_len, kTypeDeflate, pool);
    // The signed comparison also catches the -1 of a failed outer decode.
    if (outer >= int32_t(kNestedHeader)) {
      std::memcpy(out, scratch, kNestedHeader);
      int32_t inner = inflate_oneshot(scratch + kNestedHeader, uint32_t(outer) - kNestedHeader, out + kNestedHeader,
                                      room - kNestedHeader, kTypeDeflate | kDeflateWrapped, pool);
      if (inner >= 0) result = int32_t(kNestedHeader) + inner;
    }
    arena_pool_free(pool, scratch);
  }
  return result;
}

struct NestedEncoder {
  // outer is the component's own parameter word, inner the one taken from the list.
  uint16_t outer, inner;
  ArenaPool *pool;
};

void *nested_open(uint16_t param, ArenaPool *pool) {
  // The list carries no key that ties a word to a component, so encoders must be opened in the
  // list's order. An absent or used-up list fails the open.
  if (!g_nested || g_nested_cursor + 2 > g_nested_len) return nullptr;
  auto *e = static_cast<NestedEncoder *>(arena_pool_alloc(pool, sizeof(NestedEncoder)));
  if (!e) return nullptr;
  *e = {param, get_u16(g_nested + g_nested_cursor), pool};
  // Moved only after the allocation succeeded, so a failed open does not use up a word.
  g_nested_cursor += 2;
  return e;
}

// Whole buffers only: one call with finish set.
int nested_encode(void *encoder, const uint8_t *in, uint8_t *out, uint32_t room, uint32_t n, uint32_t *produced,
                  uint32_t *consumed, bool finish) {
  auto *e = static_cast<NestedEncoder *>(encoder);
  *produced = *consumed = 0;
  if (!finish || n < kNestedHeader) return 2;
  // Leaves slack for data that does not shrink: 4096 input bytes get 4096 + 512 + 1024 = 5632.
  uint32_t mid_room = n + n / 8 + 1024;
  auto *mid = static_cast<uint8_t *>(arena_pool_alloc(e->pool, mid_room));
  int st = 2;
  void *inner = mid ? deflate_open(e->inner, e->pool) : nullptr;
  if (inner) {
    std::memcpy(mid, in, kNestedHeader);
    uint32_t p = 0, c = 0;
    int r = deflate_run(inner, in + kNestedHeader, mid + kNestedHeader, mid_room - kNestedHeader, n - kNestedHeader,
                        &p, &c, true);
    // Closed before the outer encoder opens, so that the pool can hand the same blocks out again.
    deflate_close(inner);
    // Clearing bit 12 forces the outer stream to be raw, as nested_oneshot expects. It is opened
    // only if the inner stream reached its end.
    void *outer = r == 1 ? deflate_open(uint16_t(e->outer & ~(1u << 12)), e->pool) : nullptr;
    if (outer) {
      uint32_t q = 0, d = 0;
      st = deflate_run(outer, mid, out, room, kNestedHeader + p, &q, &d, true);
      deflate_close(outer);
      *produced = q;
      *consumed = st == 1 ? n : 0;
    }
  }
  if (mid) arena_pool_free(e->pool, mid);
  return st;
}

// nested_encode closes both deflate encoders itself, so nothing is left to end here.
void nested_close(void *) {}

// ---- tails ---------------------------------------------------------------

// The record whose size is `csize`, or false.
bool find_tail(uint32_t csize, const uint8_t **bytes, uint32_t *n) {
  if (!g_tails || g_tails_len < 8) return false;
  // A record is a 32-bit compressed size, a 16-bit length and that many bytes, so one with 3 bytes
  // spans 9. The first record with a matching size is taken, and a record that runs past the list
  // ends the search.
  for (uint32_t p = 0; p + 6 <= g_tails_len;) {
    uint32_t size = get_u32(g_tails + p);
    uint32_t len = get_u16(g_tails + p + 4);
    if (p + 6 + len > g_tails_len) return false;
    if (size == csize && len <= size) {
      *bytes = g_tails + p + 6;
      *n = len;
      return true;
    }
    p += 6 + len;
  }
  return false;
}

// Lays the tail record of a component over the piece [at, at + n) of its
// compressed bytes.
void overlay_tail(uint32_t csize, uint8_t *piece, uint32_t at, uint32_t n) {
  const uint8_t *tail;
  uint32_t len;
  if (!find_tail(csize, &tail, &len)) return;
  uint32_t from = csize - len;
  // With csize 100 and a 4-byte tail, the tail covers 96 to 99. A 10-byte piece at 90 therefore
  // has its bytes 6 to 9 replaced.
  for (uint32_t i = 0; i < n; i++)
    if (uint64_t(at) + i >= from && uint64_t(at) + i < csize) piece[i] = tail[at + i - from];
}

} // namespace

// Open streams keep pointers into this table, so clear it only when none of them will be used
// again.
void compression_types_clear() {
  std::memset(g_types, 0, sizeof g_types);
  std::memset(g_registered, 0, sizeof g_registered);
}

// With this registration alone, type 6 has no decoder_open, and data_stream_open decodes such a
// single stream whole at open.
void register_deflate_oneshot() {
  CodecOps &t = g_types[kTypeDeflate];
  t.encoder_open = deflate_open;
  t.encode = deflate_run;
  t.encoder_close = deflate_close;
  t.oneshot = inflate_oneshot;
  t.window = kDeflateWindow;
  g_registered[kTypeDeflate] = true;
}

// Adds the piecewise decoder and its save and restore, which the window and checkpoint reads need.
void register_deflate() {
  register_deflate_oneshot();
  CodecOps &t = g_types[kTypeDeflate];
  t.decoder_open = inflate_open;
  t.set_input = inflate_set_input;
  t.decode = inflate_run;
  t.save = inflate_save;
  t.restore = inflate_restore;
}

void register_lzma() {
  CodecOps &t = g_types[kTypeLzma];
  // Starts from an empty entry: without a piecewise decoder, single streams of this type are
  // decoded whole when opened.
  t = CodecOps{};
  t.encoder_open = lzma_encoder_open;
  t.encode = lzma_encode;
  t.encoder_close = lzma_encoder_close;
  t.oneshot = lzma_oneshot;
  g_registered[kTypeLzma] = true;
}

void register_nested_deflate() {
  CodecOps &t = g_types[kTypeNested];
  t = CodecOps{};
  t.encoder_open = nested_open;
  t.encode = nested_encode;
  t.encoder_close = nested_close;
  t.oneshot = nested_oneshot;
  t.window = kDeflateWindow;
  g_registered[kTypeNested] = true;
}

// The list is borrowed and must outlive the encoders opened from it. Calling this again rewinds to
// the first word.
void set_nested_params(const uint8_t *list, uint32_t n) {
  g_nested = list;
  g_nested_len = n;
  g_nested_cursor = 0;
}

const CodecOps *compression_type(uint8_t type) {
  if (type >= kCompressionTypes || !g_registered[type]) return nullptr;
  return &g_types[type];
}

// The list is borrowed too; one shorter than 8 bytes counts as no list.
void set_deflate_tails(const uint8_t *list, uint32_t n) {
  g_tails = n >= 8 ? list : nullptr;
  g_tails_len = n >= 8 ? n : 0;
}

// ---- streams -------------------------------------------------------------

namespace {

// Decoded byte x sits at ring[x % size], and end - start does not exceed size. A start and end of
// UINT32_MAX mark a window not yet placed. While the decoder works for a window, in_pos counts the
// bytes fed to it, including those still unread; save_window takes the unread ones off.
struct Window {
  uint8_t *ring = nullptr;
  uint32_t size = 0;
  uint32_t start = 0, end = 0; // decoded range the ring holds
  uint32_t in_pos = 0;         // compressed bytes consumed at `end`
  // Clock value of the last use; the lowest stamp is the first to be given up.
  uint32_t stamp = 0;
  uint8_t *state = nullptr;    // saved decoder at `end` (null: none yet)
  bool saved = false;
};

// Entry k belongs to decoded position (k + 1) * cp_interval. Its state memory is reserved at open,
// and used is set once a snapshot is in it.
struct Checkpoint {
  uint32_t out_pos = 0, in_pos = 0;
  uint8_t *state = nullptr;
  bool used = false;
};

struct CacheSlot {
  uint32_t block = UINT32_MAX;
  // Set to 50 on use and lowered by one on each lookup, so the lowest age marks the block unused
  // for longest.
  uint32_t age = 0;
  bool pinned = false;
};

} // namespace

// The record and its buffers live in the arena. A reader needs no close; its memory goes when the
// caller rolls the low end back.
struct DataStream {
  bool write = false;
  ComponentDesc desc;
  ComponentPort port;
  const CodecOps *ops = nullptr;
  ArenaPool *pool = nullptr;
  StreamStats stats;
  // single stream, not type 6; blocked: the block buffer (write) or cache (read)
  uint8_t *buf = nullptr;
  uint32_t buf_len = 0;
  uint8_t *in = nullptr; // compressed bytes being processed
  uint32_t in_room = 0;
  // type 6 reads
  void *dec = nullptr;
  Window win[kWindows];
  // cur is the window whose position the single decoder holds at the moment; the others rely on
  // their saved states.
  uint32_t nwin = 0, cur = 0, clock = 0;
  Checkpoint cp[kMaxCheckpoints];
  uint32_t ncp = 0, cp_interval = 0;
  // blocked reads
  CacheSlot cache[kCacheSlots];
  uint32_t nslots = 0;
  // writes
  void *enc = nullptr;
  uint32_t pos = 0;   // compressed bytes written
  uint32_t fill = 0;  // bytes pending in `in` (type 6) or `buf` (others)
  uint32_t block = 0; // current block (blocked writes)
  bool finished = false;
};

namespace {

void *stream_alloc(const DataStream *s, uint32_t n) {
  return s->write ? mal_allocate_from_end(n) : mal_allocate(n);
}

// An empty read succeeds without calling the port.
uint32_t port_read(DataStream *s, uint8_t *dst, uint32_t offset, uint32_t n) {
  return n ? s->port.read(s->port.user, dst, offset, n) : KD_OK;
}

// The table holds end offsets with flag bits. With ends 100 and 250 and csize 400, block 1 spans
// 100 to 250 and block 2 spans 250 to 400.
uint32_t block_start(const ComponentDesc &d, uint32_t i) {
  return i == 0 ? 0 : d.blocks[i - 1] & kBlockEndMask;
}
uint32_t block_end(const ComponentDesc &d, uint32_t i) {
  // The last block ends at csize whatever its table entry says; that entry still supplies the
  // stored flag.
  return i + 1 >= d.nblocks ? d.csize : d.blocks[i] & kBlockEndMask;
}
uint32_t block_len(const ComponentDesc &d, uint32_t i) {
  // Only the last block may be short: dsize 10000 in blocks of 4096 leaves 1808 bytes for block 2.
  // The index must be below nblocks, or the subtraction wraps.
  uint32_t from = i * d.block_size;
  return d.dsize - from < d.block_size ? d.dsize - from : d.block_size;
}

int32_t decode_block(DataStream *s, uint32_t index, uint8_t *out) {
  const ComponentDesc &d = s->desc;
  uint32_t a = block_start(d, index), b = block_end(d, index);
  uint32_t want = block_len(d, index);
  // The offsets come from the delta, so reversed ends, a block larger than the input buffer or an
  // end past csize are refused before the read.
  if (b < a || b - a > s->in_room || b > d.csize) return -1;
  if (port_read(s, s->in, d.base + a, b - a) != KD_OK) return -1;
  bool stored = d.type() == kTypeStored || (d.blocks[index] & kBlockStored);
  if (!stored) s->stats.decodes++;
  // A stored block must be exactly as long as its decoded length; a compressed one must decode to
  // exactly that length.
  int32_t r = stored ? (b - a == want ? (std::memcpy(out, s->in, want), int32_t(want)) : -1)
                     : s->ops->oneshot(s->in, b - a, out, want, d.compression, s->pool);
  return r == int32_t(want) ? 0 : -1;
}

// Blocked reads through the 50-slot cache.
int32_t read_c_data(DataStream *s, uint8_t *dst, uint32_t offset, uint32_t n) {
  const ComponentDesc &d = s->desc;
  while (n) {
    uint32_t index = offset / d.block_size;
    if (index >= d.nblocks) return -1;
    uint32_t hit = UINT32_MAX, oldest = UINT32_MAX;
    for (uint32_t i = 0; i < s->nslots; i++) {
      CacheSlot &c = s->cache[i];
      if (c.age) c.age--;
      if (c.block == index) hit = i;
      // An unused slot has age 0, so empty slots fill before a recently used block is evicted.
      // Among equal ages the lowest index wins.
      if (!c.pinned && (oldest == UINT32_MAX || c.age < s->cache[oldest].age)) oldest = i;
    }
    if (hit == UINT32_MAX) {
      if (oldest == UINT32_MAX) return -1;
      // Emptied before decoding, so that a failed decode does not leave the old block number on
      // overwritten bytes.
      s->cache[oldest].block = UINT32_MAX;
      if (decode_block(s, index, s->buf + size_t(oldest) * d.block_size) != 0) return -1;
      s->cache[oldest].block = index;
      hit = oldest;
    }
    s->cache[hit].age = kCacheSlots;
    // With blocks of 4096, offset 5000 is byte 904 of block 1. The copy stops at the block's end
    // and the loop goes on with the next one.
    uint32_t within = offset - index * d.block_size;
    uint32_t take = block_len(d, index) - within;
    if (take > n) take = n;
    std::memcpy(dst, s->buf + size_t(hit) * d.block_size + within, take);
    dst += take;
    offset += take;
    n -= take;
  }
  return 0;
}

// ---- type 6 random access --------------------------------------------------

// Saves the live decoder into window w's slot; w then resumes at the
// compressed byte the decoder has consumed up to.
bool save_window(DataStream *s, Window &w) {
  auto *z = &static_cast<Inflater *>(s->dec)->z;
  // A window that was never placed has nothing to save. If saving fails, saved stays false and
  // read_deflate restarts the window from a checkpoint later.
  w.saved = w.end != UINT32_MAX && s->ops->save(s->dec, w.state, kSnapshotBytes) != 0;
  // Gives back the input that was fed but not consumed: in_pos 8192 with 1000 bytes unread becomes
  // 7192.
  w.in_pos -= z->avail_in;
  // Otherwise the next window would go on decoding with input that belongs to this one.
  z->avail_in = 0;
  return w.saved;
}

// Starts the decoder at checkpoint or stream start for `offset` in window w.
bool restart(DataStream *s, Window &w, uint32_t offset) {
  s->stats.restarts++;
  const Checkpoint *best = nullptr;
  // Takes the saved checkpoint nearest before the offset, to decode the least; without one,
  // decoding begins at 0.
  for (uint32_t i = 0; i < s->ncp; i++)
    if (s->cp[i].used && s->cp[i].out_pos <= offset && (!best || s->cp[i].out_pos > best->out_pos))
      best = &s->cp[i];
  if (best) {
    if (!s->ops->restore(s->dec, best->state)) return false;
    // The window becomes empty at the new position, because its ring still holds bytes from
    // elsewhere.
    w.start = w.end = best->out_pos;
    w.in_pos = best->in_pos;
  } else {
    if (!s->ops->decoder_open(s->dec, s->pool, s->desc.compression)) return false;
    w.start = w.end = 0;
    w.in_pos = 0;
  }
  return true;
}

// Decodes window w forward until it reaches `until` (decoded offset).
bool decode_forward(DataStream *s, Window &w, uint32_t until) {
  auto *z = &static_cast<Inflater *>(s->dec)->z;
  while (w.end < until) {
    if (z->avail_in == 0) {
      uint32_t left = s->desc.csize - w.in_pos;
      uint32_t piece = left < kInputPiece ? left : kInputPiece;
      // A piece of 0 means the compressed bytes ran out before `until` was reached, which is an
      // error.
      if (!piece || port_read(s, s->in, s->desc.base + w.in_pos, piece) != KD_OK) return false;
      s->ops->set_input(s->dec, s->in, piece);
      w.in_pos += piece;
    }
    // One decode call may not cross the ring's end: with a ring of 0x40000 and end at 0x3F000, at
    // most 0x1000 bytes fit.
    uint32_t room = w.size - (w.end % w.size);
    if (room > until - w.end) room = until - w.end;
    // Decoding also stops exactly on the next checkpoint position. Without this limit end could
    // step over the multiple, and the checkpoint would not be saved.
    uint32_t next_cp = s->cp_interval ? (w.end / s->cp_interval + 1) * s->cp_interval : UINT32_MAX;
    if (next_cp - w.end < room) room = next_cp - w.end;
    s->stats.decodes++;
    int32_t got = s->ops->decode(s->dec, w.ring + (w.end % w.size), room);
    if (got < 0) return false;
    if (got == 0 && z->avail_in != 0) return false; // stream ended short of the decoded size
    w.end += uint32_t(got);
    s->stats.decoded += uint32_t(got);
    // The newest bytes have overwritten the oldest, so the valid range moves up with them.
    if (w.end - w.start > w.size) w.start = w.end - w.size;
    if (s->cp_interval && w.end % s->cp_interval == 0) {
      // With an interval of 0x40000, reaching 0x80000 gives k = 1. A checkpoint already filled is
      // kept, and a failed save only means longer decoding later.
      uint32_t k = w.end / s->cp_interval - 1;
      if (k < s->ncp && !s->cp[k].used) {
        // The compressed position the decoder has consumed up to.
        uint32_t consumed = w.in_pos - z->avail_in;
        if (s->ops->save(s->dec, s->cp[k].state, kSnapshotBytes)) s->cp[k] = {w.end, consumed, s->cp[k].state, true};
      }
    }
  }
  return true;
}

// Each pass either copies what some window already holds or moves one window forward over the
// offset, so that the next pass can copy. A long read is therefore served in portions of at most
// one window.
int32_t read_deflate(DataStream *s, uint8_t *dst, uint32_t offset, uint32_t n) {
  while (n) {
    bool served = false;
    for (uint32_t i = 0; i < s->nwin; i++) {
      Window &w = s->win[i];
      if (offset >= w.start && offset < w.end) {
        uint32_t take = w.end - offset < n ? w.end - offset : n;
        for (uint32_t k = 0; k < take; k++) dst[k] = w.ring[(offset + k) % w.size];
        w.stamp = ++s->clock;
        dst += take;
        offset += take;
        n -= take;
        served = true;
        break;
      }
    }
    if (served) continue;
    // The window starting closest before the offset is the cheapest to move on. If the offset lies
    // a whole window or more past its end, the least recently used window is taken instead and
    // leaves the nearer one intact.
    uint32_t pick = UINT32_MAX;
    for (uint32_t i = 0; i < s->nwin; i++)
      if (s->win[i].start <= offset && (pick == UINT32_MAX || s->win[i].start > s->win[pick].start)) pick = i;
    if (pick == UINT32_MAX || offset >= s->win[pick].end + s->win[pick].size) {
      pick = 0;
      for (uint32_t i = 1; i < s->nwin; i++)
        if (s->win[i].stamp < s->win[pick].stamp) pick = i;
    }
    Window &w = s->win[pick];
    if (pick != s->cur) {
      // There is one decoder for all windows, so its state must be saved for the outgoing window
      // before another is loaded.
      save_window(s, s->win[s->cur]);
      if (w.saved) {
        if (!s->ops->restore(s->dec, w.state)) return -1;
      } else {
        w.start = w.end = UINT32_MAX; // forces a restart below
      }
      s->cur = pick;
    }
    if (w.end == UINT32_MAX || offset < w.start || offset >= w.end + w.size) {
      if (!restart(s, w, offset)) return -1;
    }
    // The offset is at or past w.end here and `until` lies beyond it, so decoding moves forward or
    // fails and the loop cannot stall.
    uint32_t until = offset + n;
    if (until > s->desc.dsize) until = s->desc.dsize;
    // Decode at most one window ahead so the bytes at `offset` stay in the ring.
    if (until - offset > w.size) until = offset + w.size;
    if (!decode_forward(s, w, until)) {
      trace("read_c_data_and_decompress error reading 0x%x bytes\n", unsigned(n));
      return -1;
    }
    w.stamp = ++s->clock;
  }
  return 0;
}

uint32_t write_piece(DataStream *s, uint8_t *piece, uint32_t n) {
  if (uint64_t(s->pos) + n > s->desc.csize) return KD_ERR_STREAM;
  // Changes the caller's buffer in place just before it is written; pos moves on only if the port
  // accepts the piece.
  overlay_tail(s->desc.csize, piece, s->pos, n);
  uint32_t r = s->port.write(s->port.user, piece, s->desc.base + s->pos, n);
  if (r == KD_OK) s->pos += n;
  return r;
}

// An encoder that stopped short of the compressed size: a tail record that
// reaches back to where it stopped supplies the rest.
int32_t write_short_tail(DataStream *s) {
  const uint8_t *tail;
  uint32_t len;
  uint32_t csize = s->desc.csize;
  // With csize 1000, a 40-byte tail begins at 960. An encoder that stopped at 970 gets its last 30
  // bytes from the tail, while one that stopped at 950 cannot be completed and is left as it is.
  if (s->pos >= csize || !find_tail(csize, &tail, &len) || csize - len > s->pos) return 0;
  uint8_t piece[256] = {};
  while (s->pos < csize) {
    uint32_t n = csize - s->pos < sizeof piece ? csize - s->pos : uint32_t(sizeof piece);
    if (write_piece(s, piece, n) != KD_OK) return -1; // the overlay fills the piece
  }
  return 0;
}

// Type 6 single stream: feed `n` decoded bytes (finish: end the stream).
int32_t encode_deflate(DataStream *s, const uint8_t *src, uint32_t n, bool finish) {
  uint32_t room = s->in_room;
  for (;;) {
    uint32_t produced = 0, consumed = 0;
    int st = s->ops->encode(s->enc, src, s->in + s->fill, room - s->fill, n, &produced, &consumed, finish);
    if (st > 1) return -1;
    s->fill += produced;
    src += consumed;
    n -= consumed;
    // Output collects in the buffer across calls and goes to the port when the buffer is full or
    // the stream ends.
    if (s->fill == room || (st == 1 && s->fill)) {
      uint32_t take = s->fill;
      if (uint64_t(s->pos) + take > s->desc.csize) {
        // Only a tail record may cut the encoder's stream short.
        const uint8_t *tail;
        uint32_t len;
        if (!find_tail(s->desc.csize, &tail, &len)) {
          trace("Sylvane: Error stream_flush c_pos > c_sz 0x%x 0x%x\n", unsigned(s->pos + take),
                unsigned(s->desc.csize));
          return -1;
        }
        // Once pos has reached csize this is 0, and whatever else the encoder produces is dropped.
        take = s->desc.csize - s->pos;
      }
      if (take && write_piece(s, s->in, take) != KD_OK) return -1;
      s->fill = 0;
    }
    if (st == 1) return 0;
    // Without finish the call ends when the input is used up; with finish it runs until the
    // encoder reports the end of its stream.
    if (!finish && n == 0) return 0;
  }
}

int32_t flush_block(DataStream *s) {
  const ComponentDesc &d = s->desc;
  uint32_t len = block_len(d, s->block);
  uint32_t a = block_start(d, s->block), b = block_end(d, s->block);
  if (b < a || b - a > s->in_room) return -1;
  int32_t got = compress_block(d, s->block, s->in, s->in_room, s->buf, len);
  // The block table fixes where each block lies, so the recompressed block must come out at
  // exactly the recorded length.
  if (got < 0 || uint32_t(got) != b - a) return -1;
  if (s->port.write(s->port.user, s->in, d.base + a, b - a) != KD_OK) return -1;
  s->pos = b;
  s->block++;
  s->fill = 0;
  return 0;
}

} // namespace

int32_t compress_block(const ComponentDesc &desc, uint32_t index, uint8_t *out, uint32_t room, const uint8_t *in,
                       uint32_t n) {
  bool stored = desc.type() == kTypeStored || (desc.blocks && index < desc.nblocks && (desc.blocks[index] & kBlockStored));
  if (stored) {
    if (n > room) return -1;
    std::memcpy(out, in, n);
    return int32_t(n);
  }
  const CodecOps *ops = compression_type(desc.type());
  if (!ops || !ops->encoder_open) return -1;
  // The codec's memory is taken above the low end's data and rolled back to this mark, so repeated
  // calls do not use up the arena.
  void *mark = mal_allocate_from_end(0);
  ArenaPool *pool = arena_pool_create(true);
  void *enc = pool ? ops->encoder_open(desc.param_word(), pool) : nullptr;
  int32_t result = -1;
  if (enc) {
    uint32_t produced = 0, consumed = 0;
    int st = ops->encode(enc, in, out, room, n, &produced, &consumed, true);
    if (st == 1 && consumed == n) result = int32_t(produced);
    ops->encoder_close(enc);
  }
  // Comes after encoder_close, which still works on the pool's memory.
  mal_set_free_finish(mark);
  return result;
}

int32_t decompress_block(const ComponentDesc &desc, uint32_t index, const uint8_t *in, uint8_t *out, uint32_t n) {
  bool stored = desc.type() == kTypeStored || (desc.blocks && index < desc.nblocks && (desc.blocks[index] & kBlockStored));
  // Without a block table the whole component counts as one block of csize bytes.
  uint32_t clen = desc.blocks ? block_end(desc, index) - block_start(desc, index) : desc.csize;
  if (stored) {
    if (clen != n) return -1;
    std::memcpy(out, in, n);
    return int32_t(n);
  }
  const CodecOps *ops = compression_type(desc.type());
  if (!ops || !ops->oneshot) return -1;
  // Uses the low end, where compress_block uses the high one. The output buffer must not lie above
  // this mark, since that memory is given up on return.
  void *mark = mal_allocate(0);
  ArenaPool *pool = arena_pool_create(false);
  int32_t r = pool ? ops->oneshot(in, clen, out, n, desc.compression, pool) : -1;
  mal_set_free_start(mark);
  return r;
}

int32_t decompress_all(const ComponentDesc &desc, const uint8_t *in, uint8_t *out) {
  if (!desc.blocked() || !desc.blocks) return -1;
  for (uint32_t i = 0; i < desc.nblocks; i++) {
    uint32_t a = block_start(desc, i), b = block_end(desc, i), len = block_len(desc, i);
    if (b < a || b > desc.csize ||
        decompress_block(desc, i, in + a, out + size_t(i) * desc.block_size, len) != int32_t(len))
      return -1;
  }
  return 0;
}

int32_t compress_all(const ComponentDesc &desc, const uint8_t *in, uint8_t *out) {
  if (!desc.blocked() || !desc.blocks) return -1;
  // The encoder needs room past the block's length to finish its stream.
  const uint32_t room = desc.block_size + desc.block_size / 8 + 1024;
  void *mark = mal_allocate_from_end(0);
  // Each block is encoded here first, because the slack written directly into out could run over
  // the neighbouring block. compress_block takes its mark below this buffer, so its rollback
  // leaves it alone.
  auto *tmp = static_cast<uint8_t *>(mal_allocate_from_end(room));
  int32_t r = tmp ? 0 : -1;
  for (uint32_t i = 0; r == 0 && i < desc.nblocks; i++) {
    uint32_t a = block_start(desc, i), b = block_end(desc, i);
    if (b < a || b > desc.csize ||
        compress_block(desc, i, tmp, room, in + size_t(i) * desc.block_size, block_len(desc, i)) != int32_t(b - a))
      r = -1;
    else
      std::memcpy(out + a, tmp, b - a);
  }
  mal_set_free_finish(mark);
  return r;
}

DataStream *data_stream_open(const ComponentDesc &desc, bool write, const ComponentPort &port) {
  uint8_t type = desc.type();
  const CodecOps *ops = type == kTypeStored ? nullptr : compression_type(type);
  if (type >= kCompressionTypes || (type != kTypeStored && !ops)) {
    fail(KD_ERR_COMPRESSION);
    return nullptr;
  }
  // The block count must be the decoded size divided by the block size and rounded up: 10000 bytes
  // in blocks of 4096 need 3.
  if (desc.blocked() && (desc.block_size == 0 || !desc.blocks ||
                         desc.nblocks != (desc.dsize + desc.block_size - 1) / desc.block_size)) {
    fail(KD_ERR_DELTA);
    return nullptr;
  }
  void *mem = write ? mal_allocate_from_end(sizeof(DataStream)) : mal_allocate(sizeof(DataStream));
  if (!mem) {
    fail(KD_ERR_NO_MEMORY);
    return nullptr;
  }
  auto *s = new (mem) DataStream();
  s->write = write;
  s->desc = desc;
  s->port = port;
  s->ops = ops;
  // A stored stream needs neither buffers nor a codec; its null ops tells read, write and close to
  // go straight to the port.
  if (type == kTypeStored) return s;
  s->pool = arena_pool_create(write);
  if (!s->pool) return fail(KD_ERR_NO_MEMORY), nullptr;
  // Nothing is given back on a failed open; the caller has to roll back to a mark taken before the
  // call.
  auto oom = [&]() -> DataStream * {
    fail(KD_ERR_NO_MEMORY);
    return nullptr;
  };
  if (desc.blocked()) {
    uint32_t two = desc.block_size * 2;
    // A reader takes compressed blocks of up to twice the block size, and decode_block refuses
    // larger ones. A writer needs slack for blocks that do not shrink.
    s->in_room = write ? desc.block_size + desc.block_size / 8 + 1024 : (desc.csize < two ? desc.csize : two);
    s->in = static_cast<uint8_t *>(stream_alloc(s, s->in_room ? s->in_room : 1));
    if (write) {
      s->buf = static_cast<uint8_t *>(stream_alloc(s, desc.block_size));
      return s->buf && s->in ? s : oom();
    }
    s->nslots = desc.nblocks < kCacheSlots ? desc.nblocks : kCacheSlots;
    s->buf = static_cast<uint8_t *>(stream_alloc(s, s->nslots * desc.block_size));
    if (!s->buf || !s->in) return oom();
    // At this size every block has a slot of its own, so the last block's index is also a valid
    // slot number. Pinning exempts it from eviction.
    if (desc.dsize < kCacheSlots * desc.block_size) {
      // The last block is short: decoded once and kept.
      uint32_t last = desc.nblocks - 1;
      if (decode_block(s, last, s->buf + size_t(last) * desc.block_size) != 0) {
        trace("data_stream_open failed to decompress %d bytes\n", int(block_len(desc, last)));
        fail(KD_ERR_STREAM);
        return nullptr;
      }
      s->cache[last] = {last, kCacheSlots, true};
    }
    return s;
  }
  if (write) {
    if (type == kTypeDeflate) {
      s->in_room = desc.csize < kOutputPiece ? desc.csize : kOutputPiece;
      s->in = static_cast<uint8_t *>(stream_alloc(s, s->in_room ? s->in_room : 1));
      s->enc = ops->encoder_open(desc.param_word(), s->pool);
      return s->in && s->enc ? s : oom();
    }
    // Other codecs encode only at close, so the writer collects the whole decoded component first.
    s->buf = static_cast<uint8_t *>(stream_alloc(s, desc.dsize ? desc.dsize : 1));
    return s->buf ? s : oom();
  }
  if (type == kTypeDeflate && ops->decoder_open) {
    s->in_room = kInputPiece;
    s->in = static_cast<uint8_t *>(stream_alloc(s, kInputPiece));
    s->dec = ops->decoder_open(nullptr, s->pool, desc.compression);
    if (!s->in || !s->dec) return oom();
    if (desc.dsize > kOneWindowLimit) {
      s->nwin = kWindows;
      // At 4 MiB a fortieth is below the window size, so the interval is 0x40000 and there are 15
      // checkpoints. Subtracting 1 from dsize avoids a checkpoint at the very end, from which
      // nothing is left to decode.
      uint32_t interval = desc.dsize / kMaxCheckpoints;
      s->cp_interval = interval > kWindowBytes ? interval : kWindowBytes;
      s->ncp = (desc.dsize - 1) / s->cp_interval;
      if (s->ncp > kMaxCheckpoints) s->ncp = kMaxCheckpoints;
      for (uint32_t i = 0; i < s->ncp; i++)
        if (!(s->cp[i].state = static_cast<uint8_t *>(stream_alloc(s, kSnapshotBytes)))) return oom();
    } else {
      s->nwin = 1;
    }
    for (uint32_t i = 0; i < s->nwin; i++) {
      Window &w = s->win[i];
      // A single window is as large as the decoded stream, so its bytes are not overwritten and it
      // needs neither restarts nor a saved state.
      w.size = s->nwin == 1 ? (desc.dsize ? desc.dsize : 1) : kWindowBytes;
      w.ring = static_cast<uint8_t *>(stream_alloc(s, w.size));
      w.state = s->nwin == 1 ? nullptr : static_cast<uint8_t *>(stream_alloc(s, kSnapshotBytes));
      // Window 0 keeps start and end at 0, which matches the freshly opened decoder; the others
      // are placed on first use.
      if (i > 0) w.start = w.end = UINT32_MAX;
      if (!w.ring || (s->nwin > 1 && !w.state)) return oom();
    }
    return s;
  }
  // Other single streams: decoded whole at open.
  s->buf = static_cast<uint8_t *>(stream_alloc(s, desc.dsize ? desc.dsize : 1));
  s->in = static_cast<uint8_t *>(stream_alloc(s, desc.csize ? desc.csize : 1));
  if (!s->buf || !s->in) return oom();
  if (port_read(s, s->in, desc.base, desc.csize) != KD_OK) {
    trace("data_stream_open failed to read %d bytes\n", int(desc.csize));
    return nullptr;
  }
  s->stats.decodes++;
  if (ops->oneshot(s->in, desc.csize, s->buf, desc.dsize, desc.compression, s->pool) != int32_t(desc.dsize)) {
    trace("data_stream_open failed to decompress %d bytes\n", int(desc.csize));
    fail(KD_ERR_STREAM);
    return nullptr;
  }
  return s;
}

int32_t data_stream_read(DataStream *s, uint8_t *dst, uint32_t offset, uint32_t n) {
  // Comparing n with the remainder avoids the wrap that offset + n could have.
  if (s->write || offset > s->desc.dsize || n > s->desc.dsize - offset) return -1;
  if (!s->ops) return port_read(s, dst, s->desc.base + offset, n) == KD_OK ? 0 : -1;
  if (s->desc.blocked()) return read_c_data(s, dst, offset, n);
  if (s->dec) return read_deflate(s, dst, offset, n);
  std::memcpy(dst, s->buf + offset, n);
  return 0;
}

int32_t data_stream_write(DataStream *s, const uint8_t *src, uint32_t n, uint32_t *written) {
  *written = 0;
  if (!s->write || s->finished) return -1;
  if (!s->ops) {
    if (uint64_t(s->pos) + n > s->desc.csize) return -1;
    if (s->port.write(s->port.user, src, s->desc.base + s->pos, n) != KD_OK) return -1;
    s->pos += n;
    *written = n;
    return 0;
  }
  if (s->desc.blocked()) {
    while (n) {
      if (s->block >= s->desc.nblocks) return -1;
      uint32_t len = block_len(s->desc, s->block);
      uint32_t take = len - s->fill < n ? len - s->fill : n;
      std::memcpy(s->buf + s->fill, src, take);
      s->fill += take;
      src += take;
      n -= take;
      *written += take;
      // Flushed as soon as it is full, so buf is free for the next block's first bytes.
      if (s->fill == len && flush_block(s) != 0) return -1;
    }
    return 0;
  }
  if (s->enc) {
    if (encode_deflate(s, src, n, false) != 0) return -1;
    *written = n;
    return 0;
  }
  // Nothing reaches the port yet; stream_close encodes the collected bytes.
  if (uint64_t(s->fill) + n > s->desc.dsize) return -1;
  std::memcpy(s->buf + s->fill, src, n);
  s->fill += n;
  *written = n;
  return 0;
}

int32_t stream_close(DataStream *s) {
  if (!s->write || s->finished) return 0;
  // Set before any work, so a close that fails is not attempted again; a second call returns 0
  // without writing.
  s->finished = true;
  const ComponentDesc &d = s->desc;
  int32_t r = 0;
  if (s->ops && d.blocked()) {
    if (s->fill && flush_block(s) != 0) r = -1;
  } else if (s->enc) {
    if (encode_deflate(s, nullptr, 0, true) != 0) r = -1;
    s->ops->encoder_close(s->enc);
    s->enc = nullptr;
    if (r == 0) r = write_short_tail(s);
  } else if (s->ops && s->pos < d.csize) {
    void *mark = mal_allocate_from_end(0);
    // The 64 spare bytes let an encoder end its stream slightly past csize, which is accepted only
    // with a tail record.
    uint8_t *out = static_cast<uint8_t *>(mal_allocate_from_end(uint64_t(d.csize) + 64));
    ArenaPool *pool = arena_pool_create(true);
    if (!out || !pool) return fail(KD_ERR_NO_MEMORY), -1;
    void *enc = s->ops->encoder_open(d.param_word(), pool);
    uint32_t produced = 0, consumed = 0;
    int st = enc ? s->ops->encode(enc, s->buf, out, d.csize + 64, s->fill, &produced, &consumed, true) : 2;
    if (enc) s->ops->encoder_close(enc);
    if (st != 1 || consumed != s->fill) r = -1;
    else {
      const uint8_t *tail;
      uint32_t len;
      bool has_tail = find_tail(d.csize, &tail, &len);
      // With csize 500 and 506 bytes produced, the first 500 are written and the tail record
      // replaces the last of them.
      uint32_t take = produced < d.csize ? produced : d.csize;
      if (produced > d.csize && !has_tail) {
        trace("Sylvane: Error stream_flush c_pos > c_sz 0x%x 0x%x\n", unsigned(produced), unsigned(d.csize));
        r = -1;
      } else if (write_piece(s, out, take) != KD_OK) {
        r = -1;
      } else {
        r = write_short_tail(s);
      }
    }
    mal_set_free_finish(mark);
  }
  if (r == 0 && s->ops && s->pos > d.csize) {
    trace("Sylvane: Error stream_flush c_pos > c_sz 0x%x 0x%x\n", unsigned(s->pos), unsigned(d.csize));
    r = -1;
  }
  if (s->pos != d.csize)
    trace("Sylvane: Error stream_close c_sz 0x%x != 0x%x\n", unsigned(d.csize), unsigned(s->pos));
  if (r != 0) fail(KD_ERR_STREAM);
  return r;
}

// The reference points into the stream's record and is valid only until the arena is rolled back
// over it.
const StreamStats &data_stream_stats(const DataStream *s) { return s->stats; }

} // namespace kd
