// Router module 25 from two application modules on the booted image: a
// handle belongs to the module that opened it (another module's use of it
// answers -1), buffers and argument records must lie in the caller's
// memory, and a module that stops has its handle released.
#include <cstring>

#include "agent_harness.h"
#include "plix.h"
#include "rtos/rtos_module.h"
#include "tiny_module.h"
#include "ymra_lwm2m.h"
#include "ymra_rm.h"

namespace {

constexpr uint32_t kRecordBytes = 256, kRecords = 2;

// One call from a module thread, every record in the module's data.
int32_t call(rtos_module_instance *m, uint32_t sub, uint32_t handle, uintptr_t a0, uintptr_t a1, uintptr_t a2,
             uint32_t *value = nullptr) {
  auto *d = reinterpret_cast<uint8_t *>(m->data_start);
  auto *rq = reinterpret_cast<YMRA_RM_REQUEST *>(d);
  auto *req = reinterpret_cast<YMRA_LWM2M_REQ *>(d + 64);
  auto *rsp = reinterpret_cast<YMRA_LWM2M_RSP *>(d + 128);
  *req = {sizeof *req, 0, handle, {a0, a1, a2}};
  *rsp = {sizeof *rsp, 0, -99, 0};
  *rq = {reinterpret_cast<uintptr_t>(m), YMRA_LWM2M_MODULE_ID, sub, req, rsp};
  const int32_t rc =
      rtos_module_kernel_call(PLIX_MODULE_API_ROUTER, YMRA_RM_OP_ROUTE, 0, reinterpret_cast<uintptr_t>(rq));
  if (value) *value = rsp->value;
  return rc == 0 ? rsp->result : -1000 - rc;
}

uintptr_t data_at(rtos_module_instance *m, uint32_t offset) { return m->data_start + offset; }

TEST(AgentApiModules, HandlesBelongToTheirModuleAndGoWithIt) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::TraceLines t;
    static uint8_t ra[ZELT_MODULE_INSTANCE_BYTES], rb[ZELT_MODULE_INSTANCE_BYTES];
    rtos_module_instance *a = testsupport::tiny_module_started(0x4C574131, "lwa", ra);
    rtos_module_instance *b = testsupport::tiny_module_started(0x4C574132, "lwb", rb);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    static uint32_t ha = 0;
    ASSERT_TRUE(testsupport::run_on_module_thread(a, [](rtos_module_instance *m) {
      const uintptr_t handler = m->code_start + testsupport::kTinyModuleEntryOffset;
      // A handler outside the module's code, or no receive area, opens nothing.
      EXPECT_EQ(-1, call(m, YMRA_LWM2M_SUB_INIT, 0, 0x10, data_at(m, 4096), kRecordBytes << 16 | kRecords));
      EXPECT_EQ(-1, call(m, YMRA_LWM2M_SUB_INIT, 0, handler, 0x10, kRecordBytes << 16 | kRecords));
      ASSERT_EQ(1, call(m, YMRA_LWM2M_SUB_INIT, 0, handler, data_at(m, 4096), kRecordBytes << 16 | kRecords, &ha));
      EXPECT_NE(0u, ha);
      // The path record and the buffer in the module: the call reaches the
      // API (no agent runs here: -2); either outside it: -1.
      auto *path = reinterpret_cast<YMRA_LWM2M_RES_PATH *>(data_at(m, 1024));
      *path = {3, 1, 0, 1, 0};
      EXPECT_EQ(-2, call(m, YMRA_LWM2M_SUB_READ, ha, data_at(m, 1024), data_at(m, 2048), 16));
      EXPECT_EQ(-1, call(m, YMRA_LWM2M_SUB_READ, ha, data_at(m, 1024), 0x1000, 16));
      EXPECT_EQ(-1, call(m, YMRA_LWM2M_SUB_READ, ha, 0x1000, data_at(m, 2048), 16));
      EXPECT_EQ(-1, call(m, YMRA_LWM2M_SUB_READ, ha, data_at(m, 1024), data_at(m, 2048), 64 * 1024));
      EXPECT_EQ(1, call(m, YMRA_LWM2M_SUB_AGENT_CONFIG, ha, 1, 0, 0));
      EXPECT_EQ(-1, call(m, YMRA_LWM2M_SUB_GET_STAT, ha + 1, 0, 0, 0)) << "a handle never opened";
      EXPECT_EQ(-1000 - YMRA_RM_UNKNOWN_SUB, call(m, YMRA_LWM2M_SUB_COUNT, ha, 0, 0, 0));
    }));
    // The other module passes the same number: not its handle.
    ASSERT_TRUE(testsupport::run_on_module_thread(b, [](rtos_module_instance *m) {
      EXPECT_EQ(-1, call(m, YMRA_LWM2M_SUB_AGENT_CONFIG, ha, 1, 0, 0));
      EXPECT_EQ(-1, call(m, YMRA_LWM2M_SUB_DEINIT, ha, 0, 0, 0));
    }));
    const uint32_t ca = ymra_rm_caller_of(a);
    EXPECT_EQ(1u, ymra_rm_bound_count(ca, YMRA_LWM2M_MODULE_ID));
    rtos_module_stop(a);
    EXPECT_EQ(0u, ymra_rm_bound_count(ca, YMRA_LWM2M_MODULE_ID));
    EXPECT_TRUE(t.has("of a stopped module released"));
    rtos_module_stop(b);
  }));
}

}  // namespace
