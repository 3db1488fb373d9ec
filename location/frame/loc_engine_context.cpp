// The location engine's one context and the task barrier.
#include "loc_engine_context.h"

#include <cstring>
#include <new>

#include "loc_lumo_api.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

zelt_lazy_pimutex g_context_mutex;
LocEngineContext *g_context = nullptr;
// The context and its task are the last boot's (its heap, its thread): each
// boot makes its own on first use.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_context = nullptr; });

LumoApiBase *default_factory(MsgTask *task, void *context) {
  return loc_lumo_api_create(task, 0, context);
}
LocEngineContext::ApiFactory g_factory = default_factory;

struct BarrierMsg : LocEngineMsg {
  explicit BarrierMsg(zelt_signal_t *done) : done(done) {}
  void proc() const override { zelt_signal_set(done, 1u); }
  zelt_signal_t *done;
};

}  // namespace

LocEngineContext::LocEngineContext(MsgTask *task, const char *name) : msgTask_(task) {
  std::strncpy(name_, name ? name : "", kLocThreadNameMax);
  lumoApi_ = g_factory ? g_factory(task, this) : nullptr;
}

LocEngineContext *LocEngineContext::get(LocEngineMsg *firstMsg, const char *name, bool joinable) {
  {
    zelt_pimutex_guard lock(g_context_mutex.get());
    if (g_context == nullptr) {
      auto *task = new (std::nothrow) MsgTask(name, joinable);
      if (task == nullptr || !task->started()) {
        delete task;
        delete firstMsg;
        return nullptr;
      }
      g_context = new (std::nothrow) LocEngineContext(task, name);
      if (g_context == nullptr) {
        delete task;
        delete firstMsg;
        return nullptr;
      }
    }
  }
  if (firstMsg != nullptr) g_context->msgTask_->post(firstMsg);
  return g_context;
}

LocEngineContext *LocEngineContext::existing() {
  zelt_pimutex_guard lock(g_context_mutex.get());
  return g_context;
}

void LocEngineContext::setApiFactory(ApiFactory factory) { g_factory = factory; }

bool loc_task_barrier(MsgTask *task) {
  if (task == nullptr || !task->started()) return false;
  zelt_signal_t done;
  if (zelt_signal_init(&done) != 0) return false;
  task->post(new BarrierMsg(&done));
  zelt_signal_wait(&done, 1u, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
  zelt_signal_destroy(&done);
  return true;
}
