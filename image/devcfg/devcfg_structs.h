// The structures the board's device configuration points at (property
// type 0x12), one definition each in this folder.
#pragma once

#include "DalHWIO.h"
#include "vcs.h"

extern const VCSBSPConfig g_vcs_bsp;
extern const DalHWIOBase g_hwio_base_map[];
