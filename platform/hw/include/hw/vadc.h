/*
 * The power chip's voltage ADC peripheral (SPMI peripheral 0x31 of slave
 * 0; the board's power chip forwards its registers here). 8-bit registers:
 *
 *   0x00..0x05 revision (0x00 minor, 0x01 major, 0x04 type, 0x05 subtype)
 *   0x08 status: bits 0-1 read 1 once a requested conversion has ended
 *   0x42..0x47 conversion: 0x44 the analog channel (AMUX), 0x46 bit 7
 *        enables, 0x47 bit 7 requests a conversion
 *   0x50, 0x51 the result code, low byte first
 *   0x10 latched interrupt status (bit 0 end of conversion), 0x14 clear
 *        (write 1s), 0x15 enable (bit 0): an ended conversion latches
 *        bit 0 and, when enabled, raises the peripheral's SPMI interrupt
 *        (hw_spmi_peripheral_irq, after the model's lock is dropped)
 *
 * A conversion turns the simulated world's value of its channel into the
 * code the firmware's scaling turns back into that value: full scale
 * 28900 codes at 1.875 V; the supply (0x83) is divided by 3; the die
 * temperature (0x06) reads 2 uV per milli-kelvin; the battery id (0x4D) is
 * a resistor under a 100 kOhm pull-up; the crystal's thermistor is read
 * under pull-ups of 100 kOhm (0x4C), 400 kOhm (0x6C) and 30 kOhm (0x2C),
 * the power amplifier's under 100 kOhm (0x55), both 100 kOhm NTCs. Other
 * channels read code 0.
 */
#ifndef HW_VADC_H
#define HW_VADC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_VADC_PERIPHERAL 0x31u
#define HW_VADC_FULL_SCALE 28900u
#define HW_VADC_REF_UV 1875000u
#define HW_VADC_AMUX_VBATT 0x83u
#define HW_VADC_AMUX_DIE_TEMP 0x06u
#define HW_VADC_AMUX_BATT_ID 0x4Du
#define HW_VADC_BATT_ID_PULL_UP_OHM 100000u
#define HW_VADC_AMUX_XO_THERM 0x4Cu
#define HW_VADC_AMUX_XO_THERM_LOW 0x6Cu
#define HW_VADC_AMUX_XO_THERM_HIGH 0x2Cu
#define HW_VADC_AMUX_PA_THERM 0x55u

uint8_t hw_vadc_read(uint8_t reg);
void hw_vadc_write(uint8_t reg, uint8_t value);
/* Back to the power-on values of the world: 3800 mV, 10 kOhm, every
 * temperature 25 degrees C. */
void hw_vadc_power_on(void);
/* "adc set vbatt|vph_pwr <mV>", "adc set batt_id <ohm>", "adc set
 * xo_therm|pa_therm|pmic_therm <milli-degrees C>", and "adc stall on|off"
 * (while on, a requested conversion never ends). */
void hw_vadc_register_control_commands(void);
/* For tests without the board's power chip: the ADC at power-on as the
 * only peripheral of SPMI slave 0, the channels mapped, "adc" registered. */
void hw_vadc_attach_alone(void);

#ifdef __cplusplus
}
#endif
#endif
