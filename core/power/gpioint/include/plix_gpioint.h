/*
 * Platform GPIO interrupt client API over the GPIO interrupt controller,
 * and its module requests 0x101C2 to 0x101C8. The first argument of every
 * call is the caller's client handle, which the calls ignore. Results: 0
 * success, -1 failure (also for every call before the start-up entry
 * "plix_gpioint" attached the controller), -2 a refused argument (a
 * trigger above 4, a null output).
 *
 * A module's handler is a module function: it is registered as a callback
 * (one trampoline), so each interrupt is delivered to the module's
 * callback thread, never run in interrupt context.
 */
#ifndef PLIX_GPIOINT_H
#define PLIX_GPIOINT_H

#include <stdint.h>

#include "gpioint.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLIX_GPIOINT_OK 0
#define PLIX_GPIOINT_FAIL (-1)
#define PLIX_GPIOINT_REFUSED (-2)
#define PLIX_GPIOINT_TRIGGER_MAX 4u
#define PLIX_GPIOINT_CALLBACK_ID 100902u

#define PLIX_GPIOINT_REQ_REGISTER 0x101C2u   /* handle, gpio, handler, argument, trigger */
#define PLIX_GPIOINT_REQ_DEREGISTER 0x101C3u /* handle, gpio */
#define PLIX_GPIOINT_REQ_SET_TRIGGER 0x101C4u
#define PLIX_GPIOINT_REQ_ENABLE 0x101C5u
#define PLIX_GPIOINT_REQ_DISABLE 0x101C6u
#define PLIX_GPIOINT_REQ_TRIGGER 0x101C7u
#define PLIX_GPIOINT_REQ_PENDING 0x101C8u    /* handle, gpio, out word */

/* Start-up entry "plix_gpioint": attaches the controller and registers
 * the module requests. */
void plix_gpioint_init(void);
int32_t plix_gpioint_register(void *handle, uint32_t gpio, gpioint_isr_fn handler, uintptr_t argument,
                              uint32_t trigger);
int32_t plix_gpioint_deregister(void *handle, uint32_t gpio);
int32_t plix_gpioint_set_trigger(void *handle, uint32_t gpio, uint32_t trigger);
int32_t plix_gpioint_enable(void *handle, uint32_t gpio);
int32_t plix_gpioint_disable(void *handle, uint32_t gpio);
int32_t plix_gpioint_trigger(void *handle, uint32_t gpio);
int32_t plix_gpioint_is_pending(void *handle, uint32_t gpio, uint32_t *pending);

#ifdef __cplusplus
}
#endif
#endif
