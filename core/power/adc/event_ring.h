// A fixed ring of the last N events of a driver, under its own leaf lock
// (added with or without the driver's mutex held; nothing is called inside
// it). The VAdc driver and the front driver each keep one.
#pragma once

#include <cstdint>

#include "zelt.h"

namespace adc {

template <typename Event, uint32_t N>
class EventRing {
 public:
  void add(const Event &e) {
    zelt_pimutex_guard l(lock_.get());
    ring_[next_] = e;
    next_ = (next_ + 1) % N;
    if (count_ < N) count_++;
  }
  // Copies the last max events (or all there are), oldest first; the number copied.
  uint32_t copy(Event *out, uint32_t max) {
    if (!out) return 0;
    zelt_pimutex_guard l(lock_.get());
    const uint32_t n = max < count_ ? max : count_;
    const uint32_t first = (next_ + N - n) % N;
    for (uint32_t i = 0; i < n; i++) out[i] = ring_[(first + i) % N];
    return n;
  }

 private:
  zelt_lazy_pimutex lock_;
  Event ring_[N] = {};
  uint32_t next_ = 0, count_ = 0;
};

}  // namespace adc
