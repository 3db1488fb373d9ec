/*
 * The GPIO interrupt controller: handlers on GPIO pins through the pin
 * controller's summary interrupt ("SUMMARY_INTR_ID", HW_GPIO_SUMMARY_IRQ
 * by default), demultiplexed over the per-pin status registers, or through
 * one of the direct-connect lines of "DIRECT_CONNECT_CONFIG_MAP" ({pin,
 * interrupt id, line} triples; pin 0xFFFF free) that route pins 0-63 to
 * their own interrupt of the interrupt controller. A pin takes the line
 * already naming it or the first free one; flag GPIOINT_FLAG_DIRECT
 * requires one. While summary pins are enabled the synchronous client
 * "tramp_gpio" votes 1 on "XO_SHUTDOWN_RSRC" (made when the resource
 * appears), else its request is cancelled; pins with a wake-up line are
 * not counted. A board without a configuration for device 0x020000AB gets
 * the least form: summary pins only, no vote. The state is made once per
 * process, as the pin controller's. Every trigger programmed is handed to the wake-up
 * side (GPIOIntr_SetWakeupTrigger, mpmint.h), and a wake-up the power
 * processor kept for a pin (its soft-pending mark) is served as a latched
 * status.
 *
 * Trigger codes: 0 high level, 1 low level, 2 rising edge, 3 falling
 * edge, 4 both edges. Handlers run in interrupt context (edge triggers
 * are cleared before the handler, level triggers after it).
 *
 * Locks: one controller mutex guards the pin records and the register
 * writes; the summary handler reads them with interrupts off and takes no
 * lock (a record changes only with the pin's interrupt disabled).
 */
#ifndef GPIOINT_H
#define GPIOINT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GPIOINT_PIN_COUNT 128u
#define GPIOINT_DIRECT_LINES_MAX 8u
#define GPIOINT_FLAG_DIRECT 0x10u /* register flags; bits 16-23: priority */
#define GPIOINT_XO_DEFAULT "/xo/cxo"
#define GPIOINT_XO_CLIENT "tramp_gpio"
#define DALDEVICEID_GPIOINT_DEV 0x020000ABu /* its configuration's device */
#define GPIOINT_TRIGGER_HIGH 0u
#define GPIOINT_TRIGGER_LOW 1u
#define GPIOINT_TRIGGER_RISING 2u
#define GPIOINT_TRIGGER_FALLING 3u
#define GPIOINT_TRIGGER_BOTH 4u /* GPIOINT_TRIGGER_DUAL_EDGE of the wake-up side */

typedef void (*gpioint_isr_fn)(uintptr_t context);

/* Start-up entry "gpioint": the mutex and the summary handler. */
void gpioint_init(void);
/* All 0 or -1. Registering a second routine on a pin fails; the same one
 * again reconfigures it. The flags are accepted and not read here (no
 * direct-connect lines); GPIOIntr_RegisterIsr is the form with flags 0. */
int GPIOIntr_RegisterIsrEx(uint32_t gpio, uint32_t trigger, gpioint_isr_fn isr, uintptr_t context,
                           uint32_t flags);
int GPIOIntr_RegisterIsr(uint32_t gpio, uint32_t trigger, gpioint_isr_fn isr, uintptr_t context);
int GPIOIntr_DeregisterIsr(uint32_t gpio, gpioint_isr_fn isr);
int GPIOIntr_SetTrigger(uint32_t gpio, uint32_t trigger);
int GPIOIntr_EnableInterrupt(uint32_t gpio);
int GPIOIntr_DisableInterrupt(uint32_t gpio);
int GPIOIntr_TriggerInterrupt(uint32_t gpio);
int GPIOIntr_IsInterruptPending(uint32_t gpio, uint32_t *pending);
/* The same query as GPIOIntr_IsInterruptPending (its second slot). */
int GPIOIntr_IsInterruptSet(uint32_t gpio, uint32_t *pending);
int GPIOIntr_ClearInterrupt(uint32_t gpio);
/* Summary pins: the enable bit; direct pins: the interrupt controller's. */
int GPIOIntr_IsInterruptEnabled(uint32_t gpio, uint32_t *enabled);
/* Ties a pin to a wake-up line; the wake-up side follows its trigger. */
int GPIOIntr_MapMPMInterrupts(uint32_t gpio, uint32_t line);
/* The interrupt controller's trigger for a direct line: high level 2, low
 * level 3 (2 on platforms 1 and 2, whose lines detect no low levels),
 * rising 4, falling 5 (4 on platforms 1 and 2), anything else 1. */
uint32_t gpioint_direct_trigger(uint32_t trigger, uint32_t platform);
/* The direct-connect register a pin is routed through, or -1 (summary). */
int gpioint_direct_line(uint32_t gpio);
/* Enabled summary pins (what the crystal vote would follow) and the
 * interrupts that found no routine. */
uint32_t gpioint_enabled_count(void);
/* 1 once start-up has read a sound board configuration (or found none);
 * until then the device refuses its clients. */
int gpioint_is_ready(void);
/* 1 when start-up refused the board's configuration. */
int gpioint_is_refused(void);
uint32_t gpioint_spurious_count(void);

#ifdef __cplusplus
}
#endif
#endif
