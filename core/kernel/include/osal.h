/*
 * The diagnostic service's OS wrappers over kernel-layer mutexes. A null
 * mutex is tolerated and does nothing (result 0); otherwise the result is
 * the lock's or release's.
 */
#ifndef OSAL_H
#define OSAL_H

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

int osal_lock_mutex(zelt_mutex_t *m);
int osal_unlock_mutex(zelt_mutex_t *m);

#ifdef __cplusplus
}
#endif
#endif
