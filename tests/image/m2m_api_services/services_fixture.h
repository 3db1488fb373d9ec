// A booted in-process image (virtual time) whose scenario runs the test's
// body on a kernel thread, and a waitable flag for answers that arrive in
// the messaging client's receive context.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "hw/hw.h"
#include "in_process_image.h"
#include "modem/modem_control.h"
#include "run/control.h"
#include "ymra_atp.h"
#include "ymra_rm.h"
#include "zelt.h"

namespace svctest {

// Runs body inside the image once the module API's main task has made its
// memory pool and support tasks and the AT parser serves: the feature
// modules' start-up (which reads their NV items from the modem, item 4627
// among them) is over by then, so a body that counts the modem's requests
// counts its own. The image's exit code must be the orderly 0.
inline void in_image(const std::function<void()> &body) {
  static const bool registered = (modem_register_control_commands(), true);
  (void)registered;
  constexpr uint32_t kSupportReady = 1u << 1;  // component 2 of the readiness word
  EXPECT_EQ(0, testsupport::run_in_process_image([&] {
              while (!(ymra_rm_ready_word() & kSupportReady)) zelt_sleep(1);
              ymra_atp_handle_t system = nullptr;
              for (int i = 0; i < 30000 && ymra_atp_get_atp_handle(&system) != 1; i++) zelt_sleep(1);
              EXPECT_NE(system, nullptr) << "the AT parser did not start";
              body();
            }));
}

// "modem ..." on the control socket's command table; the JSON answer.
inline std::string control(const std::string &line) { return control::execute(line); }

// "modem restart" blocks its caller on host time: it runs on a host thread
// while the scenario's kernel thread waits in kernel sleeps.
inline std::string restart_modem(uint32_t down_ms) {
  std::atomic<bool> done{false};
  std::string reply;
  std::thread t([&] {
    reply = control("modem restart " + std::to_string(down_ms));
    done = true;
  });
  while (!done) zelt_sleep(1);
  t.join();
  return reply;
}

// Set from a callback, waited on by the scenario (bounded in virtual time).
class Flag {
 public:
  Flag() { zelt_signal_init(&sig_); }
  ~Flag() { zelt_signal_destroy(&sig_); }
  void set() { zelt_signal_set(&sig_, 1); }
  bool wait(uint32_t ms = 5000) {
    uint32_t bits = 0;
    return zelt_signal_wait_timed(&sig_, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, hw::ms_to_ticks(ms)) ==
           ZELT_EOK;
  }

 private:
  zelt_signal_t sig_;
};

// Runs fn on a kernel thread of its own; join() waits for it (bounded).
class Worker {
 public:
  explicit Worker(std::function<void()> fn) : fn_(std::move(fn)) {
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "svc_worker");
    zelt_thread_attr_set_priority(&a, 190);
    zelt_thread_attr_set_stack_size(&a, 16384);
    zelt_thread_t t;
    zelt_thread_create(&t, &a, entry, this);
  }
  bool join(uint32_t ms = 10000) { return done_.wait(ms); }

 private:
  static void entry(void *self) {
    auto *w = static_cast<Worker *>(self);
    w->fn_();
    w->done_.set();
  }
  std::function<void()> fn_;
  Flag done_;
};

}  // namespace svctest
