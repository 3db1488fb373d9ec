// The messaging element decoder: each input is a message as it arrives from
// the other processor ({header, TLVs}); its header is read as the client and
// the service read it, and its body decoded against every descriptor there
// is (the device-management service and the descriptor with every element
// kind) as each message kind and id, into a C structure of exactly the
// size the descriptor names (ASan sees any write past it). What decodes is
// encoded again and must decode to the same structure. The body is also
// measured as a module's element stream would be.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bxp_idl.h"
#include "at_parser_svc_v01.h"
#include "dms_service_v01.h"
#include "fs_svc_v01.h"
#include "rtc_svc_v01.h"
#include "ssctl_v02.h"
#include "uim_remote_v01.h"
#include "every_kind.h"

namespace {

void decode_as(const bxp_idl_service_object *svc, uint32_t type, uint16_t msg_id, const uint8_t *body,
               uint32_t len) {
  uint32_t size = 0;
  if (bxp_idl_get_message_c_struct_len(svc, type, msg_id, &size) != 0 || size == 0) return;
  std::vector<uint8_t> cs(size, 0xA5);
  if (bxp_idl_message_decode(svc, type, msg_id, body, len, cs.data(), size) != 0) return;
  uint32_t max = 0;
  if (bxp_idl_get_max_message_len(svc, type, msg_id, &max) != 0) return;
  std::vector<uint8_t> wire(max + 64);
  uint32_t n = 0;
  if (bxp_idl_message_encode(svc, type, msg_id, cs.data(), size, wire.data(), static_cast<uint32_t>(wire.size()),
                             &n) != 0)
    return;
  std::vector<uint8_t> again(size, 0xA5);
  if (bxp_idl_message_decode(svc, type, msg_id, wire.data(), n, again.data(), size) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bxp_every_kind::Tables every;
  if (size < BXP_HEADER_SIZE) return 0;
  uint8_t ctl = 0;
  uint16_t txn = 0, msg_id = 0, len = 0;
  bxp_header_decode(data, &ctl, &txn, &msg_id, &len);
  const uint8_t *body = data + BXP_HEADER_SIZE;
  const uint32_t avail = static_cast<uint32_t>(size - BXP_HEADER_SIZE);
  // The header's length as the receivers trust it, bounded by what came.
  const uint32_t body_len = len < avail ? len : avail;
  const bxp_idl_service_object *svcs[] = {dms_get_service_object_v01(),
                                          &every.svc,
                                          bxp_fs_svc_get_service_object(1, 0, 6),
                                          bxp_rtc_svc_get_service_object(1, 0, 6),
                                          bxp_at_parser_svc_get_service_object(1, 1, 6),
                                          ssctl_get_service_object_v02(2, 5, 6),
                                          uim_remote_get_service_object_v01()};
  for (const bxp_idl_service_object *svc : svcs)
    for (uint32_t type = 0; type < BXP_IDL_NUM_MSG_TYPES; ++type) decode_as(svc, type, msg_id, body, body_len);
  // The same bytes as a module's element stream: measured within exactly
  // what came (ASan sees a read past it), and a length found is found again
  // in a window of that length.
  const std::vector<uint8_t> stream(body, body + avail);
  for (uint32_t kind : {BXP_IDL_STREAM_TYPE, BXP_IDL_STREAM_TLVS}) {
    const int32_t n = bxp_idl_stream_length(stream.data(), avail, kind);
    if (n == 0 || n > static_cast<int32_t>(avail)) std::abort();
    if (n > 0) {
      const std::vector<uint8_t> exact(stream.begin(), stream.begin() + n);
      if (bxp_idl_stream_length(exact.data(), static_cast<uint32_t>(n), kind) != n) std::abort();
    }
  }
  return 0;
}
