/*
 * The external Wi-Fi chip's driver: power (pin 47), the two lines the chip
 * needs high (pins 50 and 51), its UART (platform UART port 1, 115200 8N1),
 * request lines out and reply frames in.
 *
 * Requests: "\nATM=<payload>\n", at most 122 payload bytes (a 128-byte
 * line). Only "SCAN,<id as 8 upper-case hex digits>," is sent.
 *
 * Replies: frames of STX (0x02), a four-letter tag, a 16-bit little-endian
 * payload length, the payload and ETX (0x03). "MAC=" (6 bytes: the chip is
 * on) and "APS=" (a scan's results) go to the link's handlers in
 * dataservices/hosted (hosted.h), which end the conversations this driver
 * starts. Bytes before an STX, a frame with an unknown tag, a frame whose
 * ETX is not where its length says, or a length above
 * WIFI_CHIP_FRAME_MAX are dropped: the parser looks for the next STX after
 * the bad one, so one bad frame never costs the frames behind it.
 *
 * State: the fields the handlers and timers share (mode, scan_pending,
 * mode_arg, the client's callbacks, the one timer) live only in the link's
 * record `wifi_pos_link`; this driver keeps beside it what only it uses
 * (pins, UART, receive buffer, lock, thread). One timer at a time: a mode
 * switch or a scan.
 *
 * Threads and locks: the caller's thread (requests), the UART's deferred
 * context (the receive callback, which only counts and signals), "Brenna
 * Thread" (drains the receive buffer into the parser, so the handlers run
 * there) and the timer worker (expiries). The driver lock serialises mode
 * changes and scans, which test `mode` and `scan_pending` under it; it is
 * a leaf lock. Lock waits are 0xFFFFFFFF counter ticks (about 224 s),
 * passed in 64 bits so they last their whole time.
 */
#ifndef WIFI_CHIP_H
#define WIFI_CHIP_H

#include <stddef.h>
#include <stdint.h>

#include "hosted.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WIFI_CHIP_POWER_PIN 47u
#define WIFI_CHIP_UART_PORT 1u
#define WIFI_CHIP_RX_BYTES 2048u
#define WIFI_CHIP_LINE_BYTES 128u
#define WIFI_CHIP_PAYLOAD_MAX 122u
#define WIFI_CHIP_FRAME_MAX 12288u /* an "APS=" frame of 255 entries fits */
#define WIFI_CHIP_STX 0x02u
#define WIFI_CHIP_ETX 0x03u

enum {
  WIFI_CHIP_OK = 0,
  WIFI_CHIP_NOT_SENT = 1,
  WIFI_CHIP_NOT_STARTED = 2,
  WIFI_CHIP_BAD_MODE = 3,
  WIFI_CHIP_BUSY = 4,
  WIFI_CHIP_GPIO_FAILED = 5,
  WIFI_CHIP_UART_FAILED = 6,
  WIFI_CHIP_NO_THREAD = 7,
  WIFI_CHIP_NOT_ON = 8,
  WIFI_CHIP_NO_LOCK = 9,
  WIFI_CHIP_NO_TIMER = 10,
};

uint32_t wifi_chip_init(const wifi_pos_callbacks *client);
/* The platform UART port the chip is wired to (before init; 1 unless a
 * board keeps port 1 for its AT port and sets another). */
void wifi_chip_set_uart_port(uint8_t port);
uint32_t wifi_chip_set_mode(uint32_t mode_arg, uint32_t mode);
uint32_t wifi_chip_scan(uint32_t request_id, uint32_t timeout_ms);
int wifi_chip_strncasecmp(const char *a, const char *b, int n);

/* The request line of a payload into out (WIFI_CHIP_LINE_BYTES): its
 * length, or 0 for a payload over WIFI_CHIP_PAYLOAD_MAX. */
uint32_t wifi_chip_format_line(const uint8_t *payload, uint32_t length, uint8_t *out);
/* The scan payload (14 bytes) of a request id. */
void wifi_chip_scan_payload(uint32_t request_id, char out[14]);

/* The reply parser: bytes as they arrive, in any cuts. */
void wifi_reply_frame_parse(uint32_t count, const uint8_t *buffer);
/* Forgets a partial frame (tests; the driver's start). */
void wifi_reply_frame_reset(void);
/* Frames dropped since the start (bad tag, length or end). */
uint32_t wifi_reply_frames_dropped(void);
/* The entry of the tag in the reply table, or -1. */
int wifi_reply_tag_lookup(const char *text, int length);

#ifdef __cplusplus
}
#endif
#endif
