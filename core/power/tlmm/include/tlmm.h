/*
 * The pin controller's driver: GPIO ids (one owner per pin, by pin or by
 * the platform's pin names), the 32-bit configuration word, groups of
 * words, ports, inactive configurations, input read and output write, over
 * the GPIO model's registers (hw/gpio.h). The configuration word
 * (TlmmGpioConfig): bits 0-3 function, 4-13 pin, 14 direction (1 output),
 * 15-16 pull, 17-20 drive strength, 21-24 output value (2 low, 3 high),
 * 28 in the board's sleep table: apply at start-up, 29 always set.
 *
 * Start-up (TLMM_DeviceInit, once): with the board's block for device
 * 0x02000020 ("tlmm_total_gpio", "tlmm_base", "tlmm_offset", "tlmm_ports",
 * "tlmm_sleep", "TlmmPlatformGroups", "TLMMDefaultPlatformGroup") the
 * platform's pin-name devices are chosen from the platform record, the
 * base mapped, the ports loaded and the inactive configurations kept in
 * the global context's record "DALTLMM" (48 bytes and 8 a pin), made and
 * filled from "tlmm_sleep" by the first processor; a missing essential
 * stops the system (module "DALTLMM"). Without the block the driver runs
 * on the model's 128 pins with its own copy of the record and no names.
 * Its log is "TLMM Log".
 *
 * GPIO ids: by pin, a running 8-bit counter | (NOT pin & 0xFF) << 8; by
 * name, the pin | (a running 16-bit counter + 1) << 16. An id-based call
 * acts only when the pin's record holds exactly that id.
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

#define TLMM_PORT_MAX 21u
#define TLMM_PORT_EMPTY 21u

/* A port: a register at `offset` from the base written under `mask`. */
typedef struct TlmmPort {
  uint32_t port;
  uint32_t offset;
  uint32_t enable_value;
  uint32_t disable_value;
  uint32_t mask;
} TlmmPort;

/* One entry of "TlmmPlatformGroups" (and the one "TLMMDefaultPlatformGroup"):
 * the platform it is for (a non-zero key must have key_value in the platform
 * record) and the string devices that name its pins. A pin-name property is
 * two words {pin, default configuration word}. */
typedef struct TlmmPlatformGroup {
  uint32_t platform;
  uint32_t reserved;
  uint32_t version;
  uint8_t subtype;
  uint32_t key;
  uint32_t key_value;
  const char *device;
  const char *second_device; /* null: none */
} TlmmPlatformGroup;

/* Settings a client lays over a named pin's default word. */
typedef struct TlmmUserSettings {
  uint32_t direction;
  uint32_t pull;
  uint32_t drive;
} TlmmUserSettings;

typedef struct TlmmPinStatus {
  uint32_t pin;
  uint32_t pull;
  uint32_t function;
  uint32_t drive;
  uint32_t output_enable;
  uint32_t input;
} TlmmPinStatus;

/* Start-up (idempotent; see above). */
void TLMM_DeviceInit(void);
/* The pin count (0 before start-up). */
uint32_t TLMM_PinTotal(void);
/* A by-pin GPIO id: 0 with *id, -1 (and *id 0) for a pin not below the
 * pin count, a null out or a pin whose id is held already. */
int TLMM_GetGpioPinId(uint32_t pin, uint32_t *id);
/* A by-name GPIO id for a pin the platform's pin-name devices list: 0, or
 * -1 (*id 0) for an unknown name, a pin not below the count or a pin whose
 * id is held already (logged). */
int TLMM_GetGpioId(const char *name, uint32_t *id);
/* The pin of an id the driver handed out, or -1. */
int TLMM_GpioIdPin(uint32_t id);
int TLMM_ReleaseGpioId(uint32_t id);
/* Applies a configuration word to the pin of an id (its pin field must
 * name that pin): 0 or -1. */
int TLMM_ConfigGpioId(uint32_t id, TlmmGpioConfig word);
/* The id's pin in its inactive configuration. */
int TLMM_ConfigGpioIdInactive(uint32_t id);
/* The id's pin with the settings over its default word, or, with null
 * settings, only its function changed. */
int TLMM_ConfigGpioIdUser(uint32_t id, const TlmmUserSettings *settings, uint32_t function);
int TLMM_GpioIdIn(uint32_t id, uint32_t *level);
/* Drives the id's pin: direction forced to output, high for value 1, low
 * otherwise. */
int TLMM_GpioIdOut(uint32_t id, uint32_t value);
/* Configures the pin a word names: enable 1 applies the word, enable 0
 * the pin's inactive configuration with its stored level. 0 or -1 for a
 * pin not below the pin count. */
int TLMM_ConfigGpio(TlmmGpioConfig word, uint32_t enable);
/* The same for n words; all are checked before any is applied. */
int TLMM_ConfigGpioGroup(uint32_t enable, const TlmmGpioConfig *words, uint32_t n);
/* Drives the pin a word names high for value 1, else low. */
int TLMM_GpioOut(TlmmGpioConfig word, uint32_t value);
int TLMM_GpioOutGroup(const TlmmGpioConfig *words, uint32_t n, uint32_t value);
/* Only the output-enable bit of the pin a word names, from its direction. */
int TLMM_SetOutputEnable(TlmmGpioConfig word);
int TLMM_SetOutputEnableGroup(const TlmmGpioConfig *words, uint32_t n);
/* Writes the port's enable (1) or disable value under its mask: 0, or -1
 * for a port the board does not list. */
int TLMM_SetPort(uint32_t port, uint32_t enable);
/* A pin's inactive configuration: function, direction, pull, drive and
 * the level (bit 21: high); read back with the level always given. */
int TLMM_SetInactiveConfig(uint32_t pin, TlmmGpioConfig word);
int TLMM_GetInactiveConfig(uint32_t pin, TlmmGpioConfig *word);
int TLMM_GetPinActive(uint32_t pin, uint32_t *active);
/* The word the pin's registers hold now. */
int TLMM_GetCurrentConfig(uint32_t pin, TlmmGpioConfig *word);
int TLMM_GetPinStatus(uint32_t pin, TlmmPinStatus *status);
/* Input level of a pin by number (no id needed; interrupt context may
 * call it). */
int TLMM_GpioIn(uint32_t pin, uint32_t *level);

#ifdef __cplusplus
}
#endif
#endif
