// Trace control on the modem stand-in (service 0x3C, instance 2 for the
// modem; the debug agent of this processor is its client): the modem's
// software trace switch, its entity and event masks, its ETM with its
// configuration text, the power processor's event routing it relays, and
// register writes into its trace blocks. The state lives here, under one
// leaf lock; nothing of it reaches the modem state record.
//
// Control sub-command: "modem trace" shows the state as JSON.
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "tracectl_v01.h"

namespace {

constexpr uint8_t kInstance = 2;  // the modem's subsystem id
constexpr char kTag[] = "7204411Q86M2";
constexpr uint32_t kEntities = 256, kEvents = 128, kGroups = 16;

struct State {
  bool swt = false;
  std::array<uint8_t, kEntities / 8> entity{};
  std::array<uint8_t, kEvents / 8> event{};
  uint8_t etm = 0, rpm_etm = 0;
  std::string etm_config = "default";
  std::array<uint64_t, kGroups> rpm_mask{};
  std::array<uint8_t, kGroups> rpm_dest{};
  std::vector<std::pair<uint32_t, uint32_t>> writes;
} g_s;
std::mutex g_m;

const bxp_idl_service_object *svc() {
  return svc_0x3c::bxp_get_service_object(TRACECTL_V01_IDL_MAJOR_VERS, TRACECTL_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
}

uint32_t word(const tracectl_req_msg_v01 *r, uint32_t i) {
  if (r->data_len < 4 * (i + 1)) return 0;
  const uint8_t *p = r->data + 4 * i;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
bool bit(const uint8_t *m, uint32_t n) { return (m[n / 8] >> (n % 8)) & 1u; }
void set_bit(uint8_t *m, uint32_t n, bool on) { m[n / 8] = (uint8_t)(on ? m[n / 8] | 1u << (n % 8) : m[n / 8] & ~(1u << (n % 8))); }

void value(tracectl_resp_msg_v01 *resp, const void *v, uint32_t n) {
  resp->value_valid = 1;
  resp->value_len = n;
  std::memcpy(resp->value, v, n);
}
void value32(tracectl_resp_msg_v01 *resp, uint32_t v) {
  const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  value(resp, b, 4);
}

int32_t on_request(void *, uint16_t id, const void *req_v, void *resp_v) {
  const auto *req = static_cast<const tracectl_req_msg_v01 *>(req_v);
  auto *resp = static_cast<tracectl_resp_msg_v01 *>(resp_v);
  std::memset(resp, 0, sizeof *resp);
  std::lock_guard<std::mutex> l(g_m);
  const uint32_t a = word(req, 0), b = word(req, 1);
  auto refuse = [&] {
    resp->resp.result = 1;
    resp->resp.error = 0x30;  // an argument out of range
    return 0;
  };
  switch (id) {
    case TRACECTL_GET_SWT_V01: value32(resp, g_s.swt); break;
    case TRACECTL_SET_SWT_V01: g_s.swt = a != 0; break;
    case TRACECTL_GET_ENTITY_V01:
      if (a >= kEntities) return refuse();
      value32(resp, bit(g_s.entity.data(), a));
      break;
    case TRACECTL_SET_ENTITY_V01:
      if (a >= kEntities) return refuse();
      set_bit(g_s.entity.data(), a, b != 0);
      break;
    case TRACECTL_GET_ENTITIES_V01: value(resp, g_s.entity.data(), (uint32_t)g_s.entity.size()); break;
    case TRACECTL_SET_ALL_ENTITIES_V01: g_s.entity.fill(a ? 0xFF : 0); break;
    case TRACECTL_GET_TAG_V01: value(resp, kTag, sizeof kTag - 1); break;
    case TRACECTL_GET_EVENT_V01:
      if (a >= kEvents) return refuse();
      value32(resp, bit(g_s.event.data(), a));
      break;
    case TRACECTL_SET_EVENT_V01:
      if (a == 0xFFFFFFFFu) g_s.event.fill(b ? 0xFF : 0);
      else if (a < kEvents) set_bit(g_s.event.data(), a, b != 0);
      else return refuse();
      break;
    case TRACECTL_RPM_EVENTS_V01:
      if (b >= kGroups || a > 1) return refuse();
      g_s.rpm_dest[b] = (uint8_t)a;
      g_s.rpm_mask[b] = (uint64_t)word(req, 3) << 32 | word(req, 2);
      break;
    case TRACECTL_WRITE_REG_V01: g_s.writes.emplace_back(a, b); break;
    case TRACECTL_GET_ETM_V01: value32(resp, g_s.etm); break;
    case TRACECTL_SET_ETM_V01: g_s.etm = a ? 1 : 0; break;
    case TRACECTL_SET_RPM_ETM_V01: g_s.rpm_etm = a ? 1 : 0; break;
    case TRACECTL_GET_ETM_CONFIG_V01: {
      const std::string name(reinterpret_cast<const char *>(req->data), strnlen(reinterpret_cast<const char *>(req->data), req->data_len));
      if (name != g_s.etm_config && name != "current") return refuse();
      value(resp, g_s.etm_config.data(), (uint32_t)std::min<size_t>(g_s.etm_config.size(), TRACECTL_VALUE_MAX_V01 - 1));
      break;
    }
    case TRACECTL_SET_ETM_CONFIG_V01:
      g_s.etm_config.assign(reinterpret_cast<const char *>(req->data), strnlen(reinterpret_cast<const char *>(req->data), req->data_len));
      break;
    default: return refuse();
  }
  return 0;
}

#define ROW(id) {id, on_request, 0}
const modem_bxp_msg_handler kHandlers[] = {
    ROW(32), ROW(33), ROW(34), ROW(35), ROW(36), ROW(37), ROW(38), ROW(39),
    ROW(40), ROW(41), ROW(42), ROW(43), ROW(44), ROW(45), ROW(46), ROW(47),
};
#undef ROW

std::string show(const std::vector<std::string> &, std::string &) {
  std::lock_guard<std::mutex> l(g_m);
  uint32_t entities = 0, events = 0;
  for (uint32_t i = 0; i < kEntities; i++) entities += bit(g_s.entity.data(), i);
  for (uint32_t i = 0; i < kEvents; i++) events += bit(g_s.event.data(), i);
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "\"swt\":%d,\"entities\":%u,\"events\":%u,\"etm\":%u,\"rpm_etm\":%u,\"etm_config\":\"%s\",\"writes\":%zu",
                g_s.swt ? 1 : 0, entities, events, g_s.etm, g_s.rpm_etm, control::json_escape(g_s.etm_config).c_str(),
                g_s.writes.size());
  return buf;
}

}  // namespace

namespace modem_internal {

int tracectl_start() {
  {
    std::lock_guard<std::mutex> l(g_m);
    g_s = State{};
  }
  modem_bxp_service s{};
  s.svc = svc();
  s.instance = kInstance;
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

void tracectl_control_register() { modem_control::add("trace", "(the modem's trace-control state)", show); }

}  // namespace modem_internal
