// Starts an unsigned module image in the booted in-process image as the
// one listed application module, as the start-up entry does: the image
// into the file store, the list naming it, unsigned images allowed.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_seam.h"
#include "zelt_txm.h"

namespace testsupport {

inline void start_listed_module(const char *host_image, const std::string &name) {
  std::ifstream f(host_image, std::ios::binary);
  const std::vector<uint8_t> image{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(0, file_seam_mem_put(("/datatx/" + name).c_str(), image.data(), image.size()));
  ASSERT_EQ(0, file_seam_mem_put(OEM_APP_LIST_FS, name.data(), name.size()));
  ASSERT_EQ(0, file_seam_mem_put(ZELT_MODULE_ALLOW_UNSIGNED_FILE, "1", 1));
  oem_app_load();
}

}  // namespace testsupport
