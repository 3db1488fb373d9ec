// #FPLMN's periodic cleaning on the image's virtual time: the command runs
// through the AT parser service the modem reaches ("modem at"), the SIM's
// list is filled by the stand-in, and the timer empties it once a period
// has passed, not before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "services_fixture.h"
#include "ymra_info.h"
#include "zelt_tick.h"

namespace {

using svctest::control;

// "modem at" waits for the image's answer: it runs on a host thread while
// the scenario's kernel thread sleeps.
std::string at_line(const std::string &line) {
  std::atomic<bool> done{false};
  std::string out;
  std::thread t([&] {
    out = control("modem at " + line);
    done = true;
  });
  for (int i = 0; i < 2000 && !done; i++) zelt_sleep(1);
  t.join();
  return out;
}

// Sleeps the scenario for ms of the module's time, in steps of 10 s.
void pass(uint32_t ms) {
  for (uint32_t done = 0; done < ms; done += 10000) zelt_sleep_timetick(hw::ms_to_ticks(10000));
}

bool list_empty() {
  char text[256] = {};
  return EF_FPLMN_Read(text, sizeof text) == 1 && std::strstr(text, "#FPLMN: ") == nullptr;
}

TEST(NetFplmnTimer, TheListIsEmptiedOncePerPeriod) {
  svctest::in_image([] {
    // The network commands join the parser once their feature has started,
    // which may come after the module API's support tasks: until then the
    // line is unknown (ERROR).
    std::string on;
    for (int i = 0; i < 100 && (on = at_line("AT#FPLMN=1,5")).find("\"result\":0") == std::string::npos; i++)
      zelt_sleep(100);
    ASSERT_NE(on.find("\"result\":0"), std::string::npos) << on;
    const uint64_t t0 = zelt_timetick_get();
    ASSERT_EQ(control("modem fplmn 21F354FFFFFFFFFFFFFFFFFF"), "{\"ok\":true}");
    ASSERT_FALSE(list_empty());
    // Checked every 10 s of the module's time, for at most 7 minutes.
    uint64_t cleaned = 0;
    for (int i = 0; i < 42 && cleaned == 0; i++) {
      pass(10000);
      if (list_empty()) cleaned = zelt_timetick_get();
    }
    ASSERT_NE(cleaned, 0u) << "not cleaned within 7 minutes";
    const uint64_t ms = hw::ticks_to_ms(cleaned - t0);
    EXPECT_GE(ms, 5u * 60000u - 10000u);
    EXPECT_LE(ms, 5u * 60000u + 10000u);
    // And again one period later.
    ASSERT_EQ(control("modem fplmn 21F354FFFFFFFFFFFFFFFFFF"), "{\"ok\":true}");
    pass(4 * 60000);
    EXPECT_FALSE(list_empty());
    pass(60000 + 10000);
    EXPECT_TRUE(list_empty());
    EXPECT_NE(at_line("AT#FPLMN=0").find("\"result\":0"), std::string::npos);
  });
}

}  // namespace
