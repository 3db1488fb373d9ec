// Compressed components: read streams give the decoded bytes at any offset,
// write streams reproduce the compressed bytes the builder's encoder made;
// the random-access inflater's windows and checkpoints, the block cache,
// tail records and the refusals.
#include "kd_component.h"
#include "kd_delta_fixture.h"

#include <lzma.h>
#include <zlib.h>

namespace {

using namespace kd;

// An object in RAM behind the component port.
struct Object {
  Bytes bytes;
  static uint32_t read(void *u, uint8_t *dst, uint32_t off, uint32_t n) {
    auto *o = static_cast<Object *>(u);
    if (off > o->bytes.size() || n > o->bytes.size() - off) return KD_ERR_PORT;
    std::memcpy(dst, o->bytes.data() + off, n);
    return KD_OK;
  }
  static uint32_t write(void *u, const uint8_t *src, uint32_t off, uint32_t n) {
    auto *o = static_cast<Object *>(u);
    if (off > o->bytes.size() || n > o->bytes.size() - off) return KD_ERR_PORT;
    std::memcpy(o->bytes.data() + off, src, n);
    return KD_OK;
  }
  ComponentPort port() { return {this, read, write}; }
};

struct Env {
  Bytes ram;
  std::string log;
  explicit Env(size_t ram_bytes = 8u << 20) : ram(ram_bytes) {
    g_ctx = Context();
    mal_create(ram.data(), uint32_t(ram.size()));
    compression_types_clear();
    register_deflate();
    register_lzma();
    set_deflate_tails(nullptr, 0);
  }
};

// Text-like data: compresses, but not to nothing.
Bytes sample(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char *words[] = {"flash ", "sector ", "delta ", "image ", "backup ", "resume ", "0x1F ", "\n"};
  Bytes b;
  while (b.size() < n) {
    const char *w = words[rng() % 8];
    b.insert(b.end(), w, w + std::strlen(w));
    if (rng() % 16 == 0) b.push_back(uint8_t(rng()));
  }
  b.resize(n);
  return b;
}

Bytes deflate_bytes(const Bytes &data, int level, bool wrapped) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, wrapped ? 15 : -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, uLong(data.size())));
  z.next_in = const_cast<uint8_t *>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// The object: 100 bytes of lead-in, the component, 50 bytes behind.
ComponentDesc place(Object &o, const Bytes &compressed, const Bytes &data, uint8_t compression, uint8_t param) {
  o.bytes.assign(100, 0x11);
  o.bytes.insert(o.bytes.end(), compressed.begin(), compressed.end());
  o.bytes.insert(o.bytes.end(), 50, 0x22);
  ComponentDesc d;
  d.compression = compression;
  d.param = param;
  d.base = 100;
  d.csize = uint32_t(compressed.size());
  d.dsize = uint32_t(data.size());
  return d;
}

// Writes `data` through a write stream in uneven pieces into a copy of `o`
// whose component bytes are cleared; returns the copy.
Bytes rewrite(const Object &o, const ComponentDesc &d, const Bytes &data) {
  Object out{o.bytes};
  std::fill(out.bytes.begin() + d.base, out.bytes.begin() + d.base + d.csize, 0);
  DataStream *w = data_stream_open(d, true, out.port());
  EXPECT_NE(w, nullptr);
  if (!w) return {};
  size_t at = 0, step = 1;
  while (at < data.size()) {
    uint32_t n = uint32_t(std::min(step, data.size() - at)), written = 0;
    EXPECT_EQ(data_stream_write(w, data.data() + at, n, &written), 0);
    EXPECT_EQ(written, n);
    at += n;
    step = step * 3 + 7;
  }
  EXPECT_EQ(stream_close(w), 0);
  return out.bytes;
}

struct Case {
  const char *name;
  uint8_t compression, param;
  int level;
  bool lzma;
};

