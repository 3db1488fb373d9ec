// The client setup of an agent (ostrel_lwm2m_agent_task.h): the endpoint
// name, the credentials of its custom mode, the static client with its
// local endpoints and first server, and the objects of its mode; and the
// core's port with the agent's seams, filled once.
//
// Custom modes (word 6 of the configuration block): 0 VZW, 1 ATT, 2 TMO,
// 3 the maker's own agent, 4 DOCOMO. Runs on the agent task.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "lwm2m_client.h"
#include "lwm2m_coap.h"
#include "lwm2m_dm_connect.h"
#include "lwm2m_dtls.h"
#include "lwm2m_files.h"
#include "lwm2m_observe.h"
#include "lwm2m_port.h"
#include "ostrel_dynamic_object.h"
#include "ostrel_lwm2m_agent_task.h"
#include "ostrel_lwm2m_observations.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_conn_info.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_fota.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_maker_objects.h"
#include "ostrel_lwm2m_injected.h"
#include "ostrel_lwm2m_service_mgmt.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_static.h"
#include "ostrel_lwm2m_utils.h"
#include "ostrel_lwm2m_nfyack.h"
#include "ostrel_lwm2m_sm_response.h"
#include "ostrel_service_mgmt_object.h"
#include "ostrel_sw_mgmt_object.h"
#include "ymra_cred.h"
#include "ymra_info.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_client_setup";
constexpr uint32_t kImeiBytes = 20, kMsisdnBytes = 50;
constexpr uint32_t kModeVzw = 0, kModeAtt = 1, kModeTmo = 2, kModeMaker = 3, kModeDocomo = 4;
constexpr uint32_t kDefaultMinPeriod = 1, kDefaultMaxPeriod = 60, kDisableTimeout = 86400, kHoldOff = 30;
constexpr uint32_t kDerivedChars = 64, kShortDerivedChars = 32;
constexpr uint32_t kBootstrapUriChars = 64;

const LwM2MAppConfigBlock *block() { return ostrel_lwm2m_appconfig_get_config_block(); }
uint32_t custom_mode() { return block() ? lwm2m_block_get_u32(block(), LWM2M_BLOCK_CUSTOM_MODE) : kModeMaker; }
uint8_t block_u8(uint32_t pos) { return block() ? lwm2m_block_get_u8(block(), pos) : 0; }
const char *block_text(uint32_t pos) { return block() ? lwm2m_block_text(block(), pos) : ""; }

uint32_t agent_id() { return uint32_t(ostrel_lwm2m_get_agent_id(0)); }

// The carrier's file of settings: "/lwm2m/<code>/config/credentials".
bool settings_path(char (&out)[LWM2M_PATH_BYTES]) {
  const char *code = ostrel_lwm2m_get_carrier_name(agent_id());
  if (!code) return false;
  const int n = std::snprintf(out, sizeof out, "/%s/%s/config/%s", LWM2M_ROOT_DIR, code, LWM2M_CREDENTIALS_FILE);
  return n > 0 && size_t(n) < sizeof out;
}

void copy(char *out, uint32_t size, const char *text) {
  if (!size) return;
  const size_t n = text ? std::min<size_t>(std::strlen(text), size - 1) : 0;
  if (n) std::memcpy(out, text, n);
  out[n] = 0;
}

// ---- the port --------------------------------------------------------------------------------

