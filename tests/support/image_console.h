// The in-process image's console and module images from the host: for the
// tests that start module images inside the booted image and read what
// they log ("MODULE <name>: ...").
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_seam.h"
#include "hw/hw.h"
#include "zelt.h"

namespace testsupport {

inline std::string console_text() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

inline size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// From a scenario thread: sleeps (the image's time, 50 ms at a time) until
// the console holds needle n times; false once ms have passed. Module
// threads run below the scenario's priority, so what they log comes while
// the scenario waits.
inline bool console_wait(const std::string &needle, uint32_t ms, size_t n = 1) {
  constexpr uint32_t kStepMs = 50;
  for (uint32_t waited = 0;; waited += kStepMs) {
    if (count_of(console_text(), needle) >= n) return true;
    if (waited >= ms) return false;
    zelt_sleep_timetick((uint64_t)kStepMs * hw::kCounterTicksPerMs);
  }
}

inline std::vector<uint8_t> read_host_file(const char *path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Puts the bytes at path in the image's file store.
inline void put_file(const char *path, const std::vector<uint8_t> &data) {
  ASSERT_FALSE(data.empty()) << path;
  ASSERT_EQ(file_seam_mem_put(path, data.data(), data.size()), 0);
}

}  // namespace testsupport
