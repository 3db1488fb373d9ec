// A damaged file system met by a booted appsimage, from outside: fsput
// fills a state folder, the test overwrites pages of its nand.img as a
// faulty part or a stray write would, and appsimage boots over it. Damage
// the mount can replay around keeps the files; damage it cannot leaves a
// fresh file system, said on the console and in `status`, with the damaged
// image kept beside the new one as nand.img.damaged. Either way the image
// runs: `status` and `AT` answer. A log region with too few blocks left
// that read is a failing chip: one crash record, one console line, and the
// module stays in download mode instead of formatting at every start.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fsput_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "nand_cells.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::read_host;
using testsupport::write_host;
using testsupport::ImageProcess;
using testsupport::TempDir;

constexpr int kBootMs = 30000;
// The board's NAND part as nand.img holds it (testsupport::NandCells).
using Cells = testsupport::NandCells;
constexpr uint32_t kPagesPerBlock = Cells::kPagesPerBlock;
constexpr uint32_t kBlocks = Cells::kBlocks;
constexpr uint32_t kLogBlocks = Cells::kLogBlocks;
constexpr uint32_t kFiles = 30;
constexpr const char *kFormattedTrue = "\"fs_formatted_after_damage\":true";
constexpr const char *kFormattedFalse = "\"fs_formatted_after_damage\":false";
constexpr const char *kDamageLine = "EFS: file system damaged";


using Fsput = testsupport::FsputResult;

Fsput fsput(const std::string &dir, const std::vector<std::string> &args) {
  return testsupport::run_fsput(FSPUT_PATH, dir, args);
}

std::string file_content(uint32_t i) {
  std::string s(3000, '\0');
  for (size_t k = 0; k < s.size(); ++k) s[k] = char('a' + (k * 7 + i) % 26);
  return s;
}

uint32_t first_log_block() { return Cells::first_log_block(); }

// The block holding the newest superblock copy (highest age, wrapping
// ignored: a young file system).
uint32_t newest_copy_block(const Cells &c) {
  uint32_t best = 0, best_age = 0;
  for (uint32_t b = first_log_block(); b < kBlocks; ++b) {
    const uint32_t p = b * kPagesPerBlock;
    if (!c.programmed(p)) continue;
    const uint32_t age = c.word(p, 4) >> 16;
    if (best == 0 || age > best_age) {
      best = b;
      best_age = age;
    }
  }
  return best;
}

// The log page with the highest sequence number.
uint32_t newest_log_page(const Cells &c) {
  uint32_t best = 0, best_seq = 0;
  for (uint32_t b = first_log_block(); b < kBlocks; ++b)
    for (uint32_t i = 1; i < kPagesPerBlock; ++i) {
      const uint32_t p = b * kPagesPerBlock + i;
      if (c.programmed(p) && c.word(p, 0) > best_seq) {
        best = p;
        best_seq = c.word(p, 0);
      }
    }
  return best;
}

struct Case {
  const char *what;
  bool formats;
  // Damages the cells; false when the layout is not what the case needs.
  bool (*damage)(Cells &c);
  // Files fsput writes before the damage.
  uint32_t files = kFiles;
};

// Overwrites the newest superblock copy when there is an older one to fall
// back to.
bool overwrite_newest_copy(Cells &c) {
  const uint32_t b = newest_copy_block(c);
  uint32_t copies = 0;
  for (uint32_t k = first_log_block(); k < kBlocks; ++k) copies += c.programmed(k * kPagesPerBlock) ? 1 : 0;
  if (b == 0 || copies < 2) return false;
  c.overwrite(b * kPagesPerBlock);
  return true;
}

const Case kCases[] = {
    // The newest log page reads as a page a reset cut short: nothing after
    // it depends on its records, so the mount passes over it.
    {"the newest log page", false,
     [](Cells &c) {
       const uint32_t p = newest_log_page(c);
       if (p == 0) return false;
       c.overwrite(p);
       return true;
     }},
    // The log page at the newest copy's log head, with good pages behind
    // it: records lost that later ones depend on.
    {"the log page at the log head", true,
     [](Cells &c) {
       const uint32_t b = newest_copy_block(c);
       if (b == 0) return false;
       // The file system's partition runs to the end of the chip; its page
       // numbers count from the partition's start.
       const uint32_t fs_blocks = c.word(b * kPagesPerBlock, 24);
       const uint32_t head = c.word(b * kPagesPerBlock, 28) + (kBlocks - fs_blocks) * kPagesPerBlock;
       if (fs_blocks > kBlocks || head >= kBlocks * kPagesPerBlock || !c.programmed(head) ||
           c.word(head, 0) >= c.word(newest_log_page(c), 0))
         return false;
       c.overwrite(head);
       return true;
     }},
    // The newest copy alone: the mount falls back to the older one, whose
    // log head still leads through every log page written since, so
    // nothing synced is lost.
    {"the newest superblock copy", false, overwrite_newest_copy},
    // The same once the log has gone round the region: the damaged slot
    // makes the newest copy's block read bad, the older copy's log runs on
    // into it and ends at its first erased page, and every block after it
    // is full.
    {"the newest superblock copy of a log gone round", false,
     [](Cells &c) {
       const uint32_t b = newest_copy_block(c);
       const uint32_t after = b + 1 == kBlocks ? first_log_block() : b + 1;
       if (b == 0 || c.word(newest_log_page(c), 0) <= kLogBlocks * (kPagesPerBlock - 1) ||
           !c.programmed((after + 1) * kPagesPerBlock - 1))
         return false;
       return overwrite_newest_copy(c);
     },
     3 * kFiles},
    // Every copy: nothing names the roots any more, on a chip that is
    // plainly not blank.
    {"every superblock copy", true, [](Cells &c) { return c.overwrite_every_superblock_copy(); }},
};

