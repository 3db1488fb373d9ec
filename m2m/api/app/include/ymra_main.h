/*
 * Main task of the module API (start-up entry "m2m_app") and the table of
 * AT feature inits it walks once the AT ports are bound: each feature
 * module registers its AT commands from its init, in table order. The
 * image hands its table before boot (image/feature_table.cpp); without
 * one the task registers no feature.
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

void ymra_main_task(uintptr_t arg);

#ifdef __cplusplus
}
#endif
#endif