TEST(Component, EveryTypeReadsAtAnyOffsetAndReencodesByteForByte) {
  const Case cases[] = {
      {"raw deflate 1", kTypeDeflate, 0x01, 1, false},
      {"raw deflate 6", kTypeDeflate, 0x06, 6, false},
      {"raw deflate 9", kTypeDeflate, 0x09, 9, false},
      {"wrapped deflate 1", kTypeDeflate | kDeflateWrapped, 0x11, 1, false},
      {"wrapped deflate 6", kTypeDeflate | kDeflateWrapped, 0x16, 6, false},
      {"wrapped deflate 9", kTypeDeflate | kDeflateWrapped, 0x19, 9, false},
      {"lzma 6, 128 KiB dictionary", kTypeLzma, 0x56, 6, true},
  };
  Bytes data = sample(64 * 1024 + 13, 7);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Object o;
    Bytes packed = c.lzma ? lzma_alone_bytes(data, c.level, 5)
                          : deflate_bytes(data, c.level, c.compression & kDeflateWrapped);
    ComponentDesc d = place(o, packed, data, c.compression, c.param);
    DataStream *r = data_stream_open(d, false, o.port());
    ASSERT_NE(r, nullptr);
    // Backwards, forwards, across the end: every read matches.
    for (uint32_t off : {60000u, 17u, 0u, 40000u, 65000u, 30u}) {
      uint32_t n = std::min<uint32_t>(2000, d.dsize - off);
      Bytes got(n);
      ASSERT_EQ(data_stream_read(r, got.data(), off, n), 0) << off;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + off)) << off;
    }
    Bytes tail(5);
    EXPECT_EQ(data_stream_read(r, tail.data(), d.dsize - 4, 5), -1); // past the decoded size
    EXPECT_EQ(rewrite(o, d, data), o.bytes);
  }
}

// The random-access inflater: one window of the whole stream up to 0x280000
// decoded bytes, ten windows with checkpoints above.
TEST(Component, LargeDeflateStreamsKeepOneWindowOrRestartFromCheckpoints) {
  for (uint32_t size : {0x280000u, 0x280001u}) {
    SCOPED_TRACE(size);
    Env env(24u << 20);
    Bytes data = sample(size, size);
    Object o;
    ComponentDesc d = place(o, deflate_bytes(data, 6, false), data, kTypeDeflate, 0x06);
    DataStream *r = data_stream_open(d, false, o.port());
    ASSERT_NE(r, nullptr);
    Bytes got(64);
    ASSERT_EQ(data_stream_read(r, got.data(), size - 64, 64), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.end() - 64));
    uint32_t restarts = data_stream_stats(r).restarts;
    uint64_t decoded = data_stream_stats(r).decoded;
    for (uint32_t off : {0x200000u, 0x150000u, 0x90000u, 0x10u}) {
      ASSERT_EQ(data_stream_read(r, got.data(), off, 64), 0) << off;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + off)) << off;
    }
    if (size == 0x280000u) {
      EXPECT_EQ(data_stream_stats(r).restarts, restarts); // the one window holds it all
    } else {
      // Each backward jump restarts once, from the checkpoint below it (a
      // saved decoder state), so it decodes at most one interval.
      EXPECT_EQ(data_stream_stats(r).restarts, restarts + 4);
      EXPECT_LE(data_stream_stats(r).decoded - decoded, 4u * (0x40000 + 64));
    }
  }
}

// Blocked components: each block deflated alone or stored (bit 31).
struct Blocked {
  Bytes table_bytes;
  std::vector<uint32_t> table;
  Bytes packed;
};

Blocked make_blocked(const Bytes &data, uint32_t block, bool all_stored) {
  Blocked b;
  for (size_t at = 0; at < data.size(); at += block) {
    Bytes piece(data.begin() + at, data.begin() + std::min(data.size(), at + block));
    Bytes c = all_stored ? piece : deflate_bytes(piece, 9, false);
    bool stored = all_stored || c.size() >= piece.size();
    if (stored) c = piece;
    b.packed.insert(b.packed.end(), c.begin(), c.end());
    b.table.push_back(uint32_t(b.packed.size()) | (stored ? kBlockStored : 0));
  }
  return b;
}

