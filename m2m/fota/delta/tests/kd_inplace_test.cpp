// The in-place object update over a RAM object, record area and delta made
// by tools/fota/fotaobj.py: plain edits (moves both ways, inserts, cuts),
// targets holding deflate and LZMA components, LZMA-compressed operation
// data; a reset injected at every write of the run (and of the run that
// resumes it), the cut write left half written or torn (reading back as a
// failure until written again), still ends with the target; the resume
// record's refusals.
#include "kd_delta_fixture.h"
#include "kd_inplace.h"

#include <algorithm>
#include <functional>

uint32_t kd_test_crc(const uint8_t *p, size_t n) { return kd::signature(0, p, n); }

namespace {

using namespace kd;

struct Storage {
  Bytes object, record, delta;
  int64_t cut_at = -1; // the write with this number does not complete
  int64_t writes = 0;
  bool dead = false;
  // With tearing, the cut write's bytes read back as a failure (an
  // uncorrectable page) until a write covers them again.
  bool tearing = false;
  std::vector<bool> torn_object, torn_record;

  bool step() {
    if (dead) return false;
    if (writes++ == cut_at) {
      dead = true;
      return false;
    }
    return true;
  }
  static Storage &of(void *u) { return *static_cast<Storage *>(u); }
  static uint32_t rd(const Bytes &b, const std::vector<bool> &torn, bool dead, uint8_t *dst, uint64_t off,
                     uint32_t n) {
    if (dead || off > b.size() || n > b.size() - off) return KD_ERR_PORT;
    for (uint64_t i = off; i < off + n && i < torn.size(); i++)
      if (torn[i]) return KD_ERR_PORT;
    std::memcpy(dst, b.data() + off, n);
    return KD_OK;
  }
  // A cut write leaves its first half written (and, tearing, all of it
  // unreadable).
  static uint32_t wr(Storage &s, Bytes &b, std::vector<bool> &torn, const uint8_t *src, uint64_t off, uint32_t n) {
    if (off > b.size() || n > b.size() - off) return KD_ERR_PORT;
    torn.resize(b.size());
    if (!s.step()) {
      if (!s.dead || s.writes - 1 != s.cut_at) return KD_ERR_PORT;
      std::memcpy(b.data() + off, src, n / 2);
      if (s.tearing) std::fill(torn.begin() + off, torn.begin() + off + n, true);
      return KD_ERR_PORT;
    }
    std::memcpy(b.data() + off, src, n);
    std::fill(torn.begin() + off, torn.begin() + off + n, false);
    return KD_OK;
  }
  InPlacePorts ports() {
    InPlacePorts p;
    p.user = this;
    p.object_bytes = object.size();
    p.read_source = [](void *u, uint8_t *d, uint64_t o, uint32_t n) {
      return rd(of(u).object, of(u).torn_object, of(u).dead, d, o, n);
    };
    p.write_target = [](void *u, const uint8_t *s, uint64_t o, uint32_t n) {
      return wr(of(u), of(u).object, of(u).torn_object, s, o, n);
    };
    p.sync_target = [](void *u) { return of(u).dead ? KD_ERR_PORT : KD_OK; };
    p.read_record = [](void *u, uint8_t *d, uint64_t o, uint32_t n) {
      return rd(of(u).record, of(u).torn_record, of(u).dead, d, o, n);
    };
    p.write_record = [](void *u, const uint8_t *s, uint64_t o, uint32_t n) {
      return wr(of(u), of(u).record, of(u).torn_record, s, o, n);
    };
    p.sync_record = [](void *u) { return of(u).dead ? KD_ERR_PORT : KD_OK; };
    p.read_delta = [](void *u, uint8_t *d, uint64_t o, uint32_t n) { return rd(of(u).delta, {}, of(u).dead, d, o, n); };
    return p;
  }
};

std::string tools_dir() {
  const char *t = std::getenv("FOTA_TOOLS");
  return t ? t : "tools/fota";
}

// Runs fotaobj.py; the delta and the slot count.
Bytes build(const Bytes &old, const Bytes &now, const std::string &args, uint32_t *slots) {
  char tmpl[] = "/tmp/kd_obj_XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  write_file(tmp + "/s", old);
  write_file(tmp + "/t", now);
  std::string cmd = "/usr/bin/python3 " + tools_dir() + "/fotaobj.py " + tmp + "/s " + tmp + "/t -o " + tmp + "/d " + args;
  FILE *p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  unsigned n = 0;
  EXPECT_EQ(std::fscanf(p, "slots %u", &n), 1) << cmd;
  EXPECT_EQ(pclose(p), 0) << cmd;
  *slots = n;
  Bytes d = read_file(tmp + "/d");
  std::system(("rm -rf " + tmp).c_str());
  return d;
}

constexpr uint32_t kSector = 4096;

struct Fixture {
  Bytes old, now, delta;
  uint32_t slots = 0;
};

uint32_t run(Storage &s, uint32_t slots, uint32_t op = KD_OP_UPDATE) {
  static Bytes ram(24u << 20);
  InPlacePorts p = s.ports();
  return KD_UpdatePartitionInPlace(&p, 0, ram.data(), uint32_t(ram.size()), uint64_t(slots) * kSector, op);
}

Storage fresh(const Fixture &f) {
  Storage s;
  s.object = f.old;
  s.object.resize(std::max(f.old.size(), f.now.size()), 0xFF);
  s.record.assign(size_t(f.slots) * kSector, 0xFF);
  s.delta = f.delta;
  return s;
}

bool holds_target(const Storage &s, const Fixture &f) {
  return std::equal(f.now.begin(), f.now.end(), s.object.begin());
}

// Every write of the first run cut in turn (every other one torn), the
// rerun cut at its own writes too (every seventh), then a run to the end:
// always the target.
void every_cut_ends_with_the_target(const Fixture &f) {
  Storage whole = fresh(f);
  ASSERT_EQ(run(whole, f.slots), KD_OK);
  ASSERT_TRUE(holds_target(whole, f));
  const int64_t total = whole.writes;
  for (int64_t cut = 0; cut < total; cut++) {
    Storage s = fresh(f);
    s.cut_at = cut;
    s.tearing = cut % 2 == 1;
    EXPECT_NE(run(s, f.slots), KD_OK) << cut;
    if (cut % 7 == 3) {
      s.dead = false;
      s.writes = 0;
      s.cut_at = cut % 11;
      run(s, f.slots);
    }
    s.dead = false;
    s.cut_at = -1;
    ASSERT_EQ(run(s, f.slots), KD_OK) << "cut at write " << cut << (s.tearing ? ", torn" : "");
    ASSERT_TRUE(holds_target(s, f)) << "cut at write " << cut << (s.tearing ? ", torn" : "");
  }
  // Once done, a further run leaves the object alone.
  whole.writes = 0;
  EXPECT_EQ(run(whole, f.slots), KD_OK);
  EXPECT_EQ(whole.writes, 0);
}

Bytes text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char *w[] = {"sector ", "record ", "resume ", "object ", "slot ", "block ", "\n"};
  Bytes b;
  while (b.size() < n) {
    const char *x = w[rng() % 7];
    b.insert(b.end(), x, x + std::strlen(x));
    b.push_back(uint8_t(rng()));
  }
  b.resize(n);
  return b;
}

