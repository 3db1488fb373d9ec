// The readers the maker's objects use for the radio, the serving cell,
// eDRX, the SMS reference and the PDP contexts (ostrel_lwm2m_connectivity.h),
// over the module API's network and PDP services. Every call is synchronous
// on the caller's task. The radio-off period is the disable-radio period's
// (ostrel_lwm2m_radio.h).
#include <cstring>

#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_info.h"
#include "ymra_net.h"
#include "ymra_pdp.h"
#include "zelt.h"

namespace {

// Turns the module API's radio and PDP answers into the agent's convention: 0 for success, -1 for
// a failed request, -2 for a missing or unusable argument, with yes/no questions answered 1 or 0.
// The signal readers each make a fresh request and pick their bytes from one raw answer, and the
// cell readers share the registration status in the same way. The PDP calls use the handle stored
// for the current task, so the context service must have been initialised there first, or they
// answer -1.
constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_cellular";
constexpr uint32_t kSignalOp = 1, kOperatorOp = 3, kRegStatusOp = 6;
constexpr uint8_t kNoRat = 0xFF;
constexpr uint8_t kGsm = 0;

// RAT 7 counts as LTE here although ostrel_lwm2m_utils_rat_to_bearer has no bearer for it, so a
// link quality can be available while the network bearer is not.
bool is_lte(uint8_t rat) { return rat >= 7 && rat <= 9; }

// The signal answer as the network utilities lay it out: result, RAT,
// RSSI, a pad byte, then the LTE detail (RSRQ, pad, RSRP and SNR as 16
// bits).
struct SignalAnswer {
  uint8_t bytes[16];
};

// Three things must hold: the request succeeded, the result byte is 0 and a RAT is present. The
// return value matters because a zeroed buffer alone would look like a good GSM answer.
bool signal(SignalAnswer &a) {
  std::memset(&a, 0, sizeof a);
  return ymra_net_utils_request(kSignalOp, a.bytes, nullptr) == 1 && a.bytes[0] == 0 && a.bytes[1] != kNoRat;
}

bool reg_status(YMRA_NET_REG_STATUS_INFO &r) {
  r = {};
  return ymra_net_utils_get_reg_status(&r) == 1 && r.result == 0;
}

ymra_pdp_handle pdp() { return reinterpret_cast<ymra_pdp_handle>(ostrel_lwm2m_get_task_data(0, LWM2M_H_PDP)); }

}  // namespace

