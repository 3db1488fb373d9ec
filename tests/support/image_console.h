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
