/*
 * The modem-AT client of the module API: the modem's functionality mode,
 * cached from the mode query and its indication. Each mode indication
 * reaches the AT engine's notification table (at_services.h, slots 6 and
 * 7) with the low-power flag computed here, in the messaging client's
 * receive context.
 */
#ifndef YMRA_BXP_AT_H
#define YMRA_BXP_AT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The mode byte and the low-power flag (1 in mode 0; in mode 5 the main
 * serial port's DTR level; 0 otherwise). force 1, or no mode cached yet,
 * asks the modem (a reply of mode 0 under force is asked again after
 * 1000 ms). 0 on success, 1 on failure (also when both out pointers are
 * null). The first word is not read. */
int ymra_atp_get_low_power_state(uintptr_t unused, uint8_t *mode, uint8_t *flag, int force);

/* The main serial port's DTR input: (out level 0/1) -> 0, non-zero when it
 * cannot be read. Installed by the serial layer; without one, mode 5 fails. */
typedef int (*ymra_dtr_level_fn)(int *level);
void ymra_bxp_set_dtr_reader(ymra_dtr_level_fn fn);

#ifdef __cplusplus
}
#endif
#endif
