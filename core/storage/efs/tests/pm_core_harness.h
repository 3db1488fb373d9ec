// The page manager over a small NAND: the board's chip model in an image
// file, the boot partition table in shared memory, the file system's flash
// device over a 64-block partition (2,048-octet pages, 64 pages per block),
// and helpers that write and check logical pages through the operation
// table. A "remount" runs fs_pm_init again on the same image, as a reset
// does; the image file outlives a process that ends at a power cut.
#ifndef PM_CORE_HARNESS_H
#define PM_CORE_HARNESS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aligned_bytes.h"
#include "flash.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_pm.h"
#include "fs_pm_internal.h"
#include "hw/nand.h"
#include "kernel_harness.h"
#include "modem/modem.h"
#include "smem.h"

namespace pmcore {

constexpr uint32_t kBlocks = 64;
constexpr uint32_t kPpb = 64;
constexpr uint32_t kPage = 2048;
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Partition block -> chip block (for fault injection).
inline uint32_t chip_block(uint32_t block) { return HW_NAND_EFS2APPS_START + block; }

// An image path unique to this test binary and test case, the same in a
// death test's child, which runs the case again from its start.
inline std::string image_path() {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  char exe[512] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string key = std::string(n > 0 ? exe : "x") + info->test_suite_name() + info->name();
  return ::testing::TempDir() + "pm_core_" + std::to_string(std::hash<std::string>{}(key)) + ".img";
}

// Brings up the chip from `path` (created erased when missing) and the
// flash device; the body runs on a kernel thread.
inline int run_on_nand(const std::string &path, const std::function<void(efs_device_t)> &body) {
  return ktest::run_in_kernel([&] {
    ktest::echo_console();
    ASSERT_EQ(0, hw_nand_open(path.c_str(), nullptr));
    modem_config c;
    modem_config_default(&c);
    c.glink = 0;
    ASSERT_EQ(0, modem_start(&c));
    smem_init();
    uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
    const uint32_t n = hw_nand_boot_ptable(t, sizeof t, kBlocks);
    void *item = smem_alloc(FLASH_PTABLE_ITEM, n);
    ASSERT_NE(nullptr, item);
    std::memcpy(item, t, n);
    efs_device_t d = fs_device_efs_flash_open(0);
    ASSERT_NE(nullptr, d);
    body(d);
    hw_nand_close();
  });
}

// One mounted page manager. Logical pages named in `freed` are reported
// as no longer in use to the collector.
struct Pm {
  fs_pm pm{};
  efs_device_t dev = nullptr;
  std::vector<uint8_t> freed = std::vector<uint8_t>(1u << 16, 0);
  int mounted = -1;

  static int in_use(void *ctx, uint32_t lp) {
    auto *self = static_cast<Pm *>(ctx);
    return lp < self->freed.size() && self->freed[lp] ? 0 : 1;
  }
  fs_pm_base *base() { return fs_pm_base_of(&pm); }
  const fs_pm_ops *ops() { return base()->ops; }

  // Mounts (again): the start-up pool is reopened, as at a reset.
  int mount(efs_device_t d) {
    dev = d;
    fs_malloc_init();
    void *copy = fs_malloc_aligned_or_die(kPage);
    mounted = fs_pm_init(&pm, d, copy);
    ops()->register_in_use_query(base(), in_use, this);
    return mounted;
  }

  void begin() { ops()->begin_transaction(base()); }
  void end() { ops()->end_transaction(base()); }
  void write(uint32_t lp, uint8_t fill, uint8_t tag = 0) {
    testsupport::AlignedBytes b(kPage, fill);
    std::memcpy(b.data(), &lp, sizeof lp);
    ops()->page_write(base(), lp, b.data(), tag);
  }
  // -> the fill byte of the page, 0xFF for an erased-looking page, or -1
  // when its contents are not a page written by `write`.
  int read(uint32_t lp) {
    testsupport::AlignedBytes b(kPage);
    ops()->page_read(base(), lp, b.data());
    bool all_ff = true;
    for (uint8_t v : b) all_ff = all_ff && v == 0xFF;
    if (all_ff) return 0xFF;
    uint32_t got;
    std::memcpy(&got, b.data(), sizeof got);
    if (got != lp) return -1;
    for (uint32_t i = sizeof got; i < kPage; ++i)
      if (b[i] != b[kPage - 1]) return -1;
    return b[kPage - 1];
  }
  // Writes `fill` to pages [first, first + count) in one transaction.
  void commit(uint32_t first, uint32_t count, uint8_t fill, uint8_t tag = 0) {
    begin();
    for (uint32_t i = 0; i < count; ++i) write(first + i, fill, tag);
    end();
  }
};

// Records appended to the current log page: (opcode, arguments).
struct Record {
  uint8_t op;
  std::vector<uint32_t> args;
};
inline std::vector<Record> pending_records(const fs_pm &pm) {
  std::vector<Record> out;
  for (uint32_t off = FS_PM_LOG_HEADER; off < pm.log.offset;) {
    Record r{pm.log.buf[off], {}};
    const uint32_t n = r.op >> 6;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t v;
      std::memcpy(&v, pm.log.buf + off + 1 + 4 * i, 4);
      r.args.push_back(v);
    }
    out.push_back(r);
    off += 1 + 4 * n;
  }
  return out;
}

// The free-block queue never holds more than its 16 entries nor a
// stream's current block, and every entry is an erased data block.
inline void expect_queue_sound(fs_pm &pm) {
  const fs_pm_free_queue *q = fs_pm_queue();
  ASSERT_LE(q->count, FS_PM_FREE_QUEUE);
  for (uint16_t i = 0; i < q->count; ++i) {
    const uint32_t b = q->block[(q->head + i) % FS_PM_FREE_QUEUE];
    EXPECT_FALSE(fs_pm_is_stream_block(&pm, b)) << b;
    EXPECT_EQ(FS_PM_STATE_FREE, fs_pm_pt_reverse(&pm, b, nullptr)) << b;
  }
}

}  // namespace pmcore

#endif
