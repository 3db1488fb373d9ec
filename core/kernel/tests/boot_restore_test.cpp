// A boot reset by zelt_boot_restore: the object gets its initial value back,
// and pages that already hold it are only read, never written (a write to
// one would make the page the process's own).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "zelt_boot.h"

namespace {

constexpr size_t kPage = 4096;

struct Table {
  uint32_t words[4 * kPage / sizeof(uint32_t)];
};
alignas(kPage) Table g_table;

struct Record {
  int32_t owner = -1;
  uint8_t state = 3;
  char name[13] = "idle";
};
Record g_records[40];

TEST(BootRestore, ChangedChunksComeBackAndUnchangedPagesAreNotWritten) {
  g_table.words[5] = 7;                                  // page 0
  g_table.words[3 * kPage / sizeof(uint32_t) - 1] = 9;  // last word of page 2
  // Pages 1 and 3 still hold zeroes: read-only, a write there would fault.
  uint8_t *base = reinterpret_cast<uint8_t *>(&g_table);
  ASSERT_EQ(0, mprotect(base + kPage, kPage, PROT_READ));
  ASSERT_EQ(0, mprotect(base + 3 * kPage, kPage, PROT_READ));
  zelt_boot_restore(g_table);
  ASSERT_EQ(0, mprotect(base, sizeof g_table, PROT_READ | PROT_WRITE));
  for (uint32_t w : g_table.words) ASSERT_EQ(0u, w);
}

TEST(BootRestore, InitialValuesThatAreNotZero) {
  g_records[0].owner = 12;
  g_records[39].name[0] = 'x';
  g_records[20].state = 0;
  zelt_boot_restore(g_records);
  for (const Record &r : g_records) {
    EXPECT_EQ(-1, r.owner);
    EXPECT_EQ(3, r.state);
    EXPECT_STREQ("idle", r.name);
  }
}

}  // namespace
