#include "loc_download_task.h"

#include <new>

#include "msg.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

struct FnMsg : LocEngineMsg {
  explicit FnMsg(std::function<void()> f) : fn(std::move(f)) {}
  void proc() const override { fn(); }
  std::function<void()> fn;
};

// The lock is a kernel object of the boot that makes it, and the task one
// of that boot's threads: a later boot makes its own of both.
zelt_lazy_pimutex g_task_lock;
MsgTask *g_task = nullptr;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_task = nullptr; });

zelt_mutex_t *taskMutex() { return g_task_lock.get(); }

}  // namespace

MsgTask *loc_download_task() {
  zelt_lock_guard<zelt_mutex_t> lock(taskMutex());
  if (g_task != nullptr) return g_task;
  auto *t = new (std::nothrow) MsgTask(LOC_DOWNLOAD_TASK_NAME, false);
  if (t == nullptr || !t->started()) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s could not be created", LOC_DOWNLOAD_TASK_NAME);
    delete t;
    return nullptr;
  }
  g_task = t;
  return g_task;
}

void loc_download_task_shutdown() {
  MsgTask *t = nullptr;
  {
    zelt_lock_guard<zelt_mutex_t> lock(taskMutex());
    t = g_task;
    g_task = nullptr;
  }
  loc_task_end(t);
}

bool loc_post_fn(MsgTask *task, std::function<void()> fn) {
  if (task == nullptr) return false;
  auto *m = new (std::nothrow) FnMsg(std::move(fn));
  if (m == nullptr) return false;
  task->post(m);
  return true;
}
