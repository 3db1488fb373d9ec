// Debug console: ring, snapshot, file, waiting for a line.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include "hw/hw.h"

namespace {

// The first call, with no buffer, only asks for the length. One octet is added for the terminator,
// and the second call's result trims it off again.
std::string snapshot() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  s.resize(hw_console_snapshot(s.data(), s.size()));
  return s;
}

TEST(Console, LinesSplitAndSnapshotOldestFirst) {
  hw_console_clear();
  hw_console_write("first");
  hw_console_write("second\nthird\n");
  // An empty string adds no line, and the newline ending "third\n" above does not open an empty
  // one either.
  hw_console_write("");
  EXPECT_EQ("first\nsecond\nthird\n", snapshot());

  // A short buffer keeps the newest whole lines and stays terminated.
  char small[14];
  // "second\nthird\n" is 7 + 6 = 13 octets and the terminator makes 14, so the buffer is exactly
  // full and "first" is left out.
  size_t n = hw_console_snapshot(small, sizeof small);
  EXPECT_EQ("second\nthird\n", std::string(small, n));
  EXPECT_EQ('\0', small[n]);
  char tiny[3];
  // Not even "third\n" fits in three octets. No part of a line is given, only the terminator.
  EXPECT_EQ(0u, hw_console_snapshot(tiny, sizeof tiny));
  EXPECT_EQ('\0', tiny[0]);
}

TEST(Console, RingDropsOldestAndCutsLongLines) {
  hw_console_clear();
  for (unsigned i = 0; i < HW_CONSOLE_RING_LINES + 10; i++)
    hw_console_write(("line " + std::to_string(i)).c_str());
  std::string s = snapshot();
  EXPECT_EQ(0u, s.find("line 10\n"));
  EXPECT_NE(std::string::npos, s.find("line " + std::to_string(HW_CONSOLE_RING_LINES + 9)));

  hw_console_clear();
  std::string big(HW_CONSOLE_MAX_LINE + 100, 'x');
  hw_console_write(big.c_str());
  // The size includes the newline that ends the line, so the kept text is one octet shorter than
  // the limit.
  EXPECT_EQ(HW_CONSOLE_MAX_LINE, snapshot().size());
}

TEST(Console, FileAppendsEveryLine) {
  char path[] = "/tmp/hw_console_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::write(fd, "old\n", 4);
  close(fd);
  hw_console_set_file(path);
  hw_console_write("one");
  hw_console_write("two");
  // A null path detaches the file. The line written next must not reach it.
  hw_console_set_file(nullptr);
  hw_console_write("not in file");
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ("old\none\ntwo\n", ss.str());
  unlink(path);
}

// A console file stays bounded: a full one from an earlier boot is rotated
// when opened, one that fills during the run is rotated as it fills, and only
// HW_CONSOLE_FILE_KEEP old files remain.
TEST(Console, FileRotatesAtItsBound) {
  char dir[] = "/tmp/hw_console_rot_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/console.log";
  auto slurp = [](const std::string &p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  // A missing file gives -1, which keeps it apart from an empty one in the check that no extra old
  // file exists.
  auto size_of = [](const std::string &p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (long)st.st_size : -1L;
  };
  {
    std::ofstream f(path);
    // Exactly the bound already counts as full, so the next line must start a new file.
    f << std::string(HW_CONSOLE_FILE_MAX_BYTES, 'x');
  }
  hw_console_set_file(path.c_str());
  hw_console_write("after the full boot");
  EXPECT_EQ("after the full boot\n", slurp(path));
  EXPECT_EQ((long)HW_CONSOLE_FILE_MAX_BYTES, size_of(path + ".1"));

  const std::string line(1023, 'y');  // 1 KiB with its newline
  // Each line takes 1024 octets, so HW_CONSOLE_FILE_MAX_BYTES / 1024 of them make one file's
  // worth. Writing HW_CONSOLE_FILE_KEEP + 1 such amounts forces enough rotations to push the
  // oldest file out.
  for (unsigned i = 0; i < (HW_CONSOLE_FILE_KEEP + 1) * HW_CONSOLE_FILE_MAX_BYTES / 1024; i++)
    hw_console_write(line.c_str());
  hw_console_write("last");
  hw_console_set_file(nullptr);
  EXPECT_LT(size_of(path), (long)HW_CONSOLE_FILE_MAX_BYTES);
  EXPECT_NE(std::string::npos, slurp(path).find("last"));
  for (unsigned i = 1; i <= HW_CONSOLE_FILE_KEEP; i++)
    EXPECT_LE(size_of(path + "." + std::to_string(i)), (long)HW_CONSOLE_FILE_MAX_BYTES) << i;
  EXPECT_EQ(-1L, size_of(path + "." + std::to_string(HW_CONSOLE_FILE_KEEP + 1)));
  EXPECT_EQ(0, std::system((std::string("rm -rf ") + dir).c_str()));
}

TEST(Console, WaitForSeesPresentAndLaterLines) {
  hw_console_clear();
  hw_console_write("boot done");
  // With a wait of 0, only lines already in the ring can match. Part of a line is enough: "boot"
  // finds "boot done".
  EXPECT_EQ(1, hw_console_wait_for("boot", 0));
  EXPECT_EQ(0, hw_console_wait_for("never", 20));
  // The delay lets the wait normally begin before the line exists. If the writer wins the race,
  // the line is found as already present, so the result is the same.
  std::thread writer([] {
    usleep(20000);
    hw_console_write("late line: ready");
  });
  EXPECT_EQ(1, hw_console_wait_for("ready", 5000));
  writer.join();
}

}  // namespace
