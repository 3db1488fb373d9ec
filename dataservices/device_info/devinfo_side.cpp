// The device-information service's side clients A to E (services 0x49,
// 0x53, 0x2A, 0x4F, 0x09), their queries (items 35, 47, 48, 80) and the
// indication handlers of B (dev_info_ind_generic: items 47 and 48), C
// (item 35 and the service state), D (dev_info_ind_53: item 68) and E
// (dev_info_ind_46: item 69).
//
// Each client is a handle and a user count. Its descriptor is asked with
// the client's own interface version and library version 6; a service
// without one stays unbound with a message. After binding, C registers
// for the mode indication (message 37) and D and E make the mutex their
// handler delivers under. Only the start-up task starts them; nothing in
// the image stops them.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "device_info_clients.h"
#include "devinfo_internal.h"
#include "ds_services_v01.h"
#include "side_services_v01.h"
#include "snsr_service_v01.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

using Descriptor = const bxp_idl_service_object *(*)(uint32_t major, uint32_t minor, uint32_t library);

struct SideClient {
  char name;
  uint32_t service, major, minor;
  Descriptor descriptor;
  bxp_client_ind_cb ind;
  devinfo::device_info_client_t &c;
  zelt_mutex_t mutex;             // D and E: their handler's
  std::atomic<bool> mutex_ready;  // set once the mutex exists
};

// Client A's record carries one more word in front: the count of enables
// that the positioning layer keeps for the same client (this file never
// touches it).
struct device_info_client_a_t {
  uint32_t enable_count;
  devinfo::device_info_client_t client;
};
device_info_client_a_t g_client_a{};
devinfo::device_info_client_t g_client_b, g_client_c, g_client_d, g_client_e;

void dev_info_ind_generic(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *);
void ind_2a(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *);
void dev_info_ind_53(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *);
void dev_info_ind_46(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *);

SideClient g_side[] = {
    {'A', IIP6_SERVICE_ID_V01, 1, 9, svc_0x49::bxp_get_service_object, nullptr, g_client_a.client, {}, {}},
    {'B', SNSR_SERVICE_ID_V01, 1, 2, svc_0x53::bxp_get_service_object, dev_info_ind_generic, g_client_b, {}, {}},
    {'C', SVC2A_SERVICE_ID_V01, 1, 23, svc_0x2a::bxp_get_service_object, ind_2a, g_client_c, {}, {}},
    {'D', SVC4F_SERVICE_ID_V01, 1, 2, svc_0x4f::bxp_get_service_object, dev_info_ind_53, g_client_d, {}, {}},
    {'E', VOICE_SERVICE_ID_V02, 2, 104, svc_0x09::bxp_get_service_object, dev_info_ind_46, g_client_e, {}, {}},
};

SideClient &side(char name) { return g_side[name - 'A']; }

// The two bytes item 35 and C's indication keep: written by either thread,
// read by whoever asks.
std::atomic<uint8_t> service_state{0}, service_mode{0};

// The clients, D's and E's mutexes (objects of the boot's kernel) and the
// service state belong to one boot: a later boot binds and makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_client_a = {};
  for (SideClient &s : g_side) {
    s.c = {};
    s.mutex = zelt_mutex_t{};
    s.mutex_ready = false;
  }
  service_state = 0;
  service_mode = 0;
});

// The rule item 35 and C's indication share: the value of the mode the
// modem reports, storing the service state (and mode) it implies.
int apply_mode(uint32_t state, uint64_t mode_mask) {
  switch (state) {
    case 3:
      service_state = 1;
      if (mode_mask == 0x1000) {
        service_mode = 6;
        return 6;
      }
      if (mode_mask == 0x2000) {
        service_mode = 5;
        return 5;
      }
      return 0;
    case 2: service_state = 2; return 2;
    case 1: service_state = 3; return 3;
    default: return 0;
  }
}

constexpr uint16_t kItemRadioMode = 35, kItemSensorB = 47, kItemSensorA = 48, kItemSvc4fState = 68,
                   kItemVoiceRecord = 69;

// C's further step: register for the mode indication (six zero bytes).
void register_mode(SideClient &s, void *req, void *resp) {
  std::memset(req, 0, sizeof(svc2a_register_req_msg_v01));
  std::memset(resp, 0, sizeof(side_result_resp_msg_v01));
  const int e = bxp_client_send_msg_sync(s.c.handle, SVC2A_REGISTER_REQ_V01, req, sizeof(svc2a_register_req_msg_v01),
                                         resp, sizeof(side_result_resp_msg_v01), devinfo::kTimeoutMs);
  if (e < 0) DEVINFO_LOG(DEVINFO_ERR, "device info: client C registration failed (%d)", e);
}

