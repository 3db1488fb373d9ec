// Object deltas through the delta agent on the board's NAND: targets with
// compressed components (deflate raw and zlib-wrapped at levels 1, 6 and
// 9, and LZMA-alone) rebuilt byte for byte into "apps" from packages of
// tools/fota/fotapkg.py, and the power cut at points spread over a clean
// run (with and without torn pages), each run then resumed until the
// image is the target.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fota_api.h"
#include "fota_fixture.h"
#include "fota_main.h"
#include "hw/nand.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBlock = 128 * 1024;
constexpr uint32_t kPackageBase = 0x680000;

void write_file(const std::string &path, const Bytes &b) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}
Bytes read_file(const std::string &path) {
  Bytes b;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return b;
  for (int c; (c = std::fgetc(f)) != EOF;) b.push_back((uint8_t)c);
  std::fclose(f);
  return b;
}

struct Case {
  Bytes source, target, package;
};

// Images of a few hundred KiB with two 64 KiB components whose decoded
// bytes change (the first made by `pack`, the second LZMA-alone), the
// bytes around them changing too; the package from fotapkg.py.
Case make_case(const std::string &pack, const std::string &kind) {
  char tmpl[] = "/tmp/fota_obj_XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  const std::string py =
      "import zlib, lzma, random\nrandom.seed(5)\n"
      "w = [b'flash ', b'block ', b'delta ', b'image ', b'resume ', b'\\n']\n"
      "def text(n):\n"
      "    return b''.join(random.choice(w) + bytes([random.randrange(256)]) * (random.random() < 0.1)"
      " for _ in range(n // 4))[:n]\n"
      "def pack(data):\n"
      "    " + pack + "\n"
      "def xz(data):\n"
      "    return lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[{'id': lzma.FILTER_LZMA1, 'preset': 6,"
      " 'dict_size': 1 << 17}])\n"
      "def changed(d):\n"
      "    n = bytearray(d)\n"
      "    n[1000:1000] = text(700)\n"
      "    for i in range(0, len(n), 997): n[i] ^= 0x20\n"
      "    return bytes(n)\n"
      "a, b = text(65536), text(65536)\n"
      "head, mid, tail = bytes(random.randrange(256) for _ in range(150000)), text(90000), text(40000)\n"
      "old = head + pack(a) + mid + xz(b) + tail\n"
      "nhead = head[:70000] + text(5000) + head[70000:]\n"
      "ca, cb = pack(changed(a)), xz(changed(b))\n"
      "new = nhead + ca + mid + cb + tail\n"
      "open('" + tmp + "/s', 'wb').write(old)\n"
      "open('" + tmp + "/t', 'wb').write(new)\n"
      "oa, na = len(head), len(nhead)\n"
      "ob, nb = oa + len(pack(a)) + len(mid), na + len(ca) + len(mid)\n"
      "print('%s@%d+%d/%d:lzma@%d+%d/%d' % ('" + kind + "', na, len(ca), oa, nb, len(cb), ob))\n";
  write_file(tmp + "/m.py", Bytes(py.begin(), py.end()));
  FILE *p = popen(("/usr/bin/python3 " + tmp + "/m.py").c_str(), "r");
  char spec[128] = {};
  EXPECT_TRUE(std::fgets(spec, sizeof spec, p));
  pclose(p);
  std::string comps(spec);
  while (!comps.empty() && (comps.back() == '\n' || comps.back() == '\r')) comps.pop_back();
  const char *tools = std::getenv("FOTA_TOOLS");
  const std::string cmd = "/usr/bin/python3 " + std::string(tools ? tools : "tools/fota") + "/fotapkg.py -o " + tmp +
                          "/p delta:1:" + tmp + "/s:" + tmp + "/t:" + comps + " > /dev/null";
  EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
  Case c{read_file(tmp + "/s"), read_file(tmp + "/t"), read_file(tmp + "/p")};
  std::system(("rm -rf " + tmp).c_str());
  return c;
}

Bytes entry_of(const Bytes &pkg) { return Bytes(pkg.begin() + 480, pkg.begin() + 480 + 256); }

Bytes apps(uint32_t len) {
  Bytes b(len);
  EXPECT_EQ(1, ymra_fota_base_partition_data_read(YMRA_FOTA_PART_APPS, 0, b.data(), len));
  return b;
}

// "apps" holds the source, the package area the package, and the state
// record names entry 0 with no record area set up.
void lay_out(const Case &c) {
  Bytes img = c.source;
  img.resize((img.size() + kBlock - 1) / kBlock * kBlock + kBlock, 0xFF);
  fotatest::program("apps", 0, img);
  Bytes area = c.package;
  area.resize((area.size() + kBlock - 1) / kBlock * kBlock, 0xFF);
  fotatest::program("scrub", kPackageBase, area);
  YMRA_FOTA_STATE_RECORD r;
  ASSERT_EQ(1, ymra_fota_state_record_read(&r));
  r.state = 0;
  r.check = 0xFFFF;
  r.word_c = 0xFFFF;
  ASSERT_EQ(1, ymra_fota_state_record_write(&r));
}

