/*
 * Lowest layer of the application processor's hardware watchdog: kick,
 * enable, disable, bark and bite times, the bark interrupt and a forced
 * bite. The watchdog service decides when each is used; the error-fatal
 * path kicks between its steps and resets the chip with HALdog_bite_now.
 *
 * Once a bite has been forced (HALdog_force_bite), kicks and disables write
 * nothing, so no later kick can hold the reset off.
 */
#ifndef HALDOG_H
#define HALDOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALDOG_BARK_TIME 12288u /* 0x3000 sleep-clock counts, 375 ms */
#define HALDOG_BITE_TIME 12787u /* 0x31F3, about 390 ms */
#define HALDOG_BARK_IRQ 19u

void HALdog_kick(void);
/* Kick with interrupts masked around it. */
void HALdog_kick_locked(void);
void HALdog_disable(void);
/* Writes the enable value and the bite time. */
void HALdog_enable(void);
void HALdog_set_bark_time(void);
/* Installs handler on the bark interrupt and enables the line. */
void HALdog_register_bark_interrupt(void (*handler)(uintptr_t arg));
/* Enable 1 and bite time 1: the chip resets within one count. */
void HALdog_bite_now(void);
/* With interrupts masked: HALdog_bite_now and the forced-bite flag. */
void HALdog_force_bite(void);
int HALdog_bite_forced(void);

#ifdef __cplusplus
}
#endif
#endif
