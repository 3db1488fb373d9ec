/*
 * The services' thin OS layers over the kernel layer: each call renames one
 * kernel-layer call (or a short fixed sequence of them) for the service
 * that uses it and returns that call's result unless said otherwise. They
 * add no state: what the kernel call owns or refuses, they do too.
 */
#ifndef OSAL_H
#define OSAL_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the diagnostic service: a null mutex does nothing (result 0) ---------- */
int osal_lock_mutex(zelt_mutex_t *m);
int osal_unlock_mutex(zelt_mutex_t *m);

/* ---- the data services ---------------------------------------------------- */
/* Thread attributes: name, priority (taken as 16 bits), stack size; 0. */
int ds_os_thread_attr_set(zelt_thread_attr_t *a, const char *name, uint32_t priority, uint32_t stack_size);
int ds_os_mutex_init(zelt_mutex_t *m);
int ds_os_mutex_destroy(zelt_mutex_t *m);
int ds_os_mutex_lock(zelt_mutex_t *m);
int ds_os_mutex_unlock(zelt_mutex_t *m);
/* A mutex in memory of its own: cleared, then made; destroyed, then the
 * memory freed (the default heap's). */
int ds_os_mutex_object_init(zelt_mutex_t *m);
int ds_os_mutex_object_delete(zelt_mutex_t *m);
int ds_os_signal_init(zelt_signal_t *s);
int ds_os_signal_destroy(zelt_signal_t *s);
int ds_os_signal_clear(zelt_signal_t *s, uint32_t mask); /* the kernel call's result */
int ds_os_signal_set(zelt_signal_t *s, uint32_t mask);
/* Waits until every bit of mask is set; 0. */
int ds_os_signal_wait_all(zelt_signal_t *s, uint32_t mask);
/* The same four, each followed by a debug message naming the signal (the
 * service-arrival wait of the device-information task uses them). */
int ds_os_signal_init_log(zelt_signal_t *s);
int ds_os_signal_destroy_log(zelt_signal_t *s);
int ds_os_signal_set_log(zelt_signal_t *s, uint32_t mask);
int ds_os_signal_wait_all_log(zelt_signal_t *s, uint32_t mask);
zelt_thread_t ds_os_thread_id(void);

/* ---- the power-saving daemon ---------------------------------------------- */
void psm_os_pipe_attr_init(zelt_pipe_attr_t *a);
void psm_os_pipe_attr_set_elements(zelt_pipe_attr_t *a, uint32_t n);
void psm_os_pipe_attr_set_element_size(zelt_pipe_attr_t *a, uint32_t bytes);
int psm_os_pipe_create(zelt_pipe_t *pipe, const zelt_pipe_attr_t *a);
/* Waits for ever for an element. */
int psm_os_pipe_receive(zelt_pipe_t pipe, void *buffer);
/* Never waits: 0, or the pipe's refusal (-7 when full). */
int psm_os_pipe_try_send(zelt_pipe_t pipe, const void *element);
int psm_os_signal_init(zelt_signal_t *s);
int psm_os_signal_destroy(zelt_signal_t *s);
int psm_os_signal_set(zelt_signal_t *s, uint32_t mask);
int psm_os_mutex_init(zelt_mutex_t *m);
int psm_os_mutex_destroy(zelt_mutex_t *m);
int psm_os_mutex_lock(zelt_mutex_t *m);
int psm_os_mutex_unlock(zelt_mutex_t *m);
/* Condition waits over a signal and the caller's mutex (held on entry and
 * on return): the mutex is released, bit 0 of the signal waited for (and
 * cleared), the mutex taken again. The plain form waits for ever and
 * returns the bits; the timed form waits at most ms (non-deferrable: the
 * wait ends on time while the core would sleep) and returns the kernel's
 * result (0, or -5 when the time ran out). */
#define PSM_OS_COND_BIT 0x1u
uint32_t psm_os_cond_wait(zelt_signal_t *s, zelt_mutex_t *m);
int psm_os_cond_timed_wait(zelt_signal_t *s, zelt_mutex_t *m, uint32_t ms);
/* Wakes a condition waiter: sets bit 0. */
int psm_os_cond_notify(zelt_signal_t *s);

/* ---- the watchdog and the UART driver's debug log -------------------------- */
int dog_os_mutex_lock(zelt_mutex_t *m);
int dog_os_mutex_unlock(zelt_mutex_t *m);
int uart_log_mutex_release(zelt_mutex_t *m);

#ifdef __cplusplus
}
#endif
#endif
