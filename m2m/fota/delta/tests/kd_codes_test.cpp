// The engine's answers to bad deltas, bad device data and each operation:
// the result code, and nothing written before a refusal. A delta that fails
// part-way never leaves flash in a state the good delta cannot finish.
#include "kd_delta_fixture.h"
#include "kd_engine.h"

#include <functional>
#include <map>
#include <zlib.h>

// Runs the engine against a RAM flash and compares result codes, write counts and the bytes left
// behind. Three tables drive the parameterised tests: changed deltas, changed device data, and
// operations on different starting images. The deltas come from one cached build per stream
// compression and are copied before a test alters them. The remaining tests finish with a good
// delta after a garbled one, and call the query functions for sizes, versions, sections, partition
// name and temp path.
uint32_t kd_test_crc(const uint8_t *p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }

namespace {

constexpr size_t kPartition = 64 * 1024;
constexpr uint32_t kSector = 4096;

// Tests call this again instead of keeping a copy, so the fixed seed has to give the same bytes at
// each call.
Bytes source_image() { return random_bytes(40000, 11); }
Bytes target_image() {
  Bytes t = source_image();
  Bytes ins = random_bytes(700, 12);
  // The insert moves everything from offset 5000 up by 700, so source byte 5000 lands at 5700 and
  // the target is 40700 bytes long. The loop below then flips one bit in every 131st byte, which
  // keeps long stretches from matching exactly.
  t.insert(t.begin() + 5000, ins.begin(), ins.end());
  for (size_t i = 0; i < t.size(); i += 131) t[i] ^= 0x40;
  return t;
}

// Builds a delta once per streams string. Adding to a std::map does not move its entries, so a
// returned reference stays valid while other deltas are built. The entry is shared by the tests,
// so one that changes bytes must copy it first.
const BuiltDelta &delta(const std::string &streams) {
  static std::map<std::string, BuiltDelta> cache;
  auto it = cache.find(streams);
  if (it == cache.end())
    it = cache.emplace(streams, build_delta(source_image(), target_image(), "--sector-size 4096 --streams " + streams))
             .first;
  return it->second;
}

// Where stream i of the (single-section) image component starts.
size_t stream_at(const Bytes &d, int i) {
  // Four 32-bit stream sizes start at offset 117, and the streams follow them from 133. Stream 3
  // therefore starts at 133 plus the sizes stored at 117, 121 and 125, and its own size is at 129.
  size_t at = 116 + 1 + 16;
  for (int k = 0; k < i; k++) at += le32(d, 117 + 4 * k);
  return at;
}

// The first data stream (0 or 1) stored compressed.
size_t data_stream_at(const Bytes &d) { return stream_at(d, le32(d, 117) >= 20 ? 0 : 1); }

// One changed delta and the code it must give. With sign set, the change is signed again so that
// the run gets past the signature and reaches the check the row is about; without it the damage
// itself has to be noticed.
struct Bad {
  const char *name;
  const char *streams;
  std::function<void(Bytes &)> change;
  bool sign; // sign the component again after the change
  uint32_t code;
};

// The rows use fixed offsets into the built delta, so a change of its layout moves what they hit.
// The truncated row expects KD_ERR_PORT because KD_GetDelta refuses reads past the end of the
// vector.
const Bad kBad[] = {
    {"big_endian_delta", "lzma", [](Bytes &d) { d[19] &= 0x7F; }, true, KD_ERR_ENDIAN},
    {"protocol_version", "lzma", [](Bytes &d) { put_le32(d, 8, 0x106100); }, true, KD_ERR_PROTOCOL},
    {"scout_version", "lzma", [](Bytes &d) { put_le32(d, 12, 0x104001); }, true, KD_ERR_SCOUT},
    {"reverse_delta", "lzma", [](Bytes &d) { d[20] |= 1; }, true, KD_ERR_REVERSE},
    {"buffers_10001", "lzma", [](Bytes &d) { put_le32(d, 36, 10001); }, true, KD_ERR_TOO_MANY_BUFFERS},
    {"one_bit_after_signature", "lzma", [](Bytes &d) { d[200] ^= 4; }, false, KD_ERR_DELTA},
    {"size_zero", "lzma", [](Bytes &d) { put_le32(d, 4, 0); }, false, KD_ERR_DELTA},
    {"truncated", "lzma", [](Bytes &d) { d.resize(d.size() - 120); }, false, KD_ERR_PORT},
    {"compression_lzma_type", "lzma", [](Bytes &d) { d[16] |= 11; }, true, KD_ERR_COMPRESSION},
    // A buffered delta read as an in-place fail-safe one: its schedules are
    // taken for what follows them.
    {"buffered_read_as_fail_safe", "lzma", [](Bytes &d) { d[19] |= 0x20; }, true, KD_ERR_DELTA},
    // A file-system component asks for the file-system run's RAM, more than
    // this image update was given: refused for it before any write.
    {"file_system_component", "lzma", [](Bytes &d) { d[20] |= 0x80; }, true, KD_ERR_NO_MEMORY},
    {"fs_image_component", "lzma", [](Bytes &d) { d[22] |= 0x08; }, true, KD_ERR_PARTITION_TYPE},
    {"fragments_2", "lzma", [](Bytes &d) { put_le32(d, 52, 2); }, true, KD_ERR_FRAGMENTS},
    {"lzma_properties_225", "lzma", [](Bytes &d) { d[stream_at(d, 3)] = 225; }, true, KD_ERR_STREAM_HEADER},
    {"lzma_size_high_word", "lzma", [](Bytes &d) { d[stream_at(d, 3) + 9] = 1; }, true, KD_ERR_STREAM_HEADER},
    {"stream_sizes_past_component", "raw", [](Bytes &d) { put_le32(d, 129, le32(d, 129) + 64); }, true, KD_ERR_DELTA},
    {"control_stream_cut_short", "raw",
     [](Bytes &d) {
       // Drops the second half of stream 3 and lowers both its own size and the component size at
       // offset 4 by the same amount, so the lengths still agree and just the content ends early.
       // For n = 101, 50 bytes stay and 51 go. stream_at(d, 3) adds up streams 0 to 2, so storing
       // the new size first does not shift it.
       uint32_t n = le32(d, 129);
       put_le32(d, 129, n / 2);
       d.erase(d.begin() + stream_at(d, 3) + n / 2, d.begin() + stream_at(d, 3) + n);
       put_le32(d, 4, le32(d, 4) - (n - n / 2));
     },
     true, KD_ERR_DELTA},
    // Chunked-deflate size tables that lie: a chunk larger than the section
    // holds, and a decoded size with more chunks than the section's table.
    {"chunk_size_past_section", "deflate", [](Bytes &d) { d[data_stream_at(d) + 4] = 0xFF, d[data_stream_at(d) + 5] = 0xFF; },
     true, KD_ERR_DELTA},
    {"chunk_count_past_section", "deflate", [](Bytes &d) { put_le32(d, data_stream_at(d), 0x7FFFFFF0); }, true,
     KD_ERR_DELTA},
};

// GoogleTest finds this overload by the argument's namespace and prints the row's name instead of
// its raw bytes.
void PrintTo(const Bad &b, std::ostream *os) { *os << b.name; }

class KdBadDelta : public ::testing::TestWithParam<Bad> {};

TEST_P(KdBadDelta, IsRefusedBeforeAnyWrite) {
  const Bad &b = GetParam();
  // A copy, so the cached delta stays good for the other rows.
  BuiltDelta d = delta(b.streams);
  b.change(d.delta);
  if (b.sign) resign(d.delta);
  KdRamFlash f;
  lay_out(f, source_image(), d, kPartition, kSector);
  Bytes before = f.image;
  EXPECT_EQ(run_engine(f, d), b.code) << f.trace;
  // The count covers backup writes too, and also a rewrite of identical bytes, neither of which
  // the image comparison below would show.
  EXPECT_EQ(f.writes, 0u);
  EXPECT_EQ(f.image, before);
  // Sizes that lie must not lead the engine to ask for image or backup bytes outside the
  // partition. Delta reads past the end are not counted here.
  EXPECT_EQ(f.bad_accesses, 0u);
}

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, KdBadDelta, ::testing::ValuesIn(kBad), [](const auto &i) { return std::string(i.param.name); });

