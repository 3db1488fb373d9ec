/*
 * The board's battery charger: an I2C device at 7-bit address 0x12 with
 * 256 8-bit registers, all 0 at power-on. These calls are its registers;
 * the serial-engine model's device at 0x12 on I2C core 2 reaches them, so
 * the firmware sees them over the bus. "charger set <reg> <hex>" sets one
 * from outside, "charger" shows the ones set (registering the commands
 * again is harmless).
 */
#ifndef HW_CHARGER_H
#define HW_CHARGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_CHARGER_I2C_ADDR 0x12u

uint8_t hw_charger_read(uint8_t reg);
void hw_charger_write(uint8_t reg, uint8_t value);
void hw_charger_power_on(void);
void hw_charger_register_control_commands(void);

#ifdef __cplusplus
}
#endif
#endif
