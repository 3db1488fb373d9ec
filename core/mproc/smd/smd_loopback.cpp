// Shared-memory channels: the loopback client, "LOOPBACK" on edge 0,
// opened when the modem raises bit 23 of its state word; it echoes every
// chunk of up to 512 bytes before it takes the next. Ownership and
// locking are written at the top of smd.cpp.
#include <cstring>

#include "err.h"
#include "smd_internal.h"
#include "smsm.h"
#include "zelt_boot.h"

namespace smd_internal {

// ---- the loopback client ------------------------------------------------

enum class Lb { kIdle, kRxOffered, kFilled, kTxOffered };
struct Loopback {
  uint8_t buf[SMD_LOOPBACK_CHUNK];
  Lb state = Lb::kIdle;
  uint32_t count = 0;
  uint32_t chunks = 0, bytes = 0;
  smd_stream_info_type *chan = nullptr;
};
Loopback g_lb;

bool lb_get_tx(smd_stream_info_type *c, uint8_t **buf, uint32_t *len) {
  if (g_lb.state == Lb::kFilled) {
    g_lb.state = Lb::kTxOffered;
    *buf = g_lb.buf;
    *len = g_lb.count;
    return true;
  }
  if (g_lb.state == Lb::kTxOffered) {  // sent: offer it for receive again
    g_lb.state = Lb::kRxOffered;
    c->read_kick = true;
  }
  return false;
}

void lb_rx_deliver(smd_stream_info_type *c, uint32_t filled, uint8_t **buf, uint32_t *size) {
  *buf = nullptr;
  *size = 0;
  if (filled == 0) {
    if (g_lb.state == Lb::kFilled) ERR_FATAL_AT(kFile, 650, c->port, 0, 0);
    if (g_lb.state == Lb::kIdle || g_lb.state == Lb::kRxOffered) {
      g_lb.state = Lb::kRxOffered;
      *buf = g_lb.buf;
      *size = sizeof g_lb.buf;
    }
    return;
  }
  g_lb.state = Lb::kFilled;
  g_lb.count = filled;
  g_lb.chunks++;
  g_lb.bytes += filled;
  stream_write(c);  // the write kick: send it back now
  if (g_lb.state == Lb::kRxOffered) {
    c->read_kick = false;  // the caller goes on reading into it
    *buf = g_lb.buf;
    *size = sizeof g_lb.buf;
  }
}

void lb_opened(smd_stream_info_type *c) {
  c->mine.set(SMD_H_DTR, 1);
  c->mine.set(SMD_H_CTS, 1);
}

const Client kLoopbackClient = {lb_get_tx, lb_rx_deliver, lb_opened};

void open_loopback() {
  const smd_port_id_type port = smd_alloc_channel(SMD_LOOPBACK_NAME, SMD_EDGE_APPS_MODEM, SMD_XFER_PACKET);
  smd_stream_info_type *c = g.by_port[(port >> 8) & 0xFF][port & 0xFF];
  if (c == nullptr) {
    g_lb.state = Lb::kIdle;
    c = smd_stream_open(port, SMD_EDGE_APPS_MODEM, SMD_LOOPBACK_NAME, SMD_LOOPBACK_FIFO, SMD_CONTEXT_TASK,
                        &kLoopbackClient, true, true);
  }
  g_lb.chan = c;
  if (c->alive && my_state(c) == SMD_SS_OPENED) lb_opened(c);
  c->mine.set(SMD_H_FSTATE, 1);
  smd_notify(c);
  run_kicks(c);
}

// The modem's loopback request: one open command at a time. A modem that
// toggles bit 23 faster than the task runs gets one open, not a queue of
// them (the 75 command buffers would run out, which stops the system).
bool g_loopback_queued = false;
// The loopback client and its queued request belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_lb = Loopback{};
  g_loopback_queued = false;
});

void smd_loopback_request(uint32_t, uint32_t old_state, uint32_t new_state, void *) {
  if ((new_state & SMSM_SMD_LOOPBACK) && !(old_state & SMSM_SMD_LOOPBACK)) {
    zelt_pimutex_guard l(g.mutex);
    if (g_loopback_queued) return;
    g_loopback_queued = true;
    auto *cmd = static_cast<Cmd *>(smem_list_first(&g.free_cmds));
    if (cmd == nullptr) ERR_FATAL_AT(kFile, 700, SMD_CMD_LOOPBACK, 0, 0);
    smem_list_remove(&g.free_cmds, cmd);
    cmd->cmd = SMD_CMD_LOOPBACK;
    cmd->port = SMD_PORT_INVALID;
    smem_list_append(&g.ctx[SMD_CONTEXT_TASK].queue, cmd);
    zelt_signal_set(&g.ctx[SMD_CONTEXT_TASK].sig, kCmdSignal);
  }
}

void loopback_command() {
  {
    zelt_pimutex_guard l(g.mutex);
    g_loopback_queued = false;
  }
  open_loopback();
}

}  // namespace smd_internal

using namespace smd_internal;

extern "C" {

uint32_t smd_loopback_chunks(void) { return g_lb.chunks; }
uint32_t smd_loopback_bytes(void) { return g_lb.bytes; }

}  // extern "C"
