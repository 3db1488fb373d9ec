// The location engine's timers over kernel timers and the timer task.
#include "loc_timer.h"

#include <vector>

#include "timer.h"
#include "timetick.h"
#include "zelt.h"
#include "zelt_boot.h"

struct LocTimerSlot {
  timer_type timer{};
  LocTaskTimer *owner = nullptr;
  uint32_t generation = 0;
};

namespace {

zelt_lazy_pimutex g_lock;  // owners and generations of the slots, the pool, the task
MsgTask *g_timer_task = nullptr;
std::vector<LocTimerSlot *> *g_pool = nullptr;

// The timer task and the slots' kernel timers belong to one boot: a new
// boot makes its own at first use. The free slots' timers were defined on
// the last boot's timer service, so they go with it.
// The engine's shutdown ends the task at power-off; a task a boot left
// (one that stopped without that shutdown) is kept, not deleted: its
// queue's locks were that kernel's objects, which a new kernel does not know.
std::vector<MsgTask *> *g_past_timer_tasks = nullptr;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  if (g_timer_task) {
    if (!g_past_timer_tasks) g_past_timer_tasks = new std::vector<MsgTask *>;
    g_past_timer_tasks->push_back(g_timer_task);
  }
  g_timer_task = nullptr;
  if (g_pool) {
    for (LocTimerSlot *slot : *g_pool) delete slot;
    delete g_pool;
  }
  g_pool = nullptr;
});

class LocTimerExpiryMsg : public LocEngineMsg {
 public:
  LocTimerExpiryMsg(LocTimerSlot *slot, uint32_t generation) : slot_(slot), generation_(generation) {}
  void proc() const override {
    LocTaskTimer *owner = nullptr;
    {
      zelt_pimutex_guard lock(g_lock.get());
      if (slot_->generation == generation_) owner = slot_->owner;
    }
    // Timers are destroyed on the task that owns them, never while their
    // expiry runs here, so the owner found above is still there.
    if (owner) owner->expire();
  }

 private:
  LocTimerSlot *slot_;
  uint32_t generation_;
};

void kernel_expiry(timer_cb_data_type data) {
  auto *slot = reinterpret_cast<LocTimerSlot *>(data);
  uint32_t generation;
  MsgTask *task;
  {
    zelt_pimutex_guard lock(g_lock.get());
    // No task: the engine has shut down and nothing runs expiries any more.
    if (slot->owner == nullptr || g_timer_task == nullptr) return;
    generation = slot->generation;
    task = g_timer_task;
  }
  task->post(new LocTimerExpiryMsg(slot, generation));
}

class LocAdapterTimerMsg : public LocEngineMsg {
 public:
  LocAdapterTimerMsg(LocTimerTarget *target, uint8_t kind, void *shared)
      : target_(target), kind_(kind), shared_(shared) {}
  void proc() const override {
    if (kind_ == 1) target_->onTimer(shared_);
  }

 private:
  LocTimerTarget *target_;
  uint8_t kind_;
  void *shared_;
};

}  // namespace

MsgTask *LocTaskTimer::timerTask() {
  zelt_pimutex_guard lock(g_lock.get());
  if (g_timer_task == nullptr) g_timer_task = new MsgTask("LocTimerMsgTask", false);
  return g_timer_task;
}

void LocTaskTimer::shutdownTask() {
  MsgTask *task = nullptr;
  {
    zelt_pimutex_guard lock(g_lock.get());
    task = g_timer_task;
    g_timer_task = nullptr;
  }
  loc_task_end(task);
}

LocTaskTimer::LocTaskTimer() {
  timerTask();
  zelt_pimutex_guard lock(g_lock.get());
  if (g_pool && !g_pool->empty()) {
    slot_ = g_pool->back();
    g_pool->pop_back();
  } else {
    slot_ = new LocTimerSlot;
    timer_def_osal(&slot_->timer, &timer_default_group, TIMER_FUNC1_CB_TYPE,
                   reinterpret_cast<void *>(&kernel_expiry), reinterpret_cast<uintptr_t>(slot_));
  }
  slot_->owner = this;
  slot_->generation++;
}

LocTaskTimer::~LocTaskTimer() {
  timer_clr_64(&slot_->timer, TIME_UNIT_MSEC);
  zelt_pimutex_guard lock(g_lock.get());
  slot_->owner = nullptr;
  slot_->generation++;
  if (g_pool == nullptr) g_pool = new std::vector<LocTimerSlot *>;
  g_pool->push_back(slot_);
}

bool LocTaskTimer::arm(uint32_t timeout_ms) {
  if (timeout_ms == 0 || timer_get_expiry(&slot_->timer) != 0) return false;
  return timer_set_64(&slot_->timer, timeout_ms, timeout_ms, TIME_UNIT_MSEC) == TE_SUCCESS;
}

void LocTaskTimer::disarm() { timer_clr_64(&slot_->timer, TIME_UNIT_MSEC); }

LocUtilTimer::LocUtilTimer(const std::string &name) : name_(name) {}

LocUtilTimer::~LocUtilTimer() { stop(); }

void LocUtilTimer::set(uint32_t seconds, Callback callback, void *arg) {
  timeout_ms_ = seconds * 1000u;
  callback_ = callback;
  arg_ = arg;
}

void LocUtilTimer::start() {
  started_ = true;
  arm(timeout_ms_);
}

void LocUtilTimer::stop() {
  if (!started_) return;
  disarm();
  started_ = false;
}

void LocUtilTimer::expire() {
  disarm();
  started_ = false;
  if (callback_) callback_(arg_);
}

LocAdapterTimer::LocAdapterTimer(LocTimerTarget *target, uint8_t kind) : target_(target), kind_(kind) {}

LocAdapterTimer::~LocAdapterTimer() { stop(); }

void LocAdapterTimer::start() {
  if (timeout_ms_ == 0) return;
  started_ = true;
  arm(timeout_ms_);
}

void LocAdapterTimer::stop() {
  if (!started_) return;
  disarm();
  started_ = false;
}

void LocAdapterTimer::expire() {
  if (!repeating_) {
    disarm();
    started_ = false;
  }
  if (target_ == nullptr) return;
  MsgTask *task = target_->timerTargetTask();
  if (task) task->post(new LocAdapterTimerMsg(target_, kind_, shared_));
}
