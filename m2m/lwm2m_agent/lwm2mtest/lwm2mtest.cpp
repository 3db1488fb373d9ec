// lwm2mtest (lwm2mtest.h): the table, the service's task and the hand-over
// between them. The diagnostic task checks a request's length, copies it
// into the one job record and wakes the task; the task runs the command and
// signals back. The job's generation tells an answer from the one a timed
// out request left behind, so a late answer is never sent for the next.
//
// Bound: one job at a time; a request while one still runs answers -16.
#include "lwm2mtest.h"

#include <atomic>
#include <cstring>

#include "diagpkt_wire.h"
#include "efs.h"
#include "lwm2mtest_internal.h"
#include "ymra_os.h"

namespace {

using namespace diag_wire;

constexpr uint32_t kRequestMax = kHdr + 64 + 3 * LWM2MTEST_PAYLOAD_MAX;
constexpr uint32_t kTaskStackBytes = 16384;
constexpr uint32_t kTaskPriority = 200;

struct Job {
  uint16_t cmd;
  uint8_t in[kRequestMax];
  uint32_t in_len;
  uint8_t out[lwm2mtest::kBodyMax];
  uint32_t out_len;
  std::atomic<uint32_t> posted{0}, done{0};  // generations
};

Job g_job;
YMRA_OS_SEM_HANDLE g_work, g_finished;
YMRA_OS_TASK_HANDLE g_task;
int g_live;

void task_main(uintptr_t) {
  for (;;) {
    // With the CoAP instance on, the task waits on its sockets between
    // commands and runs the processing step; without it, on commands alone.
    if (lwm2mtest::coap_active()) {
      if (ymra_os_sem_get(g_work, YMRA_OS_NO_WAIT) != 0) {
        lwm2mtest::coap_poll();
        continue;
      }
    } else if (ymra_os_sem_get(g_work, YMRA_OS_WAIT_FOREVER) != 0) {
      continue;
    }
    const uint32_t gen = g_job.posted.load();
    g_job.out_len = lwm2mtest::run(g_job.cmd, g_job.in, g_job.in_len, g_job.out);
    g_job.done.store(gen);
    ymra_os_sem_put(g_finished);
  }
}

YMRA_OS_SEM_HANDLE make_sem(const char *name) {
  YMRA_OS_SEM_ATTR_HANDLE a = nullptr;
  YMRA_OS_SEM_HANDLE s = nullptr;
  if (ymra_os_sem_setAttrItem(&a, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_SEM_ATTR_TYPE,
                              YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_V(0), YMRA_OS_V(name),
                              YMRA_OS_V(YMRA_OS_SEM_COUNTING), YMRA_OS_V(0)) != 0)
    return nullptr;
  if (ymra_os_sem_init(&s, &a) != 0) {
    ymra_os_sem_setAttrItem(&a, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    return nullptr;
  }
  return s;
}

// The task and its semaphores, made on the first command (the module-API
// pool exists once the main task has started).
bool ensure_task() {
  if (g_task) return true;
  if (!g_work) g_work = make_sem("lwm2mtestWork");
  if (!g_finished) g_finished = make_sem("lwm2mtestDone");
  if (!g_work || !g_finished) return false;
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  if (ymra_os_taskSetAttrItem(&ta, 5, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                              YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0),
                              YMRA_OS_V("lwm2mtest"), YMRA_OS_V(kTaskStackBytes), YMRA_OS_V(kTaskPriority),
                              YMRA_OS_V(1)) != 0)
    return false;
  if (ymra_os_taskCreate(&g_task, &ta, task_main, 0) != 0) {
    g_task = nullptr;
    return false;
  }
  return true;
}

void *answer(uint8_t *q, int32_t result) {
  uint8_t *r = rsp(LWM2MTEST_DIAG_SUBSYS_ID, q, 4);
  if (!r) return nullptr;
  Out(r).i32(result);
  return r - kHdr;
}

void *handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  const uint16_t cmd = cmd_of(q);
  const int32_t want = lwm2mtest::fixed_length(cmd);
  if (len < kHdr || len > kRequestMax || (want >= 0 && len != kHdr + uint32_t(want)) ||
      (want < 0 && len < kHdr + lwm2mtest::kReqFields))
    return bad_len(req, len);
  if (g_job.posted.load() != g_job.done.load()) return answer(q, LWM2MTEST_BUSY);
  if (!ensure_task()) return answer(q, -1);
  while (ymra_os_sem_get(g_finished, YMRA_OS_NO_WAIT) == 0) {
  }
  g_job.cmd = cmd;
  g_job.in_len = len - kHdr;
  std::memcpy(g_job.in, q + kHdr, g_job.in_len);
  const uint32_t gen = g_job.posted.load() + 1;
  g_job.posted.store(gen);
  ymra_os_sem_put(g_work);
  const uint32_t ticks = ymra_os_ms2ticks(LWM2MTEST_WAIT_MS);
  if (ymra_os_sem_get(g_finished, ticks) != 0 || g_job.done.load() != gen) return answer(q, LWM2MTEST_BUSY);
  uint8_t *r = rsp(LWM2MTEST_DIAG_SUBSYS_ID, q, g_job.out_len);
  if (!r) return nullptr;
  std::memcpy(r, g_job.out, g_job.out_len);
  return r - kHdr;
}

const diagpkt_user_table_entry_type kRows[] = {
    {LWM2MTEST_LOAD, LWM2MTEST_CMD_COUNT - 1, handler, 0},
};
diagpkt_user_table_type g_table = {0, 0xFF, LWM2MTEST_DIAG_SUBSYS_ID, 1, 1, -1, kRows};

}  // namespace

extern "C" {

void lwm2mtest_init(void) {
  if (g_live || !enabled_by_file(LWM2MTEST_ENABLE_FILE)) return;
  diagpkt_tbl_register(&g_table);
  g_live = 1;
}

int lwm2mtest_is_live(void) { return g_live; }

}  // extern "C"