TEST(KdInPlace, PlainEditsResumeAfterEveryCut) {
  Fixture f;
  f.old = text(40 * 1024, 1);
  f.now = f.old;
  // Move the tail's 8 KiB to the front, cut 3 KiB, insert 5 KiB, grow.
  Bytes tail(f.now.end() - 8192, f.now.end());
  f.now.erase(f.now.end() - 8192, f.now.end());
  f.now.insert(f.now.begin(), tail.begin(), tail.end());
  f.now.erase(f.now.begin() + 20000, f.now.begin() + 23000);
  Bytes ins = random_bytes(5000, 2);
  f.now.insert(f.now.begin() + 12345, ins.begin(), ins.end());
  Bytes grow = text(6000, 3);
  f.now.insert(f.now.end(), grow.begin(), grow.end());
  for (const char *args : {"", "--lzma"}) {
    SCOPED_TRACE(args);
    f.delta = build(f.old, f.now, args, &f.slots);
    ASSERT_GT(f.slots, 3u) << "the moves need saved blocks";
    every_cut_ends_with_the_target(f);
  }
}

// Images with a 64 KiB component (made by Python's zlib or lzma) whose
// decoded bytes change; the rest of the image changes around it.
Fixture component_fixture(const std::string &make, const std::string &kind) {
  char tmpl[] = "/tmp/kd_objc_XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  std::string py = "import zlib, lzma, random\nrandom.seed(3)\n"
                   "w = [b'flash ', b'sector ', b'delta ', b'image ', b'resume ', b'\\n']\n"
                   "def text(n):\n"
                   "    return b''.join(random.choice(w) + bytes([random.randrange(256)]) * (random.random() < 0.1)"
                   " for _ in range(n // 4))[:n]\n"
                   "def pack(data):\n"
                   "    " + make + "\n"
                   "data = text(65536)\n"
                   "new = bytearray(data)\n"
                   "new[1000:1000] = text(700)\n"
                   "for i in range(0, len(new), 997): new[i] ^= 0x20\n"
                   "head = text(6000)\n"
                   "old_img = head + pack(data) + text(3000)\n"
                   "c = pack(bytes(new))\n"
                   "new_head = head[:3000] + text(1500) + head[3000:]\n"
                   "new_img = new_head + c + old_img[len(head) + len(pack(data)):]\n"
                   "open('" + tmp + "/s', 'wb').write(old_img)\n"
                   "open('" + tmp + "/t', 'wb').write(new_img)\n"
                   "print(len(head), len(new_head), len(c))\n";
  write_file(tmp + "/m.py", Bytes(py.begin(), py.end()));
  FILE *p = popen(("/usr/bin/python3 " + tmp + "/m.py").c_str(), "r");
  unsigned old_at = 0, at = 0, len = 0;
  EXPECT_EQ(std::fscanf(p, "%u %u %u", &old_at, &at, &len), 3);
  pclose(p);
  Fixture f;
  f.old = read_file(tmp + "/s");
  f.now = read_file(tmp + "/t");
  std::system(("rm -rf " + tmp).c_str());
  std::string spec = kind + "@" + std::to_string(at) + "+" + std::to_string(len) + "/" + std::to_string(old_at);
  f.delta = build(f.old, f.now, "--lzma --component " + spec, &f.slots);
  return f;
}