void port_log(const char *source, uint32_t line, uint32_t level, const char *format, va_list args) {
  ostrel_lwm2m_vlog(source, line, TC_LWM2M, level, format, args);
}
uint64_t port_now() { return Lwm2mCore_GetMsFromEpoch(); }
void port_registration(Lwm2mContext *c) { Lwm2m_UpdateRegistrationStates(c); }
int32_t port_observers_allowed(Lwm2mContext *) { return ostrel_lwm2m_sm_observers_allowed(); }
int32_t port_persistency(Lwm2mContext *, uint8_t *flag) { return ostrel_lwm2m_appconfig_get_persistency_check(flag); }
void port_activity(Lwm2mContext *c) {
  const int32_t agent = Lwm2mCore_GetAgentId(c);
  if (agent >= 0 && agent < 5) ostrel_lwm2m_primitive_send(uint32_t(agent), RESET_TOUT_IND, nullptr);
}
int32_t port_ready(Lwm2mContext *c, int32_t objectId) {
  return ostrel_lwm2m_static_is_object_ready(Lwm2mCore_GetStaticClient(c), uint32_t(objectId));
}
CoapHandle *handle_of(Lwm2mContext *c) { return static_cast<CoapHandle *>(Lwm2mCore_GetCoapContext(c)); }
int32_t port_reset_mid(Lwm2mContext *c, uint16_t mid) { return handle_of(c) ? coap_reset_mid(handle_of(c), mid) : 0; }
int32_t port_coap_params(Lwm2mContext *c, uint8_t ack, uint8_t retransmit, int32_t apply) {
  if (!apply) return coap_CheckParams(ack, retransmit);
  return handle_of(c) ? coap_set_param(handle_of(c), ack, retransmit) : -1;
}

// ---- the carrier configuration's seams ----------------------------------------------------------

CoapHandle *agent_coap(uint32_t agent) {
  auto *client = static_cast<KiriStaticClient *>(ostrel_lwm2m_get_client_of_agent(agent));
  return client ? static_cast<CoapHandle *>(client->coapContext) : nullptr;
}
int32_t seam_get_coap(uint32_t agent, uint32_t *ack, uint32_t *retransmit) {
  uint8_t a = 0, r = 0;
  CoapHandle *h = agent_coap(agent);
  if (!h || !ack || !retransmit || coap_get_param(h, &a, &r) != 0) return -1;
  *ack = a;
  *retransmit = r;
  return 0;
}
int32_t seam_set_coap(uint32_t agent, uint32_t ack, uint32_t retransmit) {
  CoapHandle *h = agent_coap(agent);
  if (!h || ack > 255 || retransmit > 255) return -1;
  return coap_set_param(h, uint8_t(ack), uint8_t(retransmit)) == 0 ? 0 : -1;
}
int32_t seam_pdp_deactivate(uint32_t agent, uint32_t cid) {
  return cid <= 255 ? ostrel_lwm2m_utils_pdp_deactivate(agent, uint8_t(cid)) : -1;
}

// ---- endpoint and credentials ---------------------------------------------------------------------

// "%s%s" of text and a suffix, derived into out (chars hexadecimal).
bool derived(const char *text, char *out, uint32_t chars) { return ostrel_lwm2m_derive_key(text, out, chars) == 0; }

