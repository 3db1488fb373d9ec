// What the device-information tests in the booted image share: waiting
// for the service, a handle's deliveries, and a request with its records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "device_info.h"
#include "services_fixture.h"

namespace devinfo_test {

inline void wait_ready() {
  for (int i = 0; i < 20000 && !device_info_is_ready(); i++) zelt_sleep(1);
  ASSERT_TRUE(device_info_is_ready());
}

inline std::string text(const plix_Device_Info_Record &r) {
  return std::string(reinterpret_cast<const char *>(r.value.b), r.len);
}

// Records delivered to one handle's callback, in order. The record listens
// from its making until stop() or its end: an indication the service
// delivers after that (the image goes on while the test ends) is dropped.
struct Deliveries {
  static inline Deliveries *self = nullptr;
  static inline std::mutex self_lock;
  std::mutex m;
  std::vector<plix_Device_Info_Record> got;
  svctest::Flag flag;
  Deliveries() {
    std::lock_guard<std::mutex> l(self_lock);
    self = this;
  }
  ~Deliveries() { stop(); }
  Deliveries(const Deliveries &) = delete;
  Deliveries &operator=(const Deliveries &) = delete;
  void stop() {
    std::lock_guard<std::mutex> l(self_lock);
    if (self == this) self = nullptr;
  }
  static void cb(uint32_t, const plix_Device_Info_Record *r) {
    std::lock_guard<std::mutex> listening(self_lock);
    if (!self) return;
    plix_Device_Info_Record copy = *r;
    // A block is the source's, valid during the call: keep its first bytes.
    const size_t keep = r->type == DEVINFO_TYPE_REC320 ? 1
                        : r->type == DEVINFO_TYPE_REC4 ? 4
                        : r->type == DEVINFO_TYPE_REC6 ? 6 : 0;
    if (keep) std::memcpy(copy.reserved, reinterpret_cast<const uint8_t *>(r->value.addr), keep);
    {
      std::lock_guard<std::mutex> l(self->m);
      self->got.push_back(copy);
    }
    self->flag.set();
  }
  // Waits until an item arrives; its first record.
  bool wait_for(uint8_t item, plix_Device_Info_Record *out) {
    for (int i = 0; i < 50; i++) {
      {
        std::lock_guard<std::mutex> l(m);
        for (const auto &r : got)
          if (r.id == item) {
            *out = r;
            return true;
          }
      }
      flag.wait(100);
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> l(m);
    got.clear();
  }
  size_t size() {
    std::lock_guard<std::mutex> l(m);
    return got.size();
  }
  size_t count(uint8_t item) {
    std::lock_guard<std::mutex> l(m);
    return (size_t)std::count_if(got.begin(), got.end(), [item](const auto &r) { return r.id == item; });
  }
};

inline int request(uint32_t h, uint16_t id, void *in, void *out) {
  void *ip = in, *op = out;
  return plix_Device_Info_Request(h, id, in ? &ip : nullptr, out ? &op : nullptr);
}

}  // namespace devinfo_test