extern "C" {

// The RSSI byte is a magnitude, so 71 is answered as -71.
int32_t ostrel_lwm2m_utils_get_signal_strength(int32_t *out) {
  if (!out) return -2;
  SignalAnswer a;
  if (!signal(a)) return -1;
  *out = -int32_t(a.bytes[2]);
  return 0;
}

// GSM: the error-rate request's value, only while GSM answers it.
int32_t ostrel_lwm2m_utils_get_gsm_link_quality(int32_t *out) {
  if (!out) return -2;
  YMRA_NET_BER b{};
  if (ymra_net_utils_get_ber(&b) != 1 || b.result != 0 || b.rat != kGsm) return -1;
  *out = int32_t(b.value);
  return 0;
}

// LTE: the RSRQ of the signal answer, only when that answer is LTE's (a
// technology change between the two requests gives no value).
int32_t ostrel_lwm2m_utils_get_lte_link_quality(int32_t *out) {
  if (!out) return -2;
  // The RSRQ in byte 4 is a magnitude too: 11 is answered as -11.
  SignalAnswer a;
  if (!signal(a) || !is_lte(a.bytes[1])) return -1;
  *out = -int32_t(a.bytes[4]);
  return 0;
}

int32_t ostrel_lwm2m_utils_get_link_quality(int32_t *out) {
  if (!out) return -2;
  uint8_t rat = kNoRat;
  int32_t rc = ostrel_lwm2m_utils_get_rat(&rat);
  if (rc == 0) {
    // Each reader checks the technology again in its own answer. A RAT that is neither GSM nor LTE
    // gives -1.
    rc = rat == kGsm   ? ostrel_lwm2m_utils_get_gsm_link_quality(out)
         : is_lte(rat) ? ostrel_lwm2m_utils_get_lte_link_quality(out)
                       : -1;
  }
  if (rc != 0) LWM2M_ERROR("GET LINK QUALITY FAILED %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_utils_get_sinr(int32_t *out) {
  if (!out) return -2;
  SignalAnswer a;
  if (!signal(a)) return -1;
  int16_t snr;
  // Copied because the byte array promises no 16-bit alignment. The value is in tenths and the
  // division drops the fraction towards zero: 125 gives 12 and -37 gives -3.
  std::memcpy(&snr, a.bytes + 8, 2);
  *out = snr / 10;
  return 0;
}

int32_t ostrel_lwm2m_utils_get_cell_id(uint32_t *out) {
  if (!out) return -2;
  YMRA_NET_REG_STATUS_INFO r;
  if (!reg_status(r)) return -1;
  *out = r.cell_id;
  return 0;
}

int32_t ostrel_lwm2m_utils_get_lac_tac(uint32_t *out) {
  if (!out) return -2;
  YMRA_NET_REG_STATUS_INFO r;
  if (!reg_status(r)) return -1;
  *out = r.area;
  return 0;
}

// The MNC comes first. Both parameters have the same type, so swapped arguments would compile
// unnoticed.
int32_t ostrel_lwm2m_utils_get_smnc_smcc(uint32_t *mnc, uint32_t *mcc) {
  if (!mnc || !mcc) return -2;
  YMRA_NET_OPERATOR o{};
  if (ymra_net_utils_request(kOperatorOp, &o, nullptr) != 1 || o.result != 0) {
    LWM2M_ERROR("Error retrieving network operator info.");
    return -1;
  }
  *mnc = o.mnc;
  *mcc = o.mcc;
  return 0;
}

// Only the bearer in use is reported, so the count is 1 whatever the capacity. When the current
// RAT maps to no bearer, the call fails and both outputs stay untouched.
int32_t ostrel_lwm2m_utils_get_available_bearers(uint32_t *bearers, uint32_t capacity, uint32_t *count) {
  if (!bearers || !count || capacity == 0) return -2;
  uint32_t b = 0;
  if (ostrel_lwm2m_utils_get_network_bearer(&b) != 0) return -1;
  bearers[0] = b;
  *count = 1;
  return 0;
}

// These are the bearers that RAT 8 and 9 map to.
int32_t ostrel_lwm2m_utils_is_bearer_supported(uint32_t bearer) { return bearer == 6 || bearer == 7 ? 1 : 0; }

int32_t ostrel_lwm2m_utils_get_access_technology(uint8_t *out) {
  if (!out) return -2;
  return ostrel_lwm2m_utils_get_rat(out) == 0 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_get_edrx(uint8_t accessType, uint8_t *value, uint8_t *enabled) {
  if (!value || !enabled) return -2;
  YMRA_NET_EDRX e{};
  // The enabled flag is derived from the value: a value of 0 reads as disabled.
  if (ymra_net_utils_get_edrx(accessType, &e) != 1 || e.result != 0) return -1;
  *value = e.value;
  *enabled = e.value != 0 ? 1 : 0;
  return 0;
}

int32_t ostrel_lwm2m_utils_set_edrx(uint8_t accessType, uint8_t value, uint8_t enabled) {
  return ymra_net_utils_set_edrx(accessType, value, enabled) == 1 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_get_sms_reference(uintptr_t task, uint32_t *out) {
  if (!out) return -2;
  uint32_t v = 0;
  if (ostrel_lwm2m_utils_get_smss_value(&task, &v) != 0) {
    LWM2M_ERROR("Error retrieving SMSS");
    return -1;
  }
  *out = v & 0xFFu;
  return 0;
}

int32_t ostrel_lwm2m_utils_get_apn(uint8_t cid, char *buffer, uint32_t size) {
  if (!buffer || size == 0) return -2;
  return pdp() && ymra_pdp_APN_get(pdp(), cid, buffer, size) == 1 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_set_apn(uint8_t cid, const char *apn) {
  // At most 63 characters, which leaves room for a terminator in 64 bytes.
  if (!apn || std::strlen(apn) >= 64) return -2;
  return pdp() && ymra_pdp_APN_set(pdp(), cid, apn) == 1 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_pdp_is_active(uint8_t cid) { return ostrel_lwm2m_utils_pdp_get_state(cid) == 1 ? 1 : 0; }

int32_t ostrel_lwm2m_utils_pdp_get_enabled(uintptr_t task, uint8_t cid, uint8_t *flag) {
  if (!flag) return -2;
  return ostrel_lwm2m_utils_pdp_get_enable_status(&task, cid, flag) == 0 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_pdp_set_state(uintptr_t task, uint8_t cid, uint8_t on) {
  const int32_t agent = ostrel_lwm2m_get_agent_id(task);
  // Checked while still signed, as a negative id would turn into a huge agent number in the casts
  // below.
  if (agent < 0 || agent > 4) return -1;
  // 0 does not prove the context changed. Activation also answers 0 when it holds a context down,
  // and deactivation when the context is not the agent's own.
  return (on ? ostrel_lwm2m_utils_pdp_activate(uint32_t(agent), cid) : ostrel_lwm2m_utils_pdp_deactivate(uint32_t(agent), cid)) == 0
             ? 0
             : -1;
}

int32_t ostrel_lwm2m_utils_pdp_get_event_time(uint8_t cid, uint8_t establishment, uint64_t *ms) {
  if (!ms) return -2;
  // Any non-zero flag becomes 1, because the time table refuses events above 1.
  return ostrel_lwm2m_utils_pdp_get_last_action_time(cid, establishment ? 1 : 0, ms) == 0 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_pdp_get_pdn_type(uint8_t cid, uint8_t *type) {
  if (!type) return -2;
  return pdp() && ymra_pdp_type_get(pdp(), cid, type) == 1 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_pdp_set_pdn_type(uint8_t cid, uint8_t type) {
  return pdp() && ymra_pdp_type_set(pdp(), cid, type) == 1 ? 0 : -1;
}

}  // extern "C"