TEST(Component, BlockedComponentsCacheBlocksAndStoredOnesNeverDecode) {
  Bytes data = sample(10 * 4096 + 100, 3);
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored" : "deflated");
    Env env;
    Blocked b = make_blocked(data, 4096, stored);
    Object o;
    ComponentDesc d = place(o, b.packed, data, kTypeDeflate, 0x09);
    d.block_size = 4096;
    d.blocks = b.table.data();
    d.nblocks = uint32_t(b.table.size());
    DataStream *r = data_stream_open(d, false, o.port());
    ASSERT_NE(r, nullptr);
    uint32_t after_open = data_stream_stats(r).decodes; // the short last block, pinned
    Bytes got(6000);
    ASSERT_EQ(data_stream_read(r, got.data(), 5000, 6000), 0); // blocks 1 and 2
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 5000));
    ASSERT_EQ(data_stream_read(r, got.data(), 8200, 100), 0); // block 2 again
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, data.begin() + 8200));
    ASSERT_EQ(data_stream_read(r, got.data(), 10 * 4096 + 10, 90), 0); // the pinned last block
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 90, data.begin() + 10 * 4096 + 10));
    EXPECT_EQ(data_stream_stats(r).decodes, stored ? 0u : after_open + 2);
    EXPECT_EQ(rewrite(o, d, data), o.bytes);
    // The whole component at once, both ways.
    Bytes all(d.dsize), packed(d.csize);
    ASSERT_EQ(decompress_all(d, o.bytes.data() + d.base, all.data()), 0);
    EXPECT_EQ(all, data);
    ASSERT_EQ(compress_all(d, data.data(), packed.data()), 0);
    EXPECT_EQ(packed, b.packed);
  }
}

