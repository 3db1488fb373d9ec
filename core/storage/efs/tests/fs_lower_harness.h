// Test fixture for the storage half of the flash file system: a page
// store in RAM (or a file), the page fixture on it, the buffer cache and
// the database, mounted and "restarted" inside one simulated kernel run.
#ifndef EFS_TESTS_FS_LOWER_HARNESS_H
#define EFS_TESTS_FS_LOWER_HARNESS_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "err.h"
#include "fs_buffer.h"
#include "fs_counters.h"
#include "fs_db.h"
#include "fs_pm_fixture.h"
#include "hw/page_store.h"
#include "kernel_harness.h"

namespace efstest {

// One mounted storage core: what the node layer's mount builds.
struct Lower {
  fs_pm_fixture fx{};
  fs_buffer buf{};
  fs_db db{};
  uint8_t *data[FS_BUFFER_COUNT] = {};
  fs_pm_base *pm = nullptr;
  uint32_t cluster_size = 0;

  // Mounts on the open store: page fixture, buffer cache, and (unless
  // with_db is false) the database.
  void mount(bool with_db = true) {
    cluster_size = hw_page_store_page_size();
    fs_malloc_init();
    pm = fs_pm_fixture_init(&fx);
    ASSERT_NE(pm, nullptr);
    for (auto &d : data) d = static_cast<uint8_t *>(fs_malloc_aligned_or_die(cluster_size));
    fs_buffer_init(&buf, pm, cluster_size, data, nullptr);
    if (with_db) fs_db_init(&db, &buf);
  }
  // Drops everything held in RAM, as a reset does; the store keeps what the
  // page fixture wrote.
  void unmount() { fs_pm_fixture_close(&fx); }
  void restart(bool with_db = true) {
    unmount();
    mount(with_db);
  }
};

// Opens a RAM store of `pages` store pages of `page_size` bytes.
inline void open_ram_store(uint32_t page_size, uint32_t pages) {
  hw_page_store_close(0);
  ASSERT_EQ(hw_page_store_open(nullptr, page_size, pages), 0);
}

// Runs the body in a fresh kernel and expects it to finish; a fatal stop
// shows its record on stderr.
inline void run(std::function<void()> body) {
  ktest::echo_console();
  EXPECT_EQ(ktest::run_in_kernel(std::move(body)), 0);
}

inline std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

}  // namespace efstest

#endif
