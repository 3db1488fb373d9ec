// Private links between the files of the diagnostic service.
#pragma once

#include <cstdint>

#include "msg.h"

namespace diag_internal {

void diagbuf_cs_init();
// Asks for the periodic drain (commits below the threshold).
void periodic_notify();
// Frames go to the port whole; false when the port cannot take them now.
bool port_send(const uint8_t *frame, uint32_t len);
// The drain stopped on flow control: the task retries shortly.
void flow_blocked();
// The diagnostic task's pending signals (drain stop test).
uint32_t pending_sigs();
// Event reporting switch and the masks' reset when the tool goes away.
void masks_reset_all();
// Hashed-message class enable bits follow the runtime masks.
void msg_hash_classes_update();
// The database path written beside the identifier by the build.
extern const char *const msg_db_path;

}  // namespace diag_internal