// Data streams whose bytes are garbled (and signed again, so only the
// engine's own checks stand between them and the flash): the run stops with
// an error, and the good delta still finishes from what was left.
TEST(KdBadDelta, GarbledDataStreamsStopAndTheGoodDeltaFinishes) {
  for (const char *streams : {"lzma", "deflate", "raw"}) {
    for (int stream : {0, 1}) {
      BuiltDelta good = delta(streams);
      BuiltDelta bad = good;
      size_t at = stream_at(bad.delta, stream), n = le32(bad.delta, 117 + 4 * stream);
      // Leaves room for the 16 garbled bytes inside the stream: for n = 40 they are bytes 13 to
      // 28.
      if (n < 40) continue;
      for (size_t i = at + n / 3; i < at + n / 3 + 16; i++) bad.delta[i] ^= 0x5A;
      resign(bad.delta);
      KdRamFlash f;
      lay_out(f, source_image(), bad, kPartition, kSector);
      uint32_t r = run_engine(f, bad);
      // Any error will do, since the damage may be noticed at different points depending on the
      // compression.
      EXPECT_NE(r, KD_OK) << streams << " stream " << stream;
      EXPECT_EQ(f.bad_accesses, 0u);
      f.trace.clear();
      // Only the delta is swapped. Image and backup stay as the failed run left them, which is the
      // state the good delta has to finish from.
      f.delta = good.delta;
      ASSERT_EQ(run_engine(f, good), KD_OK) << streams << " stream " << stream << "\n" << f.trace;
      EXPECT_TRUE(image_is(f, target_image()));
    }
  }
}

