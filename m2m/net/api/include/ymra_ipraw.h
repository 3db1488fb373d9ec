/*
 * Module-API raw IP sockets bound to a PDP context: one raw IPv4 or IPv6
 * socket per handle, whole IP packets sent and received, and a background
 * task "IPRawTask" that tells each handle once a second how many bytes
 * wait (event 0).
 *
 * Decisions: the task holds the handle list while it calls the callbacks,
 * so a callback must not init or deinit raw-IP handles; the receive
 * time-out reaches the stack as a time value {s, us}, the form its option
 * takes.
 *
 * Whole packets both ways: open makes the socket carry its own header
 * (what is read keeps its IP header too), and the socket stays bound but
 * unconnected, so send takes the destination from the packet's header
 * (bytes 16..19, or 24..39 for IPv6). A packet of the other family or
 * shorter than its header gives -1 without reaching the stack, which
 * refuses one whose source is not this host's (11). Echo replies that no
 * ping of the stack waits for, and IP protocols the stack does not speak,
 * reach the handle; TCP and UDP stay the stack's.
 */
#ifndef YMRA_IPRAW_H
#define YMRA_IPRAW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ymra_ipraw_handle_s *ymra_ipraw_handle;
typedef void (*ymra_ipraw_cb)(ymra_ipraw_handle h, uint32_t event, uint16_t waiting, void *user_data);

int32_t ymra_ipraw_init(ymra_ipraw_handle *out, ymra_ipraw_cb cb, void *user_data);
int32_t ymra_ipraw_deinit(ymra_ipraw_handle h);
/* family 0 IPv4, 1 IPv6; the receive time-out in ms. */
int32_t ymra_ipraw_open(ymra_ipraw_handle h, uint8_t family, uint16_t timeout_ms, uint8_t cid);
int32_t ymra_ipraw_info_get(ymra_ipraw_handle h, uint8_t *family, uint16_t *timeout_ms, uint8_t *cid);
int32_t ymra_ipraw_send(ymra_ipraw_handle h, const void *buf, int32_t len);
int32_t ymra_ipraw_recv(ymra_ipraw_handle h, void *buf, int32_t len);
/* The socket of a handle (-1 none). */
int32_t ymra_ipraw_socket(ymra_ipraw_handle h);

#ifdef __cplusplus
}
#endif
#endif
