// Physical address space: RAM ranges, register windows, unmapped accesses.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "hw/hw.h"

namespace {

constexpr uint32_t kRamBase = 0x10000000, kRamSize = 0x10000;
constexpr uint32_t kDevBase = 0x20000000, kDevSize = 0x100;

struct Device {
  uint32_t regs[kDevSize / 4] = {};
  std::vector<std::pair<uint32_t, uint32_t>> writes;
};

uint32_t dev_read(void *ctx, uint32_t off) { return static_cast<Device *>(ctx)->regs[off / 4] + 1; }
void dev_write(void *ctx, uint32_t off, uint32_t v) {
  auto *d = static_cast<Device *>(ctx);
  d->regs[off / 4] = v;
  d->writes.emplace_back(off, v);
}

TEST(Phys, RamPointersAddressesAndBounds) {
  ASSERT_EQ(0, hw_phys_add_ram(kRamBase, kRamSize));
  auto *p = static_cast<uint8_t *>(hw_phys_ptr(kRamBase + 0x10, 16));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0u, p[0]);  // zeroed
  EXPECT_EQ(kRamBase + 0x10, hw_phys_addr(p));
  EXPECT_EQ(kRamBase + kRamSize - 1, hw_phys_addr(p - 0x10 + kRamSize - 1));

  EXPECT_NE(nullptr, hw_phys_ptr(kRamBase + kRamSize - 4, 4));
  EXPECT_EQ(nullptr, hw_phys_ptr(kRamBase + kRamSize - 4, 5));   // runs past the end
  EXPECT_EQ(nullptr, hw_phys_ptr(kRamBase + kRamSize, 0));
  EXPECT_EQ(nullptr, hw_phys_ptr(kRamBase - 1, 2));
  EXPECT_EQ(nullptr, hw_phys_ptr(kRamBase + 8, 0xFFFFFFFFu));     // length would wrap
  int local = 0;
  EXPECT_EQ(0u, hw_phys_addr(&local));
  EXPECT_EQ(0u, hw_phys_addr(nullptr));

  // Little-endian words through the register path land in RAM bytes.
  hw_write32(kRamBase + 0x100, 0x11223344);
  auto *b = static_cast<uint8_t *>(hw_phys_ptr(kRamBase + 0x100, 4));
  EXPECT_EQ(0x44, b[0]);
  EXPECT_EQ(0x11, b[3]);
  EXPECT_EQ(0x11223344u, hw_read32(kRamBase + 0x100));

  // Overlapping or wrapping ranges are refused.
  EXPECT_EQ(-1, hw_phys_add_ram(kRamBase + 0x8000, 0x10000));
  EXPECT_EQ(-1, hw_phys_add_ram(0xFFFFF000u, 0x2000));
  EXPECT_EQ(-1, hw_phys_add_ram(0x30000000, 0));
}

TEST(Phys, MmioDispatchAndUnmappedAccesses) {
  Device d;
  ASSERT_EQ(0, hw_mmio_add(kDevBase, kDevSize, dev_read, dev_write, &d));
  EXPECT_EQ(-1, hw_mmio_add(kDevBase + 0x80, 0x100, dev_read, dev_write, &d));

  hw_write32(kDevBase + 0x0C, 7);
  ASSERT_EQ(1u, d.writes.size());
  EXPECT_EQ(0x0Cu, d.writes[0].first);
  EXPECT_EQ(8u, hw_read32(kDevBase + 0x0C));   // the model's read function answers
  // A word that would straddle the window's end is not the device's.
  uint32_t reads = hw_phys_unmapped_reads();
  EXPECT_EQ(0u, hw_read32(kDevBase + kDevSize - 2));
  EXPECT_EQ(reads + 1, hw_phys_unmapped_reads());

  // RAM inside a window shadows it, whichever is added first; partial
  // overlaps are refused both ways.
  constexpr uint32_t kHole = kDevBase + 0x40, kHoleSize = 0x20;
  ASSERT_EQ(0, hw_phys_add_ram(kHole, kHoleSize));
  EXPECT_EQ(-1, hw_phys_add_ram(kDevBase + kDevSize - 8, 0x10));
  hw_write32(kHole + 4, 0x55);
  EXPECT_EQ(0x55u, hw_read32(kHole + 4));
  EXPECT_EQ(0u, d.regs[(kHole + 4 - kDevBase) / 4]);
  hw_write32(kHole + kHoleSize, 3);  // just above the RAM: the device again
  EXPECT_EQ(4u, hw_read32(kHole + kHoleSize));
  Device e;
  constexpr uint32_t kRamInside = 0x21000040, kOuter = 0x21000000;
  ASSERT_EQ(0, hw_phys_add_ram(kRamInside, 0x40));
  EXPECT_EQ(-1, hw_mmio_add(kRamInside + 0x20, 0x100, dev_read, dev_write, &e));
  ASSERT_EQ(0, hw_mmio_add(kOuter, 0x1000, dev_read, dev_write, &e));
  EXPECT_EQ(0u, hw_read32(kRamInside));
  EXPECT_EQ(1u, hw_read32(kOuter));
  d.writes.clear();

  uint32_t writes = hw_phys_unmapped_writes();
  hw_write32(0x50000000, 1);
  EXPECT_EQ(writes + 1, hw_phys_unmapped_writes());
  EXPECT_EQ(0x50000000u, hw_phys_last_unmapped());
  EXPECT_EQ(0u, d.writes.size());
}

// Windows added in no order of address each answer for their own words
// only, whichever neighbours came before or after them, and the gaps
// between them are unmapped.
TEST(Phys, WindowsAddedOutOfOrderDispatchToTheirOwnDevice) {
  constexpr uint32_t kBase = 0x70000000, kStride = 0x1000;
  constexpr uint32_t kOrder[] = {5, 2, 8, 0, 7, 1, 9, 4, 3, 6};
  Device devs[10];
  for (uint32_t i : kOrder) ASSERT_EQ(0, hw_mmio_add(kBase + i * kStride, kDevSize, dev_read, dev_write, &devs[i]));
  for (uint32_t i = 0; i < 10; i++) devs[i].regs[1] = 10 * i;
  for (uint32_t i = 0; i < 10; i++) {
    EXPECT_EQ(10 * i + 1, hw_read32(kBase + i * kStride + 4)) << i;
    const uint32_t reads = hw_phys_unmapped_reads();
    hw_read32(kBase + i * kStride + kDevSize);  // just past the window
    EXPECT_EQ(reads + 1, hw_phys_unmapped_reads()) << i;
  }
  const uint32_t reads = hw_phys_unmapped_reads();
  hw_read32(kBase - 4);  // just below the lowest
  EXPECT_EQ(reads + 1, hw_phys_unmapped_reads());
}

TEST(Phys, ConcurrentLookupsWhileRangesAreAdded) {
  constexpr uint32_t kBase = 0x60000000;
  ASSERT_EQ(0, hw_phys_add_ram(kBase, kRamSize));
  std::thread reader([] {
    for (int i = 0; i < 20000; i++) {
      ASSERT_NE(nullptr, hw_phys_ptr(kBase + (i % 1000) * 4, 4));
      hw_read32(0x40000000 + (i % 4) * 0x1000);
    }
  });
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(0, hw_phys_add_ram(0x40000000 + i * 0x1000, 0x1000));
  reader.join();
  EXPECT_NE(nullptr, hw_phys_ptr(0x40003FFC, 4));
}

}  // namespace
