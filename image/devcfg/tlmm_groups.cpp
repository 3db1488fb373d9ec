// The pin controller's platform groups: which string device names the
// pins on each platform the board may be fitted to (type, version and
// subtype of the platform record), and the group used when none matches.
#include "devcfg_structs.h"

const TlmmPlatformGroup g_tlmm_platform_groups[3] = {
    {1, 0, 0x10000, 0, 0, 0, "TLMMPlatformIO_CDP", nullptr},
    {11, 0, 0x10000, 0, 0, 0, "TLMMPlatformIO_QRD", nullptr},
    {8, 0, 0x10000, 0, 0, 0, "TLMMPlatformIO_IDP", "TLMMPlatformIO_CDP"},
};

const TlmmPlatformGroup g_tlmm_default_group = {0, 0, 0, 0, 0, 0, "TLMMPlatformIO_CDP", nullptr};