// A change to an otherwise good run. It gets both the flash and the run, as some faults lie in
// what the port answers and others in the device record.
struct BadDevice {
  const char *name;
  std::function<void(KdRamFlash &, KdRamRun &)> change;
  uint32_t code;
};

// Edits to r.backups and r.part reach the engine because dev points at them. The RAM rows change
// the size in dev alone and leave the buffer as it is. Sizes 0x10003 and 0x10004 differ by one
// byte but expect different codes.
const BadDevice kBadDevice[] = {
    {"ram_0x10003", [](KdRamFlash &, KdRamRun &r) { r.dev.ui32RamSize = 0x10003; }, KD_ERR_DELTA},
    {"ram_below_requirement", [](KdRamFlash &, KdRamRun &r) { r.dev.ui32RamSize = 0x10004; }, KD_ERR_NO_MEMORY},
    {"no_ram", [](KdRamFlash &, KdRamRun &r) { r.dev.pRAM = nullptr; }, KD_ERR_PARAM},
    {"backup_not_block_aligned", [](KdRamFlash &, KdRamRun &r) { r.backups[0] = 100; }, KD_ERR_BACKUP_ALIGN},
    {"fewer_backup_sectors", [](KdRamFlash &, KdRamRun &r) { r.dev.ui32NumBackupSectors = 0; }, KD_ERR_BACKUP_COUNT},
    {"block_size_unknown", [](KdRamFlash &f, KdRamRun &) { f.block_size_unknown = true; }, KD_ERR_BLOCK_SIZE},
    {"start_not_block_aligned", [](KdRamFlash &, KdRamRun &r) { r.part.ui32StartAddress = 100; }, KD_ERR_START_ALIGN},
    {"no_image_partition", [](KdRamFlash &, KdRamRun &r) { r.part.type = 5; }, KD_ERR_PARTITION},
    {"reverse_operation", [](KdRamFlash &, KdRamRun &r) { r.dev.ui32Operation = KD_OP_REVERSE; }, KD_ERR_REVERSE},
    {"reserved_operation", [](KdRamFlash &, KdRamRun &r) { r.dev.ui32Operation = KD_OP_RESERVED; }, KD_ERR_OPERATION},
    {"operation_7", [](KdRamFlash &, KdRamRun &r) { r.dev.ui32Operation = 7; }, KD_ERR_OPERATION},
};

void PrintTo(const BadDevice &b, std::ostream *os) { *os << b.name; }

class KdBadDeviceData : public ::testing::TestWithParam<BadDevice> {};

TEST_P(KdBadDeviceData, IsRefusedBeforeAnyWrite) {
  const BuiltDelta &d = delta("lzma");
  KdRamFlash f;
  lay_out(f, source_image(), d, kPartition, kSector);
  Bytes before = f.image;
  // Built by hand so that the row can change the record between its construction and the run; an
  // earlier change would be overwritten by the constructor.
  KdRamRun run(f, d.ram, d.buffers, KD_OP_UPDATE);
  GetParam().change(f, run);
  EXPECT_EQ(run.run(), GetParam().code) << f.trace;
  EXPECT_EQ(f.writes, 0u);
  EXPECT_EQ(f.image, before);
}

