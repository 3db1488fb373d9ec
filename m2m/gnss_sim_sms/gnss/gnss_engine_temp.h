// TEMPORARY: the least of the location engine that the GNSS API needs,
// until the location engine replaces this file and its .cpp. It keeps one
// client of the modem's location service for the whole image:
//  - tracking: while any tracker runs, one fix session (0x22) at the
//    shortest tracker interval with the NMEA event registered; every NMEA
//    sentence (0x60) goes to every tracker's sentence callback (the word-10
//    callback of the engine's client record);
//  - single shot: the best available position (0x38) and its answer;
//  - deletion of aiding data (0x4D) and its answer.
// Requests wait at most 5,000 ms for their response, answers at most the
// time given. Callbacks run in the messaging client's receive context,
// under the engine's dispatch lock: once gnss_engine_track_stop has
// returned, the tracker's callback no longer runs and its context may go.
#pragma once

#include <stdint.h>

#include "loc_service_v02.h"

namespace gnss_engine {

using SentenceFn = void (*)(const char *sentence, uint16_t length, void *ctx);

// A tracker at the interval: 0 with *id, -1 no client or no room, else
// the modem's refusal.
int track_start(uint32_t interval_ms, SentenceFn fn, void *ctx, uint32_t *id);
// 0 stopped (the session ends with the last tracker), -1 unknown id.
int track_stop(uint32_t id);
// The best available position: 0 with *out (its status 0), non-zero when
// there is none or no answer came within timeout_ms.
int best_position(loc_best_position_ind_msg_v02 *out, uint32_t timeout_ms);
// Deletes all aiding data (all) or the selected data: the answer's status
// (0 success), or -1 when the request failed or no answer came in
// timeout_ms.
int delete_aiding(bool all, uint32_t timeout_ms);

}  // namespace gnss_engine
