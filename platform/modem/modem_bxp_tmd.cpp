// The modem's thermal-mitigation service (0x5A, instance 0): the list of
// its six mitigation devices (message 32) and the level this processor's
// thermal engine sets on each (message 33). A restarted modem starts with
// the levels it held, and counts every level it receives, so a level sent
// again after a restart shows as a higher count.
//
//   modem tmd      {"levels":{"pa":0,...},"received":{"pa":0,...},"refused":n}
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "tmd_service_v01.h"

namespace {

constexpr uint16_t kErrInvalidArg = 48, kErrNotSupported = 94;

struct Device {
  const char *id;
  uint8_t max_level;
  uint8_t level;
  uint32_t received;
};

std::mutex g_m;
Device g_devices[] = {
    {"pa", 3, 0, 0},         {"cx_vdd_limit", 3, 0, 0}, {"cpuv_restriction_cold", 1, 0, 0},
    {"cpr_cold", 1, 0, 0},   {"modem", 3, 0, 0},        {"modem_current", 3, 0, 0},
};
uint32_t g_refused = 0;

int32_t get_list(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<tmd_get_device_list_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  r->list_valid = 1;
  for (const Device &d : g_devices) {
    tmd_device_entry_v01 &e = r->list[r->list_len++];
    std::strncpy(e.id.device, d.id, TMD_DEVICE_ID_CHARS_V01);
    e.max_level = d.max_level;
  }
  return 0;
}

int32_t set_level(void *, uint16_t, const void *req, void *resp_v) {
  const auto *q = static_cast<const tmd_set_level_req_msg_v01 *>(req);
  auto *r = static_cast<tmd_set_level_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  std::lock_guard<std::mutex> l(g_m);
  for (Device &d : g_devices) {
    if (std::strncmp(d.id, q->id.device, TMD_DEVICE_ID_MAX_V01) != 0) continue;
    if (q->level > d.max_level) {
      g_refused++;
      r->resp = {1, kErrInvalidArg};
      return 0;
    }
    d.level = q->level;
    d.received++;
    return 0;
  }
  g_refused++;
  r->resp = {1, kErrNotSupported};
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {TMD_GET_MITIGATION_DEVICE_LIST_REQ_V01, get_list, 0},
    {TMD_SET_MITIGATION_LEVEL_REQ_V01, set_level, 0},
};

std::string show(const std::vector<std::string> &, std::string &) {
  std::lock_guard<std::mutex> l(g_m);
  std::string levels, received;
  for (const Device &d : g_devices) {
    const std::string key = std::string(levels.empty() ? "" : ",") + "\"" + d.id + "\":";
    levels += key + std::to_string(d.level);
    received += key + std::to_string(d.received);
  }
  return "\"levels\":{" + levels + "},\"received\":{" + received + "},\"refused\":" + std::to_string(g_refused);
}

}  // namespace

namespace modem_internal {

int tmd_start() {
  modem_bxp_service s{};
  s.svc = tmd_get_service_object_v01();
  s.instance = 0;
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

void tmd_control_register() { modem_control::add("tmd", "(levels received per mitigation device)", show); }

}  // namespace modem_internal
