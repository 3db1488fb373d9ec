// The temporary link drivers the composition root installs.
#include "net_link_seams.h"

namespace {
const net_link_driver kDrivers = {rmnet_bam_open, rmnet_bam_send, ecm_register, hsu_al_ecm_mac, ecm_send};
}  // namespace

extern "C" const net_link_driver *net_link_seam_drivers(void) { return &kDrivers; }
