// The services' OS layers: each call forwards to the kernel-layer call it
// names (osal.h).
#include "osal.h"

#include <cstring>

#include "hw/hw.h"
#include "memheap.h"
#include "zelt_report.h"

namespace {

#define DS_OS_MSG(what, s) ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_LOW, what " signal %p", static_cast<void *>(s))

}  // namespace

extern "C" {

int osal_lock_mutex(zelt_mutex_t *m) { return m ? zelt_pimutex_lock(m) : 0; }
int osal_unlock_mutex(zelt_mutex_t *m) { return m ? zelt_pimutex_unlock(m) : 0; }

// ---- data services --------------------------------------------------------------

int ds_os_thread_attr_set(zelt_thread_attr_t *a, const char *name, uint32_t priority, uint32_t stack_size) {
  zelt_thread_attr_init(a);
  zelt_thread_attr_set_name(a, name);
  zelt_thread_attr_set_priority(a, static_cast<uint16_t>(priority));
  zelt_thread_attr_set_stack_size(a, stack_size);
  return 0;
}

int ds_os_mutex_init(zelt_mutex_t *m) { return zelt_pimutex_init(m); }
int ds_os_mutex_destroy(zelt_mutex_t *m) { return zelt_pimutex_destroy(m); }
int ds_os_mutex_lock(zelt_mutex_t *m) { return zelt_pimutex_lock(m); }
int ds_os_mutex_unlock(zelt_mutex_t *m) { return zelt_pimutex_unlock(m); }

int ds_os_mutex_object_init(zelt_mutex_t *m) {
  if (m) std::memset(static_cast<void *>(m), 0, sizeof *m);
  return zelt_pimutex_init(m);
}

int ds_os_mutex_object_delete(zelt_mutex_t *m) {
  const int rc = zelt_pimutex_destroy(m);
  zelt_free(m);
  return rc;
}

int ds_os_signal_init(zelt_signal_t *s) { return zelt_signal_init(s); }
int ds_os_signal_destroy(zelt_signal_t *s) { return zelt_signal_destroy(s); }
int ds_os_signal_clear(zelt_signal_t *s, uint32_t mask) { return zelt_signal_clear(s, mask); }
int ds_os_signal_set(zelt_signal_t *s, uint32_t mask) { return zelt_signal_set(s, mask); }

int ds_os_signal_wait_all(zelt_signal_t *s, uint32_t mask) {
  zelt_signal_wait(s, mask, ZELT_SIGNAL_ALL);
  return 0;
}

int ds_os_signal_init_log(zelt_signal_t *s) {
  const int rc = ds_os_signal_init(s);
  DS_OS_MSG("init", s);
  return rc;
}

int ds_os_signal_destroy_log(zelt_signal_t *s) {
  const int rc = ds_os_signal_destroy(s);
  DS_OS_MSG("destroy", s);
  return rc;
}

int ds_os_signal_set_log(zelt_signal_t *s, uint32_t mask) {
  const int rc = ds_os_signal_set(s, mask);
  DS_OS_MSG("set", s);
  return rc;
}

int ds_os_signal_wait_all_log(zelt_signal_t *s, uint32_t mask) {
  const int rc = ds_os_signal_wait_all(s, mask);
  DS_OS_MSG("wait", s);
  return rc;
}

zelt_thread_t ds_os_thread_id(void) { return zelt_thread_get_id(); }

// ---- power-saving daemon ----------------------------------------------------------

void psm_os_pipe_attr_init(zelt_pipe_attr_t *a) { zelt_pipe_attr_init(a); }
void psm_os_pipe_attr_set_elements(zelt_pipe_attr_t *a, uint32_t n) { zelt_pipe_attr_set_elements(a, n); }
void psm_os_pipe_attr_set_element_size(zelt_pipe_attr_t *a, uint32_t bytes) {
  zelt_pipe_attr_set_element_size(a, bytes);
}
int psm_os_pipe_create(zelt_pipe_t *pipe, const zelt_pipe_attr_t *a) { return zelt_pipe_create(pipe, a); }

int psm_os_pipe_receive(zelt_pipe_t pipe, void *buffer) {
  zelt_pipe_receive(pipe, buffer);
  return 0;
}

int psm_os_pipe_try_send(zelt_pipe_t pipe, const void *element) { return zelt_pipe_try_send(pipe, element); }
int psm_os_signal_init(zelt_signal_t *s) { return zelt_signal_init(s); }
int psm_os_signal_destroy(zelt_signal_t *s) { return zelt_signal_destroy(s); }
int psm_os_signal_set(zelt_signal_t *s, uint32_t mask) { return zelt_signal_set(s, mask); }
int psm_os_mutex_init(zelt_mutex_t *m) { return zelt_pimutex_init(m); }
int psm_os_mutex_destroy(zelt_mutex_t *m) { return zelt_pimutex_destroy(m); }
int psm_os_mutex_lock(zelt_mutex_t *m) { return zelt_pimutex_lock(m); }
int psm_os_mutex_unlock(zelt_mutex_t *m) { return zelt_pimutex_unlock(m); }

uint32_t psm_os_cond_wait(zelt_signal_t *s, zelt_mutex_t *m) {
  zelt_pimutex_unlock(m);
  const uint32_t bits = zelt_signal_wait(s, PSM_OS_COND_BIT, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
  zelt_pimutex_lock(m);
  return bits;
}

int psm_os_cond_timed_wait(zelt_signal_t *s, zelt_mutex_t *m, uint32_t ms) {
  zelt_pimutex_unlock(m);
  uint32_t bits = 0;
  const int rc = zelt_signal_wait_timed_ext(s, PSM_OS_COND_BIT, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                                            hw::ms_to_ticks(ms));
  zelt_pimutex_lock(m);
  return rc;
}

int psm_os_cond_notify(zelt_signal_t *s) { return zelt_signal_set(s, PSM_OS_COND_BIT); }

// ---- watchdog and UART debug log ---------------------------------------------------

int dog_os_mutex_lock(zelt_mutex_t *m) { return zelt_pimutex_lock(m); }
int dog_os_mutex_unlock(zelt_mutex_t *m) { return zelt_pimutex_unlock(m); }
int uart_log_mutex_release(zelt_mutex_t *m) { return zelt_pimutex_unlock(m); }

}  // extern "C"
