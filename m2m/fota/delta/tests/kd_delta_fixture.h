// Shared by the engine's tests: images, deltas from tools/fota/fotadelta.py
// and runs of the engine over a RAM flash with power cuts.
#pragma once

#include "kd_ram_flash.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = uint8_t(rng());
  return b;
}

inline void write_file(const std::string &path, const Bytes &b) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

inline Bytes read_file(const std::string &path) {
  Bytes b;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

// An LZMA-alone stream of data (liblzma's encoder with the preset; the
// dictionary 2^(12 + dict_code) when dict_code is not 0). The encoder
// writes an unknown decoded size; `known_size` puts the real one in the
// header, as the engine's sections want it.
inline Bytes lzma_alone_bytes(const Bytes &data, uint32_t preset, uint32_t dict_code = 0, bool known_size = false) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, preset);
  if (dict_code) opt.dict_size = 1u << (12 + dict_code);
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
  Bytes out(data.size() + 1024);
  s.next_in = data.data();
  s.avail_in = data.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  if (known_size)
    for (int i = 0; i < 8; i++) out[5 + i] = uint8_t(uint64_t(data.size()) >> (8 * i));
  return out;
}

inline uint32_t le32(const Bytes &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline void put_le32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

// Signs a component again after a test changed it (CRC-32 of bytes 4..size).
uint32_t kd_test_crc(const uint8_t *p, size_t n);
inline void resign(Bytes &delta, size_t component = 0) {
  uint32_t size = le32(delta, component + 4);
  put_le32(delta, component, kd_test_crc(delta.data() + component + 4, size - 4));
}

// A delta as the update agent's payload carries it. A delta of a
// compressed image (args with --compressed) also brings both images as
// flash holds them.
struct BuiltDelta {
  Bytes delta;
  uint32_t ram = 0, sector = 0, buffers = 0;
  Bytes source_flash, target_flash;
};

inline BuiltDelta build_delta(const Bytes &source, const Bytes &target, const std::string &args) {
  const char *tools = std::getenv("FOTA_TOOLS");
  std::string dir = tools ? tools : "tools/fota";
  char tmpl[] = "/tmp/kd_delta_XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  write_file(tmp + "/s", source);
  write_file(tmp + "/t", target);
  const bool compressed = args.find("--compressed") != std::string::npos;
  std::string cmd = "/usr/bin/python3 " + dir + "/fotadelta.py " + tmp + "/s " + tmp + "/t -o " + tmp + "/d --payload " + args +
                    (compressed ? " --flash-images " + tmp + "/f" : "") + " >/dev/null";
  int rc = std::system(cmd.c_str());
  BuiltDelta out;
  Bytes p = read_file(tmp + "/d");
  if (compressed) {
    out.source_flash = read_file(tmp + "/f.source");
    out.target_flash = read_file(tmp + "/f.target");
  }
  std::system(("rm -rf " + tmp).c_str());
  EXPECT_EQ(rc, 0) << cmd;
  if (rc != 0 || p.size() < 12) return out;
  out.ram = le32(p, 0);
  out.sector = le32(p, 4);
  out.buffers = le32(p, 8);
  out.delta.assign(p.begin() + 12, p.end());
  return out;
}

// A flash laid out with the source image in a partition of `partition`
// bytes (the rest erased) and a backup area for the delta's buffers.
inline void lay_out(KdRamFlash &f, const Bytes &source, const BuiltDelta &d, size_t partition, uint32_t block) {
  f.block_size = block;
  f.image.assign(partition, 0xFF);
  std::copy(source.begin(), source.end(), f.image.begin());
  f.backup.assign(size_t(std::max<uint32_t>(d.buffers, 1)) * d.sector + 8 * block, 0xA5);
  f.delta = d.delta;
}

inline uint32_t run_engine(KdRamFlash &f, const BuiltDelta &d, uint32_t op = KD_OP_UPDATE, uint32_t ram = 0) {
  KdRamRun run(f, ram ? ram : d.ram, d.buffers * (d.sector / f.block_size), op);
  return run.run();
}

inline bool image_is(const KdRamFlash &f, const Bytes &target) {
  return f.image.size() >= target.size() && std::equal(target.begin(), target.end(), f.image.begin());
}
