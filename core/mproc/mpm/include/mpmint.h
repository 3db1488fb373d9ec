/*
 * The wake-up interrupt controller's driver: this processor's view of the
 * always-on block that watches 64 wake-up lines while the processor sleeps.
 * It keeps a configuration record in the power processor's message RAM
 * (enable, trigger type per line, and the pending lines the power
 * processor reports), rings the power processor {target 8, interrupt 1}
 * after every change, and after a wake-up re-raises the interrupts of the
 * lines that fired.
 *
 * Changes of the record run with interrupts disabled and make no kernel
 * call inside, so a type and its enable bit are written together.
 */
#ifndef MPMINT_H
#define MPMINT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MPM_MSG_RAM_BASE 0x00060000u
#define MPM_MSG_RAM_SIZE 12288u
#define MPM_RECORD_PHYS 0x000601C0u
#define MPM_RECORD_SIZE 48u
#define MPM_LINES 64u
#define MPM_IRQ 201u

/* Offsets of the record's words (two words each, line n in bit n % 32 of
 * word n / 32); the first two hold the wake-up time. */
#define MPM_OFF_WAKEUP_TIME 0u
#define MPM_OFF_ENABLE 8u
#define MPM_OFF_DETECT0 16u
#define MPM_OFF_DETECT1 24u
#define MPM_OFF_POLARITY 32u
#define MPM_OFF_PENDING 40u

/* Detection and polarity. */
#define MPM_DETECT_LEVEL 0u
#define MPM_DETECT_EDGE 1u
#define MPM_POLARITY_LOW 0u
#define MPM_POLARITY_FALLING 0u
#define MPM_POLARITY_HIGH 1u
#define MPM_POLARITY_RISING 1u
#define MPM_POLARITY_BOTH 2u

/* Start-up entry "mpmint". */
void mpmint_init(void);
/* Rows of the interrupt mapping table by index (the wake-up line). */
void mpmint_config_int(uint32_t index, uint32_t detection, uint32_t polarity);
void mpmint_enable_int(uint32_t index);
void mpmint_disable_int(uint32_t index);
void mpmint_config_gpio_wakeup(uint32_t gpio, uint32_t detection, uint32_t polarity);
void mpmint_disable_gpio_wakeup(uint32_t gpio);
/* After a wake-up: re-raises the interrupts of the pending enabled lines,
 * highest line first, then clears the pending words. Called by the sleep
 * code with interrupts disabled. */
void mpmint_retrigger_pending(void);
/* Writes the time (counter ticks) at which the wake-up block is to wake
 * this processor out of a hand-over to the power processor. */
void mpm_set_wakeup_time(uint64_t t);
/* The wake-up line of a GPIO, or -1. */
int mpmint_gpio_line(uint32_t gpio);

/* ---- the interrupt and GPIO interrupt controllers' wake-up operations ----
 * (least form over the interrupt controller and GPIO models). */
#define INTC_FLAG_WAKEUP 0x1u
#define INTC_FLAG_HANDLER 0x8u
#define GPIOINT_FLAG_WAKEUP 0x2u
#define GPIOINT_PINS 128u
/* Trigger values of the interrupt controller. */
#define INTC_TRIGGER_LEVEL_HIGH 2u
#define INTC_TRIGGER_LEVEL_LOW 3u
#define INTC_TRIGGER_RISING 4u
#define INTC_TRIGGER_FALLING 5u
/* Trigger values of the GPIO interrupt controller. */
#define GPIOINT_TRIGGER_HIGH 0u
#define GPIOINT_TRIGGER_LOW 1u
#define GPIOINT_TRIGGER_RISING 2u
#define GPIOINT_TRIGGER_FALLING 3u
#define GPIOINT_TRIGGER_DUAL_EDGE 4u

int InterruptController_MapWakeup(uint32_t irq, uint32_t line);
int InterruptController_Trigger(uint32_t irq);
int InterruptController_SetWakeupTrigger(uint32_t irq, uint32_t trigger);
int InterruptController_TestFlag(uint32_t irq, uint32_t mask);
int GPIOIntr_MapWakeup(uint32_t gpio, uint32_t line);
/* Stores a GPIO's trigger for its wake-up line and, when it has one,
 * passes it on (the GPIO interrupt controller calls it with every trigger
 * it programs). */
int GPIOIntr_SetWakeupTrigger(uint32_t gpio, uint32_t trigger);
void GPIOIntr_SetMPMTrigger(uint32_t gpio);
/* Raises the GPIO's interrupt in software: it is marked soft-pending for
 * the GPIO interrupt handler and the GPIO summary line is raised. */
int GPIOIntr_Trigger(uint32_t gpio);
/* Takes the GPIO's soft-pending mark (1 when it was set). */
int GPIOIntr_TakeSoftPending(uint32_t gpio);

#ifdef __cplusplus
}
#endif
#endif
