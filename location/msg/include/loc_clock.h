/*
 * The location engine's clock: milliseconds since the GNSS time origin,
 * 64 bits. With GNSS preferred and a GNSS time source registered (the
 * assistance-data adapter registers one), the source's week and time of
 * week count when they give more than 315,360,000 ms; else the system
 * time does.
 */
#ifndef LOC_CLOCK_H
#define LOC_CLOCK_H

#include <stdint.h>

/* The GNSS time a source fills in (24 bytes, zeroed before each call). */
struct LocGnssTime {
  uint32_t valid_mask;
  uint16_t week;
  uint16_t reserved;
  uint32_t time_of_week_ms;
  uint32_t unc_ms;
  uint64_t reserved2;
};
static_assert(sizeof(LocGnssTime) == 24, "24-byte record");

/* 0 when the record was filled. */
typedef int (*LocGnssTimeSource)(void *context, LocGnssTime *out);

void loc_clock_register_gnss_source(LocGnssTimeSource source, void *context);
uint64_t loc_engine_time_ms(bool gnss_preferred);

#endif