uint32_t flash_ops() {
  hw_nand_stats s{};
  hw_nand_get_stats(&s);
  return s.programs + s.erases;
}

TEST(FotaObjectDelta, ComponentsRebuildTheTargetByteForByte) {
  const struct {
    const char *pack, *kind;
  } rows[] = {
      {"o = zlib.compressobj(1, zlib.DEFLATED, -15); return o.compress(data) + o.flush()", "zlib"},
      {"o = zlib.compressobj(6, zlib.DEFLATED, -15); return o.compress(data) + o.flush()", "zlib"},
      {"o = zlib.compressobj(9, zlib.DEFLATED, 15); return o.compress(data) + o.flush()", "zlib"},
      {"o = zlib.compressobj(6, zlib.DEFLATED, 15); return o.compress(data) + o.flush()", "zlib"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.pack);
    const Case c = make_case(row.pack, row.kind);
    ASSERT_GT(c.package.size(), 480u + 256u);
    // Patched on the decoded bytes: the package is far smaller than the
    // components it rebuilds.
    EXPECT_LT(c.package.size(), 100000u);
    EXPECT_EQ(0, fotatest::run([&] {
      lay_out(c);
      Bytes e = entry_of(c.package);
      ASSERT_EQ(2, e[226]);
      ASSERT_EQ(0, fota_agent_delta(e.data()));
      EXPECT_TRUE(apps((uint32_t)c.target.size()) == c.target);
      // Run again on the finished record: nothing changes.
      ASSERT_EQ(0, fota_agent_delta(e.data()));
      EXPECT_TRUE(apps((uint32_t)c.target.size()) == c.target);
    }));
  }
}

// The power cut after n flash operations, n spread over a clean run, with
// and without a torn page; the runs that follow (each as after a reset)
// finish the update.
TEST(FotaObjectDelta, EveryCutResumesToTheTarget) {
  const Case c = make_case("o = zlib.compressobj(6, zlib.DEFLATED, 15); return o.compress(data) + o.flush()", "zlib");
  ASSERT_GT(c.package.size(), 480u + 256u);
  EXPECT_EQ(0, fotatest::run([&] {
    Bytes e = entry_of(c.package);
    lay_out(c);
    const uint32_t before = flash_ops();
    ASSERT_EQ(0, fota_agent_delta(e.data()));
    const uint32_t total = flash_ops() - before;
    ASSERT_GT(total, 50u);
    const int points = 40;
    for (int i = 0; i < points; i++) {
      const uint32_t cut = (uint32_t)((uint64_t)i * (total - 1) / (points - 1));
      const uint32_t torn = i % 2 ? 512 : 0;
      SCOPED_TRACE("cut after " + std::to_string(cut) + " torn " + std::to_string(torn));
      lay_out(c);
      hw_nand_cut_power_after(cut, torn);
      const int first = fota_agent_delta(e.data());
      const bool was_cut = hw_nand_power_is_cut() != 0;
      hw_nand_cancel_power_cut();
      hw_nand_power_restore();
      if (!was_cut) {
        EXPECT_EQ(0, first);
      } else {
        EXPECT_NE(0, first);
        int rc = -1;
        for (int k = 0; k < 3 && rc != 0; k++) rc = fota_agent_delta(e.data());
        ASSERT_EQ(0, rc);
      }
      EXPECT_TRUE(apps((uint32_t)c.target.size()) == c.target);
    }
  }));
}

// Payloads whose geometry does not fit the partitions are refused before
// anything is written.
TEST(FotaObjectDelta, BadGeometryAndRamAreRefused) {
  const Case c = make_case("o = zlib.compressobj(1, zlib.DEFLATED, -15); return o.compress(data) + o.flush()", "zlib");
  EXPECT_EQ(0, fotatest::run([&] {
    struct Row {
      const char *what;
      uint32_t at, value;
      int rc;
    };
    const uint32_t payload = 480 + 256;
    {
      // An image in "scrub", where the record area lies, is refused.
      Case bad = c;
      bad.package[480 + 16] = YMRA_FOTA_PART_PACKAGE;
      lay_out(bad);
      Bytes e = entry_of(bad.package);
      EXPECT_EQ(-11, fota_agent_delta(e.data()));
    }
    for (const Row &r : {Row{"sector not the erase block", 4, 0x10000, -12}, Row{"too few sectors", 8, 0x80000004u, -13},
                         Row{"too many sectors", 8, 0x80000015u, -13},
                         Row{"RAM past the pool's window", 0, 0xFFFFFFF0u, -5}}) {
      SCOPED_TRACE(r.what);
      Case bad = c;
      uint32_t off = 0;
      for (int k = 0; k < 4; k++) off |= (uint32_t)bad.package[480 + 222 + k] << (8 * k);
      ASSERT_EQ(payload, off);
      for (int k = 0; k < 4; k++) bad.package[off + r.at + k] = (uint8_t)(r.value >> (8 * k));
      lay_out(bad);
      Bytes e = entry_of(bad.package);
      EXPECT_EQ(r.rc, fota_agent_delta(e.data()));
      EXPECT_TRUE(apps((uint32_t)c.source.size()) == c.source);
    }
  }));
}

}  // namespace
