// Runs a test body on a module-API task of the booted image (the socket
// layer keeps its error word per module-API task; other callers read 0), and a PDP client whose
// events are kept in order and waited for in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <utility>

#include "hw/hw.h"
#include "services_fixture.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "zelt.h"

namespace nettest_api {

// Runs body on a module-API task; the wait for it is bounded by
// timeout_ms of (virtual) time.
inline void on_api_task(const std::function<void()> &body, uint32_t timeout_ms = 120000) {
  svctest::in_image([&] {
    struct Ctx {
      const std::function<void()> *body;
      svctest::Flag done;
    } ctx{&body, {}};
    YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
    ASSERT_EQ(0u, ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                                          YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD,
                                          YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0), YMRA_OS_V("net_api_test"),
                                          YMRA_OS_V(32768), YMRA_OS_V(150), YMRA_OS_V(150), YMRA_OS_V(1)));
    YMRA_OS_TASK_HANDLE t = nullptr;
    ASSERT_EQ(0u, ymra_os_taskCreate(&t, &ta, [](uintptr_t arg) {
      auto *c = reinterpret_cast<Ctx *>(arg);
      (*c->body)();
      c->done.set();
    }, reinterpret_cast<uintptr_t>(&ctx)));
    // In pieces of 100 s: the kernel's timed wait holds at most 2^32
    // counter ticks (about 223 s).
    bool done = false;
    for (uint32_t left = timeout_ms; !done && left > 0;) {
      const uint32_t piece = left < 100000 ? left : 100000;
      done = ctx.done.wait(piece);
      left -= piece;
    }
    ASSERT_TRUE(done) << "the test task did not finish";
    zelt_sleep(2);
    EXPECT_EQ(0u, ymra_os_taskDelete(t));
  });
}

class Pdp {
 public:
  Pdp() {
    zelt_pimutex_init(&m_);
    rc_ = ymra_pdp_init(&h_, on_event, this);
  }
  ~Pdp() {
    if (h_) ymra_pdp_deinit(h_);
    zelt_pimutex_destroy(&m_);
  }
  Pdp(const Pdp &) = delete;
  Pdp &operator=(const Pdp &) = delete;
  int rc() const { return rc_; }
  ymra_pdp_handle h() const { return h_; }
  // The next (event, cid), or {-1, 0} when none came within ms.
  std::pair<int, int> next(uint32_t ms = 15000) {
    for (uint32_t waited = 0;; waited += 10) {
      {
        zelt_lock_guard g(m_);
        if (!events_.empty()) {
          auto e = events_.front();
          events_.pop_front();
          return e;
        }
      }
      if (waited >= ms) return {-1, 0};
      zelt_sleep(1);
    }
  }
  size_t pending() {
    zelt_lock_guard g(m_);
    return events_.size();
  }

 private:
  static void on_event(ymra_pdp_handle, int32_t event, uint8_t cid, void *user) {
    auto *p = static_cast<Pdp *>(user);
    zelt_lock_guard g(p->m_);
    p->events_.push_back({event, cid});
  }
  zelt_mutex_t m_{};
  std::deque<std::pair<int, int>> events_;
  ymra_pdp_handle h_ = nullptr;
  int rc_ = 0;
};

}  // namespace nettest_api
