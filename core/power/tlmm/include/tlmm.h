/*
 * The pin controller's driver, least form: GPIO ids (one owner per pin),
 * the 32-bit configuration word, input read, output write and release,
 * over the GPIO model's registers (hw/gpio.h). The configuration word
 * (TlmmGpioConfig): bits 0-3 function, 4-13 pin, 14 direction (1 output),
 * 15-16 pull, 17-20 drive strength, 21-24 output value (2 low, 3 high),
 * 29 always set.
 *
 * Clients reach it through its device-access interface (tlmm_dal.h,
 * devices 0x02000020 and 0x0200002B) or, inside the power drivers, by
 * these calls.
 *
 * Locks: one driver mutex guards the allocation records and the register
 * writes; input reads take none. Calls from interrupt context may only
 * read (TLMM_GpioIn).
 */
#ifndef TLMM_H
#define TLMM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A pin's 32-bit configuration word (layout above). */
typedef uint32_t TlmmGpioConfig;

#define TLMM_PIN_COUNT 128u
#define TLMM_CFG_MARK 0x20000000u
#define TLMM_GPIO_CFG(pin, func, dir, pull, drive)                                                  \
  ((TlmmGpioConfig)(((func)&0xFu) | (((pin)&0x3FFu) << 4) | (((dir)&1u) << 14) | (((pull)&3u) << 15) | \
              (((drive)&0xFu) << 17) | TLMM_CFG_MARK))
#define TLMM_GPIO_PIN(word) (((word) >> 4) & 0x3FFu)
#define TLMM_GPIO_DIR(word) (((word) >> 14) & 1u)
#define TLMM_GPIO_PULL(word) (((word) >> 15) & 3u)
#define TLMM_GPIO_DRIVE(word) (((word) >> 17) & 0xFu)
#define TLMM_GPIO_VALUE(word) (((word) >> 21) & 0xFu)
#define TLMM_VALUE_LOW 2u
#define TLMM_VALUE_HIGH 3u

/* Start-up: the driver mutex and the allocation records (idempotent). */
void TLMM_DeviceInit(void);
/* A by-pin GPIO id: 0 with *id, -1 (and *id 0) for a pin not below the
 * pin count, a null out or a pin whose id is held already. */
int TLMM_GetGpioPinId(uint32_t pin, uint32_t *id);
/* The pin of an id the driver handed out, or -1. */
int TLMM_GpioIdPin(uint32_t id);
int TLMM_ReleaseGpioId(uint32_t id);
/* Applies a configuration word to the pin of an id (its pin field must
 * name that pin): 0 or -1. */
int TLMM_ConfigGpioId(uint32_t id, TlmmGpioConfig word);
int TLMM_GpioIdIn(uint32_t id, uint32_t *level);
/* Drives the id's pin: direction forced to output, high for value 1, low
 * otherwise. */
int TLMM_GpioIdOut(uint32_t id, uint32_t value);
/* Configures the pin a word names: enable 1 applies the word, enable 0
 * the pin's inactive configuration with its stored level. 0 or -1 for a
 * pin not below the pin count. */
int TLMM_ConfigGpio(TlmmGpioConfig word, uint32_t enable);
/* Drives the pin a word names high for value 1, else low. */
int TLMM_GpioOut(TlmmGpioConfig word, uint32_t value);
/* Only the output-enable bit of the pin a word names, from its direction. */
int TLMM_SetOutputEnable(TlmmGpioConfig word);
/* A pin's inactive configuration: function, direction, pull, drive and
 * the level (bit 21: high); read back with the level always given. */
int TLMM_SetInactiveConfig(uint32_t pin, TlmmGpioConfig word);
int TLMM_GetInactiveConfig(uint32_t pin, TlmmGpioConfig *word);
int TLMM_GetPinActive(uint32_t pin, uint32_t *active);
/* Input level of a pin by number (no id needed; interrupt context may
 * call it). */
int TLMM_GpioIn(uint32_t pin, uint32_t *level);

#ifdef __cplusplus
}
#endif
#endif
