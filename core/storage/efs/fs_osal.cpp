// The file system's OS layer: its mutexes, the fs task's signal object and
// the calling task's name, over the kernel layer. A null handle or an empty
// mask here is a programming error of the file system itself, so each call
// stops the system with a record rather than hand it to the kernel.
#include "efs_internal.h"
#include "err.h"

namespace {

constexpr const char *kFile = "fs_osal";

void check_handle(const void *handle, uint32_t line) {
  if (!handle) ERR_FATAL_AT(kFile, line, 0, 0, 0);
}

void check_mask(uint32_t mask, uint32_t line) {
  if (mask == 0) ERR_FATAL_AT(kFile, line, 0, 0, 0);
}

}  // namespace

void fs_osal_mutex_init(zelt_mutex_t *mutex) {
  check_handle(mutex, __LINE__);
  zelt_pimutex_init(mutex);
}

void fs_osal_mutex_lock(zelt_mutex_t *mutex) {
  check_handle(mutex, __LINE__);
  zelt_pimutex_lock(mutex);
}

void fs_osal_mutex_unlock(zelt_mutex_t *mutex) {
  check_handle(mutex, __LINE__);
  zelt_pimutex_unlock(mutex);
}

void fs_osal_signal_init(zelt_signal_t *signal) {
  check_handle(signal, __LINE__);
  zelt_signal_init(signal);
}

void fs_osal_signal_set(zelt_signal_t *signal, uint32_t mask) {
  check_handle(signal, __LINE__);
  check_mask(mask, __LINE__);
  zelt_signal_set(signal, mask);
}

void fs_osal_signal_clear(zelt_signal_t *signal, uint32_t mask) {
  check_handle(signal, __LINE__);
  check_mask(mask, __LINE__);
  zelt_signal_clear(signal, mask);
}

uint32_t fs_osal_signal_wait(zelt_signal_t *signal, uint32_t mask) {
  check_handle(signal, __LINE__);
  check_mask(mask, __LINE__);
  return zelt_signal_wait(signal, mask, ZELT_SIGNAL_ANY);
}

void fs_osal_task_name(char *buf, size_t size) {
  check_handle(buf, __LINE__);
  zelt_thread_get_name(buf, size);
}
