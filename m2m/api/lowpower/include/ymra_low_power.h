/*
 * Low power of the module API: the UART ports are powered down while the
 * module is in low power and up again when it leaves it, and tasks can
 * sleep through a low-power period.
 *
 * The module is in low power in functionality mode 0, and in mode 5 while
 * the main serial port's DTR is off; the modem-AT client's mode indication
 * (notification slot 6) and the serial layer's DTR watch tell of changes.
 * Power-down waits for 100 ms without work on any port ("low_pwr_tmr");
 * power-up is at once. "LPTask" does the switching.
 *
 * The ports switched are the UART API's open handles and the UART ports the
 * serial layer has open for the AT engine and the port map (the AT ports
 * are serial streams, not UART API handles): ymra_uart_low_power_set and
 * ymra_uart_low_power_check walk both, the second kind through the serial
 * I/O service's power ioctls on their streams and the serial layer's DSR
 * and busy queries.
 *
 * Decisions:
 *  - A handle's suspension ends on YMRA_LOW_POWER_OFF_EVENT; when low power
 *    began and ended before the task looked (both bits taken at once) and
 *    the module is out of low power now, it returns at once with a lapse
 *    of 0 instead of waiting for an end that already came.
 *  - ymra_low_power_signal hands the holder the handle's event group, so a
 *    start-up task can have its own bits (its group's termination among
 *    them) set on it: the termination also sets YMRA_LOW_POWER_OFF_EVENT
 *    there, and a power-off in low power is not held up by a task asleep in
 *    ymra_low_power_task_suspend.
 *  - Busy (the check's kind 0) means: receive or transmit work still on
 *    the port (UART API requests 0x21 and 0x22, and 0x27 for bytes still
 *    in the transmitter; for a serial-layer port the driver's queued
 *    chains, the bytes in the hardware, or bytes arriving).
 */
#ifndef YMRA_LOW_POWER_H
#define YMRA_LOW_POWER_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_LOW_POWER_OFF_EVENT 1u /* low power ended */
#define YMRA_LOW_POWER_ON_EVENT 2u  /* low power began */

typedef struct YMRA_LOW_POWER_HANDLE_S *YMRA_LOW_POWER_HANDLE;

/* 1 and a new handle; -1 for a null out pointer or one already holding a
 * handle; 0 on any other failure (out pointer cleared). */
int ymra_low_power_init(YMRA_LOW_POWER_HANDLE *handle);
/* 1 released; -1 null; 0 not listed or not removable. */
int ymra_low_power_deinit(YMRA_LOW_POWER_HANDLE handle);
/* 1 with the low-power flag and the functionality mode; -1 null handle or
 * both pointers null; 0 not listed or the mode cannot be read. */
int ymra_low_power_get_mode(YMRA_LOW_POWER_HANDLE handle, int32_t *low_power, int32_t *mode);
/* Sleeps while low power lasts: 1 after the period (lapse in ms when given
 * and the clock could be read) or at once when there is none; -1 null; 0
 * not listed or the wait failed. */
int ymra_low_power_task_suspend(YMRA_LOW_POWER_HANDLE handle, uint64_t *time_lapse_ms);
/* The handle's event group (a kernel signal), or null when not listed.
 * Bits 0x1 and 0x2 are the service's; the holder may wait on and set the
 * others. Valid until the handle is released. */
zelt_signal_t *ymra_low_power_signal(YMRA_LOW_POWER_HANDLE handle);

/* ---- the UART side --------------------------------------------------------- */
/* kind 0 (receive work) or 1 (transmit work): *busy 1 when an open port
 * reports it. 1, 0 when a query failed (the others are still asked), -1
 * for a null out pointer. */
int ymra_uart_low_power_check(uint32_t kind, uint8_t *busy);
/* 1 powers every open port down (DSR 0 first), 0 up (DSR 1 after); a pass
 * that fails for any port is undone for all. 1 when the pass succeeded. */
int ymra_uart_low_power_set(uint32_t low_power);
/* Handler of the main port's DTR changes while the functionality mode is
 * 5: fn(1) DTR turned off, fn(0) on; null clears. 0, or 1 when the main
 * port has no device. */
typedef void (*ymra_uart_dtr_fn)(uintptr_t low_power);
int ymra_uart_register_dtr_cb(ymra_uart_dtr_fn fn);

#ifdef __cplusplus
}
#endif
#endif
