/*
 * The start of a host thread of the platform (a device model's, a
 * stand-in's, the control socket's), for those threads only; firmware never
 * touches the host.
 *
 * hw_host_thread_begin names the calling thread (cut to the host's 15
 * characters, so host tools show which part spends the time) and lets it
 * run on every host CPU the process was started with. The simulated core's
 * contexts run on one host CPU (platform/rtos), and a thread created from
 * one of them would inherit that placement: a model thread must not share
 * the core's CPU, where it would only take turns with the firmware.
 */
#ifndef HW_HOST_THREAD_H
#define HW_HOST_THREAD_H

#ifdef __cplusplus
extern "C" {
#endif

void hw_host_thread_begin(const char *name);

#ifdef __cplusplus
}
#endif

#endif
