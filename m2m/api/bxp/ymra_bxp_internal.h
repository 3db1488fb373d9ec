// Private parts of the module API's messaging clients.
#pragma once

#include <cstdint>

#include "bxp_client.h"
#include "bxp_idl.h"

namespace ymra_bxp {

struct KindRow {
  uint32_t service_id;
  uint32_t major, minor;
  uint32_t max_msg_len;
  const bxp_idl_service_object *(*descriptor)();
};
constexpr uint32_t kKindCount = 10;
// Row k-1 is kind k (ymra_bxp_kinds.cpp).
extern const KindRow kKinds[kKindCount];

constexpr const char *kFile = "ymra_bxp";

}  // namespace ymra_bxp

// Indication callback of the module-wide 0xEB client: the internal AT
// channel's answers and the modem-AT client's mode and state reports
// (ymra_bxp_at.cpp).
extern "C" void ymra_bxp_eb_indication(bxp_client_handle h, uint32_t msg_id, const void *ind, uint32_t len,
                                       void *data);

namespace ymra_bxp {

}  // namespace ymra_bxp
