/*
 * UART driver log: one 4,096-byte area of records, each stamped with the
 * 64-bit system timer, read after the fact from a memory dump. Recording
 * never fails the caller; a full area starts again at its beginning.
 *
 * Record: +0 marker 0xFABDEED1, +4 source id (16), +6 line (16), +8 timer
 * (64), +16 sequence within the same timer value (8), +17 argument count
 * (8), +18 data bytes (16), +20 arguments (32 each), then the data bytes,
 * padded to 4 with 0xFF.
 */
#ifndef UART_LOG_H
#define UART_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UART_LOG_AREA_BYTES 4096u
#define UART_LOG_RECORD_MARKER 0xFABDEED1u
#define UART_LOG_AREA_MARKER 0xDEADBA11u
#define UART_LOG_HEADER_BYTES 20u

/* Source ids. */
#define UART_LOG_SRC_MDD 1u
#define UART_LOG_SRC_RX 2u
#define UART_LOG_SRC_IOCTL 4u
#define UART_LOG_SRC_EVENT 6u
#define UART_LOG_SRC_CONFIG 7u
#define UART_LOG_SRC_DEBUG 9u
#define UART_LOG_SRC_PLIX 11u
#define UART_LOG_SRC_TRACE 12u /* sio_trace_event: line = event id, {class, word} */

void uart_log_0(uint32_t src, uint32_t line);
void uart_log_1(uint32_t src, uint32_t line, uint32_t a1);
void uart_log_2(uint32_t src, uint32_t line, uint32_t a1, uint32_t a2);
void uart_log_3(uint32_t src, uint32_t line, uint32_t a1, uint32_t a2, uint32_t a3);
void uart_log_data(uint32_t src, uint32_t line, const void *data, uint32_t len, uint32_t argc,
                   const uint32_t *args);
/* The serial ports' trace events: a record of source UART_LOG_SRC_TRACE
 * whose line is the event id, with the class and the word. */
void sio_trace_event(uint32_t event_class, uint32_t event, uint32_t word);
/* Reserves a record of *size bytes (rounded up to 4): marker, time stamp and
 * sequence filled; null with *size 0 when it cannot fit. */
uint8_t *uart_log_alloc(uint32_t *size);

/* The area and the offset of the next record (debugger, tests). */
const uint8_t *uart_log_area(uint32_t *write_offset);
void uart_log_reset(void);
/* Time source of the stamps (tests); null restores the system counter. */
void uart_log_set_time_source(uint64_t (*now)(void));

#ifdef __cplusplus
}
#endif
#endif
