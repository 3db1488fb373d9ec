// The engine's locks that are held across waits of the kernel (a message
// to the modem, a power request that waits for the power processor): a
// kernel mutex, so a thread that waits for one is seen blocked and the
// scheduler (and virtual time) go on. Recursive, made on first use.
#pragma once

#include <mutex>

#include "zelt.h"

class ThermLock {
 public:
  void lock() {
    std::call_once(once_, [this] { zelt_pimutex_init(&m_); });
    zelt_pimutex_lock(&m_);
  }
  void unlock() { zelt_pimutex_unlock(&m_); }

 private:
  std::once_flag once_;
  zelt_mutex_t m_{};
};
