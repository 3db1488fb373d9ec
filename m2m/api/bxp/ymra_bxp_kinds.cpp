// The client kinds of the module API: which service each kind talks to and
// the interface it expects of it (data only; ymra_bxp.h has the table).
#include "dms_service_v01.h"
#include "loc_service_v02.h"
#include "wms_service_v01.h"
#include "mkr_service_v01.h"
#include "nas_service_v01.h"
#include "pdc_service_v01.h"
#include "uim_remote_v01.h"
#include "uim_service_v01.h"
#include "ymra_bxp_internal.h"

namespace ymra_bxp {

// Services this image has no descriptor for keep a null getter: their
// kinds give no client.
const KindRow kKinds[kKindCount] = {
    {0x02, 1, 75, 12311, dms_get_service_object_v01},
    {0x50, 2, 8, 4467, loc_get_service_object_v02},
    {0x05, 1, 25, 46422, wms_get_service_object_v01},
    {0x03, 1, 317, 36643, nas_get_service_object_v01},
    {0x32, 1, 5, 8204, uim_remote_get_service_object_v01},
    {0xEB, 1, 0, 2048, mkr_get_service_object_v01},
    {0x0B, 1, 58, 8204, uim_get_service_object_v01},
    {0x02, 1, 75, 12311, dms_get_service_object_v01},
    {0x02, 1, 75, 12311, dms_get_service_object_v01},
    {0x24, 1, 9, 32920, pdc_get_service_object_v01},
};

}  // namespace ymra_bxp