INSTANTIATE_TEST_SUITE_P(Table, KdBadDeviceData, ::testing::ValuesIn(kBadDevice),
                         [](const auto &i) { return std::string(i.param.name); });

struct Op {
  const char *name;
  uint32_t op;
  int image; // 0 source, 1 target, 2 neither
  uint32_t code;
  bool writes;
};

// Updating an image that is already the target must succeed without a write, so repeating a
// finished update is harmless. The verify, check, dry-run and info rows expect no writes whatever
// their result.
const Op kOps[] = {
    {"update_source", KD_OP_UPDATE, 0, KD_OK, true},
    {"update_target_writes_nothing", KD_OP_UPDATE, 1, KD_OK, false},
    {"update_other_image", KD_OP_UPDATE, 2, KD_ERR_VERIFY, false},
    {"verify_source", KD_OP_VERIFY, 0, KD_OK, false},
    {"verify_target", KD_OP_VERIFY, 1, KD_ERR_NOT_SOURCE, false},
    {"verify_source_only", KD_OP_VERIFY_SOURCE, 0, KD_OK, false},
    {"check_target_on_target", KD_OP_CHECK_TARGET, 1, KD_OK, false},
    {"check_target_on_source", KD_OP_CHECK_TARGET, 0, KD_ERR_NOT_TARGET, false},
    {"dry_run", KD_OP_DRY_RUN, 0, KD_OK, false},
    {"info_dump", KD_OP_INFO, 0, KD_OK, false},
};

void PrintTo(const Op &o, std::ostream *os) { *os << o.name; }

class KdOperations : public ::testing::TestWithParam<Op> {};

