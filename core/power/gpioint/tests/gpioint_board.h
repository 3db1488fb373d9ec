// The objects the GPIO interrupt controller's test board points at.
#pragma once

#include "intc_dal.h"

extern const InterruptConfigData g_gpioint_test_intc;
