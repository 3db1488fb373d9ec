// The objects the serial layer's stack test board points at.
#pragma once

#include "intc_dal.h"

extern const InterruptConfigData g_al_intc_config;
