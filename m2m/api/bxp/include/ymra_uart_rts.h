/*
 * The module API's UART forwarding client: the host's RTS on the first
 * UART, as the serial data bridge sees it, goes to the modem over the
 * module-wide client of the maker's service 0xEB (ymra_bxp.h), as a line
 * report (message 11: the clear-to-send line and its level), which the
 * modem echoes.
 *
 * Both calls run in the bridge's task; a report waits at most 1,000 ms
 * for its answer.
 */
#ifndef YMRA_UART_RTS_H
#define YMRA_UART_RTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes sure the module-wide client exists (opened when it does not):
 * 0, or negative when the modem's service cannot be had now. */
int ymra_uart_rts_client_init(void);
/* Sends the RTS state (0 or 1): 0 when the modem echoed it, negative
 * otherwise (no client: -1; the send failed: -2; a failure result or an
 * answer that does not echo the line and level: -3). */
int ymra_uart_rts_forward(uint32_t state);

#ifdef __cplusplus
}
#endif
#endif
