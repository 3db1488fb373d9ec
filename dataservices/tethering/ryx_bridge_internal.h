// Private parts shared by the serial data bridge's files.
#pragma once

#include <cstdint>

#include "queue.h"

namespace ryx {

// The modem stream's close callback of record i: frees the record.
void clear_record(uint32_t i);
q_type *command_queue();

// RTS forwarding (ryx_bridge_peripheral.cpp). The peripheral thread is started
// once by the bridge task; rts_register gives record i's physical stream
// its RTS callback (records 0..2 only); rts_command runs commands 26/27.
void rts_start_peripheral();
void rts_register(uint32_t i);
void rts_command(uint8_t id, uint32_t i);

}  // namespace ryx
