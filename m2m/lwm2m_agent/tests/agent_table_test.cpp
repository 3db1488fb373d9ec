// The agent task table and the agent's locks on the booted image: slots
// keyed by module-API task, their limits and defaults, the common details'
// bounds, and the semaphore helper's rules.
#include <cstring>
#include <string>

#include "agent_harness.h"
#include "ostrel_lwm2m_init.h"

namespace {

constexpr char kSrc[] = "agent_table_test";

TEST(AgentTable, SlotsPerTaskTheirLimitsAndDefaults) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::TraceLines t;
    EXPECT_EQ(-1, isTaskTableReady());
    initTaskTable();
    EXPECT_EQ(0, isTaskTableReady());
    // Ten tasks take the ten slots; an eleventh gets none and every
    // accessor then answers its default.
    uint32_t slots[11];
    for (uint32_t i = 0; i < 11; i++) {
      agenttest::on_task([&] {
        slots[i] = ostrel_lwm2m_task_slot_get(0);
        EXPECT_EQ(slots[i], ostrel_lwm2m_task_slot_get(0)) << "a task asking again keeps its slot";
        if (i == 10) {
          EXPECT_EQ(6, ostrel_lwm2m_get_agent_id(0));
          EXPECT_EQ(-1, setTaskAgentId(0, 1));
          EXPECT_EQ(255, ostrel_lwm2m_get_task_ctx_id(0));
          EXPECT_EQ(2, getTaskState()) << "no slot: taken as running";
        } else if (i == 0) {
          EXPECT_EQ(6, ostrel_lwm2m_get_agent_id(0)) << "an agent id never set";
          EXPECT_EQ(0, setTaskState(0, 3));
          EXPECT_EQ(-1, setTaskState(0, 5));
          EXPECT_EQ(3, getTaskState()) << "a refused state leaves the last";
          EXPECT_EQ(0u, getTaskPollingCycle());
          EXPECT_EQ(1u, getTaskPollingCycle());
          EXPECT_EQ(2u, getTaskPollingCycle());
          ASSERT_EQ(0, setTaskCustomizationIDForTask(0, "ATT"));
          ASSERT_EQ(0, setTaskDirPath(0, 1));
          EXPECT_STREQ("lwm2m/ATT/", getTaskDirPath(0));
          EXPECT_EQ(0, setTaskCustomizationIDForTask(0, "XYZ"));
          EXPECT_EQ(-1, setTaskDirPath(0, 1));
          uint8_t v = 0;
          EXPECT_EQ(-2, getTaskPdpActivatedInfo(0, 7, &v, nullptr));
          EXPECT_EQ(0, setTaskPdpActivatedInfo(0, 2, 9, 1234));
          uint64_t when = 0;
          EXPECT_EQ(0, getTaskPdpActivatedInfo(0, 2, &v, &when));
          EXPECT_EQ(9, v);
          EXPECT_EQ(1234u, when);
        }
      });
    }
    for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(i, slots[i]);
    EXPECT_EQ(LWM2M_NO_SLOT, slots[10]);
    EXPECT_TRUE(t.has("Error. Not able to get task dir info. "));
    EXPECT_TRUE(t.has("Error. Not able to get pdp LwM2M activated info. Invalid ARGS"));

    // Common details: the service-centre address and the power-saving
    // parameters keep their bounds.
    const std::string sca21(21, '1'), sca22(22, '2');
    EXPECT_EQ(-1, setTaskLwm2mSMSHandleSCA(0, sca22.c_str()));
    EXPECT_EQ(0, setTaskLwm2mSMSHandleSCA(0, sca21.c_str()));
    char back[32] = {};
    EXPECT_EQ(0, getTaskLwm2mSMSHandleSCA(0, back));
    EXPECT_EQ(sca21, back);
    EXPECT_EQ(-2, setTaskLwm2mPSMHandleConfParam(0, 0, 2));
    EXPECT_EQ(-1, setTaskLwm2mPSMHandleConfParam(0, 3, 1));
    EXPECT_EQ(0, setTaskLwm2mPSMHandleConfParam(0, 1, 77));
    uint32_t p = 0;
    EXPECT_EQ(0, getTaskLwm2mPSMHandleConfParam(0, 1, &p));
    EXPECT_EQ(77u, p);
    EXPECT_TRUE(t.has("SMS sca update fails to set"));
  }));
}

TEST(AgentTable, LocksAreNestedAndSemaphoresNamed) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::TraceLines t;
    initTaskTable();
    YMRA_OS_MTX_HANDLE m = ostrel_lwm2m_utils_mutex_get(LWM2M_MTX_APP_CONFIG);
    ASSERT_NE(nullptr, m);
    for (uint32_t i = 0; i < LWM2M_MTX_COUNT; i++) EXPECT_NE(nullptr, ostrel_lwm2m_utils_mutex_get(i)) << i;
    // The owner may take the table's mutex again (agent activation does).
    ASSERT_EQ(0, ostrel_lwm2m_utils_mtx_lock(kSrc, __LINE__, m));
    EXPECT_EQ(0, setTaskAgentId(0, 2));
    EXPECT_EQ(-1, isAgentActive(2)) << "state 0: not active";
    ASSERT_EQ(0, ostrel_lwm2m_utils_mtx_unlock(kSrc, __LINE__, m));
    EXPECT_EQ(-2, ostrel_lwm2m_utils_mtx_lock(kSrc, __LINE__, nullptr));

    YMRA_OS_SEM_HANDLE sem = nullptr;
    YMRA_OS_SEM_ATTR_HANDLE attr = nullptr;
    EXPECT_EQ(-2, ostrel_lwm2m_utils_sem_init(kSrc, __LINE__, &sem, &attr, "abcdefghijklmnopqrst"));
    EXPECT_TRUE(t.has("Init SEM failed"));
    ASSERT_EQ(0, ostrel_lwm2m_utils_sem_init(kSrc, __LINE__, &sem, &attr, "abcdefghijklmnopqrs"));
    YMRA_OS_SEM_HANDLE kept = sem;
    EXPECT_EQ(0, ostrel_lwm2m_utils_sem_init(kSrc, __LINE__, &sem, &attr, "again"));
    EXPECT_EQ(kept, sem) << "a semaphore already made is kept";
    EXPECT_EQ(0, ostrel_lwm2m_utils_sem_deinit(kSrc, __LINE__, sem, &attr));
  }));
}

}  // namespace