int32_t psk_for_mode(KiriStaticClient *client, const char *endpoint, char *psk, char *publicKey) {
  const uint32_t mode = custom_mode();
  char imei[kImeiBytes] = {}, text[LWM2M_PUBLIC_KEY_BYTES] = {};
  switch (mode) {
    case kModeVzw: {
      char host[64] = {};
      ostrel_lwm2m_credential_setting("dm_host", host, sizeof host);
      if (ostrel_lwm2m_utils_get_imei(imei, sizeof imei) != 0) break;
      if (!Lwm2mCore_GetUseFactoryBootstrap(client->context)) {
        char msisdn[kMsisdnBytes] = {};
        ostrel_lwm2m_utils_get_msisdn(msisdn, sizeof msisdn, 1);
        std::snprintf(publicKey, LWM2M_PUBLIC_KEY_BYTES, "urn:imei-msisdn:%s-%s", imei, msisdn);
      } else {
        copy(publicKey, LWM2M_PUBLIC_KEY_BYTES, endpoint);
      }
      char key[LWM2M_PSK_BYTES] = {};
      if (Lwm2mCore_ReadBstSecretKey(key, sizeof key, Lwm2mCore_GetAgentDirectory(client->context)) == 0) {
        copy(psk, LWM2M_PSK_BYTES, key);
      } else {
        std::snprintf(text, sizeof text, "%s%s%s", publicKey, block_text(LWM2M_BLOCK_BOOT_SHORT_SERVER_ID), host);
        if (!derived(text, psk, kDerivedChars)) LWM2M_ERROR("No derived PSK");
      }
      std::memset(key, 0, sizeof key);
      break;
    }
    case kModeAtt:
      if (ostrel_lwm2m_utils_get_imei(imei, sizeof imei) != 0) {
        LWM2M_ERROR("ostrel_get_psk_info: get_imei FAILED");
        break;
      }
      if (!ostrel_lwm2m_get_carrier_name(2)) {
        LWM2M_ERROR("ostrel_get_psk_info: ATT bad pOperator");
        break;
      }
      {
        char model[32] = {}, key[48];
        ostrel_lwm2m_utils_get_model(model, sizeof model);
        std::snprintf(key, sizeof key, "identity.%s", model);
        if (ostrel_lwm2m_credential_setting(key, publicKey, LWM2M_PUBLIC_KEY_BYTES) == 0) {
          std::snprintf(key, sizeof key, "psk.%s", model);
          ostrel_lwm2m_credential_setting(key, psk, LWM2M_PSK_BYTES);
        } else {
          copy(publicKey, LWM2M_PUBLIC_KEY_BYTES, imei);
          if (!derived(imei, psk, kShortDerivedChars)) LWM2M_ERROR("No derived PSK");
        }
      }
      break;
    case kModeTmo: {
      // Without injected keys the server is the carrier's own: the maker's
      // range (Cell Based Location among it) is shown, as in mode 3.
      if (KiriStaticClient_SetHideObjectRange(client, 0) != 0) LWM2M_ERROR("Setting hide obj range failed");
      const char *identity = block_text(LWM2M_BLOCK_IDENTITY);
      copy(publicKey, LWM2M_PUBLIC_KEY_BYTES, identity[0] ? identity : endpoint);
      const char *secret = block_text(LWM2M_BLOCK_SECRET);
      if (secret[0]) copy(psk, LWM2M_PSK_BYTES, secret);
      else ostrel_lwm2m_credential_setting("default_psk", psk, LWM2M_PSK_BYTES);
      break;
    }
    case kModeMaker:
      if (KiriStaticClient_SetHideObjectRange(client, 0) != 0) LWM2M_ERROR("Setting hide obj range failed");
      {
        int32_t type = 0;
        if (ostrel_lwm2m_utils_get_tid_type(&type) == 0) {
          // The personalised keys of the credential manager.
          uint8_t record[YMRA_CRED_LWM2M_RECORD_BYTES];
          if (ymra_cred_get_lwm2m_keys(record) == 1) {
            copy(publicKey, LWM2M_PUBLIC_KEY_BYTES, reinterpret_cast<const char *>(record + YMRA_CRED_LWM2M_IDENTITY_AT));
            copy(psk, LWM2M_PSK_BYTES, reinterpret_cast<const char *>(record + YMRA_CRED_LWM2M_PSK_AT));
          } else {
            LWM2M_ERROR("Personalised LWM2M keys not readable");
          }
          std::memset(record, 0, sizeof record);
          break;
        }
        const char *id = ostrel_get_module_identifier();
        if (!id) break;
        std::snprintf(text, sizeof text, "identity:%s", id);
        if (!derived(text, publicKey, kShortDerivedChars)) break;
        if (!derived(publicKey, psk, kShortDerivedChars)) LWM2M_ERROR("No derived PSK");
      }
      break;
    case kModeDocomo:
      ostrel_lwm2m_credential_setting("carrier_identity", publicKey, LWM2M_PUBLIC_KEY_BYTES);
      ostrel_lwm2m_credential_setting("carrier_psk", psk, LWM2M_PSK_BYTES);
      break;
    default: ostrel_lwm2m_credential_setting("default_psk", psk, LWM2M_PSK_BYTES); break;
  }
  std::memset(text, 0, sizeof text);
  return 0;
}

