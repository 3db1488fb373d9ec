// Section streams: one region of the delta read sequentially through a
// window of decoded bytes, stored raw, LZMA-compressed (the LZMA-alone
// header) or as independently deflated 4 KiB chunks; and memory cursors
// over sections decoded whole. All buffers come from the arena; a stream's
// memory lives until the caller rolls the arena back past it.
//
// Errors: a failed delta read, a decoder failure or a read past the decoded
// size sets the context's sticky error (later reads return zeros and touch
// nothing); callers check stream_error() before acting on what they read.
#pragma once

#include "kd_engine.h"

namespace kd {

enum class StreamKind : uint8_t { Raw, Lzma, Chunked };

// Recycled allocations of a decoder on the arena: a block it frees is kept
// and handed back to the next request it fits, so re-initialising a decoder
// does not grow the arena. Lives until the arena is rolled back past it.
struct ArenaPool;
ArenaPool *arena_pool_create(bool high_end);
void *arena_pool_alloc(ArenaPool *pool, size_t bytes);
void arena_pool_free(ArenaPool *pool, void *p);
// Allocator hooks: zlib's zalloc/zfree and liblzma's (opaque = the pool).
void *arena_pool_z_alloc(void *opaque, unsigned items, unsigned size);
void arena_pool_z_free(void *opaque, void *p);
void *arena_pool_lz_alloc(void *opaque, size_t nmemb, size_t size);
void arena_pool_lz_free(void *opaque, void *p);

struct DeltaStream {
  StreamKind kind = StreamKind::Raw;
  bool opened = false;
  bool whole = false;          // the whole section is decoded in buf
  uint32_t section_offset = 0; // relative to the delta position
  uint32_t section_size = 0;   // bytes in the delta
  uint32_t total = 0;          // decoded size
  uint32_t window = 0;
  uint8_t *buf = nullptr;
  uint32_t buf_pos = 0;        // logical offset of buf[0]
  uint32_t valid = 0;          // decoded bytes in buf
  uint32_t cursor = 0;         // index into buf
  // LZMA
  void *lz = nullptr;          // lzma_stream
  uint8_t *in = nullptr;
  uint32_t in_len = 0, in_used = 0;
  uint32_t read_offset = 0, remaining_in = 0;
  uint8_t props[5] = {};
  uint32_t dict = 0;
  ArenaPool *pool = nullptr;
  // chunked deflate
  void *z = nullptr;           // z_stream
  uint8_t *cbuf = nullptr;
  uint32_t *chunks = nullptr;  // delta offsets of the chunks, one more than the count
  uint32_t nchunks = 0;
};

// Chooses the kind from the section size, the stream index (streams 0 and 1
// of an image section) and the context's stream mode.
void delta_stream_setup(DeltaStream *s, int index, uint32_t section_offset, uint32_t section_size);
uint32_t delta_section_open(DeltaStream *s);
// Decodes the whole section into one buffer (kept in s); returns it.
uint8_t *delta_section_ram(DeltaStream *s);
uint32_t delta_stream_read(DeltaStream *s, uint8_t *dst, uint32_t n);
uint8_t delta_stream_read_u8(DeltaStream *s);
uint16_t delta_stream_read_u16(DeltaStream *s);
uint32_t delta_stream_read_u32(DeltaStream *s);
uint32_t delta_stream_read_var16(DeltaStream *s);
uint32_t delta_stream_read_varint(DeltaStream *s);
int64_t delta_stream_read_svarint(DeltaStream *s);
uint32_t delta_stream_position(const DeltaStream *s);
uint32_t delta_stream_seek(DeltaStream *s, uint32_t position);
uint32_t delta_stream_add(DeltaStream *s, uint8_t *dst, uint32_t n);
uint32_t delta_stream_sub(DeltaStream *s, uint8_t *dst, uint32_t n);
uint32_t stream_copy_into(DeltaStream *s, uint8_t *dst, uint32_t n); // same as delta_stream_read
inline uint32_t stream_error() { return g_ctx.sticky; }

// A cursor over bytes in RAM, with the same integer encodings.
struct MemCursor {
  const uint8_t *start = nullptr;
  uint32_t size = 0;
  uint32_t pos = 0;
};
uint32_t mem_read(MemCursor *c, uint8_t *dst, uint32_t n);
uint16_t mem_u16(MemCursor *c);
uint32_t mem_u32(MemCursor *c);
uint32_t mem_varint(MemCursor *c);

} // namespace kd
