// The objects the interrupt controller's test board points at.
#pragma once

#include "intc_dal.h"

extern const InterruptConfigData g_test_intc_config;
