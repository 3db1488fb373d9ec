/*
 * Non-IP data sockets (type 4, protocol 254; family 11 is taken as 2) and
 * the data-call service they ride on.
 *
 * A socket of type 4 is bound to one non-IP data call with the socket
 * option 0x10000 (a 4-byte data-call handle, at any level but 1); from
 * then on each send is one block handed to the call (`send` below, with
 * the flag byte option 0x20000 set) and each block the call receives is
 * one record of the socket's receive buffer (32,768 bytes; a block that
 * does not fit is dropped). One call carries at most one socket.
 *
 * The data-call layer sits above the stack, so the composition root
 * installs its two entry points with net_nipd_calls_set before boot; until
 * then a binding fails with 23. Both are called with no lock of the stack
 * held. The data callback the binding registers hands every event of the
 * call to nipd_receive.
 */
#ifndef NET_NIPD_H
#define NET_NIPD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct net_nipd_calls {
  /* Sends one block on the call: 0, or non-zero when refused. */
  int (*send)(uint32_t call, const void *data, uint32_t length, int flag);
  /* Registers the call's data callback (which passes every event on to
   * nipd_receive with `user`): 0, or non-zero when refused. */
  int (*bind)(uint32_t call, void *user);
} net_nipd_calls;

void net_nipd_calls_set(const net_nipd_calls *calls);

/* An event of a bound call: event 6 with data is a received block, copied
 * to the socket the binding named (user); anything else is ignored. Takes
 * the stack's socket lock; any task. */
void nipd_receive(uint32_t call, void *user, int event, const void *data, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