// A component whose last bytes the encoder does not make (here a zlib
// stream whose check value was changed): the tail record supplies them; a
// closed stream short of the compressed size without one is an error.
TEST(Component, TailRecordsCompleteWhatTheEncoderDoesNotReproduce) {
  Bytes data = sample(20000, 9);
  Bytes packed = deflate_bytes(data, 6, true);
  packed[packed.size() - 1] ^= 0x5A;
  Bytes tails(4 + 2 + 4);
  put_le32(tails, 0, uint32_t(packed.size()));
  tails[4] = 4;
  std::copy(packed.end() - 4, packed.end(), tails.begin() + 6);
  {
    Env env;
    Object o;
    ComponentDesc d = place(o, packed, data, kTypeDeflate | kDeflateWrapped, 0x16);
    set_deflate_tails(tails.data(), uint32_t(tails.size()));
    EXPECT_EQ(rewrite(o, d, data), o.bytes);
  }
  {
    // One byte longer than the encoder's stream: only a record can fill it.
    Bytes longer = deflate_bytes(data, 6, true);
    longer.push_back(0x77);
    Bytes rec(4 + 2 + 2);
    put_le32(rec, 0, uint32_t(longer.size()));
    rec[4] = 2;
    rec[6] = longer[longer.size() - 2];
    rec[7] = 0x77;
    Env env;
    Object o;
    ComponentDesc d = place(o, longer, data, kTypeDeflate | kDeflateWrapped, 0x16);
    set_deflate_tails(rec.data(), uint32_t(rec.size()));
    EXPECT_EQ(rewrite(o, d, data), o.bytes);
    set_deflate_tails(nullptr, 0);
    Object out{o.bytes};
    DataStream *w = data_stream_open(d, true, out.port());
    ASSERT_NE(w, nullptr);
    uint32_t written;
    ASSERT_EQ(data_stream_write(w, data.data(), uint32_t(data.size()), &written), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(stream_close(w), 0); // logged only
    testing::internal::GetCapturedStdout();
  }
}

// Nested deflate: an 8-byte header and a zlib stream (level 9), deflated
// again raw (level 6); the inner level comes from the parameter list.
TEST(Component, NestedDeflateRoundTrips) {
  Env env;
  register_nested_deflate();
  Bytes payload = sample(40000, 21);
  Bytes decoded = {'N', 'E', 'S', 'T', 1, 2, 3, 4};
  decoded.insert(decoded.end(), payload.begin(), payload.end());
  Bytes mid(decoded.begin(), decoded.begin() + 8);
  Bytes inner = deflate_bytes(payload, 9, true);
  mid.insert(mid.end(), inner.begin(), inner.end());
  Object o;
  ComponentDesc d = place(o, deflate_bytes(mid, 6, false), decoded, kTypeNested, 0x06);
  const uint8_t params[2] = {0x00, 0x19};
  set_nested_params(params, sizeof params);
  DataStream *r = data_stream_open(d, false, o.port());
  ASSERT_NE(r, nullptr);
  Bytes got(d.dsize);
  ASSERT_EQ(data_stream_read(r, got.data(), 0, d.dsize), 0);
  EXPECT_EQ(got, decoded);
  EXPECT_EQ(rewrite(o, d, decoded), o.bytes);
  // The list is used up: a second component has no inner parameters, and
  // its write stream fails at the end instead of writing a guess.
  Object out{o.bytes};
  DataStream *w = data_stream_open(d, true, out.port());
  ASSERT_NE(w, nullptr);
  uint32_t written;
  ASSERT_EQ(data_stream_write(w, decoded.data(), uint32_t(decoded.size()), &written), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(stream_close(w), -1);
  testing::internal::GetCapturedStdout();
}

TEST(Component, RefusalsAndBadStreams) {
  Bytes data = sample(30000, 5);
  Env env;
  Object o;
  ComponentDesc d = place(o, deflate_bytes(data, 6, false), data, 7, 0);
  EXPECT_EQ(data_stream_open(d, false, o.port()), nullptr); // empty slot
  EXPECT_EQ(g_ctx.last_error, KD_ERR_COMPRESSION);
  d.compression = 13;
  EXPECT_EQ(data_stream_open(d, true, o.port()), nullptr);

  // A deflate stream garbled in its middle: the read fails, nothing crashes.
  d.compression = kTypeDeflate;
  for (uint32_t i = 0; i < 64; i++) o.bytes[d.base + d.csize / 2 + i] ^= 0xFF;
  DataStream *r = data_stream_open(d, false, o.port());
  ASSERT_NE(r, nullptr);
  Bytes got(1000);
  EXPECT_EQ(data_stream_read(r, got.data(), 0, 1000), 0);
  EXPECT_EQ(data_stream_read(r, got.data(), 29000, 1000), -1);

  // An LZMA component with a bad header is refused at open.
  Object l;
  Bytes packed = lzma_alone_bytes(data, 6, 5);
  packed[0] = 0xFF; // properties byte out of range
  ComponentDesc ld = place(l, packed, data, kTypeLzma, 0x56);
  EXPECT_EQ(data_stream_open(ld, false, l.port()), nullptr);

  // A block table that does not cover the decoded size.
  Blocked b = make_blocked(data, 4096, false);
  Object bo;
  ComponentDesc bd = place(bo, b.packed, data, kTypeDeflate, 0x09);
  bd.block_size = 4096;
  bd.blocks = b.table.data();
  bd.nblocks = uint32_t(b.table.size()) - 1;
  EXPECT_EQ(data_stream_open(bd, false, bo.port()), nullptr);
}

} // namespace

namespace {

// Components made by the builder's side (Python's zlib at window bits -15
// and 15, lzma FORMAT_ALONE) inside an image, described by fotacomp.py: the
// engine's encoder, fed the decoded bytes, gives back the image byte for
// byte.
struct Described {
  ComponentDesc desc;
  Bytes tails;
};

bool parse_descriptor(const Bytes &b, Described *out) {
  if (b.size() < 22) return false;
  out->desc.compression = b[0];
  out->desc.param = b[1];
  out->desc.block_size = le32(b, 2);
  out->desc.base = le32(b, 6);
  out->desc.csize = le32(b, 10);
  out->desc.dsize = le32(b, 14);
  uint32_t n = le32(b, 18);
  if (b.size() != 22 + size_t(n)) return false;
  out->tails.assign(b.begin() + 22, b.end());
  return true;
}

TEST(Component, ToolMadeComponentsRebuildTheImageByteForByte) {
  const char *tools = std::getenv("FOTA_TOOLS");
  std::string dir = tools ? tools : "tools/fota";
  const struct {
    const char *make; // python expression over `data`
    const char *kind;
  } cases[] = {
      {"zlib.compressobj(1, zlib.DEFLATED, -15)", "zlib"},
      {"zlib.compressobj(6, zlib.DEFLATED, -15)", "zlib"},
      {"zlib.compressobj(9, zlib.DEFLATED, -15)", "zlib"},
      {"zlib.compressobj(1, zlib.DEFLATED, 15)", "zlib"},
      {"zlib.compressobj(6, zlib.DEFLATED, 15)", "zlib"},
      {"zlib.compressobj(9, zlib.DEFLATED, 15)", "zlib"},
      {"lzma", "lzma"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.make);
    char tmpl[] = "/tmp/kd_comp_XXXXXX";
    std::string tmp = mkdtemp(tmpl);
    // A 64 KiB component behind 4 KiB of header, 1 KiB behind it.
    std::string py = std::string("import zlib, lzma, random\n") + "random.seed(5)\n" +
                     "w = [b'flash ', b'sector ', b'delta ', b'image ', b'resume ', b'\\n']\n" +
                     "data = b''.join(random.choice(w) + bytes([random.randrange(256)]) * (random.random() < 0.1)"
                     " for _ in range(12000))[:65536]\n" +
                     (std::string(c.kind) == "lzma"
                          ? "comp = lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[{'id': lzma.FILTER_LZMA1,"
                            " 'preset': 6, 'dict_size': 1 << 17}])\n"
                          : std::string("o = ") + c.make + "\ncomp = o.compress(data) + o.flush()\n") +
                     "img = bytes(random.randrange(256) for _ in range(4096)) + comp + b'\\xa5' * 1024\n" +
                     "open('" + tmp + "/img', 'wb').write(img)\n" + "print(len(comp))\n";
    write_file(tmp + "/make.py", Bytes(py.begin(), py.end()));
    FILE *p = popen(("/usr/bin/python3 " + tmp + "/make.py").c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned len = 0;
    ASSERT_EQ(std::fscanf(p, "%u", &len), 1);
    pclose(p);
    std::string spec = std::string(c.kind) + "@4096+" + std::to_string(len);
    int rc = std::system(("/usr/bin/python3 " + dir + "/fotacomp.py " + tmp + "/img " + spec + " -o " + tmp + "/desc").c_str());
    ASSERT_EQ(rc, 0);
    Described d;
    ASSERT_TRUE(parse_descriptor(read_file(tmp + "/desc"), &d));
    Object o{read_file(tmp + "/img")};
    std::system(("rm -rf " + tmp).c_str());
    EXPECT_EQ(d.desc.dsize, 65536u);
    EXPECT_TRUE(d.tails.empty()); // same library on both sides: no tail needed

    Env env;
    set_deflate_tails(d.tails.data(), uint32_t(d.tails.size()));
    DataStream *r = data_stream_open(d.desc, false, o.port());
    ASSERT_NE(r, nullptr);
    Bytes data(d.desc.dsize);
    ASSERT_EQ(data_stream_read(r, data.data(), 0, d.desc.dsize), 0);
    EXPECT_EQ(rewrite(o, d.desc, data), o.bytes);
  }
}

} // namespace