// Boots appsimage over the folder; checks that it comes up, answers
// `status` (returned) and `AT` on the first UART, and shuts down cleanly.
// On virtual time: the format after damage runs long stretches without a
// scheduling point, and on the host's clock a loaded host can stretch one
// past the watchdog's bark time.
std::string boot(const std::string &state) {
  std::string status;
  ImageProcess img({"--state", state, "--virtual-time"});
  EXPECT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << read_host(state + "/console.log");
  status = img.command("status");
  const std::string host = testsupport::json_string(img.command("uart 1 info"), "host");
  HostPty pty(host);
  EXPECT_TRUE(pty.ok()) << host;
  EXPECT_NE(pty.command("AT\r").find("OK"), std::string::npos) << pty.got();
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
  return status;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class SystemFsDamage : public ::testing::TestWithParam<Case> {};

// Each damage its own test: a case boots the image two or three times.
TEST_P(SystemFsDamage, DamageIsReplayedAroundOrFormattedLoudlyWithTheDamagedImageKept) {
  const Case &tc = GetParam();
  TempDir tmp("fs_damage_test_");
  const std::string state = tmp.path() + "/state";
  const std::string image = state + "/nand.img", kept = image + ".damaged";
  std::filesystem::create_directories(state);
  std::vector<std::string> put = {"--state", state};
  for (uint32_t i = 1; i <= tc.files; ++i) {
    const std::string host = tmp.path() + "/f" + std::to_string(i);
    write_host(host, file_content(i));
    put.insert(put.end(), {"put", host, "/f" + std::to_string(i)});
  }
  const Fsput filled = fsput(tmp.path(), put);
  ASSERT_EQ(0, filled.code) << filled.err;

  Cells cells(image);
  ASSERT_TRUE(cells.ok());
  ASSERT_TRUE(tc.damage(cells)) << "the file system's layout is not what the case damages";
  cells.save();

  const std::string status = boot(state);
  const std::string console = read_host(state + "/console.log");
  if (tc.formats) {
    EXPECT_NE(status.find(kFormattedTrue), std::string::npos) << status;
    EXPECT_NE(console.find(kDamageLine), std::string::npos) << console;
    // The copy was taken before the erase: it is the damaged image.
    EXPECT_TRUE(read_host(kept) == cells.bytes()) << "nand.img.damaged is not the image as it was damaged";
    const Fsput gone = fsput(tmp.path(), {"--state", state, "cat", "/f1"});
    EXPECT_NE(0, gone.code) << "a file of the damaged file system is still there";
    // The fresh file system keeps what is written to it, and the next
    // boot neither reports damage nor replaces the first copy.
    const std::string host = tmp.path() + "/new";
    write_host(host, "after the damage");
    const Fsput wrote = fsput(tmp.path(), {"--state", state, "put", host, "/new"});
    EXPECT_EQ(0, wrote.code) << wrote.err;
    EXPECT_NE(boot(state).find(kFormattedFalse), std::string::npos);
    EXPECT_EQ("after the damage", fsput(tmp.path(), {"--state", state, "cat", "/new"}).out);
    EXPECT_TRUE(read_host(kept) == cells.bytes()) << "the first damaged copy was replaced";
  } else {
    EXPECT_NE(status.find(kFormattedFalse), std::string::npos) << status;
    EXPECT_EQ(console.find(kDamageLine), std::string::npos) << console;
    EXPECT_FALSE(std::filesystem::exists(kept));
    // Every file but the last transaction's is there as it was written.
    for (uint32_t i = 1; i < tc.files; ++i) {
      const Fsput r = fsput(tmp.path(), {"--state", state, "cat", "/f" + std::to_string(i)});
      EXPECT_EQ(0, r.code) << "/f" << i << ": " << r.err;
      EXPECT_TRUE(r.out == file_content(i)) << "/f" << i;
    }
  }
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Garbage over every page of the log region's first `blocks` blocks: they
// read bad, as the blocks of a failing part do.
void spoil_log_blocks(Cells &c, uint32_t blocks) {
  for (uint32_t b = first_log_block(); b < first_log_block() + blocks; ++b)
    for (uint32_t i = 0; i < kPagesPerBlock; ++i) c.overwrite(b * kPagesPerBlock + i);
}

// A large file in one read (the chip's image is some hundred megabytes).
std::string whole_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::string s(f ? static_cast<size_t>(f.tellg()) : 0, '\0');
  f.seekg(0);
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

// A state folder holding one file that fsput put there; "" when it failed.
std::string one_file_state(const TempDir &tmp) {
  const std::string state = tmp.path() + "/state", host = tmp.path() + "/f";
  std::filesystem::create_directories(state);
  write_host(host, file_content(1));
  const Fsput filled = fsput(tmp.path(), {"--state", state, "put", host, "/f1"});
  EXPECT_EQ(0, filled.code) << filled.err;
  return filled.code == 0 ? state : std::string();
}

// A state folder holding one file, its log region's first `blocks` blocks
// spoiled (their cells into `cells` when asked); "" when it failed.
std::string spoiled_state(const TempDir &tmp, uint32_t blocks, std::string *cells = nullptr) {
  const std::string state = one_file_state(tmp);
  if (state.empty()) return state;
  Cells c(state + "/nand.img");
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return std::string();
  spoil_log_blocks(c, blocks);
  c.save();
  if (cells != nullptr) *cells = c.bytes();
  return state;
}

constexpr int kDownloadExitCode = 76;  // the boot loader's run in download mode
constexpr const char *kFailingLine = "EFS: flash chip failing";

// Seven of the eight log blocks unreadable: the first start says so once,
// leaves the cells as they are and crashes into download mode; the next
// start reports that one crash and stays in download mode without starting
// the image. Nothing loops: each run ends by itself.
TEST(SystemFsDamageChip, ALogRegionThatCannotBeReadStopsInDownloadModeAfterOneCrash) {
  TempDir tmp("fs_damage_test_");
  std::string cells;
  const std::string state = spoiled_state(tmp, kLogBlocks - 1, &cells);
  ASSERT_FALSE(state.empty());

  {
    ImageProcess img({"--state", state, "--virtual-time"});
    EXPECT_NE(img.wait_exit(kBootMs), 0) << read_host(state + "/console.log");
  }
  const std::string first = read_host(state + "/console.log");
  EXPECT_EQ(1u, count_of(first, kFailingLine)) << first;
  EXPECT_EQ(std::string::npos, first.find(kDamageLine)) << "a chip that cannot hold a file system was formatted";
  EXPECT_TRUE(whole_file(state + "/nand.img") == cells) << "the failing chip's cells were changed";
  EXPECT_FALSE(std::filesystem::exists(state + "/nand.img.damaged"));

  {
    ImageProcess img({"--state", state, "--virtual-time"});
    EXPECT_EQ(kDownloadExitCode, img.wait_exit(kBootMs)) << read_host(state + "/console.log");
  }
  const std::string both = read_host(state + "/console.log");
  const std::string second = both.substr(first.size());
  EXPECT_EQ(1u, count_of(second, "boot: crash record: efs_damage")) << second;
  EXPECT_NE(std::string::npos, second.find("boot: download mode")) << second;
  EXPECT_EQ(0u, count_of(second, kFailingLine)) << "the image started again over the failing chip\n" << second;
  EXPECT_TRUE(std::filesystem::exists(state + "/crash/last/record.bin"));
  EXPECT_FALSE(std::filesystem::exists(state + "/crash/pending"));
}

// Half the log region unreadable still leaves the log room enough: the
// module formats loudly and runs.
TEST(SystemFsDamageChip, HalfTheLogRegionUnreadableStillBoots) {
  TempDir tmp("fs_damage_test_");
  const std::string state = spoiled_state(tmp, kLogBlocks / 2);
  ASSERT_FALSE(state.empty());
  boot(state);
  const std::string console = read_host(state + "/console.log");
  EXPECT_EQ(0u, count_of(console, kFailingLine)) << console;
  const std::string host = tmp.path() + "/after";
  write_host(host, "after");
  ASSERT_EQ(0, fsput(tmp.path(), {"--state", state, "put", host, "/after"}).code);
  EXPECT_EQ("after", fsput(tmp.path(), {"--state", state, "cat", "/after"}).out);
}

INSTANTIATE_TEST_SUITE_P(Rows, SystemFsDamage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           std::string n;
                           for (const char *p = i.param.what; *p; p++)
                             if (std::isalnum((unsigned char)*p)) n += *p;
                           return n;
                         });

}  // namespace
