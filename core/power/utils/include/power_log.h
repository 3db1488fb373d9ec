/*
 * Logs the power code creates without a buffer and enables later.
 */
#ifndef POWER_LOG_H
#define POWER_LOG_H

#include <stdint.h>

#include "ULogCore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives log h, when it has no data buffer yet, a ring of bytes (rounded
 * down to the log's sizes) from the kernel heap and enables it: 1 given,
 * 0 when it had one already or there is no log, -1 no memory or the ring
 * refused (the log stays without one). */
int power_log_give_buffer(ULogHandle h, uint32_t bytes);

#ifdef __cplusplus
}
#endif
#endif
