// Between the files of the CoAP seam: the scope lock of the records the
// agent tasks share. Nothing outside the seam includes it.
#ifndef LWM2M_COAP_INTERNAL_H
#define LWM2M_COAP_INTERNAL_H

#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"

namespace lwm2m_coap {

// "myMtxCoapBw" for the scope (re-entrant for its owner); who names the
// caller in the log when the mutex cannot be taken (null: no line).
class BwLock {
 public:
  explicit BwLock(const char *who) : m_(ostrel_lwm2m_utils_mutex_get(LWM2M_MTX_COAP_BW)) {
    held_ = ostrel_lwm2m_utils_mtx_lock("lwm2m_coap", __LINE__, m_) == 0;
    if (!held_ && who) ostrel_lwm2m_log("lwm2m_coap", __LINE__, TC_LWM2M, 2, "%s: mutex error", who);
  }
  ~BwLock() {
    if (held_) ostrel_lwm2m_utils_mtx_unlock("lwm2m_coap", __LINE__, m_);
  }
  BwLock(const BwLock &) = delete;
  BwLock &operator=(const BwLock &) = delete;
  bool held() const { return held_; }

 private:
  YMRA_OS_MTX_HANDLE m_;
  bool held_;
};

}  // namespace lwm2m_coap

#endif