TEST(KdInPlace, ComponentsRebuildTheTargetByteForByte) {
  const struct {
    const char *make, *kind;
  } cases[] = {
      {"o = zlib.compressobj(1, zlib.DEFLATED, -15); return o.compress(data) + o.flush()", "zlib"},
      {"o = zlib.compressobj(6, zlib.DEFLATED, -15); return o.compress(data) + o.flush()", "zlib"},
      {"o = zlib.compressobj(9, zlib.DEFLATED, -15); return o.compress(data) + o.flush()", "zlib"},
      {"o = zlib.compressobj(1, zlib.DEFLATED, 15); return o.compress(data) + o.flush()", "zlib"},
      {"o = zlib.compressobj(6, zlib.DEFLATED, 15); return o.compress(data) + o.flush()", "zlib"},
      {"o = zlib.compressobj(9, zlib.DEFLATED, 15); return o.compress(data) + o.flush()", "zlib"},
      {"return lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[{'id': lzma.FILTER_LZMA1, 'preset': 6,"
       " 'dict_size': 1 << 17}])",
       "lzma"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.make);
    Fixture f = component_fixture(c.make, c.kind);
    ASSERT_FALSE(f.delta.empty());
    // Patched on the decoded bytes: far smaller than the component.
    EXPECT_LT(f.delta.size(), 30000u);
    Storage s = fresh(f);
    ASSERT_EQ(run(s, f.slots), KD_OK);
    EXPECT_TRUE(holds_target(s, f));
  }
  // Resets at every write, for one deflate and the LZMA component.
  every_cut_ends_with_the_target(component_fixture(cases[4].make, "zlib"));
  every_cut_ends_with_the_target(component_fixture(cases[6].make, "lzma"));
}