void side_start(SideClient &s) {
  // C's two buffers come first; without them it does nothing at all.
  void *c_req = nullptr, *c_resp = nullptr;
  if (s.name == 'C') {
    c_req = std::malloc(sizeof(svc2a_register_req_msg_v01));
    c_resp = std::malloc(sizeof(side_result_resp_msg_v01));
    if (!c_req || !c_resp) {
      std::free(c_req);
      std::free(c_resp);
      return;
    }
  }
  bxp_client_os_params wait{};
  s.c.users++;
  if (!s.c.handle) {
    const bxp_idl_service_object *svc = s.descriptor(s.major, s.minor, BXP_IDL_LIB_VERSION);
    if (!svc) {
      DEVINFO_LOG(DEVINFO_ERR, "device info: client %c: no service 0x%x of version %u.%u (library %u)", s.name,
                  (unsigned)s.service, (unsigned)s.major, (unsigned)s.minor, (unsigned)BXP_IDL_LIB_VERSION);
    } else {
      const int e =
          bxp_client_init_wait(svc, BXP_CLIENT_INSTANCE_ANY, s.ind, nullptr, &wait, devinfo::kTimeoutMs, &s.c.handle);
      if (e != BXP_NO_ERR) {
        s.c.handle = 0;
        if (s.name != 'A') DEVINFO_LOG(DEVINFO_ERR, "device info: client %c not bound (%d)", s.name, e);
      } else if (s.name == 'C') {
        register_mode(s, c_req, c_resp);
      } else if ((s.name == 'D' || s.name == 'E') && !s.mutex_ready) {
        DEVINFO_LOG(DEVINFO_MED, "device info: client %c bound", s.name);
        s.mutex_ready = zelt_pimutex_init(&s.mutex) == 0;
      }
    }
  }
  std::free(c_req);
  std::free(c_resp);
}

void side_stop(SideClient &s) {
  if (s.c.users) s.c.users--;
  if (!s.c.handle || s.c.users) return;
  const int e = bxp_client_release(s.c.handle);
  if (e == BXP_NO_ERR) s.c.handle = 0;
  if (s.name <= 'B' || e == BXP_NO_ERR)
    DEVINFO_LOG(DEVINFO_MED, "device info: client %c released (%d)", s.name, e);
}

// B's indication: the sensor service's values, the first as item 48 and
// the second as item 47 (the state words 9 and 11 that message 2 answers
// with), each as decimal text.
void dev_info_ind_generic(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *) {
  if (id != SNSR_VALUES_IND_V01) return;
  snsr_values_msg_v01 m{};
  if (bxp_msg_decode(h, BXP_IDL_IND, id, buf, len, &m, sizeof m) != BXP_NO_ERR) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: client B indication dropped");
    return;
  }
  if (m.v1_valid) devinfo::deliver_decimal(kItemSensorA, m.v1, false);
  if (m.v2_valid) devinfo::deliver_decimal(kItemSensorB, m.v2, false);
}

void ind_2a(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *) {
  if (id != SVC2A_MODE_IND_V01) return;
  svc2a_mode_ind_msg_v01 m{};
  if (bxp_msg_decode(h, BXP_IDL_IND, id, buf, len, &m, sizeof m) != BXP_NO_ERR || !m.info_valid) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: client C indication dropped");
    return;
  }
  plix_Device_Info_Record r;
  devinfo::set_int(r, kItemRadioMode, apply_mode(m.info.state, m.info.mode_mask));
  devinfo::device_info_notify_all(r, 1ull << devinfo::mask_bit(kItemRadioMode));
}

// D's and E's indications: one record of the service's bytes, delivered
// under the client's mutex so deliveries keep the modem's order.
void deliver_block(SideClient &s, uint16_t item, uint8_t type, const void *block) {
  if (!s.mutex_ready) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: client %c indication before its mutex", s.name);
    return;
  }
  zelt_pimutex_guard l(s.mutex);
  plix_Device_Info_Record r{};
  r.id = (uint8_t)item;
  r.type = type;
  r.value.addr = reinterpret_cast<uintptr_t>(block);
  devinfo::device_info_notify_apps(r, 1ull << devinfo::mask_bit(item), 0);
}

void dev_info_ind_53(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *) {
  svc4f_state_ind_msg_v01 m{};
  if (id != SVC4F_STATE_IND_V01 || bxp_msg_decode(h, BXP_IDL_IND, id, buf, len, &m, sizeof m) != 0) return;
  deliver_block(side('D'), kItemSvc4fState, DEVINFO_TYPE_REC1, &m.state);
}

void dev_info_ind_46(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *) {
  voice_record_ind_msg_v02 m{};
  if (id != VOICE_RECORD_IND_V02 || bxp_msg_decode(h, BXP_IDL_IND, id, buf, len, &m, sizeof m) != 0)
    return;
  deliver_block(side('E'), kItemVoiceRecord, DEVINFO_TYPE_REC5, m.record);
}

}  // namespace

namespace devinfo {

// Word 9 or 11 of message 2's answer (items 48 and 47).
int side_state_word(uint32_t word, int64_t &out) {
  uint32_t *r = device_info_fetch_items47_48();
  if (!r) return DEVINFO_FAILED;
  out = (int32_t)r[word];
  std::free(r);
  return DEVINFO_OK;
}

}  // namespace devinfo

