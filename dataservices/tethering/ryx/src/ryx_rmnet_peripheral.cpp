// What the bridge checks in every message before it goes on: the 13-byte
// header, the header's lengths against the packet, the 8 KiB bound; and
// the end-point rewriting of wireless-data and data-format messages, done
// on a flat copy of the message and written back over the same bytes.
#include <cstring>

#include "memheap.h"
#include "msg.h"
#include "ryx_internal.h"

namespace {

uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Writes the flat copy back over the packet's items.
void write_back(dsm_item_type *packet, const uint8_t *buf, uint32_t len) {
  uint32_t at = 0;
  for (dsm_item_type *i = packet; i != nullptr && at < len; i = i->next_in_packet) {
    const uint32_t n = i->length < len - at ? i->length : len - at;
    std::memcpy(i->data, buf + at, n);
    at += n;
  }
}

int rewrite(uint8_t *msg, bool to_modem) {
  const uint8_t service = msg[4];
  const uint16_t id = rd16(msg + 9);
  uint8_t *body = msg + RYX_MSG_HEADER_BYTES;
  const uint32_t n = rd16(msg + 11);
  if (to_modem) {
    if (service == RYX_SVC_WDA) return ryx_rewrite_request(body, n, id);
    if (service == RYX_SVC_WDS) return ryx_rewrite_wds_request(body, n, id);
    return 0;
  }
  return service == RYX_SVC_WDS ? ryx_rewrite_wds_response(body, n, id) : 0;
}

}  // namespace

namespace ryx {

bool examine(dsm_item_type *&packet, bool to_modem) {
  ryx_ctx *c = ryx_get_ctx();
  const uint32_t len = dsm_length_packet(packet);
  uint32_t *counter = nullptr;
  uint8_t *msg = nullptr;
  if (len < RYX_MSG_HEADER_BYTES) {
    counter = &c->short_count;
  } else if (len > RYX_MSG_MAX_BYTES) {
    counter = &c->bad_count;
  } else if ((msg = static_cast<uint8_t *>(zelt_malloc(len))) == nullptr) {
    counter = &c->drop_count;
  } else {
    dsm_read_packet(packet, 0, msg, len);
    const uint32_t framed = 1u + rd16(msg + 1);
    if (msg[0] != 0x01) counter = &c->bad_count;
    else if (framed < RYX_MSG_HEADER_BYTES) counter = &c->short_count;
    else if (framed > len || RYX_MSG_HEADER_BYTES + rd16(msg + 11) > framed) counter = &c->overlong_count;
    else if (rewrite(msg, to_modem) != 0) counter = &c->bad_count;
    else write_back(packet, msg, len);
  }
  zelt_free(msg);
  if (counter == nullptr) return true;
  count(*counter);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ryx: %s message of %u bytes dropped", to_modem ? "host" : "modem",
              (unsigned)len);
  DSM_FREE_PACKET(&packet);
  return false;
}

}  // namespace ryx
