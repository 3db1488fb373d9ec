/*
 * The platform pin API over the pin controller's device-access handle,
 * and its module requests 0x10190 to 0x10194. Results: 0, -1 before the
 * start-up entry "plix_tlmm" attached the controller, -2 when the handle
 * is missing or the driver refuses.
 *
 * Module requests (first argument, second, then the argument block):
 *   0x10190  config address, id out address   a by-pin id for the pin
 *   0x10191  id, config address               release the id
 *   0x10192  id, config address               configure the id's pin
 *   0x10193  id, pin, {value}                 drive the output
 *   0x10194  id, pin, {out address}           read the input
 * A module may use only the ids it was given; they are released when it
 * stops. Addresses must lie in the caller's own memory, else -1 (as for
 * any other request number).
 */
#ifndef PLIX_TLMM_H
#define PLIX_TLMM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLIX_TLMM_OK 0
#define PLIX_TLMM_NOT_READY (-1)
#define PLIX_TLMM_FAIL (-2)

#define PLIX_TLMM_REQ_GET_ID 0x10190u
#define PLIX_TLMM_REQ_RELEASE 0x10191u
#define PLIX_TLMM_REQ_CONFIG 0x10192u
#define PLIX_TLMM_REQ_OUT 0x10193u
#define PLIX_TLMM_REQ_IN 0x10194u

/* The 20-byte pin configuration a module passes. */
typedef struct plix_tlmm_config {
  uint32_t pin;
  uint32_t function;
  uint32_t direction; /* 1 output */
  uint32_t pull;
  uint32_t drive;
} plix_tlmm_config;

/* Attaches device 0x02000020 into the layer's handle: 1 on success (the
 * layer is ready, the module requests registered), 0 when the attach
 * failed. The start-up entry "plix_tlmm" runs it. */
int plix_tlmm_attach(void);
void plix_tlmm_init(void);
int32_t plix_TLMM_Configure_Gpio(uint32_t id, const plix_tlmm_config *cfg);
int32_t plix_TLMM_Get_Gpio_ID(const char *name, uint32_t *id);
int32_t plix_TLMM_Read_Gpio(uint32_t id, uint32_t pin, uint32_t *level);
int32_t plix_TLMM_Set_Gpio_Output(uint32_t id, uint32_t pin, uint32_t value);
/* The module requests (the family's handler). */
int32_t plix_tlmm_module_request(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                                 uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                                 uintptr_t a7, uintptr_t a8, uintptr_t a9);

#ifdef __cplusplus
}
#endif
#endif