void client_a::device_info_client_start() { side_start(side('A')); }
void client_a::device_info_client_stop() { side_stop(side('A')); }
void client_b::device_info_client_start() { side_start(side('B')); }
void client_b::device_info_client_stop() { side_stop(side('B')); }
void client_c::device_info_client_start() { side_start(side('C')); }
void client_c::device_info_client_stop() { side_stop(side('C')); }
void client_d::device_info_client_start() { side_start(side('D')); }
void client_d::device_info_client_stop() { side_stop(side('D')); }
void client_e::device_info_client_start() { side_start(side('E')); }
void client_e::device_info_client_stop() { side_stop(side('E')); }

extern "C" {

uint32_t *device_info_fetch_items47_48(void) {
  const bxp_client_handle h = side('B').c.handle;
  if (!h) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: items 47/48: client B not bound");
    return nullptr;
  }
  constexpr uint32_t kWords = 2 + SNSR_STATE_WORDS_V01;  // 56 bytes
  auto *out = static_cast<uint32_t *>(std::calloc(kWords, sizeof(uint32_t)));
  snsr_empty_req_msg_v01 req{};
  snsr_get_state_resp_msg_v01 r{};
  const int e = bxp_client_send_msg_sync(h, SNSR_GET_STATE_REQ_V01, &req, sizeof req, &r, sizeof r, devinfo::kTimeoutMs);
  if (!out || e != BXP_NO_ERR || r.resp.result != 0 || !r.words_valid) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: client B state failed (%d, %u, %u)", e, r.resp.result, r.resp.error);
    std::free(out);
    return nullptr;
  }
  out[0] = r.resp.result;
  out[1] = r.resp.error;
  for (uint32_t i = 0; i < SNSR_STATE_WORDS_V01; i++) {
    const uint8_t *b = r.words + 4 * i;
    out[2 + i] = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  }
  return out;
}

int device_info_svc53_send_msg1(void) {
  const bxp_client_handle h = side('B').c.handle;
  if (!h) return -1;
  // The request's one set field: indications of every sensor on.
  snsr_enable_ind_req_msg_v01 req{};
  req.report_all_valid = 1;
  req.report_all = 1;
  snsr_result_resp_msg_v01 r{};
  const int e = bxp_client_send_msg_sync(h, SNSR_ENABLE_IND_REQ_V01, &req, sizeof req, &r, sizeof r, devinfo::kTimeoutMs);
  if (e != BXP_NO_ERR || r.resp.result != 0) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: sensor message 1 failed (%d, %u)", e, r.resp.result);
    return -1;
  }
  return 0;
}

uint32_t *device_info_fetch_item80(void) {
  const bxp_client_handle h = side('A').c.handle;
  if (!h) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: item 80: client A not bound");
    return nullptr;
  }
  auto *rec = static_cast<uint32_t *>(std::calloc(9, sizeof(uint32_t)));
  auto *req = static_cast<side_empty_req_msg_v01 *>(std::calloc(1, sizeof(side_empty_req_msg_v01)));
  auto *resp = static_cast<iip6_get_feature_resp_msg_v01 *>(std::calloc(1, sizeof(iip6_get_feature_resp_msg_v01)));
  bool ok = false;
  if (rec && req && resp) {
    const int e =
        bxp_client_send_msg_sync(h, IIP6_GET_FEATURE_REQ_V01, req, sizeof *req, resp, sizeof *resp, devinfo::kTimeoutMs);
    if (e != BXP_NO_ERR || resp->resp.result != 0)
      DEVINFO_LOG(DEVINFO_ERR, "device info: item 80 failed (%d, error %d)", e, (int)resp->resp.error);
    else if (!resp->value_valid)
      DEVINFO_LOG(DEVINFO_ERR, "device info: item 80: no value");
    else {
      rec[8] = 1;
      rec[0] = resp->value;
      ok = true;
    }
  }
  std::free(req);
  std::free(resp);
  if (ok) return rec;
  std::free(rec);
  return nullptr;
}

int device_info_fetch_item35(void) {
  auto *req = static_cast<side_empty_req_msg_v01 *>(std::calloc(1, sizeof(side_empty_req_msg_v01)));
  auto *resp = static_cast<svc2a_get_mode_resp_msg_v01 *>(std::calloc(1, sizeof(svc2a_get_mode_resp_msg_v01)));
  int value = -1;
  if (req && resp) {
    const int e = bxp_client_send_msg_sync(side('C').c.handle, SVC2A_GET_MODE_REQ_V01, req, sizeof *req, resp,
                                           sizeof *resp, devinfo::kTimeoutMs);
    if (e < 0) {
      DEVINFO_LOG(DEVINFO_ERR, "device info: item 35 failed (%d)", e);
    } else {
      DEVINFO_LOG(DEVINFO_LOW, "device info: item 35: service state %u", (unsigned)service_state.load());
      value = resp->resp.result == 0 && resp->info_valid ? apply_mode(resp->info.state, resp->info.mode_mask) : 0;
    }
  }
  std::free(req);
  std::free(resp);
  return value;
}

void device_info_service_state(uint8_t *state, uint8_t *mode) {
  if (state) *state = service_state;
  if (mode) *mode = service_mode;
}

}  // extern "C"
