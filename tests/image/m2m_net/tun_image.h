// The image booted in-process on host time with data link 0 on the TUN
// "tun0" of the process's own network namespace (own_netns.h), running a
// body on a module-API task (the socket layer keeps its error word per
// such task); Linux is 10.64.0.1, the module 10.64.0.2 once cid 1 is up.
// Used by the secure-socket tests and the network API benchmark.
#pragma once

#include <functional>
#include <string>

#include "hw/hw.h"
#include "in_process_image.h"
#include "modem/modem_control.h"
#include "modem/modem_net.h"
#include "ymra_os.h"
#include "ymra_rm.h"
#include "zelt.h"

namespace testsupport {

// "" when the body ran to its end within body_ms and the image shut down
// in order; otherwise what went wrong.
inline std::string run_in_tun_image(const std::function<void()> &body, uint32_t body_ms = 240000) {
  std::string error;
  if (!modem_net::configure(0, "tun:tun0", error)) return "tun0: " + error;
  static const bool registered = (modem_register_control_commands(), true);
  (void)registered;
  InProcessImageOptions opt;
  opt.virtual_time = false;
  std::string why;
  const int code = run_in_process_image(
      [&] {
        constexpr uint32_t kSupportReady = 1u << 1;
        while (!(ymra_rm_ready_word() & kSupportReady)) zelt_sleep(1);
        struct Ctx {
          const std::function<void()> *body;
          zelt_signal_t done;
        } ctx{&body, {}};
        zelt_signal_init(&ctx.done);
        YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
        YMRA_OS_TASK_HANDLE t = nullptr;
        if (ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                                    YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD,
                                    YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0), YMRA_OS_V("tun_image_body"),
                                    YMRA_OS_V(65536), YMRA_OS_V(150), YMRA_OS_V(150), YMRA_OS_V(1)) != 0 ||
            ymra_os_taskCreate(
                &t, &ta,
                [](uintptr_t arg) {
                  auto *c = reinterpret_cast<Ctx *>(arg);
                  (*c->body)();
                  zelt_signal_set(&c->done, 1);
                },
                reinterpret_cast<uintptr_t>(&ctx)) != 0) {
          why = "the body's task was not made";
        } else {
          // Waits of a second at a time: the kernel keeps a time-out in 32
          // bits of counter ticks (under four minutes).
          uint32_t bits = 0;
          bool done = false;
          for (uint32_t waited = 0; !done && waited < body_ms; waited += 1000)
            done = zelt_signal_wait_timed(&ctx.done, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                                          hw::ms_to_ticks(1000)) == ZELT_EOK;
          if (!done) why = "the body did not finish";
          zelt_sleep(2);
          ymra_os_taskDelete(t);
        }
        zelt_signal_destroy(&ctx.done);
      },
      opt);
  modem_net::stop();
  if (why.empty() && code != 0) why = "the image ended with " + std::to_string(code);
  return why;
}

}  // namespace testsupport
