// A tiny application module for tests and benchmarks of the module host:
// a preamble image whose code is one return (its start entry, and a
// handler at kTinyModuleEntryOffset, return at once), loaded and started
// from the file seam, and a way to run a body on one of its threads, which
// enters the firmware only through the kernel call.
//
// No test framework here: the benchmarks use it too, so each step answers
// with a code and the caller decides how to fail.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "file_seam.h"
#include "plix.h"
#include "rtos/rtos_module.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace testsupport {

constexpr uint32_t kTinyModuleCodeBytes = 256;
constexpr uint32_t kTinyModuleEntryOffset = 128;
constexpr uint32_t kTinyModuleStackBytes = 8192;
constexpr uint32_t kTinyModulePriority = 150;  // start and callback threads, and their thresholds
constexpr uint32_t kTinyModuleCodeAlign = 64;
constexpr uint32_t kModuleThreadPriority = 100;
constexpr uint8_t kReturnOpcode = 0xC3;

inline void put_le32(uint8_t *b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}

// The image; code_size_field is what the preamble claims as code size
// (a test of the loader's refusals may claim none).
inline std::vector<uint8_t> tiny_module_image(uint32_t module_id, uint32_t data_bytes,
                                              uint32_t code_size_field = kTinyModuleCodeBytes) {
  std::vector<uint8_t> b(kTinyModuleCodeBytes, 0);
  put_le32(b.data(), RTOS_PRE_ID, RTOS_MODULE_ID);
  put_le32(b.data(), RTOS_PRE_PROPERTIES, 1);
  put_le32(b.data(), RTOS_PRE_START_OFFSET, kTinyModuleEntryOffset);
  for (uint32_t off : {RTOS_PRE_START_PRIORITY, RTOS_PRE_START_THRESHOLD, RTOS_PRE_CALLBACK_PRIORITY,
                       RTOS_PRE_CALLBACK_THRESHOLD})
    put_le32(b.data(), off, kTinyModulePriority);
  put_le32(b.data(), RTOS_PRE_START_STACK, kTinyModuleStackBytes);
  put_le32(b.data(), RTOS_PRE_CALLBACK_STACK, kTinyModuleStackBytes);
  put_le32(b.data(), RTOS_PRE_CODE_SIZE, code_size_field);
  put_le32(b.data(), RTOS_PRE_DATA_SIZE, data_bytes);
  put_le32(b.data(), RTOS_PRE_CODE_ALIGN, kTinyModuleCodeAlign);
  put_le32(b.data(), RTOS_PRE_MODULE_ID, module_id);
  b[kTinyModuleEntryOffset] = kReturnOpcode;
  return b;
}

// The module manager and the platform-request table, as the image brings
// them up; false when the module object pool is missing.
inline bool module_host_up() {
  zelt_txm_module_manager();
  plix_handler_table_init();
  return rtos_module_object_pool() != nullptr;
}

// Puts image at path and loads, prepares and starts it into the instance
// record m: 0, or the code of the first step that failed.
inline int tiny_module_start(rtos_module_instance *m, const std::vector<uint8_t> &image, const char *name,
                             const char *path) {
  if (int rc = file_seam_mem_put(path, image.data(), image.size()); rc != 0) return rc;
  if (int rc = zelt_module_load(m, name, 0, path); rc != 0) return rc;
  if (int rc = zelt_module_prepare(m); rc != 0) return rc;
  return static_cast<int>(rtos_module_start(m));
}

// A tiny module with 16 KiB of data started from "/datatx/<name>.bin" into
// record (which must outlive the module); the instance, or null.
inline rtos_module_instance *tiny_module_started(uint32_t module_id, const std::string &name, uint8_t *record) {
  auto *m = reinterpret_cast<rtos_module_instance *>(record);
  const std::string path = "/datatx/" + name + ".bin";
  return tiny_module_start(m, tiny_module_image(module_id, 16384), name.c_str(), path.c_str()) == 0 ? m : nullptr;
}

// Runs body on a thread of module m and waits for it to finish; false
// when the thread could not be created.
inline bool run_on_module_thread(rtos_module_instance *m, std::function<void(rtos_module_instance *)> body) {
  struct Probe {
    rtos_module_instance *m;
    std::atomic<bool> done{false};
    std::function<void(rtos_module_instance *)> body;
  } p{m, {false}, std::move(body)};
  if (rtos_module_thread_create(
          m, "probe",
          [](uintptr_t a) {
            auto *p = reinterpret_cast<Probe *>(a);
            p->body(p->m);
            p->done = true;
          },
          reinterpret_cast<uintptr_t>(&p), kModuleThreadPriority, nullptr) != 0)
    return false;
  while (!p.done) zelt_sleep(1);
  return true;
}

// Starts a tiny module with the given id, runs body on one of its threads
// and stops it: 0, or the code of the step that failed (-1: no thread).
inline int with_tiny_module(uint32_t module_id, const char *name, const char *path,
                            std::function<void(rtos_module_instance *)> body, uint32_t data_bytes = 16384) {
  static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
  auto *m = reinterpret_cast<rtos_module_instance *>(record);
  if (int rc = tiny_module_start(m, tiny_module_image(module_id, data_bytes), name, path); rc != 0) return rc;
  const bool ran = run_on_module_thread(m, std::move(body));
  rtos_module_stop(m);
  return ran ? 0 : -1;
}

}  // namespace testsupport
