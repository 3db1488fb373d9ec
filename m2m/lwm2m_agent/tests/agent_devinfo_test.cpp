// The device information of the agent on the booted image (virtual time):
// the MSISDN read that waits for the number gives up after 10 minutes.
#include <cstring>

#include "agent_harness.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_init.h"
#include "time_genoff.h"

namespace {

TEST(AgentDevInfo, TheMsisdnWaitEndsWithinTenMinutes) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      char number[32] = {};
      ASSERT_EQ(0, ostrel_lwm2m_utils_get_msisdn(number, sizeof number, 0));
      EXPECT_GT(std::strlen(number), 0u);
      // A buffer the number never fits: every read fails, and the waits
      // between them end before 10 minutes have passed.
      char small[3];
      const uint64_t start = time_get_ms();
      EXPECT_EQ(-1, ostrel_lwm2m_utils_get_msisdn(small, sizeof small, 1));
      const uint64_t waited = time_get_ms() - start;
      EXPECT_LE(waited, uint64_t(LWM2M_MSISDN_WAIT_MAX_MS));
      EXPECT_GE(waited, uint64_t(LWM2M_MSISDN_WAIT_MAX_MS) - 30000) << "it waits as long as the bound allows";
      EXPECT_EQ(-1, ostrel_lwm2m_utils_get_msisdn(small, sizeof small, 0)) << "without retries: at once";
    });
  }));
}

}  // namespace
