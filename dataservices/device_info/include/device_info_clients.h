/*
 * The device-information service's side clients, bound once by its
 * start-up task: A (service 0x49, interface 1.9), B (0x53, 1.2), C (0x2A,
 * 1.23), D (0x4F, 1.2) and E (0x09, 2.104). Each counts its users: a start
 * binds it on its first user, a stop releases it with its last.
 *
 * The queries run on the caller's thread with a 50 s limit and buffers of
 * the default heap.
 */
#ifndef DEVICE_INFO_CLIENTS_H
#define DEVICE_INFO_CLIENTS_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Item 80 through client A (message 46): a 36-byte record of the default
 * heap, the caller's to free (word 0 the value, word 8 = 1), or null. */
uint32_t *device_info_fetch_item80(void);
/* Message 2 of the sensor service through client B: its 56-byte answer
 * (word 0 the result, word 1 the error, then the twelve state words; word 9
 * gives item 48 and word 11 item 47) in a block of the default heap, the
 * caller's to free, or null. */
uint32_t *device_info_fetch_items47_48(void);
/* Message 1 of the sensor service through client B (indications of every
 * sensor on): 0, or -1 when unbound, unsent or refused. */
int device_info_svc53_send_msg1(void);
/* Item 35 through client C (message 36): -1, or 0, 2, 3, 5 or 6; the
 * service state and mode bytes follow the modem's answer. */
int device_info_fetch_item35(void);
/* The service state and mode bytes item 35 and client C's indication
 * keep. */
void device_info_service_state(uint8_t *state, uint8_t *mode);

/* The tethering bridge task's signal, made ready by the task itself. */
extern zelt_signal_t ryx_task_signal;
void ryx_task_signal_init(void);

#ifdef __cplusplus
}

// Each client's start counts a user and binds it when unbound; its stop
// drops a user and releases it when the last leaves.
namespace client_a {
void device_info_client_start();
void device_info_client_stop();
}  // namespace client_a
namespace client_b {
void device_info_client_start();
void device_info_client_stop();
}  // namespace client_b
namespace client_c {
void device_info_client_start();
void device_info_client_stop();
}  // namespace client_c
namespace client_d {
void device_info_client_start();
void device_info_client_stop();
}  // namespace client_d
namespace client_e {
void device_info_client_start();
void device_info_client_stop();
}  // namespace client_e
#endif
#endif
