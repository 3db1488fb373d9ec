/*
 * Non-IP data sockets (type 4, protocol 254; family 11 is stored as 2):
 * each send goes as one unit to the data call the socket is bound to, and
 * each unit the call receives is one record of the socket.
 *
 * The stack reaches the data-call layer only through the two calls below,
 * which the data-call layer installs with net_nipd_calls_set when it starts
 * (tests install fakes); until then a bind fails with 23 and nothing is
 * sent.
 *
 * Socket options (level other than 1):
 *   0x10000  bind to a data call: a 4-byte non-zero data-call handle. 11 bad
 *            value or no binding record, 28 the handle is another socket's,
 *            23 the data-call layer refused the callback. The socket is then
 *            connected.
 *   0x20000  the flag byte handed with every send (1 byte; else 11).
 * Sends: 7 without a binding record, 12 larger than the packet memory left
 * (nipd_max_len), 1 no packet buffer, 23 the data call refused the data.
 * Received data the socket's 32,768-byte receive buffer has no room for is
 * dropped.
 */
#ifndef NET_NIPD_H
#define NET_NIPD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event 6 of a data callback: data received on the call. */
#define NIPD_EVENT_DATA 6
typedef struct nipd_data {
  const uint8_t *data;
  uint32_t length;
} nipd_data;

/* The data-call layer's data callback: (call handle, the user data given at
 * registration, event, for event 6 a nipd_data). */
typedef void (*nipd_data_cb)(uint32_t handle, void *user, int event, const void *data);

typedef struct net_nipd_calls {
  /* dss_send_nipd_data: 0 sent, else refused. */
  int (*send)(uint32_t handle, const uint8_t *data, uint32_t length, uint8_t flag);
  /* dss_register_data_cb: 0, or a failure. */
  int (*register_data_cb)(uint32_t handle, void *user, nipd_data_cb cb);
} net_nipd_calls;

/* Installs the calls (null: none). */
void net_nipd_calls_set(const net_nipd_calls *calls);

/* The largest send: the unreserved packet-buffer bytes, at most 65535. */
uint32_t nipd_max_len(void);

#ifdef __cplusplus
}
#endif

#endif
