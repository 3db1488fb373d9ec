// Private parts shared by the serial data bridge's files.
#pragma once

#include <cstdint>

#include "queue.h"

namespace ryx {

// The modem stream's close callback of record i: frees the record.
void clear_record(uint32_t i);
q_type *command_queue();

}  // namespace ryx
