// Image fuzz targets whose parsers run on a task of the module API: its
// allocations and locks belong to the calling task, and the scenario thread
// libFuzzer's driver runs on is none. fuzz_task_start (from fuzz_setup)
// waits until ready() holds (the start-up the parsers need; up to 10 s),
// then creates one such task; fuzz_task_run hands it a body and waits until
// the body has run there.
#pragma once

#include <cstdlib>
#include <functional>

#include "fuzz_kernel.h"
#include "ymra_os.h"

namespace fuzztask {

struct Worker {
  YMRA_OS_SEM_HANDLE go = nullptr, done = nullptr;
  const std::function<void()> *body = nullptr;
};
inline Worker g_worker;

inline YMRA_OS_SEM_HANDLE counting_sem() {
  YMRA_OS_SEM_ATTR_HANDLE sa = nullptr;
  YMRA_OS_SEM_HANDLE s = nullptr;
  if (ymra_os_sem_setAttrItem(&sa, 3, YMRA_OS_ATTR_CREATE, YMRA_OS_SEM_ATTR_TYPE, YMRA_OS_SEM_ATTR_INITIAL,
                              YMRA_OS_V(0), YMRA_OS_V(YMRA_OS_SEM_COUNTING), YMRA_OS_V(0)) != 0 ||
      ymra_os_sem_init(&s, &sa) != 0)
    std::abort();
  return s;
}

}  // namespace fuzztask

inline void fuzz_task_start(int32_t (*ready)(void)) {
  using fuzztask::g_worker;
  for (int i = 0; i < 1000 && !ready(); i++) fuzz_settle(10);
  if (!ready()) std::abort();
  g_worker.go = fuzztask::counting_sem();
  g_worker.done = fuzztask::counting_sem();
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  YMRA_OS_TASK_HANDLE t = nullptr;
  if (ymra_os_taskSetAttrItem(&ta, 5, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                              YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0),
                              YMRA_OS_V("fuzztask"), YMRA_OS_V(65536), YMRA_OS_V(200), YMRA_OS_V(1)) != 0 ||
      ymra_os_taskCreate(&t, &ta,
                         [](uintptr_t) {
                           for (;;) {
                             ymra_os_sem_get(g_worker.go, YMRA_OS_WAIT_FOREVER);
                             (*g_worker.body)();
                             ymra_os_sem_put(g_worker.done);
                           }
                         },
                         0) != 0)
    std::abort();
}

inline void fuzz_task_run(const std::function<void()> &body) {
  using fuzztask::g_worker;
  g_worker.body = &body;
  ymra_os_sem_put(g_worker.go);
  ymra_os_sem_get(g_worker.done, YMRA_OS_WAIT_FOREVER);
}
