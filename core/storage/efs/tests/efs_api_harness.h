// Test fixture for the upper half of the flash file system: a RAM page
// store, the "fs" task started on it inside a fresh simulated kernel, and a
// "restart" that mounts the file system again over the same store (as the
// next boot does), dropping everything that was only in RAM.
#ifndef EFS_TESTS_EFS_API_HARNESS_H
#define EFS_TESTS_EFS_API_HARNESS_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efs.h"
#include "efs_file_helpers.h"
#include "efs_internal.h"
#include "fs_pm_fixture.h"
#include "fs_vnode.h"
#include "hw/page_store.h"
#include "kernel_harness.h"

namespace efsapi {

constexpr uint32_t kPageBytes = 2048;
constexpr uint32_t kStorePages = 1024;
constexpr uint32_t kFsTaskPriority = 50;  // above the test body: starts first

inline void fs_task_entry(void *) { fs_task(0); }

// Starts the fs task on the device already chosen (the flash partition
// unless a page fixture was put in its place); returns once the file
// system is up.
inline void start_fs() {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "fs");
  zelt_thread_attr_set_priority(&a, kFsTaskPriority);
  zelt_thread_attr_set_stack_size(&a, 8192);
  zelt_thread_t t = nullptr;
  ASSERT_EQ(zelt_thread_create(&t, &a, fs_task_entry, nullptr), ZELT_EOK);
  while (!efs_is_running()) zelt_sleep(1);
}

// Opens the store (unless open), puts the page fixture under the file
// system and starts the fs task; returns once the file system is up.
inline void boot() {
  if (!hw_page_store_is_open()) {
    ASSERT_EQ(hw_page_store_open(nullptr, kPageBytes, kStorePages), 0);
  }
  efs_use_page_fixture();
  start_fs();
}

// Mounts again over the same store, as after a reset: the page store is
// closed (kept) and reopened, and start-up runs again under the fs locks.
inline void restart() {
  ASSERT_EQ(efs_desc_open_count(), 0u) << "close descriptors before a restart";
  const uint32_t page = hw_page_store_page_size(), pages = hw_page_store_page_count();
  hw_page_store_close(1);
  ASSERT_EQ(hw_page_store_open(nullptr, page, pages), 0);
  efs_remount();
}

inline void run(std::function<void()> body) {
  EXPECT_EQ(ktest::run_in_kernel([&] {
              boot();
              body();
            }),
            0);
}

inline int put_file(const char *path, const std::string &data) {
  return efs_write_file(path, data.data(), static_cast<uint32_t>(data.size()));
}

// Expects the call result -1 and the given code.
#define EXPECT_EFS_FAIL(call, code) \
  do {                              \
    efs_errno = 0;                  \
    EXPECT_EQ((call), -1);          \
    EXPECT_EQ(efs_errno, (code));   \
  } while (0)

}  // namespace efsapi

#endif
