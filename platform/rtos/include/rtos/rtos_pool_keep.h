/*
 * Ending a byte pool's keeping (rtos_byte_pool_keep, rtos.h) without a
 * kernel run: for the owner of a kept pool whose memory belongs to one boot
 * of the image, at the next cold start, before the kernel runs again.
 */
#ifndef RTOS_RTOS_POOL_KEEP_H
#define RTOS_RTOS_POOL_KEEP_H

#include "rtos/rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Between two runs only (no kernel running): the pool is no longer kept
 * and no longer listed for the next run; its memory is not touched after
 * this returns. A pool not kept is left alone. */
void rtos_byte_pool_unkeep(rtos_byte_pool *p);

#ifdef __cplusplus
}
#endif
#endif
