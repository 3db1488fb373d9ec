// Shared between the control bridge's files: the command record, the
// lock, and the two forwarding directions.
#pragma once

#include "ryx.h"
#include "zelt.h"

struct ryx_cmd {
  q_link_entry link;
  uint8_t id;
  int16_t stream;
  dsm_item_type *packet;
};

extern "C" {
// The command queue: a zeroed command (null when the heap is exhausted),
// queued with the task's signal raised under the lock, and taken from the
// head (null when empty).
ryx_cmd *ryx_cmd_alloc(void);
void ryx_cmd_put(ryx_cmd *cmd);
ryx_cmd *ryx_cmd_get(void);
}

namespace ryx {

zelt_mutex_t &lock();
extern q_type g_cmdq;
extern zelt_signal_t g_sig;
void cmdq_init();
// A message command left the queue.
void message_taken();
// Counts one on a counter of the context (the receive callbacks count too).
void count(uint32_t &counter);
// The host queue is above its high mark (commands 4 and 3): a modem
// channel opened meanwhile starts with its inbound flow off. Task only.
extern bool g_periph_high;
// The modem side: opened on DTR or on demand; closed on DTR dropped.
bool modem_side_open();
void modem_side_close();
// A message from the host (to the modem) or from the modem (to the host);
// the packet is always consumed.
void forward_to_modem(dsm_item_type *packet);
void forward_to_host(dsm_item_type *packet);
// The message checks and rewriting shared by both directions: true when
// the packet may go on (it is freed and counted otherwise).
bool examine(dsm_item_type *&packet, bool to_modem);

}  // namespace ryx
