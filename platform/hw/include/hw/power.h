/*
 * Power management IC model: the power key and the power-hold line.
 * The firmware's system monitor takes the power-key interrupt as a shutdown
 * request and, once the orderly shutdown is done, drops the power hold.
 */
#ifndef HW_POWER_H
#define HW_POWER_H

#ifdef __cplusplus
extern "C" {
#endif

#define HW_IRQ_POWER_KEY 100u

/* The user (control socket, SIGINT/SIGTERM) presses the power key. */
void hw_power_key_press(void);
/* Firmware drops the power hold: the run ends with the given code. */
void hw_power_off(int code);
void hw_set_power_off_handler(void (*handler)(int code));
int hw_power_off_requested(void);

#ifdef __cplusplus
}
#endif
#endif
