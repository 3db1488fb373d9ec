// Command queue order of the serial data bridge and the table of the
// application shared-memory port indexes.
#include "msg.h"
#include "ryx_bridge.h"

namespace {

bool is_priority(const ryx_bridge_cmd *c) {
  return c->id == RYX_BRIDGE_CMD_PHYS_TX_LOW || c->id == RYX_BRIDGE_CMD_PHYS_TX_HIGH;
}

struct SmdPort {
  uint16_t port;
  uint32_t index;
};
constexpr SmdPort kSmd[] = {{0x0401, 6}, {0x040B, 7}, {0x040C, 8}, {0x040D, 9}, {0x040E, 10}, {0x0415, 11}};

}  // namespace

extern "C" {

// Priority commands go behind the priority commands already at the head
// and before the first plain one; plain commands are appended.
void ryx_bridge_enqueue_prio_cmd(q_type *q, ryx_bridge_cmd *cmd) {
  if (q == nullptr || cmd == nullptr) return;
  if (is_priority(cmd) && q_cnt(q) > 0) {
    ryx_bridge_cmd *at = static_cast<ryx_bridge_cmd *>(q_check(q));
    while (at != nullptr && is_priority(at)) at = static_cast<ryx_bridge_cmd *>(q_next(q, &at->link));
    if (at != nullptr) q_insert_before(q, q_link(cmd, &cmd->link), &at->link);
    else q_put(q, q_link(cmd, &cmd->link));
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW,
                "ryx_bridge_enqueue_prio_cmd: insert cmd_id [%d] in internal Q, tot num commands [%d]", cmd->id,
                q_cnt(q));
    return;
  }
  q_put(q, q_link(cmd, &cmd->link));
}

uint32_t ryx_bridge_app_smd_index(uint16_t port) {
  for (const SmdPort &s : kSmd)
    if (s.port == port) return s.index;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Incorrect app SMD port id: %d", port);
  return 0;
}

uint16_t ryx_bridge_app_smd_port(uint32_t index) {
  for (const SmdPort &s : kSmd)
    if (s.index == index) return s.port;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Incorrect modem SMD port id: %d", static_cast<int>(index));
  return 0;
}

}  // extern "C"