// Bootstrap data of the client from what is stored: USE_FACTORY_BS.
void ostrel_lwm2m_client_bs_setup(KiriStaticClient *client) {
  Lwm2mBootstrapServerOut out{};
  const int8_t found = KiriStaticClient_CheckBootstrapInfo(client, &out);
  LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  if (found != -5 && b) lwm2m_block_put_u8(b, LWM2M_BLOCK_USE_FACTORY_BS, found == 0 ? 1 : 0);
  if (!block_u8(LWM2M_BLOCK_USE_FACTORY_BS)) KiriStaticClient_setBootstrapRequired(client, 1);
  // A URI that does not fit the block's field is not cut into another one.
  const size_t n = strnlen(out.url, sizeof out.url);
  if (n && n < kBootstrapUriChars && b) {
    std::memcpy(b->bytes + LWM2M_BLOCK_BOOT_SERVER_URI, out.url, n + 1);
  } else if (n) {
    LWM2M_ERROR("Bootstrap server URI of %d characters left out", (int)n);
  }
}

void ostrel_lwm2m_client_security_setup(KiriStaticClient *client, const char *endpoint, KiriServerRecord *info) {
  std::memset(info, 0, sizeof *info);
  ostrel_lwm2m_client_bs_setup(client);
  char *psk = nullptr, *publicKey = nullptr;
  ostrel_get_psk_info(client, endpoint, &psk, &publicKey);
  if (!publicKey) LWM2M_INFO("publicKey NULL");
  if (!psk) LWM2M_INFO("psk NULL");
  char uri[256];
  const char *given = block_text(LWM2M_BLOCK_BOOT_SERVER_URI);
  const bool wrap = std::strlen(given) < 5 || (std::strncmp(given, "coaps:", 6) != 0 && std::strncmp(given, "coap:", 5) != 0);
  if (wrap)
    std::snprintf(uri, sizeof uri, block_u8(LWM2M_BLOCK_DTLS_ENABLED) ? "coaps://%.64s:5684" : "coap://%.64s:5683", given);
  else
    std::snprintf(uri, sizeof uri, "%.64s", given);
  ostrel_lwm2m_client_info_fill(client, info, block_u8(LWM2M_BLOCK_BOOT_SECURITY_MODE), uri, publicKey ? publicKey : "",
                                psk ? psk : "", block_text(LWM2M_BLOCK_DM_BINDING_MODE),
                                block() ? lwm2m_block_get_u32(block(), LWM2M_BLOCK_DM_LIFETIME) : 300);
  uint32_t ssid = 0;
  Lwm2mUtil_ParseUnsigned(block_text(LWM2M_BLOCK_BOOT_SHORT_SERVER_ID), &ssid);
  info->securityShortServerId = ssid;
  info->serverShortServerId = ssid;
  KiriStaticClient_SetBootstrapShortServerId(client, block() ? lwm2m_block_get_u16(block(), LWM2M_BLOCK_BOOT_SERVER_INST) : 0);
  KiriStaticClient_SetBootstrapServerUri(client, info->serverUri);
  if (psk) std::memset(psk, 0, LWM2M_PSK_BYTES);
  ymra_os_free(psk);
  ymra_os_free(publicKey);
}

// The objects of the custom mode: the objects layer's table.
void define_objects(KiriStaticClient *client) { ostrel_lwm2m_maker_objects_setup(client); }

bool g_port_installed = false;

// A notification's outcome (1 acknowledged; 0 given up, 2 reset): the
// observations handle it, then the agent's notify-acknowledgement list
// hears of the observed path.
void (*g_notify_result)(Lwm2mContext *, const Lwm2mAddress *, uint16_t, int32_t) = nullptr;
void port_notify_result(Lwm2mContext *context, const Lwm2mAddress *address, uint16_t messageId, int32_t result) {
  const Lwm2mObserver *ob = context && address ? Lwm2mCore_LookupObserverByMessageId(context, address, messageId) : nullptr;
  const LwM2MUri path = ob ? LwM2MUri{uint16_t(ob->objectId), uint16_t(ob->instanceId), uint16_t(ob->resourceId), 0}
                           : LwM2MUri{};
  const int32_t ssid = ob ? Lwm2mSecurity_GetShsidByAddress(context, address, 1) : -1;
  if (g_notify_result) g_notify_result(context, address, messageId, result);
  if (ob && ob->resourceId >= 0)
    ostrel_lwm2m_nfyack_send_ind(uint32_t(Lwm2mCore_GetAgentId(context)), &path,
                                 uint16_t(ssid < 0 || ssid > 65535 ? 65535 : ssid),
                                 result == COAP_NOTIFY_ACKNOWLEDGED ? 1 : 0);
}

