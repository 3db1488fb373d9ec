// Services whose descriptors are not in this image yet: their kinds give no
// client until the descriptor lands.
#include "ymra_bxp_internal.h"

namespace ymra_bxp {

const bxp_idl_service_object *uim_descriptor() { return nullptr; }
const bxp_idl_service_object *pdc_descriptor() { return nullptr; }

}  // namespace ymra_bxp
