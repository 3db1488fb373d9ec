// The adaptation-layer task "hsu_al_task": deferred work of the USB stack
// that must run outside interrupt and callback context. Producers in any
// context (interrupt handlers, timer expiries, the stack thread) put a
// command into the ring with interrupts masked; only this task reads it,
// and runs each command inside the stack lock when it asks for it.
//
// The ring holds 192 slots, one always left empty: a producer that finds
// it full stops the system rather than overwrite a command. The task
// waits on its signal without a time-out when there is nothing to do.
//
// The serial receive queue carries received chains from the stack's
// context to their stream owners. It needs no bound of its own: each
// serial port keeps at most one read outstanding, and its buffers come from
// a watched pool whose low level stops further reads until the owners have
// given items back.
#include <array>
#include <cstdio>

#include "err.h"
#include "dsm.h"
#include "hsusb_shared.h"
#include "queue.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kRingSlots = 192;
constexpr uint32_t kSigWatchdog = 0x1;
constexpr uint32_t kSigCommands = 0x2;
constexpr uint32_t kSigData = 0x4;
constexpr uint32_t kSigRemoteWakeup = 0x8;
// The start-up group's termination: acknowledged, and the task goes on.
constexpr uint32_t kSigTerminate = 0x10;
constexpr uint32_t kAllSignals = kSigWatchdog | kSigCommands | kSigData | kSigRemoteWakeup | kSigTerminate;

struct Command {
  hsu_al_cmd_fn fn;
  uintptr_t arg;
  uint8_t take_lock;
};

struct Task {
  std::array<Command, kRingSlots> ring;
  uint32_t read;
  uint32_t write;
  zelt_signal_t signal;
  bool signal_made;
  q_type serial_rx;
  void (*serial_rx_handler)(dsm_item_type *chain);
};
Task g_task{};
// The ring and its signal belong to one boot (the receive handler stays).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  auto *handler = g_task.serial_rx_handler;
  g_task = Task{};
  g_task.serial_rx_handler = handler;
});

void make_signal() {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!g_task.signal_made) {
    zelt_signal_init(&g_task.signal);
    q_init(&g_task.serial_rx);
    g_task.signal_made = true;
  }
  rtos_interrupt_control(prev);
}

void run_ring() {
  while (true) {
    const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
    if (g_task.read == g_task.write) {
      rtos_interrupt_control(prev);
      return;
    }
    const Command cmd = g_task.ring[g_task.read];
    g_task.ring[g_task.read] = {};
    g_task.read = (g_task.read + 1) % kRingSlots;
    rtos_interrupt_control(prev);
    if (cmd.take_lock) {
      hsu_al_lock_enter(__FILE__, __LINE__);
      cmd.fn(cmd.arg);
      hsu_al_lock_leave();
    } else {
      cmd.fn(cmd.arg);
    }
  }
}

// Hands every queued chain to the serial layer, one at a time, so that a
// producer may queue while the owner's callback runs.
void drain_serial_rx() {
  while (true) {
    auto *chain = static_cast<dsm_item_type *>(q_get(&g_task.serial_rx));
    if (chain == nullptr) return;
    if (g_task.serial_rx_handler != nullptr) {
      g_task.serial_rx_handler(chain);
    } else {
      DSM_FREE_PACKET(&chain);
    }
  }
}

}  // namespace

extern "C" {

void hsu_al_task_queue_serial_rx(dsm_item_type *chain) {
  if (chain == nullptr) ERR_FATAL_AT("hsu_al_task", __LINE__, 0, 0, 0);
  make_signal();
  // Thread context only (the queue has its own mutex).
  q_put(&g_task.serial_rx, q_link(chain, &chain->link));
  zelt_signal_set(&g_task.signal, kSigData);
}

void hsu_al_task_set_serial_rx_handler(void (*fn)(dsm_item_type *chain)) { g_task.serial_rx_handler = fn; }

uint32_t hsu_al_task_serial_rx_backlog(void) {
  make_signal();
  const int n = q_cnt(&g_task.serial_rx);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

void hsu_al_task_enqueue_cmd_ex(hsu_al_cmd_fn fn, uintptr_t arg, uint8_t take_lock) {
  if (fn == nullptr) ERR_FATAL_AT("hsu_al_task", __LINE__, 0, 0, 0);
  make_signal();
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  Command &slot = g_task.ring[g_task.write];
  const uint32_t next = (g_task.write + 1) % kRingSlots;
  if (slot.fn != nullptr || slot.arg != 0 || next == g_task.read) {
    rtos_interrupt_control(prev);
    ERR_FATAL_AT("hsu_al_task", __LINE__, g_task.write, g_task.read, 0);
  }
  slot = {fn, arg, take_lock};
  g_task.write = next;
  rtos_interrupt_control(prev);
  zelt_signal_set(&g_task.signal, kSigCommands);
}

void hsu_al_task_enqueue_cmd(hsu_al_cmd_fn fn, uintptr_t arg) { hsu_al_task_enqueue_cmd_ex(fn, arg, 1); }

void hsu_al_task_signal_remote_wakeup(void) {
  make_signal();
  zelt_signal_set(&g_task.signal, kSigRemoteWakeup);
}

void hsu_al_task_main(uintptr_t) {
  make_signal();
  const uint32_t group = rcinit_lookup_group("hsu_al_task");
  static rcevt_sigex_zelt term{&g_task.signal, kSigTerminate};
  if (group < RCINIT_GROUP_MAX) {
    char event[16] = {};
    std::snprintf(event, sizeof event, "rci:term:%u", group);
    rcevt_register_sigex_name(event, RCEVT_SIGEX_TYPE_SIGZELT, &term);
  }
  rcinit_handshake_startup();
  while (true) {
    const uint32_t bits = zelt_signal_wait(&g_task.signal, kAllSignals, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    if (bits & kSigRemoteWakeup) {
      hsu_al_lock_enter(__FILE__, __LINE__);
      hsu_ulog_1(HSU_LOG_BUS, "%s, al_task_remote_wakeup_sig", "hsu_al_task_main");
      jslave_wakeup_host(0);
      hsu_al_lock_leave();
    }
    if (bits & kSigCommands) run_ring();
    if (bits & kSigData) drain_serial_rx();
    if (bits & kSigTerminate) rcevt_signal_name("rci:trmack");
  }
}

}  // extern "C"