// A write that changed a value: the monitoring list hears of it.
void port_resource_changed(Lwm2mContext *, const uint16_t path[4]) {
  const LwM2MUri uri = {path[0], path[1], path[2], path[3]};
  ostrel_lwm2m_mon_send_ind(&uri);
}

}  // namespace

extern "C" {

void ostrel_lwm2m_install_port(void) {
  if (g_port_installed) return;
  Lwm2mCorePort port{};
  port.log = port_log;
  port.now_ms = port_now;
  port.set_update_registration = Lwm2m_SetUpdateRegistration;
  port.update_registration_states = port_registration;
  port.process_bootstrap = Lwm2m_UpdateBootstrapState;
  port.observers_allowed = port_observers_allowed;
  port.persistency_check = port_persistency;
  port.save_object_instance = Lwm2mCore_SaveObjectInstance;
  port.delete_object_instance_file = Lwm2mCore_DeleteObjectInstanceFile;
  port.server_activity = port_activity;
  port.maker_object_ready = port_ready;
  port.create_maker_instance = [](Lwm2mContext *c, int32_t objectId, int32_t instanceId) {
    return ostrel_lwm2m_static_create_dynamic_instance(Lwm2mCore_GetStaticClient(c), uint16_t(objectId),
                                                       uint16_t(instanceId));
  };
  port.coap_reset_mid = port_reset_mid;
  port.coap_params = port_coap_params;
  port.debug_urc = [](Lwm2mContext *context, const char *text) {
    const int32_t agent = Lwm2mCore_GetAgentId(context);
    return agent < 0 ? int32_t(LWM2M_ERR) : ostrel_lwm2m_utils_debug_urc_agent(uint32_t(agent), text, 0);
  };
  port.reset_address = [](Lwm2mContext *, const char *uri, int32_t index) { return Lwm2mCore_ResetAddress(uri, index); };
  ostrel_lwm2m_observations_port(&port);
  ostrel_lwm2m_conn_info_port(&port);
  port.resource_changed = port_resource_changed;
  // A write of "URI,kind" to the Security object (the API's server
  // insertion): the device-management connection set-up.
  port.set_server_from_text = KiriStaticClient_SetServerFromText;
  g_notify_result = port.notify_result;
  port.notify_result = port_notify_result;
  Lwm2mCore_SetPort(&port);
  const Lwm2mUpdateTimes times = {Lwm2m_GetRemainingUpdateTime, Lwm2m_GetUpdateInterval};
  ostrel_lwm2m_sm_set_update_times(&times);
  const Lwm2mCarrierSeams seams = {seam_get_coap, seam_set_coap, seam_pdp_deactivate};
  ostrel_lwm2m_cc_set_seams(&seams);
  ostrel_lwm2m_sm_set_setup_check(checkClientSetup);
  g_port_installed = true;
}

int32_t ostrel_lwm2m_credential_setting(const char *key, char *out, uint32_t size) {
  if (!key || !out || size == 0) return -1;
  out[0] = 0;
  char path[LWM2M_PATH_BYTES];
  LwM2MGenericData d{};
  if (!settings_path(path) || ostrel_lwm2m_utils_files_read(path, &d) != 0 ||
      ostrel_lwm2m_utils_generic_terminate(kLwm2mSrc, __LINE__, &d) != 0) {
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
    return -1;
  }
  const size_t klen = std::strlen(key);
  int32_t rc = -1;
  for (const char *line = reinterpret_cast<const char *>(d.data); line && *line;) {
    const char *end = std::strchr(line, '\n');
    const size_t n = end ? size_t(end - line) : std::strlen(line);
    if (n > klen && std::strncmp(line, key, klen) == 0 && line[klen] == '=') {
      size_t v = n - klen - 1;
      while (v && (line[klen + 1 + v - 1] == '\r' || line[klen + 1 + v - 1] == ' ')) v--;
      if (v && v < size) {
        std::memcpy(out, line + klen + 1, v);
        out[v] = 0;
        rc = 0;
      }
      break;
    }
    line = end ? end + 1 : nullptr;
  }
  std::memset(d.data, 0, d.size);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return rc;
}

int32_t ostrel_lwm2m_derive_key(const char *text, char *out, uint32_t chars) {
  if (!text || !out || (chars != kDerivedChars && chars != kShortDerivedChars)) return -1;
  uint8_t digest[LWM2M_DIGEST_BYTES];
  if (ostrel_lwm2m_utils_crypto_derive(text, digest) != 0) return -1;
  ostrel_lwm2m_utils_bytes_to_hexstr(out, digest, chars / 2);
  out[chars] = 0;
  std::memset(digest, 0, sizeof digest);
  return 0;
}

int32_t ostrel_init_module(char *endpoint, uint32_t size) {
  if (!endpoint || size == 0) return -1;
  const uint32_t mode = custom_mode();
  char imei[kImeiBytes] = {};
  uint32_t room = 13;
  const char *id = mode == kModeMaker ? ostrel_get_module_identifier() : nullptr;
  switch (mode) {
    case kModeVzw: room = block_u8(LWM2M_BLOCK_EP_NAME_MODE) == 1 ? 41 : 25; break;
    case kModeAtt: room = 9 + 16; break;
    case kModeMaker: room = (id && std::strlen(id) > 4 ? uint32_t(std::strlen(id)) : 4) + 1; break;
    case kModeDocomo: room = 16; break;
    case kModeTmo: room = uint32_t(std::strlen(block_text(LWM2M_BLOCK_EP_NAME))) + 1; break;
    default: break;
  }
  // An endpoint name injected for the agent comes first (the carrier's
  // configured name of mode 2 excepted).
  LwM2MGenericData injected{};
  if (ostrel_lwm2m_utils_injected_epn(agent_id(), &injected, 0) != 0) LWM2M_ERROR("ostrel_lwm2m_utils_injected_epn failed");
  const bool named = mode != kModeTmo && injected.size && injected.size < size;
  if (named) {
    std::memcpy(endpoint, injected.data, injected.size);
    endpoint[injected.size] = 0;
  }
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &injected);
  if (!named && size < room) return -1;
  if (!named) endpoint[0] = 0;
  if (!named) switch (mode) {
    case kModeVzw:
      if (ostrel_lwm2m_utils_get_imei(imei, sizeof imei) != 0) break;
      if (block_u8(LWM2M_BLOCK_EP_NAME_MODE) == 1) {
        char msisdn[kMsisdnBytes] = {};
        ostrel_lwm2m_utils_get_msisdn(msisdn, sizeof msisdn, 1);
        std::snprintf(endpoint, size, "urn:imei-msisdn:%s-%s", imei, msisdn);
      } else {
        std::snprintf(endpoint, size, "urn:imei:%s", imei);
      }
      break;
    case kModeAtt:
      if (ostrel_lwm2m_utils_get_imei(imei, sizeof imei) != 0) {
        LWM2M_ERROR("ostrel_init_module: get_imei FAILED");
        return -1;
      }
      std::snprintf(endpoint, size, "urn:imei:%s", imei);
      break;
    case kModeMaker: copy(endpoint, size, id); break;
    case kModeDocomo:
      if (ostrel_lwm2m_utils_get_imei(imei, sizeof imei) == 0) copy(endpoint, size, imei);
      break;
    case kModeTmo: copy(endpoint, size, block_text(LWM2M_BLOCK_EP_NAME)); break;
    default: copy(endpoint, size, "Ostrel_Client"); break;
  }
  uint32_t fota = 0;
  if (ostrel_lwm2m_fota_mode_get(&fota) != 0) LWM2M_ERROR("Failed retrieving fota mode");
  ostrel_lwm2m_cc_manage_ipv4_only(agent_id());
  if (!endpoint[0]) {
    LWM2M_ERROR("Invalid EP_NAME length");
    return -1;
  }
  return 0;
}