TEST_P(KdOperations, AnswerAndWrites) {
  const Op &o = GetParam();
  const BuiltDelta &d = delta("lzma");
  KdRamFlash f;
  // The third image has the source's length but other content, so its refusal cannot rest on the
  // size.
  Bytes img = o.image == 0 ? source_image() : o.image == 1 ? target_image() : random_bytes(40000, 99);
  lay_out(f, img, d, kPartition, kSector);
  EXPECT_EQ(run_engine(f, d, o.op), o.code) << f.trace;
  EXPECT_EQ(f.writes > 0, o.writes);
  // Also covers the row that starts from the target, which must still hold it afterwards.
  if (o.code == KD_OK && o.op == KD_OP_UPDATE) {
    EXPECT_TRUE(image_is(f, target_image()));
  }
  if (o.op == KD_OP_INFO) {
    EXPECT_NE(f.trace.find("FOTA partition delta dump\n"), std::string::npos);
    EXPECT_NE(f.trace.find("Sylvane: Delta Info: sector_size - 0x1000\n"), std::string::npos);
    EXPECT_NE(f.trace.find("Sylvane: Delta Info: newSize - " + std::to_string(target_image().size())), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KdOperations, ::testing::ValuesIn(kOps), [](const auto &i) { return std::string(i.param.name); });

TEST(KdRequiredRam, ScannedInTheEnginesOwnArenaWithoutRam) {
  const BuiltDelta &d = delta("lzma");
  KdRamFlash f;
  lay_out(f, source_image(), d, kPartition, kSector);
  KdRamRun run(f, d.ram, d.buffers);
  // The first two queries must work with no working RAM. The pointer is put back further down,
  // before the calls that are given RAM.
  run.dev.pRAM = nullptr;
  uint32_t need = 0;
  EXPECT_EQ(KD_GetRequiredRam(&need, &run.dev), KD_OK);
  EXPECT_EQ(need, d.ram);
  uint32_t buffers = 0, sector = 0;
  EXPECT_EQ(KD_GetBackupRequirements(&run.dev, &buffers, &sector), KD_OK);
  EXPECT_EQ(buffers, d.buffers);
  EXPECT_EQ(sector, kSector);
  run.dev.pRAM = run.ram.data();
  uint32_t size = 0;
  EXPECT_EQ(KD_GetTargetImageSize(&run.dev, &size), 0u);
  EXPECT_EQ(size, target_image().size());
  EXPECT_EQ(KD_GetSourceImageSize(&run.dev, &size), 0u);
  EXPECT_EQ(size, source_image().size());
  EXPECT_EQ(KD_GetDeltaVersion(&f, run.ram.data(), 0x1000), KD_GetUpiProtocolVersion());
  EXPECT_EQ(KD_GetDeltaScoutVersion(&f, run.ram.data(), 0x1000), KD_GetUpiScoutVersion());
  KD_SectionInfo sections[2];
  // The return value is the number of sections found, not a result code: there is room for 2 and
  // the delta has 1.
  EXPECT_EQ(KD_ReportSections(&f, 2, sections, run.ram.data(), 0x20000), 1u);
  EXPECT_EQ(sections[0].newSize, target_image().size());
}

// The image delta with its partition-list component replaced by one that
// names `names`, as a file-system delta's does.
Bytes with_partition_list(Bytes d, const std::vector<std::string> &names) {
  // The first component's size is also the offset where the next one starts, so cutting there
  // removes the old partition list and the new one goes in its place.
  size_t comp = le32(d, 4);
  d.resize(comp);
  // Twelve header words, the name count and one length per name come first, and the names are
  // appended behind them. For "apps" that is 48 + 4 + 4 = 56 bytes, then 60 with the name.
  Bytes pl(48 + 4 + 4 * names.size());
  const uint32_t words[12] = {0, 0, 0x106101, 0x104000, 1u << 31, 1u << 8, 0, 0, 0, 0, kSector, 0};
  for (int i = 0; i < 12; i++) put_le32(pl, 4 * i, words[i]);
  put_le32(pl, 48, uint32_t(names.size()));
  for (size_t i = 0; i < names.size(); i++) {
    put_le32(pl, 52 + 4 * i, uint32_t(names[i].size()));
    pl.insert(pl.end(), names[i].begin(), names[i].end());
  }
  // Can be filled in only now, once the names have been appended.
  put_le32(pl, 4, uint32_t(pl.size()));
  d.insert(d.end(), pl.begin(), pl.end());
  resign(d, comp);
  return d;
}

TEST(KdPartitionName, TheOneNameOfThePartitionList) {
  KdRamFlash f;
  KdRamRun run(f, 0x20000, 1);
  uint8_t name[8];
  // Swaps the delta under the same run and clears the buffer first, so whatever is in name
  // afterwards came from this call. The zeros also end the string for the comparison below.
  auto ask = [&](const Bytes &d, uint32_t size) {
    f.delta = d;
    std::memset(name, 0, sizeof name);
    return KD_GetFsPartitionName(&run.dev, name, size);
  };
  const Bytes &image = delta("lzma").delta;
  EXPECT_EQ(ask(image, sizeof name), KD_ERR_PORT) << "an image delta names no partition";
  EXPECT_NE(f.trace.find("Sylvane: Delta is not one-partition PT_FS\n"), std::string::npos);
  EXPECT_EQ(ask(with_partition_list(image, {"apps"}), sizeof name), KD_OK);
  EXPECT_STREQ(reinterpret_cast<char *>(name), "apps");
  // Four bytes are enough for "apps", so no room for a terminator is required; three are refused.
  EXPECT_EQ(ask(with_partition_list(image, {"apps"}), 4), KD_OK);
  EXPECT_EQ(ask(with_partition_list(image, {"apps"}), 3), KD_ERR_PORT);
  EXPECT_EQ(name[0], 0) << "nothing copied";
  EXPECT_EQ(ask(with_partition_list(image, {"apps", "modem"}), sizeof name), KD_ERR_PORT);
  Bytes zero = with_partition_list(image, {"apps"});
  put_le32(zero, 4, 0);
  EXPECT_EQ(ask(zero, sizeof name), KD_ERR_DELTA);
}

// The path is global state. A refused call must leave the earlier path in place, and 256
// characters is the longest accepted. The last call succeeds, so "/data/fota/a" is no longer the
// set path when the test ends.
TEST(KdFsTempPath, IsThePathAndASubfolderAndRefusedWhenTooLong) {
  EXPECT_EQ(KD_SetFsTempPath("/data/fota"), KD_OK);
  EXPECT_STREQ(kd::g_fs_temp_path, "/data/fota/a");
  EXPECT_EQ(KD_SetFsTempPath(std::string(257, 'p').c_str()), KD_ERR_PARAM);
  EXPECT_EQ(KD_SetFsTempPath(nullptr), KD_ERR_PARAM);
  EXPECT_STREQ(kd::g_fs_temp_path, "/data/fota/a");
  EXPECT_EQ(KD_SetFsTempPath(std::string(256, 'p').c_str()), KD_OK);
}

} // namespace