TEST(KdInPlace, RecordAndVerificationRules) {
  Fixture f;
  f.old = text(20000, 7);
  f.now = f.old;
  std::reverse(f.now.begin(), f.now.begin() + 12000);
  f.delta = build(f.old, f.now, "", &f.slots);
  {
    // Too few slots: refused before anything is written.
    Storage s = fresh(f);
    EXPECT_EQ(run(s, f.slots - 1), KD_ERR_BACKUP_SPACE);
    EXPECT_EQ(s.writes, 0);
  }
  {
    // A run cut short, then a record area whose copies of the record have
    // their markers damaged: no resume record, so the object is neither
    // source nor resumable.
    Storage s = fresh(f);
    s.cut_at = 7;
    run(s, f.slots);
    s.dead = false;
    s.cut_at = -1;
    for (size_t copy : {size_t(0), size_t(kSector / 2)}) s.record[copy + 8] ^= 1;
    Bytes before = s.object;
    EXPECT_EQ(run(s, f.slots), KD_ERR_NOT_SOURCE);
    EXPECT_EQ(s.object, before);
    for (size_t copy : {size_t(0), size_t(kSector / 2)}) s.record[copy + 8] ^= 1;
    EXPECT_EQ(run(s, f.slots), KD_OK);
    EXPECT_TRUE(holds_target(s, f));
  }
  {
    // Verify-only operations and the target check write nothing.
    Storage s = fresh(f);
    EXPECT_EQ(run(s, f.slots, KD_OP_VERIFY), KD_OK);
    EXPECT_EQ(run(s, f.slots, KD_OP_CHECK_TARGET), KD_ERR_NOT_TARGET);
    EXPECT_EQ(s.writes, 0);
    Storage other = fresh(f);
    other.object[100] ^= 1;
    EXPECT_EQ(run(other, f.slots), KD_ERR_NOT_SOURCE);
    EXPECT_EQ(other.writes, 0);
  }
  {
    // A garbled operation list is refused before the first write.
    Storage s = fresh(f);
    s.delta.resize(s.delta.size() - 40);
    EXPECT_NE(run(s, f.slots), KD_OK);
    EXPECT_EQ(s.object, fresh(f).object);
  }
}

// Headers and operation lists that lie: each refused with its code before
// anything is written.
TEST(KdInPlace, BadHeadersAndListsAreRefusedBeforeAnyWrite) {
  Fixture f;
  f.old = text(16000, 9);
  f.now = f.old;
  std::rotate(f.now.begin(), f.now.begin() + 5000, f.now.end());
  f.delta = build(f.old, f.now, "", &f.slots);
  const uint32_t ops_at = 100 + le32(f.delta, 100);
  const struct {
    const char *name;
    std::function<void(Bytes &)> change;
    uint32_t code;
  } rows[] = {
      {"big endian", [](Bytes &d) { d[19] &= 0x7F; }, KD_ERR_ENDIAN},
      {"protocol", [](Bytes &d) { put_le32(d, 8, 0x106100); }, KD_ERR_PROTOCOL},
      {"sector size not a power of two", [](Bytes &d) { put_le32(d, 40, 3000); }, KD_ERR_DELTA},
      {"served block outside the target", [](Bytes &d) { put_le32(d, 64, 1 << 20); }, KD_ERR_DELTA},
      {"target larger than the object", [](Bytes &d) { put_le32(d, 108, 1 << 20); }, KD_ERR_DELTA},
      {"source range before the object", [](Bytes &d) { d[136] = 0x03; }, KD_ERR_DELTA},
      {"size past the delta", [](Bytes &d) { put_le32(d, 4, le32(d, 4) + 1); }, KD_ERR_DELTA},
      {"one operation fewer", [](Bytes &d) { put_le32(d, 52, le32(d, 52) - 1); }, KD_ERR_DELTA},
      {"target size below the operations", [](Bytes &d) { put_le32(d, 108, 100); }, KD_ERR_DELTA},
      {"source size below the source list", [](Bytes &d) { put_le32(d, 104, 100); }, KD_ERR_DELTA},
      {"first operation's kind 3", [ops_at](Bytes &d) { d[ops_at + 4] |= 0xC0; }, KD_ERR_DELTA},
      {"operation data one byte long", [](Bytes &d) { d.push_back(0); put_le32(d, 4, le32(d, 4) + 1); },
       KD_ERR_DELTA},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    Storage s = fresh(f);
    r.change(s.delta);
    Bytes before = s.object;
    EXPECT_EQ(run(s, f.slots), r.code);
    EXPECT_EQ(s.writes, 0);
    EXPECT_EQ(s.object, before);
  }
}

