// Shared pieces of the memory-item tests: the kernel harness, a test pool
// on its own memory, and the death-test form used for err_fatal paths.
#ifndef DSM_TESTS_DSM_TEST_UTIL_H
#define DSM_TESTS_DSM_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_harness.h"
#include "dsm.h"
#include "dsmi.h"
#include "err.h"
#include "hw/hw.h"

namespace dsmtest {

using ktest::run_in_kernel;

// A pool of count items on 64-byte aligned memory owned by the object.
class TestPool {
 public:
  TestPool(uint32_t count, uint16_t item_size, uint16_t pad = 0)
      : mem_(DSM_POOL_MEM_SIZE(count, ((item_size + 31u) / 32u) * 32u, pad_of(pad)) +
             DSM_POOL_ALIGN) {
    uint8_t *base = aligned();
    items_ = DSM_INIT_POOL(&pool_, base, static_cast<uint32_t>(mem_.size() - DSM_POOL_ALIGN),
                           item_size, pad, nullptr);
  }
  // Pools live for ever in the firmware; a test pool gives its lock back
  // so the leak checker stays quiet.
  ~TestPool() { dsmi::delete_lock(pool_.lock); }
  TestPool(const TestPool &) = delete;
  TestPool &operator=(const TestPool &) = delete;
  dsm_pool_mgmt_table_type *get() { return &pool_; }
  uint32_t items() const { return items_; }
  uint16_t free_count() const { return pool_.free_count; }

 private:
  static uint32_t pad_of(uint16_t pad) { return pad <= 8 ? 8u : ((pad - 8u + 31u) / 32u) * 32u + 8u; }
  uint8_t *aligned() {
    auto p = reinterpret_cast<uintptr_t>(mem_.data());
    return reinterpret_cast<uint8_t *>((p + DSM_POOL_ALIGN - 1) / DSM_POOL_ALIGN * DSM_POOL_ALIGN);
  }
  std::vector<uint8_t> mem_;
  dsm_pool_mgmt_table_type pool_{};
  uint32_t items_ = 0;
};

inline std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  s.resize(hw_console_snapshot(s.data(), s.size()));
  return s;
}

// Packet contents as a string.
inline std::string contents(const dsm_item_type *packet) {
  std::string s(dsm_length_packet(packet), '\0');
  s.resize(dsm_read_packet(packet, 0, s.data(), static_cast<uint32_t>(s.size())));
  return s;
}

inline uint32_t items_in(const dsm_item_type *packet) {
  uint32_t n = 0;
  for (; packet != nullptr; packet = packet->next_in_packet) ++n;
  return n;
}

}  // namespace dsmtest

// EXPECT_DSM_FATAL(where, body...): the body ends in a fatal error at where.
#define EXPECT_DSM_FATAL KTEST_EXPECT_FATAL_AT

#endif
