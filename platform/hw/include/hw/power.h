/*
 * Power management IC model: the power key and the power-hold line.
 * The firmware's system monitor takes the power-key interrupt as a shutdown
 * request and, once the orderly shutdown is done, drops the power hold.
 *
 * Power-hold block at HW_PSHOLD_BASE (32-bit registers):
 *   +0x00 hold        writing 0 drops the hold: the power controller then
 *                     resets the chip (hw_reset(HW_PSHOLD_RESET_EXIT_CODE))
 *                     or powers it off (hw_power_off(0)), as +0x04 says
 *   +0x04 reset type  HW_PSHOLD_TYPE_RESET (power-on value) or
 *                     HW_PSHOLD_TYPE_SHUTDOWN
 * The block takes effect inside the write, on the writing thread.
 */
#ifndef HW_POWER_H
#define HW_POWER_H

#ifdef __cplusplus
extern "C" {
#endif

#define HW_IRQ_POWER_KEY 100u

#define HW_PSHOLD_BASE 0x004AB000u
#define HW_PSHOLD_WINDOW_BYTES 0x1000u
#define HW_PSHOLD_HOLD 0x00u
#define HW_PSHOLD_RESET_TYPE 0x04u
#define HW_PSHOLD_TYPE_RESET 0u
#define HW_PSHOLD_TYPE_SHUTDOWN 1u
/* Exit code of the run when the hold drops for a reset. */
#define HW_PSHOLD_RESET_EXIT_CODE 3

/* The user (control socket, SIGINT/SIGTERM) presses the power key. */
void hw_power_key_press(void);
/* Where a press goes instead of HW_IRQ_POWER_KEY (the power chip's PON
 * peripheral); null restores the line. */
void hw_power_key_set_sink(void (*sink)(void));
/* Firmware drops the power hold: the run ends with the given code. */
void hw_power_off(int code);
void hw_set_power_off_handler(void (*handler)(int code));
int hw_power_off_requested(void);

#ifdef __cplusplus
}
#endif
#endif
