// The location engine's one context and the task barrier.
#include "loc_engine_context.h"

#include <cstring>
#include <new>
#include <vector>

#include "loc_lumo_api.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

zelt_lazy_pimutex g_context_mutex;
LocEngineContext *g_context = nullptr;
// The context's worker task ran in the last boot's kernel: a new boot
// makes its own context at first use. The factory stays as installed.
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

void LocEngineContext::shutdown(void (*onWorker)()) {
  LocEngineContext *ctx = nullptr;
  {
    zelt_pimutex_guard lock(g_context_mutex.get());
    ctx = g_context;
    g_context = nullptr;
  }
  if (ctx == nullptr) return;
  // The worker's last message: what runs on the worker, the service
  // client's deletion, and the task's stop, so nothing queued behind it runs.
  struct LastMsg : LocEngineMsg {
    LastMsg(LocEngineContext *ctx, void (*fn)()) : ctx(ctx), fn(fn) {}
    void proc() const override {
      if (fn != nullptr) fn();
      delete ctx->lumoApi_;
      ctx->lumoApi_ = nullptr;
      ctx->ended_ = true;
      ctx->msgTask_->stop();
    }
    LocEngineContext *ctx;
    void (*fn)();
  };
  MsgTask *task = ctx->msgTask_;
  task->post(new LastMsg(ctx, onWorker));
  if (!task->waitEnd(kLocTaskEndWaitMs)) {
    // A step still runs: the last message runs after it, on a task and
    // context that stay.
    static std::vector<LocEngineContext *> *kept = new std::vector<LocEngineContext *>;  // the process's
    kept->push_back(ctx);
    loc_task_keep(task);
    return;
  }
  // A task whose thread had already gone took nothing: its work is done here.
  if (!ctx->ended_) {
    if (onWorker != nullptr) onWorker();
    delete ctx->lumoApi_;
    ctx->lumoApi_ = nullptr;
  }
  delete task;
  delete ctx;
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
