// Services whose descriptors are not in this image yet: their kinds give no
// client until the descriptor lands.
#include "uim_service_v01.h"
#include "ymra_bxp_internal.h"

namespace ymra_bxp {

const bxp_idl_service_object *uim_descriptor() { return uim_get_service_object_v01(); }
const bxp_idl_service_object *pdc_descriptor() { return nullptr; }

}  // namespace ymra_bxp
