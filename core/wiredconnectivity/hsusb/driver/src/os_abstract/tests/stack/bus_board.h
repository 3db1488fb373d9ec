// The objects the bus layer's test board points at.
#pragma once

#include "intc_dal.h"

extern const InterruptConfigData g_bus_intc_config;
