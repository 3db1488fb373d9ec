// Restart and shutdown requests in the booted image: the restart flag is
// written before the request and never cleared, and only the first request
// a boot handles counts. The scenario runs above "sys_m" (20), so two calls
// made back to back reach the task as one event.
#include <gtest/gtest.h>

#include <cstdlib>

#include "in_process_image.h"
#include "sys_m.h"
#include "zelt.h"

namespace {

struct Case {
  const char *name;
  void (*requests)();
  int exit_code;
};

// A power-off ends the in-process image's run: the boot returns.
constexpr int kPoweredOff = 99;
constexpr int kStillRunning = 98;

const Case kCases[] = {
    {"shutdown then reset", [] { sys_m_shutdown(); sys_m_reset(); }, SYS_M_RESTART_EXIT_CODE},
    {"reset then shutdown", [] { sys_m_reset(); sys_m_shutdown(); }, SYS_M_RESTART_EXIT_CODE},
    {"reset after the shutdown was taken",
     [] {
       sys_m_shutdown();
       for (int i = 0; i < 1000 && !sys_m_request_taken(); i++) zelt_sleep(1);
       sys_m_reset();
     },
     kPoweredOff},
};

TEST(SysMRequests, TheFirstRequestWithTheFlagAtItsTimeDecides) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          testsupport::InProcessImageOptions opt;
          opt.scenario_priority = 5;
          testsupport::run_in_process_image(
              [&] {
                c.requests();
                zelt_sleep(60000);
                std::_Exit(kStillRunning);
              },
              opt);
          std::_Exit(kPoweredOff);
        },
        testing::ExitedWithCode(c.exit_code), "");
  }
}

}  // namespace
