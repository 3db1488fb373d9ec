/*
 * The agents' GNSS glue (ostrel_lwm2m_utils_gnss.cpp): positioning started
 * and stopped for the calling agent task through the module's GNSS service
 * (its handle kept as the task's handle kind 17), and the last position the
 * service reported, kept under a leaf lock (for the Location object, which
 * is still to come).
 *
 * The receiver's power state, which the GNSS AT commands share, is set to 2
 * by a start that found it off and back to 0 by a stop that finds it 2; a
 * receiver the AT commands switched on (1) keeps their state.
 *
 * Results: 0, -1. A start while the task holds a handle fails (no second
 * start without a stop); a stop without one answers 0.
 */
#ifndef OSTREL_LWM2M_GNSS_H
#define OSTREL_LWM2M_GNSS_H

#include <stdint.h>

#include "ymra_gnss.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t ostrel_lwm2m_utils_gnss_init(void);
int32_t ostrel_lwm2m_utils_gnss_deinit(void);
int32_t ostrel_lwm2m_utils_gnss_start(void);
int32_t ostrel_lwm2m_utils_gnss_stop(void);
/* The service's report kept as the last position: always 0. */
int32_t ostrel_lwm2m_utils_gnss_position_store(const GnssPositionReport *position);
/* A copy of the last position kept: 0, or -1 when none was reported. */
int32_t ostrel_lwm2m_utils_gnss_get_position(GnssPositionReport *out);

#ifdef __cplusplus
}
#endif
#endif
