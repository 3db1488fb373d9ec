// The empty forms of the services still to come (ostrel_lwm2m_forms.h),
// all in this one file: what the agents do without them.
#include "ostrel_lwm2m_forms.h"

#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"
#include "ostrel_lwm2m_whitelist.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_forms";

}  // namespace

extern "C" {

// ---- DTLS: the PSK on the endpoints is not set from here.
int32_t KiriStaticClient_SetPskOnEndpoints(void *, const char *, const uint8_t *, uint32_t) { return 0; }

// ---- observations: no critical resources.
const uint16_t *ostrel_lwm2m_service_mgmt_get_critical(void *, uint32_t *count) {
  if (count) *count = 0;
  return nullptr;
}

// ---- custom objects, the service list.
int32_t ostrel_lwm2m_custom_objects_load(void *, Lwm2mList *) { return 0; }
int32_t ostrel_lwm2m_service_mgmt_init(void *) { return 0; }
int32_t ostrel_lwm2m_service_mgmt_pdp_user_disable(void *) { return 0; }

// ---- the send gate: every send is allowed.
int32_t ostrel_lwm2m_send_allowed(void) { return 1; }

// ---- debug lines (none sent), per-task optional services (all in their
// wanted state), the firmware-update synchronisation files and the APN
// fallback (nothing to do).
int32_t ostrel_lwm2m_utils_debug_urc(const char *, int32_t) { return -1; }
int32_t ostrel_lwm2m_utils_debug_urc_agent(const char *, int32_t, uint32_t) { return -1; }
int32_t ostrel_lwm2m_agent_optional_services(uint32_t, uint8_t) { return 0; }
int32_t ostrel_lwm2m_utils_fota_clear_sync(uint32_t) { return 0; }
int32_t ostrel_lwm2m_apn_fallback_check(void *) { return 0; }
uintptr_t ostrel_lwm2m_sms_push_register(void) { return 0; }
int32_t ostrel_lwm2m_sms_push_pending(void) { return 0; }

// ---- the maker's objects (subsystem 16).
int32_t ostrel_lwm2m_maker_object_define(void *, uint32_t) { return 0; }
// Of the Device object, only the values it keeps in the shared whitelist
// group are there: applications set and read them with the LWM2M API.
int32_t ostrel_lwm2m_maker_object_init(void *, uint32_t objectId) {
  if (objectId == 3) ostrel_lwm2m_whitelist_device_defaults(0);
  return 0;
}
int32_t ostrel_firmware_object_get_refresh_period(void *, uint32_t *seconds) {
  if (seconds) *seconds = 0;
  return 0;
}
int32_t ostrel_firmware_object_refresh_state(void *) { return 0; }
int32_t ostrel_sw_mgmt_object_get_refresh_period(void *, uint32_t *seconds) {
  if (seconds) *seconds = 0;
  return 0;
}
int32_t Ostrel_SwMgmObject_refreshState(void *) { return 0; }
int32_t ostrel_att_conn_ext_update_apn_retry(void *, uint16_t, uint8_t, uint8_t *flag, uint32_t *word) {
  if (flag) *flag = 0;
  if (word) *word = 0;
  return 0;
}
int32_t ostrel_att_conn_ext_reset_apn_retry(void *, uint16_t, uint8_t) { return 0; }
int32_t ostrel_lwm2m_firmware_object_has_client(void) { return 0; }

}  // extern "C"
