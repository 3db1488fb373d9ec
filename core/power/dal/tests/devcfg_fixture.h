// The objects the property-test board points at.
#pragma once

#include <stdint.h>

#include "DALSys.h"

struct FixtureThing {
  uint32_t a, b, c;
};
extern const FixtureThing g_fixture_thing;
extern const DalDriverRecord fixture_driver;
