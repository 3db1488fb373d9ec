/*
 * Serial driver of the debug console port 0x0011 (SIO_PORT_CONSOLE): a
 * transmit stream on the fifth UART core, 115,200 bit/s, 8N1, no flow
 * control. Nothing is read from the port: received bytes are discarded.
 *
 * One stream at a time; the open record must name a transmit queue. A
 * chain handed to transmit waits on that queue (its opener's watermark
 * queue: at its do-not-exceed limit the queue drops the chain and counts
 * it) and goes out one hardware-driver write at a time, the next starting
 * when the last is done. Close empties the queue.
 */
#ifndef CONSOLE_UART_H
#define CONSOLE_UART_H

#include <stdint.h>

#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device id of the console's UART in the board's device list. */
#define CONSOLE_UART_DEVICE_ID 0x2001004u

/* Driver init of the serial driver list: registers port 0x0011. */
uint32_t console_uart_dev_init(sio_register_device_func_type register_fn);

#ifdef __cplusplus
}
#endif
#endif