int32_t ostrel_get_psk_info(KiriStaticClient *client, const char *endpoint, char **psk, char **publicKey) {
  if (!client || !psk || !publicKey) return -1;
  *psk = static_cast<char *>(ymra_os_calloc(LWM2M_PSK_BYTES));
  *publicKey = static_cast<char *>(ymra_os_calloc(LWM2M_PUBLIC_KEY_BYTES));
  if (!*psk || !*publicKey) return -1;
  if (KiriStaticClient_SetHideObjectRange(client, 1) != 0) LWM2M_ERROR("Setting hide obj range failed");
  // Keys injected for the agent come first.
  LwM2MGenericData identity{}, key{};
  if (ostrel_lwm2m_utils_injected_sec_keys(agent_id(), &identity, &key, 0) != 0)
    LWM2M_ERROR("ostrel_lwm2m_utils_injected_sec_keys failed");
  const bool injected = identity.size && key.size;
  if (injected) {
    if (identity.size >= LWM2M_PUBLIC_KEY_BYTES) {
      LWM2M_ERROR("Customization %d: identity injected bad len", (int)custom_mode());
    } else {
      std::memcpy(*publicKey, identity.data, identity.size);
      if (key.size >= LWM2M_PSK_BYTES) LWM2M_ERROR("Customization %d: psk injected bad len", (int)custom_mode());
      else std::memcpy(*psk, key.data, key.size);
    }
  }
  for (LwM2MGenericData *d : {&identity, &key}) {
    if (d->data) std::memset(d->data, 0, d->size);
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, d);
  }
  return injected ? 0 : psk_for_mode(client, endpoint ? endpoint : "", *psk, *publicKey);
}

