// Application modules for the router's tests: a tiny module image (its
// start entry and the handler at kEntryOffset return at once), loaded and
// started from the file seam, and a way to run a body on one of its
// threads, which enters the firmware only through the kernel call.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "file_seam.h"
#include "memheap.h"
#include "plix.h"
#include "rtos/rtos_module.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace rmtest {

constexpr uint32_t kCodeSize = 256, kDataSize = 8192, kStack = 8192;
constexpr uint8_t kRet = 0xC3;  // the start entry (and our handler) return at once
constexpr uint32_t kEntryOffset = 128;

inline void wr32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}

inline std::vector<uint8_t> tiny_image(uint32_t module_id) {
  std::vector<uint8_t> b(kCodeSize, 0);
  wr32(b, RTOS_PRE_ID, RTOS_MODULE_ID);
  wr32(b, RTOS_PRE_PROPERTIES, 1);
  wr32(b, RTOS_PRE_START_OFFSET, kEntryOffset);
  for (uint32_t off : {RTOS_PRE_START_PRIORITY, RTOS_PRE_START_THRESHOLD, RTOS_PRE_CALLBACK_PRIORITY,
                       RTOS_PRE_CALLBACK_THRESHOLD})
    wr32(b, off, 150);
  wr32(b, RTOS_PRE_START_STACK, kStack);
  wr32(b, RTOS_PRE_CALLBACK_STACK, kStack);
  wr32(b, RTOS_PRE_CODE_SIZE, kCodeSize);
  wr32(b, RTOS_PRE_DATA_SIZE, kDataSize);
  wr32(b, RTOS_PRE_CODE_ALIGN, 64);
  wr32(b, RTOS_PRE_MODULE_ID, module_id);
  b[kEntryOffset] = kRet;
  return b;
}

inline rtos_module_instance *start_app(const char *path, uint32_t module_id) {
  auto *m = static_cast<rtos_module_instance *>(zelt_calloc(1, ZELT_MODULE_INSTANCE_BYTES));
  const std::vector<uint8_t> image = tiny_image(module_id);
  EXPECT_EQ(file_seam_mem_put(path, image.data(), image.size()), 0);
  EXPECT_EQ(zelt_module_load(m, path, 0, path), 0);
  EXPECT_EQ(zelt_module_prepare(m), 0);
  EXPECT_EQ(rtos_module_start(m), 0u);
  return m;
}

inline void host_up() {
  zelt_txm_module_manager();
  plix_handler_table_init();
  ASSERT_NE(rtos_module_object_pool(), nullptr);
}

// Runs body on a thread of module m (user mode, enters the firmware only
// through the kernel call) and waits for it.
struct Probe {
  rtos_module_instance *m;
  std::atomic<bool> done{false};
  std::function<void(rtos_module_instance *)> body;
};

inline void run_as(rtos_module_instance *m, std::function<void(rtos_module_instance *)> body) {
  Probe p{m, {false}, std::move(body)};
  ASSERT_EQ(rtos_module_thread_create(
                m, "probe",
                [](uintptr_t a) {
                  auto *p = reinterpret_cast<Probe *>(a);
                  p->body(p->m);
                  p->done = true;
                },
                reinterpret_cast<uintptr_t>(&p), 100, nullptr),
            0u);
  while (!p.done) zelt_sleep(1);
}

}  // namespace rmtest
