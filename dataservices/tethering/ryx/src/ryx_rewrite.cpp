// End-point rewriting of the control messages the bridge relays. Each
// rewrite decodes the elements of a message (they must tile its body),
// changes the end-point element when the message carries it, and writes it
// back over the same bytes: the modem sees the USB function's end point,
// the host the one it named in its data-format request.
#include <cstring>

#include "msg.h"
#include "ryx.h"

namespace {

ryx_ctx *g_ctx;
constexpr uint32_t kEpBytes = 8;

uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

struct Element {
  uint8_t *value;
  uint32_t len;
};

// Finds element `type`; false for elements that do not tile the body.
bool decode(uint8_t *body, uint32_t n, uint8_t type, Element &found) {
  found = {nullptr, 0};
  uint32_t at = 0;
  while (at < n) {
    if (n - at < 3) return false;
    const uint32_t len = (uint32_t)(body[at + 1] | body[at + 2] << 8);
    if (len > n - at - 3) return false;
    if (body[at] == type && found.value == nullptr) found = {body + at + 3, len};
    at += 3 + len;
  }
  return true;
}

// Replaces the end point of element `type` with (ep_type, ep_id); the
// element's old value goes to *old when asked. -1 on a decode failure.
int swap_ep(uint8_t *body, uint32_t n, uint8_t type, uint32_t ep_type, uint32_t ep_id, uint32_t *old = nullptr) {
  Element e;
  if (!decode(body, n, type, e)) return -1;
  if (e.value == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "ryx_rewrite: no end point element 0x%02x", type);
    return 0;
  }
  if (e.len != kEpBytes) return -1;
  if (old != nullptr) {
    old[0] = rd32(e.value);
    old[1] = rd32(e.value + 4);
  }
  wr32(e.value, ep_type);
  wr32(e.value + 4, ep_id);
  return 0;
}

bool ready(const char *what) {
  if (g_ctx != nullptr) return true;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s: no bridge context", what);
  return false;
}

}  // namespace

extern "C" {

uint32_t ryx_rewrite_init(ryx_ctx *ctx) {
  if (ctx == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_rewrite_init: null context");
    return 4;
  }
  g_ctx = ctx;
  return 0;
}

int ryx_rewrite_request(uint8_t *body, uint32_t len, uint16_t msg_id) {
  if (!ready("ryx_rewrite_request")) return -1;
  ryx_ctx &c = *g_ctx;
  switch (msg_id) {
    case RYX_WDA_SET_FORMAT: {
      // The USB end point is taken now, with or without the host's own.
      c.saved_ep_type = c.periph_ep_type;
      c.saved_ep_id = c.periph_ep_id;
      Element e;
      if (!decode(body, len, 0x17, e)) return -1;
      if (e.value == nullptr) return 0;
      uint32_t host[2];
      if (swap_ep(body, len, 0x17, c.saved_ep_type, c.saved_ep_id, host) != 0) return -1;
      c.host_ep_type = (uint8_t)host[0];
      c.host_ep_id = host[1];
      return 0;
    }
    case RYX_WDA_GET_FORMAT:
    case RYX_WDA_MSG_2B:
    case RYX_WDA_MSG_2C:
      return swap_ep(body, len, 0x10, c.saved_ep_type, c.saved_ep_id);
    default:
      return 0;
  }
}

int ryx_rewrite_wds_request(uint8_t *body, uint32_t len, uint16_t msg_id) {
  if (!ready("ryx_rewrite_wds_request")) return -1;
  if (msg_id != RYX_WDS_BIND_MUX) return 0;
  return swap_ep(body, len, 0x10, g_ctx->saved_ep_type, g_ctx->saved_ep_id);
}

int ryx_rewrite_wds_response(uint8_t *body, uint32_t len, uint16_t msg_id) {
  if (!ready("ryx_rewrite_wds_response")) return -1;
  ryx_ctx &c = *g_ctx;
  if (msg_id == RYX_WDS_START) return swap_ep(body, len, 0x3B, c.host_ep_type, c.host_ep_id);
  if (msg_id != RYX_WDS_BOUND_PORTS) return 0;
  Element e;
  if (!decode(body, len, 0x10, e)) return -1;
  if (e.value == nullptr) return 0;
  if (e.len < 1) return -1;
  const uint32_t count = e.value[0];
  if (count > RYX_BOUND_PORTS_MAX || e.len != 1 + count * RYX_BOUND_PORT_ENTRY_BYTES) return -1;
  for (uint32_t i = 0; i < count; i++) {
    uint8_t *entry = e.value + 1 + i * RYX_BOUND_PORT_ENTRY_BYTES;
    wr32(entry, c.host_ep_type);
    wr32(entry + 4, c.host_ep_id);
  }
  return 0;
}

}  // extern "C"
