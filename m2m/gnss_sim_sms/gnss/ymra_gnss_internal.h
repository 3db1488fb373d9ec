// What the GNSS API's files share: the module-wide state (the mutex, the
// shared record, the handle list, the LNA pin) and the helpers each file
// uses of the others.
#pragma once

#include "ymra_gnss.h"
#include "ymra_list.h"
#include "zelt.h"

namespace ymra_gnss {

constexpr const char *kFile = "ymra_gnss";
constexpr uint32_t kSendMs = 5000;  // every request to the location service

struct ModuleState {
  uint8_t lnaConfigured;
  uint8_t lnaState;
  uint32_t lnaGpioId;
  uint32_t lnaPin;
  GnssSharedConfig *shared;
  YMRA_HANDLE_LIST *handleList;
  uint32_t lkvEnabled;
};
extern ModuleState g_state;
// The GNSS mutex: the shared record, the session map, every setting.
zelt_mutex_t *mutex();

// True when h is an open handle.
bool listed(YMRA_GNSS_HANDLE h);
// The open handles, in list order, for the callback loops (count, then
// each; a handle may go meanwhile).
uint16_t handle_count();
YMRA_GNSS_HANDLE handle_at(int index);

// A request on the handle's client and its generic response: true when
// sent and answered with result 0.
bool request(YMRA_GNSS_HANDLE h, uint32_t msg_id, const void *req, uint32_t len);

// The handle's NMEA tracking (service 1) at the runtime time between fixes:
// true when started / stopped.
bool tracking_start(YMRA_GNSS_HANDLE h);
bool tracking_stop(YMRA_GNSS_HANDLE h);

// One NV item read into or written from buf (its first size bytes; a
// write zeroes the rest of the item), its completion waited for 5,000 ms: true when taken and completed
// (a completion that does not come leaves a read's buf as it was). The
// item's size, 0 when unknown.
bool nv_access(uint32_t item, bool write, void *buf, uint32_t size);
uint32_t nv_size(uint32_t item);

// Returns once no LKV result that began before it is still being
// delivered (a caller inside a delivery returns at once).
void lkv_quiesce();

// An engine status to the handles' assistance-event callbacks (the four
// statuses that map to codes; others are not passed on), while a handle
// tracks.
void engine_status(uint8_t status);

// The injection's side of the location-service indications (0x4E).
void inject_indication(const void *buf, uint32_t len, ymra_bxp_client_t client);

}  // namespace ymra_gnss
