// The arena's marks and refusals, and the section streams over a delta in a
// RAM flash: the integer encodings, LZMA seeks, chunked deflate with a
// second size-table read, and the raw rule for short sections.
#include "kd_delta_fixture.h"
#include "kd_stream.h"

#include <lzma.h>
#include <zlib.h>

namespace {

using namespace kd;

struct StreamEnv {
  KdRamFlash flash;
  Bytes ram = Bytes(1 << 20);
  explicit StreamEnv(Bytes delta, int8_t mode) {
    flash.delta = std::move(delta);
    g_ctx = Context();
    g_ctx.user = &flash;
    g_ctx.read = KD_ReadDeltaFile;
    g_ctx.stream_mode = mode;
    mal_create(ram.data(), uint32_t(ram.size()));
  }
};

Bytes chunked(const Bytes &data) {
  Bytes table(4), body;
  put_le32(table, 0, uint32_t(data.size()));
  for (size_t i = 0; i < data.size(); i += 4096) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes c(4608);
    z.next_in = const_cast<uint8_t *>(data.data() + i);
    z.avail_in = uInt(std::min<size_t>(4096, data.size() - i));
    z.next_out = c.data();
    z.avail_out = uInt(c.size());
    deflate(&z, Z_FINISH);
    c.resize(c.size() - z.avail_out);
    deflateEnd(&z);
    table.push_back(uint8_t(c.size()));
    table.push_back(uint8_t(c.size() >> 8));
    body.insert(body.end(), c.begin(), c.end());
  }
  table.insert(table.end(), body.begin(), body.end());
  return table;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t((i * 7) ^ (i >> 9));
  return b;
}

TEST(KdArena, MarksRollBackExactlyAndRefusalsMoveNothing) {
  Bytes ram(4096 + 3);
  g_ctx = Context();
  mal_create(ram.data() + 3, 4096); // base rounded up, end rounded down to 8
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mal_allocate(0)) % 8, 0u);
  void *low = mal_allocate(0), *high = mal_allocate_from_end(0);
  EXPECT_EQ(mal_allocate(0), low); // marks do not move the ends
  uint8_t *a = static_cast<uint8_t *>(mal_allocate(5));
  uint8_t *b = static_cast<uint8_t *>(mal_allocate(1));
  EXPECT_EQ(b - a, 8); // requests round up to 8
  uint8_t *c = static_cast<uint8_t *>(mal_allocate_from_end(9));
  EXPECT_EQ(static_cast<uint8_t *>(high) - c, 16);
  uint32_t free_before = mal_free_bytes();
  EXPECT_EQ(mal_allocate(free_before + 1), nullptr);
  EXPECT_EQ(mal_allocate_from_end(free_before + 1), nullptr);
  EXPECT_EQ(g_ctx.last_error, KD_ERR_NO_MEMORY);
  EXPECT_EQ(mal_free_bytes(), free_before);
  EXPECT_NE(mal_allocate(free_before), nullptr); // exactly what is left fits
  EXPECT_EQ(mal_set_free_start(static_cast<uint8_t *>(high) + 64), 0); // above the high end: refused
  EXPECT_EQ(mal_set_free_start(low), 1);
  mal_set_free_finish(high);
  EXPECT_EQ(mal_allocate(0), low);
  EXPECT_EQ(mal_allocate_from_end(0), high);
}

TEST(KdStream, SignedVariableIntegers) {
  // 0 -> 0, 1 -> -1, 2 -> 1, 3 -> -2; the 0xFF u16 form; the 4-byte form with
  // 0xFFFFFFFF followed by a raw word.
  Bytes d = {0, 1, 2, 3, 0xFF, 0x10, 0x27, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12};
  StreamEnv env(d, 0);
  DeltaStream s;
  delta_stream_setup(&s, 3, 0, uint32_t(d.size()));
  EXPECT_EQ(delta_stream_read_svarint(&s), 0);
  EXPECT_EQ(delta_stream_read_svarint(&s), -1);
  EXPECT_EQ(delta_stream_read_svarint(&s), 1);
  EXPECT_EQ(delta_stream_read_svarint(&s), -2);
  EXPECT_EQ(delta_stream_read_svarint(&s), 5000);
  EXPECT_EQ(delta_stream_read_svarint(&s), 0x12345678);
  EXPECT_EQ(stream_error(), 0u);
  delta_stream_read_u8(&s); // past the end: a broken delta, nothing read outside the section
  EXPECT_EQ(stream_error(), KD_ERR_DELTA);
  EXPECT_EQ(env.flash.bad_accesses, 0u);
}