// Counts and positions from an object delta or its record that lie about
// what holds them: the run answers a code and sizes nothing from them
// unchecked (AddressSanitizer watches the arena's neighbours here).
TEST(KdInPlace, LyingCountsAreRefusedOrIgnored) {
  // Deltas without operations whose header asks for an enormous number of
  // slots (a fill-gaps run, run-type bit 17, takes none; a run over the
  // record area is refused for want of them) or serves a block far past
  // the target (nothing to write there).
  const struct {
    const char *name;
    uint32_t slots, served, target;
    bool fill_gaps;
    uint32_t code;
  } rows[] = {
      {"fill gaps, 2^29 - 1 slots", 0x1FFFFFFF, 0, 1024, true, KD_OK},
      {"fill gaps, 2^32 - 1 slots", 0xFFFFFFFF, 0, 1024, true, KD_OK},
      {"2^29 - 1 slots", 0x1FFFFFFF, 0, 1024, false, KD_ERR_BACKUP_SPACE},
      {"served block past the target", 4, 0xFC000000, 512, false, KD_OK},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Bytes d(140, 0);
    put_le32(d, 4, 140);
    put_le32(d, 8, 0x106101);
    put_le32(d, 12, 0x104000);
    put_le32(d, 16, 1u << 31);
    put_le32(d, 20, (1u << 14) | (row.fill_gaps ? 1u << 17 : 0));
    put_le32(d, 36, row.slots);
    put_le32(d, 40, 128);
    put_le32(d, 64, row.served);
    put_le32(d, 100, 36); // the operation data right after the source list
    put_le32(d, 104, 1024);
    put_le32(d, 108, row.target);
    Storage s;
    s.object = text(1024, 3);
    s.record.assign(4 * kSector, 0xFF);
    s.delta = d;
    const Bytes before = s.object;
    EXPECT_EQ(run(s, 4), row.code);
    if (!row.fill_gaps) {
      EXPECT_EQ(s.writes, 0); // a fill-gaps run writes the old bytes back
    }
    EXPECT_EQ(s.object, before);
  }
  // A resume record naming the operation count (past the last operation).
  Fixture f;
  f.old = text(16000, 9);
  f.now = f.old;
  std::rotate(f.now.begin(), f.now.begin() + 5000, f.now.end());
  f.delta = build(f.old, f.now, "", &f.slots);
  Storage s = fresh(f);
  s.object[7] ^= 1; // neither source nor target: the record decides
  Bytes rec(kResumeRecordBytes, 0);
  put_le32(rec, 0, le32(f.delta, 52) & 0xFFFFFF);
  std::memcpy(rec.data() + 8, kResumeMarker, sizeof kResumeMarker);
  put_le32(rec, 28, 1);
  put_le32(rec, 32, kd_test_crc(rec.data(), 32));
  std::copy(rec.begin(), rec.end(), s.record.begin());
  const Bytes before = s.object;
  EXPECT_EQ(run(s, f.slots), KD_ERR_DELTA);
  EXPECT_EQ(s.writes, 0);
  EXPECT_EQ(s.object, before);
}

} // namespace