int32_t ostrel_lwm2m_client_info_fill(KiriStaticClient *client, KiriServerRecord *info, uint32_t securityMode,
                                      const char *uri, const char *publicKey, const char *hexPsk, const char *binding,
                                      uint32_t lifetime) {
  if (!info) return -1;
  copy(info->serverUri, sizeof info->serverUri, uri);
  info->securityMode = securityMode;
  copy(info->publicKey, sizeof info->publicKey, publicKey);
  const size_t chars = hexPsk ? std::strlen(hexPsk) : 0;
  info->secretKeyLength = 0;
  for (size_t i = 0; i + 1 < chars && info->secretKeyLength < sizeof info->secretKey; i += 2)
    info->secretKey[info->secretKeyLength++] = ostrel_lwm2m_utils_hexpair_to_byte(hexPsk + i);
  info->holdOff = kHoldOff;
  info->lifetime = lifetime;
  info->minimumPeriod = kDefaultMinPeriod;
  info->maximumPeriod = kDefaultMaxPeriod;
  info->disableTimeout = kDisableTimeout;
  info->notificationStoring = 1;
  copy(info->binding, sizeof info->binding, binding);
  if (client) KiriStaticClient_SetPskOnEndpoints(client, info->publicKey, info->secretKey, info->secretKeyLength);
  if (LwM2MClientInfo *ci = ostrel_lwm2m_appconfig_get_client_info()) {
    copy(ci->serverUri, sizeof ci->serverUri, info->serverUri);
    copy(ci->pskIdentity, sizeof ci->pskIdentity, info->publicKey);
    std::memcpy(ci->pskKey, info->secretKey, sizeof ci->pskKey);
    ci->pskKeyLength = info->secretKeyLength > sizeof ci->pskKey ? sizeof ci->pskKey : info->secretKeyLength;
  }
  return 0;
}

