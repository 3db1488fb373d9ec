/*
 * The modem-side records in the image: data (server, instance 2), control
 * (server, instance 0) and command (client of instance 1) of the modem
 * diagnostic service, opened at start-up on the socket transport.
 *
 * What arrives is handed to the diagnostic task: the receive thread only
 * raises the task's transmit signal, and the task's idle step takes each
 * record's data. Command responses go to the tool as they are; the data
 * socket carries header-framed records (0x7E, 0x01, u16 little-endian
 * length, payload, 0x7E), each payload of which goes to the tool as one
 * packet. A malformed record is counted and dropped with the rest of its
 * datagram.
 *
 * Requests no local table holds are forwarded on the command record while
 * it is open (diagcomm_cmd_send); the dispatcher answers "bad command"
 * otherwise.
 */
#ifndef DIAGCOMM_MODEM_H
#define DIAGCOMM_MODEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAGCOMM_MODEM_RX_SIZE 8192u /* receive buffer of each record */

/* Start-up entry: opens the three records and starts "diagcomm_udp". */
void diagcomm_modem_init(void);
/* Sends a request to the modem's command server: 0, or -1 when the
 * command record is not open or the send failed. */
int diagcomm_cmd_send(const void *req, uint16_t len);
int diagcomm_cmd_channel_open(void);
/* {records forwarded to the tool, malformed data datagrams dropped,
 * requests forwarded} */
void diagcomm_modem_counters(uint32_t out[3]);

#ifdef __cplusplus
}
#endif
#endif
