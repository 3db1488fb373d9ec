// The engine's locks that are held across waits of the kernel (a message
// to the modem, a power request that waits for the power processor): a
// kernel mutex, so a thread that waits for one is seen blocked and the
// scheduler (and virtual time) go on. Recursive, made on first use and
// afresh at the first use of every boot (static storage only).
#pragma once

#include "zelt.h"

class ThermLock {
 public:
  void lock() { zelt_pimutex_lock(m_.get()); }
  void unlock() { zelt_pimutex_unlock(m_.get()); }

 private:
  zelt_lazy_pimutex m_;
};
