// The location engine's clock.
#include "loc_clock.h"

#include <atomic>

#include "time_genoff.h"

namespace {

constexpr uint64_t kMsPerWeek = 604800000ull;
constexpr uint64_t kPlausibleMs = 315360000ull;

std::atomic<LocGnssTimeSource> g_source{nullptr};
std::atomic<void *> g_context{nullptr};

}  // namespace

void loc_clock_register_gnss_source(LocGnssTimeSource source, void *context) {
  // The context goes in first, so a reader that sees a newly set source also finds its context.
  g_context.store(context);
  g_source.store(source);
}

uint64_t loc_engine_time_ms(bool gnss_preferred) {
  const uint64_t system_ms = time_get_ms();
  // Stays 0 when GNSS time is not preferred, no source is set or the source fails; 0 is below the
  // threshold, so the system time is returned.
  uint64_t gnss_ms = 0;
  const LocGnssTimeSource source = g_source.load();
  if (gnss_preferred && source) {
    LocGnssTime t{};
    if (source(g_context.load(), &t) == 0) gnss_ms = uint64_t(t.week) * kMsPerWeek + t.time_of_week_ms;
  }
  if (gnss_ms > kPlausibleMs) return gnss_ms;
  return system_ms;
}
