/*
 * Main task of the module API (start-up entry "m2m_app") and the table of
 * AT feature inits it walks once the AT ports are bound: each feature
 * module registers its AT commands from its init, in table order. The
 * image hands its table before boot (image/feature_table.cpp); without
 * one the task registers no feature.
 *
 * The stored-configuration erasers: when the NV-reset marker
 * "apps_nvfiles_reset" is present at start-up, the task calls each of
 * them once (before any feature init loads its settings), then deletes the
 * marker. An eraser answers 1 when its files are gone.
 */
#ifndef YMRA_MAIN_H
#define YMRA_MAIN_H

#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ymra_feature_init_fn)(ymra_atp_handle_t h);

/* The feature inits, count entries, kept (not copied); null for none. */
void ymra_main_set_features(const ymra_feature_init_fn *inits, uint32_t count);

typedef int32_t (*ymra_nv_eraser_fn)(void);

/* The erasers, count entries, kept (not copied); null for none. */
void ymra_main_set_nv_erasers(const ymra_nv_eraser_fn *erasers, uint32_t count);

/* The LWM2M agents' start, called once when the application manager has
 * started, and their once-a-second firmware-update check, given the
 * seconds the loop has counted (done: the check's own flag). Null: none. */
typedef struct ymra_main_lwm2m_hooks {
  void (*start)(void);
  void (*fota_check)(uint8_t *done, uint64_t uptime_s);
} ymra_main_lwm2m_hooks;
void ymra_main_set_lwm2m(const ymra_main_lwm2m_hooks *hooks);

/* The virtual SIM: its router module registered with the other module
 * services, its AT commands (and its client of the modem's AT service)
 * registered with the application commands, before the ports answer, and
 * its start-up task started right after the AT parser. Null: none. */
typedef struct ymra_main_vsim_hooks {
  int32_t (*api_register)(void);
  void (*at_register)(ymra_atp_handle_t h);
  int (*start)(void);
} ymra_main_vsim_hooks;
void ymra_main_set_vsim(const ymra_main_vsim_hooks *hooks);

/* The secure item store's preparation (it loads the crypto trusted
 * application), called right after the AT parser starts, before the
 * virtual SIM, the applications and the LWM2M agents start: every store
 * call prepares the store itself first, so a command that comes sooner
 * waits for it. Answers 1 when the store is ready. Null: none. */
typedef int32_t (*ymra_main_store_prepare_fn)(void);
void ymra_main_set_store_prepare(ymra_main_store_prepare_fn prepare);

void ymra_main_task(uintptr_t arg);

#ifdef __cplusplus
}
#endif
#endif
