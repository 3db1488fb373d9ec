// The small NAND of the page-manager tests (pm_core_harness.h: 64-block
// partition, 2,048-octet pages, 64 pages per block, so the log region is
// blocks 56 to 63) in a fresh temp image, with the start-up buffer pool
// open, for the superblock and log tests.
#ifndef PM_NAND_HARNESS_H
#define PM_NAND_HARNESS_H

#include <unistd.h>

#include <functional>
#include <string>

#include "pm_core_harness.h"

namespace pmtest {

constexpr uint32_t kPartitionBlocks = pmcore::kBlocks;
constexpr uint32_t kPagesPerBlock = pmcore::kPpb;
constexpr uint32_t kPageSize = pmcore::kPage;
constexpr uint32_t kLogFirstBlock = kPartitionBlocks - 8;

using pmcore::chip_block;

inline int run_on_nand(const std::function<void(efs_device_t)> &body) {
  char path[] = "/tmp/pm_nand_XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  const int rc = pmcore::run_on_nand(path, [&](efs_device_t d) {
    fs_malloc_init();
    body(d);
  });
  unlink(path);
  return rc;
}

}  // namespace pmtest

#endif
