// TEMPORARY: the least of the location engine that the GNSS API needs,
// until the location engine replaces this file and its .cpp. It keeps one
// client of the modem's location service for the whole image:
//  - tracking: while any tracker runs, one fix session (0x22) at the
//    shortest tracker interval with the NMEA event registered; every NMEA
//    sentence (0x60) goes to every tracker's sentence callback (the word-10
//    callback of the engine's client record);
//  - single shot: the best available position (0x38) and its answer;
//  - deletion of aiding data (0x4D) and its answer;
//  - engine status: every status given to report_status goes to the
//    trackers' system-information callbacks (the word-9 callback) as a
//    40-byte record, once to each distinct callback (two trackers of the
//    GNSS API would otherwise have it tell every handle twice). This engine has no assistance download of its own:
//    the modem's request for assistance data (0x26) is reported as a
//    download started (3) and failed (5).
// Requests wait at most 5,000 ms for their response, answers at most the
// time given. Callbacks run in the messaging client's receive context,
// under the engine's dispatch lock: once gnss_engine_track_stop has
// returned, the tracker's callback no longer runs and its context may go.
#pragma once

#include <stdint.h>

#include "loc_service_v02.h"

namespace gnss_engine {

using SentenceFn = void (*)(const char *sentence, uint16_t length, void *ctx);

// Engine-status values a tracker is told of (the others of the platform
// location API's list are not raised by this engine).
enum EngineStatus : uint8_t {
  kStatusPravoStart = 3,
  kStatusPravoSuccess = 4,
  kStatusPravoFailed = 5,
  kStatusPravoThrottled = 6,
  kStatusLoadSuccess = 17,
};
// The system-information record: {40, 0x10, zeros, the status}.
struct SystemInfo {
  uint32_t size;
  uint32_t kind;
  uint32_t zero[6];
  uint32_t status;
  uint32_t reserved;
};
static_assert(sizeof(SystemInfo) == 40, "the engine's system-information record");
using SystemInfoFn = void (*)(const SystemInfo *info, void *ctx);

// A tracker at the interval: 0 with *id, -1 no client or no room, else
// the modem's refusal.
int track_start(uint32_t interval_ms, SentenceFn fn, SystemInfoFn info, void *ctx, uint32_t *id);
// 0 stopped (the session ends with the last tracker), -1 unknown id.
int track_stop(uint32_t id);
// The best available position: 0 with *out (its status 0), non-zero when
// there is none or no answer came within timeout_ms. *refused (when given)
// is the modem's error when it refused the request, else 0.
int best_position(loc_best_position_ind_msg_v02 *out, uint32_t timeout_ms, uint32_t *refused = nullptr);
// Deletes all aiding data (all) or the selected data: the answer's status
// (0 success), or -1 when the request failed or no answer came in
// timeout_ms.
int delete_aiding(bool all, uint32_t timeout_ms);
// Returns once no callback that began before it still runs (a caller
// that is itself in a callback returns at once).
void quiesce();
// An engine status to every tracker (the entry an assistance client of the
// engine reports through).
void report_status(uint8_t status);

}  // namespace gnss_engine
