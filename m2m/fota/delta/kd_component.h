// Compressed components: parts of an object (a deflate stream inside an
// archive, an LZMA-packed blob) that a delta describes by their decoded
// contents. A read stream gives the old component's decoded bytes at any
// offset; a write stream takes the new component's decoded bytes in order
// and writes them compressed, so that the object ends up holding the same
// compressed bytes the tool that built it produced.
//
// The compression types are a table of 13 slots (type 0 to 12) filled by
// the register calls below; type 0 (stored) is always there. On this
// system: type 6 deflate over zlib (raw, or zlib-wrapped with bit 5 of the
// compression byte), type 10 nested deflate (an 8-byte header and a zlib
// stream, deflated again) and type 11 LZMA-alone over liblzma. Encoders must
// reproduce the builder's bytes: the builder (tools/fota/fotadelta.py) uses
// Python's zlib and lzma, which link the same libraries as the engine; tail
// records patch what an encoder does not reproduce.
//
// Memory: every buffer and decoder allocation comes from the arena; read
// streams take the low end, write streams the high end, so one instruction
// can hold both. A stream lives until the arena is rolled back past it;
// `stream_close` releases nothing itself.
//
// Ports: a stream reaches its object through the ComponentPort it is opened
// with (offsets inside the object).
#pragma once

#include "kd_engine.h"
#include "kd_stream.h"

namespace kd {

constexpr uint32_t kSingleStream = 0x7FFFFFFF; // block size of a one-stream component
constexpr uint32_t kBlockStored = 1u << 31;      // block table: the block is stored
constexpr uint32_t kBlockEndMask = 0x3FFFFFFF;
constexpr uint32_t kSnapshotBytes = 0xB000;      // one saved decoder state
constexpr uint32_t kCompressionTypes = 13;
constexpr uint8_t kTypeStored = 0;
constexpr uint8_t kTypeDeflate = 6;
constexpr uint8_t kTypeNested = 10; // 8-byte header + zlib stream, all deflated again (raw)
constexpr uint8_t kTypeLzma = 11;
constexpr uint8_t kDeflateWrapped = 1u << 5; // compression byte, type 6

struct ComponentPort {
  void *user = nullptr;
  uint32_t (*read)(void *user, uint8_t *dst, uint32_t offset, uint32_t n) = nullptr;
  uint32_t (*write)(void *user, const uint8_t *src, uint32_t offset, uint32_t n) = nullptr;
};

struct ComponentDesc {
  uint8_t compression = 0; // bits 0-4 type; type 6: bit 5 zlib-wrapped
  uint8_t param = 0;       // deflate: level bits 0-3, bit 4 wrapped; LZMA: preset bits 0-3, dict 2^(12+bits 4-7) when non-zero
  uint32_t block_size = kSingleStream;
  uint32_t base = 0, csize = 0, dsize = 0;
  const uint32_t *blocks = nullptr; // per block: end of its compressed bytes from base, kBlockStored
  uint32_t nblocks = 0;
  uint8_t type() const { return compression & 0x1F; }
  uint16_t param_word() const { return uint16_t(compression | param << 8); }
  bool blocked() const { return block_size != kSingleStream; }
};

// The operations of one compression type. Decoders and encoders are opaque
// records on the arena.
struct CodecOps {
  void *(*decoder_open)(void *existing, ArenaPool *pool, uint8_t compression);
  void (*set_input)(void *decoder, const uint8_t *input, uint32_t n);
  int32_t (*decode)(void *decoder, uint8_t *out, uint32_t n); // bytes produced, negative on error
  void *(*encoder_open)(uint16_t param, ArenaPool *pool);
  // Status 0 running, 1 stream end, above 1 an error.
  int (*encode)(void *encoder, const uint8_t *in, uint8_t *out, uint32_t room, uint32_t n, uint32_t *produced,
                uint32_t *consumed, bool finish);
  void (*encoder_close)(void *encoder);
  uint32_t (*save)(void *decoder, uint8_t *record, uint32_t room); // bytes used, 0 when it does not fit
  bool (*restore)(void *decoder, const uint8_t *record);
  // Decodes all of `in` at once into out (room bytes); -1 on error.
  int32_t (*oneshot)(const uint8_t *in, uint32_t n, uint8_t *out, uint32_t room, uint8_t compression,
                     ArenaPool *pool);
  uint32_t window;
};

// The table: emptied by select, filled by the register calls.
void compression_types_clear();
void register_deflate();
void register_deflate_oneshot();
void register_lzma();
void register_nested_deflate();
// The inner parameter words of nested-deflate components (u16 each, level in
// bits 8-11, zlib-wrapped bit 12): each encoder open takes the next one.
// The list must outlive the write streams that use it.
void set_nested_params(const uint8_t *list, uint32_t n);
const CodecOps *compression_type(uint8_t type); // null for an empty slot or a type above 12

// Tail records {u32 compressed size, u16 n, n bytes}: an encode that ends at
// a record's size takes the record's last bytes. A list under 8 bytes is
// ignored. The list must outlive the write streams that use it.
void set_deflate_tails(const uint8_t *list, uint32_t n);

struct StreamStats {
  uint32_t decodes = 0;  // blocks or pieces handed to a decoder
  uint32_t restarts = 0; // type 6 reads that restarted from a checkpoint or the start
  uint64_t decoded = 0;  // bytes the type 6 decoder produced
};

struct DataStream; // kd_component.cpp

DataStream *data_stream_open(const ComponentDesc &desc, bool write, const ComponentPort &port);
// 0, or -1 (the error is the run's last error).
int32_t data_stream_read(DataStream *s, uint8_t *dst, uint32_t offset, uint32_t n);
int32_t data_stream_write(DataStream *s, const uint8_t *src, uint32_t n, uint32_t *written);
// Finishes a write stream (what remains is encoded and written); 0 or -1.
int32_t stream_close(DataStream *s);
const StreamStats &data_stream_stats(const DataStream *s);

// One block of a blocked component (or a whole type-0 component).
int32_t decompress_block(const ComponentDesc &desc, uint32_t index, const uint8_t *in, uint8_t *out, uint32_t n);
// Encodes one block with finish set; bytes produced or -1.
int32_t compress_block(const ComponentDesc &desc, uint32_t index, uint8_t *out, uint32_t room, const uint8_t *in,
                       uint32_t n);
// Every block of a blocked component at once: `in` holds the compressed
// bytes (desc.csize), `out` the decoded ones (desc.dsize); 0 or -1. The
// encoder must give each block exactly its table length.
int32_t decompress_all(const ComponentDesc &desc, const uint8_t *in, uint8_t *out);
int32_t compress_all(const ComponentDesc &desc, const uint8_t *in, uint8_t *out);

} // namespace kd