int32_t ostrel_lwm2m_client_create(KiriStaticClient **out, const char *endpoint, const char *dir, Lwm2mList *failed) {
  if (!out) return -1;
  KiriStaticClient *client = KiriStaticClient_New();
  *out = client;
  if (!client) return -1;
  LwM2MAppConfig *cfg = ostrel_lwm2m_appconfig_get();
  Lwm2mContext *c = client->context;
  Lwm2mCore_SetAgent(c, int32_t(agent_id()), cfg && cfg->configBlock ? cfg->configBlock->bytes : nullptr);
  Lwm2mCore_SetContentTypes(c, LWM2M_CT_TLV, LWM2M_CT_TLV);
  Lwm2mCore_SetConfigPersistent(c, 1);
  Lwm2mCore_SetPersistencyEnabled(c, 1);
  KiriStaticClient_SetLogLevel(int8_t(block_u8(LWM2M_BLOCK_LWM2M_DEBUG_LEVEL)));
  Lwm2mCore_SetDefaultContentType(c, LWM2M_CT_TLV);
  KiriStaticClient_SetEndPointName(client, endpoint);
  if (dir) KiriStaticClient_SetWorkingDir(client, dir);
  KiriServerRecord info{};
  ostrel_lwm2m_client_security_setup(client, endpoint, &info);
  KiriStaticClient_SetLocalAddress(client, "0.0.0.0", cfg ? cfg->coapIdV4 : LWM2M_COAP_PORT_V4, 0);
  KiriStaticClient_SetLocalAddress(client, "::", cfg ? cfg->coapIdV6 : LWM2M_COAP_PORT_V6, 1);
  int32_t base = int32_t(info.serverShortServerId);
  if (KiriStaticClient_Init(client, &base) != 0) return -1;
  ostrel_lwm2m_bind_disable_handler(c);
  uint32_t wd = KiriStaticClient_SetWorkingDir(client, dir ? dir : Lwm2mCore_GetAgentDirectory(c));
  if (wd == LWM2M_WD_BST) {
    const int32_t rc = ostrel_lwm2m_cc_check_bootstrap(agent_id());
    if (rc == LWM2M_NOT_CERTIFIED) LWM2M_ERROR("Bootstrap info rejected.");
    else if (rc != 0 && rc != LWM2M_NOT_THIS_DIR) LWM2M_ERROR("Missing bootstrap certification info. Check failed.");
    wd = KiriStaticClient_SetWorkingDir(client, Lwm2mCore_GetAgentDirectory(c));
  }
  const uint8_t use_factory = block_u8(LWM2M_BLOCK_USE_FACTORY_BS);
  // A certified BST/ (an uncertified one is gone by now) holds what a
  // bootstrap server gave: the client starts from it, bootstrapped.
  const bool certified_bst = wd == LWM2M_WD_BST;
  const bool bootstrap_data =
      (wd == LWM2M_WD_CUR || certified_bst || (KiriStaticClient_isBootstrapRequired(client) && wd < LWM2M_WD_BST)) &&
      (!use_factory || wd != LWM2M_WD_CUR);
  if (bootstrap_data) {
    Lwm2mCore_LoadConfigFiles(c, Lwm2mCore_GetAgentDirectory(c), failed);
    KiriStaticClient_SetSecurityServerUri(client, info.serverUri);
    if (info.secretKeyLength)
      KiriStaticClient_SetSecurityKeys(client, info.publicKey, info.secretKey, int32_t(info.secretKeyLength));
    if (certified_bst) Lwm2mCore_SetUseFactoryBootstrap(c, 1);
  } else {
    KiriStaticClient_SetFactoryBootstrapInformation(client, &info, failed);
    KiriStaticClient_SetUseFactoryBootstrapFlag(client, use_factory);
    if (wd >= LWM2M_WD_BST && wd != LWM2M_WD_NONE && !Lwm2mCore_GetUseFactoryBootstrap(c))
      Lwm2mCore_SetUseFactoryBootstrap(c, 1);
  }
  std::memset(&info, 0, sizeof info);
  if (ostrel_lwm2m_service_mgmt_init(client) != 0) LWM2M_ERROR("Failed to initialize the Service Managemnt");
  define_objects(client);
  return 0;
}

}  // extern "C"
