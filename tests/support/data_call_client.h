// A data-call client of the booted image, for tests that link the image
// and data_call with the module-services fixture on their include path: a
// handle whose events are kept in order and waited for (bounded in virtual
// time), and the modem stand-in scripted through its control words.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "dss.h"
#include "services_fixture.h"
#include "zelt.h"

namespace dctest {

class Call {
 public:
  Call() {
    zelt_pimutex_init(&m_);
    rc_ = dss_get_data_srvc_hndl(on_event, this, &h_);
  }
  ~Call() {
    if (h_) dss_rel_data_srvc_hndl(h_);
    zelt_pimutex_destroy(&m_);
  }
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;
  int rc() const { return rc_; }
  dss_hndl h() const { return h_; }
  void forget() { h_ = 0; }

  int set(int id, uint32_t n) {
    dss_call_param_value_t v{nullptr, n};
    return dss_set_data_call_param(h_, id, &v);
  }
  int set_text(int id, const std::string &s) {
    dss_call_param_value_t v{s.c_str(), (uint32_t)s.size()};
    return dss_set_data_call_param(h_, id, &v);
  }
  // APN and IP version (4, 6, 10), then start.
  int start(const std::string &apn, uint32_t version) {
    if (set_text(PLIX_DSS_CALL_INFO_APN_NAME_E, apn) != 0 || set(PLIX_DSS_CALL_INFO_IP_VERSION_E, version) != 0)
      return -1;
    return dss_start_data_call(h_);
  }
  // The next event, or 0 when none came within ms of virtual time.
  int next(uint32_t ms = 15000) {
    for (uint32_t waited = 0;; waited += 10) {
      {
        zelt_pimutex_guard g(m_);
        if (!events_.empty()) {
          const int e = events_.front();
          events_.pop_front();
          return e;
        }
      }
      if (waited >= ms) return 0;
      zelt_sleep(1);
    }
  }
  // The payloads events carried (non-IP data), oldest first.
  std::vector<uint8_t> next_data() {
    zelt_pimutex_guard g(m_);
    if (data_.empty()) return {};
    std::vector<uint8_t> d = std::move(data_.front());
    data_.pop_front();
    return d;
  }
  size_t pending() {
    zelt_pimutex_guard g(m_);
    return events_.size();
  }

 private:
  static void on_event(dss_hndl, void *user, int event, dss_evt_payload_t *p) {
    auto *c = static_cast<Call *>(user);
    zelt_pimutex_guard g(c->m_);
    c->events_.push_back(event);
    if (p && p->data && p->data_len) {
      const auto *b = static_cast<const uint8_t *>(p->data);
      c->data_.emplace_back(b, b + p->data_len);
    }
  }
  zelt_mutex_t m_{};
  std::deque<int> events_;
  std::deque<std::vector<uint8_t>> data_;
  dss_hndl h_ = 0;
  int rc_ = -1;
};

inline std::string control(const std::string &line) { return svctest::control(line); }

inline std::string ip4(const uint8_t *a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

}  // namespace dctest
