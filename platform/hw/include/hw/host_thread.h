/*
 * The start of a host thread of the platform (a device model's, a
 * stand-in's, the control socket's), for those threads only; firmware never
 * touches the host.
 *
 * hw_host_thread_begin names the calling thread (cut to the host's 15
 * characters, so host tools show which part spends the time) and lets it
 * run on every host CPU the process was started with but the simulated
 * core's. The core's contexts run on one host CPU (platform/rtos), and a
 * thread created from one of them would inherit that placement: a model
 * thread must not share the core's CPU, where it would only take turns
 * with the firmware. Left free to go there, it did anyway: the host's
 * scheduler puts a woken thread beside its waker when the other CPUs are
 * busy. Only a process of one CPU shares it.
 *
 * hw_host_core_cpu is the host CPU kept for the core: the one the program
 * was loaded on, fixed for the process (every boot in it), -1 when the host
 * did not tell.
 */
#ifndef HW_HOST_THREAD_H
#define HW_HOST_THREAD_H

#ifdef __cplusplus
extern "C" {
#endif

void hw_host_thread_begin(const char *name);
int hw_host_core_cpu(void);

#ifdef __cplusplus
}
#endif

#endif
