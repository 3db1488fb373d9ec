// The agent's polling check on the booted image (virtual time): steps of
// 2 s whatever the call rate, the full pass once per polling period and the
// critical pass between, the queue's first check 20 s on, nothing below a
// period of 2 s.
#include <string>

#include "agent_harness.h"
#include "lwm2m_core.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"

namespace {

int count(const agenttest::TraceLines &t, const std::string &text) {
  int n = 0;
  for (const std::string &l : t.all()) n += l.find(text) != std::string::npos;
  return n;
}

TEST(AgentPolling, StepsOfTwoSecondsAndOneFullPassPerPeriod) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      static LwM2MAppConfigBlock block = lwm2m_config_defaults;
      static KiriStaticClient client{};
      client.context = Lwm2mCore_New();
      Lwm2mCore_SetAgent(client.context, 0, block.bytes);
      static LwM2MAppConfig cfg{};
      cfg.configBlock = &block;
      cfg.client = &client;
      ASSERT_EQ(0, setTaskState(0, 1));
      ASSERT_EQ(0, setTaskAppConfig(0, &cfg));
      ASSERT_EQ(ostrel_lwm2m_appconfig_get_config_block(), &block);
      agenttest::TraceLines t;
      // A period below 2 s: nothing at all.
      lwm2m_block_put_u32(&block, LWM2M_BLOCK_POLLING_PERIOD, 1);
      EXPECT_EQ(ostrel_lwm2m_utils_polling_check(&client, 0), 0);
      EXPECT_EQ(count(t, "Poll step"), 0);
      // A period of 60 s: called every 500 ms for 120 s, 60 steps, the full
      // pass at steps 0 and 30.
      lwm2m_block_put_u32(&block, LWM2M_BLOCK_POLLING_PERIOD, 60);
      for (int i = 0; i < 240; i++) {
        EXPECT_EQ(ostrel_lwm2m_utils_polling_check(&client, 0), 0);
        ymra_os_taskSleep(ymra_os_ms2ticks(500));
      }
      EXPECT_EQ(count(t, "Wait 20000 before checking obs queue"), 1);
      EXPECT_GE(count(t, "Poll step"), 59);
      EXPECT_LE(count(t, "Poll step"), 61);
      EXPECT_EQ(count(t, ": observed resources"), 2);
      EXPECT_TRUE(t.has("Poll step 0: observed resources"));
      EXPECT_TRUE(t.has("Poll step 30: observed resources"));
      EXPECT_TRUE(t.has("Poll step 29: critical resources"));
      // A change of the PDP context: the queue waits 20 s again.
      EXPECT_EQ(ostrel_lwm2m_utils_polling_check(&client, 1), 0);
      EXPECT_EQ(count(t, "Wait 20000 before checking obs queue"), 2);
      setTaskAppConfig(0, nullptr);
      setTaskState(0, 0);
      Lwm2mCore_Free(client.context);
    });
  }));
}

}  // namespace