TEST(KdStream, ShortSectionsAreRawExceptChunkedStreams) {
  Bytes d = {1, 2, 3, 4, 5};
  StreamEnv env(d, 1);
  DeltaStream s2, s0;
  delta_stream_setup(&s2, 2, 0, 5);
  EXPECT_EQ(s2.kind, StreamKind::Raw);
  g_ctx.stream_mode = -1;
  delta_stream_setup(&s0, 0, 0, 5);
  EXPECT_EQ(s0.kind, StreamKind::Chunked);
  delta_stream_setup(&s2, 2, 0, 5);
  EXPECT_EQ(s2.kind, StreamKind::Raw);
}

TEST(KdStream, LzmaSeeksBackwardsByDecodingAgainAndToTheEndWithout) {
  Bytes data = pattern(100000);
  Bytes z = lzma_alone_bytes(data, 6, 0, true);
  StreamEnv env(z, 1);
  DeltaStream s;
  delta_stream_setup(&s, 3, 0, uint32_t(z.size()));
  ASSERT_EQ(s.kind, StreamKind::Lzma);
  Bytes got(64);
  for (uint32_t at : {90000u, 100u, 50000u, 8191u, 8192u, 99936u}) {
    ASSERT_EQ(delta_stream_seek(&s, at), KD_OK) << at;
    ASSERT_EQ(delta_stream_read(&s, got.data(), 64), KD_OK) << at;
    ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + at)) << at;
  }
  uint32_t used = mal_free_bytes();
  // Rewinding does not grow the arena.
  for (int i = 0; i < 4; i++) delta_stream_seek(&s, 10), delta_stream_seek(&s, 90000);
  EXPECT_EQ(mal_free_bytes(), used);
  ASSERT_EQ(delta_stream_seek(&s, uint32_t(data.size())), KD_OK);
  EXPECT_EQ(delta_stream_position(&s), data.size());
  delta_stream_read_u8(&s);
  EXPECT_EQ(stream_error(), KD_ERR_DELTA);
}

TEST(KdStream, ChunkedDeflateWithMoreThan254Chunks) {
  Bytes data = random_bytes(300 * 4096 + 123, 4); // the size table passes the first 512 bytes
  Bytes z = chunked(data);
  StreamEnv env(z, -1);
  DeltaStream s;
  delta_stream_setup(&s, 1, 0, uint32_t(z.size()));
  Bytes got(data.size());
  ASSERT_EQ(delta_stream_read(&s, got.data(), uint32_t(got.size())), KD_OK);
  EXPECT_EQ(got, data);
  ASSERT_EQ(delta_stream_seek(&s, 5000), KD_OK);
  Bytes add(16, 1);
  ASSERT_EQ(delta_stream_add(&s, add.data(), 16), KD_OK);
  for (int i = 0; i < 16; i++) EXPECT_EQ(add[i], uint8_t(data[5000 + i] + 1));
  // A chunk that does not inflate is an error, not bytes.
  Bytes bad = z;
  bad[4 + 2 * 301] = 0xFF; // block type 3: invalid
  StreamEnv env2(bad, -1);
  DeltaStream t;
  delta_stream_setup(&t, 1, 0, uint32_t(bad.size()));
  Bytes out(8192);
  EXPECT_NE(delta_stream_read(&t, out.data(), 8192), KD_OK);
}

} // namespace
