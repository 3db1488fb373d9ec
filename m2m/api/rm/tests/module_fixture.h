// Application modules for the router's tests: a tiny module image (its
// start entry and the handler at kEntryOffset return at once), loaded and
// started from the file seam, and a way to run a body on one of its
// threads, which enters the firmware only through the kernel call.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "memheap.h"
#include "tiny_module.h"
#include "ymra_rm.h"

namespace rmtest {

constexpr uint32_t kDataSize = 8192;
constexpr uint32_t kEntryOffset = testsupport::kTinyModuleEntryOffset;

inline rtos_module_instance *start_app(const char *path, uint32_t module_id) {
  auto *m = static_cast<rtos_module_instance *>(zelt_calloc(1, ZELT_MODULE_INSTANCE_BYTES));
  EXPECT_EQ(testsupport::tiny_module_start(m, testsupport::tiny_module_image(module_id, kDataSize), path, path), 0);
  return m;
}

// The module host, and the router joined to it as the image joins it.
inline void host_up() {
  ASSERT_TRUE(testsupport::module_host_up());
  ymra_rm_kernel_hooks_install();
}

// Runs body on a thread of module m (user mode, enters the firmware only
// through the kernel call) and waits for it.
inline void run_as(rtos_module_instance *m, std::function<void(rtos_module_instance *)> body) {
  ASSERT_TRUE(testsupport::run_on_module_thread(m, std::move(body)));
}

}  // namespace rmtest
