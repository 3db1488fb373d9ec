// The access point's task "tembo_task" and its command queue: commands
// are posted from any context (callbacks of the data calls, the
// messaging framework, the serial ports, timers, client requests) and run
// one at a time on the task, which owns all of the service's state.
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "msg.h"
#include "queue.h"
#include "rcinit.h"
#include "tembo_internal.h"
#include "zelt.h"

namespace {

constexpr uint32_t kCmdBit = 0x1;

struct CmdBuf {
  q_link_entry link;
  tembo_cmd cmd;
};

struct TaskBlock {
  zelt_signal_t signal;
  zelt_mutex_t lock;
  q_type queue;
  q_type *queue_ptr;
  bool signal_ready;
};
TaskBlock g_task;

[[noreturn]] void fatal(uint32_t line) { ERR_FATAL_AT("tembo", line, 0, 0, 0); }

bool known_request(uint32_t cmd) {
  switch (cmd) {
    case TEMBO_CMD_ENABLE: case TEMBO_CMD_DISABLE: case TEMBO_CMD_UP: case TEMBO_CMD_DOWN:
    case TEMBO_CMD_SET_AUTOCONNECT: case TEMBO_CMD_GET_AUTOCONNECT: case TEMBO_CMD_SET_ROAMING:
    case TEMBO_CMD_GET_ROAMING: case TEMBO_CMD_SET_DMZ: case TEMBO_CMD_CLEAR_DMZ: case TEMBO_CMD_SET_DHCP:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

void tembo(void) {
  std::memset(&g_task, 0, sizeof g_task);
  zelt_pimutex_init(&g_task.lock);
  g_task.queue_ptr = q_init(&g_task.queue);
  tembo_service_init();
}

void tembo_cmd_put(uint8_t id, uintptr_t arg, uint32_t arg2, uint32_t handle, int slot) {
  auto *b = static_cast<CmdBuf *>(std::calloc(1, sizeof(CmdBuf)));
  if (b == nullptr) fatal(__LINE__);
  b->cmd = tembo_cmd{id, arg, arg2, handle, slot};
  q_put(g_task.queue_ptr, q_link(b, &b->link));
  zelt_pimutex_lock(&g_task.lock);
  if (g_task.signal_ready) zelt_signal_set(&g_task.signal, kCmdBit);
  zelt_pimutex_unlock(&g_task.lock);
}

void tembo_ecm_port_up(int16_t stream) {
  tembo_cmd_put(TEMBO_CMD_ECM_PORT_UP, static_cast<uintptr_t>(static_cast<uint16_t>(stream)), 0, 0, -1);
}

int tembo_request(uint32_t cmd, uint32_t handle, int slot, uint32_t value) {
  if (!known_request(cmd) || slot < 0 || slot >= static_cast<int>(TEMBO_CLIENTS)) return -1;
  tembo_cmd_put(static_cast<uint8_t>(cmd), value, 0, handle, slot);
  return 0;
}

void tembo_task(uintptr_t) {
  rcinit_handshake_startup();
  zelt_signal_init(&g_task.signal);
  zelt_pimutex_lock(&g_task.lock);
  g_task.signal_ready = true;
  // Commands posted before the task ran.
  if (q_cnt(g_task.queue_ptr) > 0) zelt_signal_set(&g_task.signal, kCmdBit);
  zelt_pimutex_unlock(&g_task.lock);
  tembo_service_start();
  for (;;) {
    zelt_signal_wait(&g_task.signal, kCmdBit, ZELT_SIGNAL_ANY);
    zelt_pimutex_lock(&g_task.lock);
    zelt_signal_clear(&g_task.signal, kCmdBit);
    zelt_pimutex_unlock(&g_task.lock);
    while (auto *b = static_cast<CmdBuf *>(q_get(g_task.queue_ptr))) {
      const tembo_cmd cmd = b->cmd;
      std::free(b);
      tembo_cmd_handle(cmd);
    }
  }
}

}  // extern "C"
