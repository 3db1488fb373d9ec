// The control bridge's command queue: commands come from the serial and
// USB drivers' contexts, the port map and the messaging notifier, and are
// drained by "ryx_task". Messages are bounded: while the modem queue is
// above its high mark, or RYX_CMD_QUEUE_MAX messages already wait, a
// further one is dropped and counted, so a flooding host cannot take the
// heap. A host port handed to the access point (Ethernet mode) has its
// messages freed here and counted in ecm_count.
#include "memheap.h"
#include "msg.h"
#include "ryx_internal.h"
#include "zelt_boot.h"

namespace ryx {

q_type g_cmdq;
zelt_signal_t g_sig;
zelt_mutex_t g_lock;
uint32_t g_messages;  // RX commands queued, under g_lock
// The lock and the signal are made once per boot (the kernel frees them at
// the end of a run).
bool g_made = false;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_made = false; });

zelt_mutex_t &lock() { return g_lock; }

void cmdq_init() {
  if (!g_made) {
    zelt_pimutex_init(&g_lock);
    zelt_signal_init(&g_sig);
    g_made = true;
  }
  q_init(&g_cmdq);
  g_messages = 0;
}

}  // namespace ryx

using namespace ryx;

extern "C" {

uint32_t ryx_queued(void) { return q_cnt(&g_cmdq); }

ryx_cmd *ryx_cmd_alloc(void) { return static_cast<ryx_cmd *>(zelt_calloc(1, sizeof(ryx_cmd))); }

void ryx_cmd_put(ryx_cmd *cmd) {
  zelt_pimutex_guard g(&g_lock);
  q_put(&g_cmdq, q_link(cmd, &cmd->link));
  zelt_signal_set(&g_sig, RYX_SIG_CMD);
}

ryx_cmd *ryx_cmd_get(void) { return static_cast<ryx_cmd *>(q_get(&g_cmdq)); }

void ryx_post(uint32_t cmd, int16_t stream, dsm_item_type *packet) {
  ryx_ctx *c = ryx_get_ctx();
  if (cmd == RYX_CMD_ECM_PORT_UP) {
    // Posted from inside the host port's open, in the task: from here on
    // nothing that arrives on the port is bridged. What the driver
    // delivered before this point is caught when the task takes it.
    zelt_pimutex_guard g(&g_lock);
    if (stream >= 0 && stream == c->periph_stream) c->periph_ecm = 1;
  }
  if (cmd == RYX_CMD_RX) {
    zelt_pimutex_guard g(&g_lock);
    const bool from_host = stream >= 0 && stream == c->periph_stream;
    if (from_host && c->periph_ecm) {
      c->ecm_count++;
      DSM_FREE_PACKET(&packet);
      return;
    }
    if ((from_host && c->modem_flow_off) || g_messages >= RYX_CMD_QUEUE_MAX) {
      c->drop_count++;
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "ryx: message dropped (%u so far)", (unsigned)c->drop_count);
      DSM_FREE_PACKET(&packet);
      return;
    }
    g_messages++;
  }
  ryx_cmd *r = ryx_cmd_alloc();
  if (r == nullptr) {
    // An exhausted heap costs this command, not the system.
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx: no memory for command %u", (unsigned)cmd);
    zelt_pimutex_guard g(&g_lock);
    if (cmd == RYX_CMD_RX) {
      g_messages--;
      c->drop_count++;
    }
    DSM_FREE_PACKET(&packet);
    return;
  }
  r->id = static_cast<uint8_t>(cmd);
  r->stream = stream;
  r->packet = packet;
  ryx_cmd_put(r);
}

}  // extern "C"

namespace ryx {
// A message command leaves the queue (called by the task as it takes one).
void count(uint32_t &counter) {
  zelt_pimutex_guard g(&g_lock);
  counter++;
}

void message_taken() {
  zelt_pimutex_guard g(&g_lock);
  if (g_messages > 0) g_messages--;
}
}  // namespace ryx
