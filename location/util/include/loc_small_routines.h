/*
 * Small routines of the location engine.
 *
 * Time injection (`loc_inject_time`): the engine hands in the current time
 * in milliseconds since 1970-01-01 00:00 UTC with its source. Unless the
 * source is 2 (forced), an injection less than 30 minutes (unsigned
 * difference) after the last one carried out is dropped. The setting
 * "TIME_INJECTION_ENABLED" of "/location/location.conf" (read by the
 * engine's configuration reader on every call; a missing file or key
 * counts as enabled) at 0 drops it too. Otherwise the time becomes the last
 * injection, and when it lies after the GPS epoch (1980-01-06 00:00, 315,964,800,000 ms)
 * time base 7 is set to the GPS time in milliseconds. The last injection
 * is kept without a lock: the engine calls this from its own tasks.
 *
 * Scan time-out (`loc_scan_timer_start`): one one-shot timer for the whole
 * system, made on the first call and never cleared here. 0 started, 1 the
 * timer exists already (nothing done), 2 it could not be made (the next
 * call tries again). Its expiry calls the handler the engine installed
 * with `loc_scan_timer_set_handler` with argument 1.
 *
 * Data items (`loc_data_item_size`): for the known item ids (32 to 100)
 * the payload address and its size, 1; items without a payload give
 * address null and size 0. Any other id gives 0 and leaves the outputs.
 */
#ifndef LOC_SMALL_ROUTINES_H
#define LOC_SMALL_ROUTINES_H

#include <stdint.h>

#include "zelt_timer.h"

#define LOC_TIME_SOURCE_FORCED 2u
#define LOC_TIME_THROTTLE_MS 1800000ull
#define LOC_GPS_EPOCH_UNIX_MS 315964800000ull
#define LOC_TIME_BASE_GPS 7u
#define LOC_TIME_INJECTION_KEY "TIME_INJECTION_ENABLED"

void loc_inject_time(uint64_t time_ms, uint32_t source);
/* The time of the last injection carried out (0 before any). */
uint64_t loc_last_injected_ms(void);

void loc_scan_timer_set_handler(zelt_timer_cb_t handler);
int loc_scan_timer_start(uint32_t duration_ms);
/* The scan timer, null until made. */
zelt_timer_t loc_scan_timer(void);

uint32_t loc_data_item_size(uint32_t id, const void *payload, const void **out_payload, uint32_t *out_size);

#endif
