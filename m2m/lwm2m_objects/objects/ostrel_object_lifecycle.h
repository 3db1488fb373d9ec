// The operations every object handler answers alike (both object kits).
#pragma once

#include <cstdint>

#include "ostrel_lwm2m_maker_objects.h"

namespace lwm2mobj {

// 201 for creations, 202 for deletions (an instance's record removed with
// its data, release run on it first when given), 500 for an unknown
// operation; -1 for read, write and execute, the handler's own.
int32_t lifecycle(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                  LwM2MInstanceRelease release = nullptr);

}  // namespace lwm2mobj
