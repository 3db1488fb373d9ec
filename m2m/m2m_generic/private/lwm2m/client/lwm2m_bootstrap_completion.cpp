// The end of a bootstrap (lwm2m_bootstrap_completion.h): the certification
// of what a bootstrap server wrote, the "Certificated" marker in BST/, the
// reload of the client from its working tree and the switch to the DM
// servers received, or, for a result without a usable DM server, the
// invalidation that removes CUR/ and BST/ and lets the client bootstrap
// again. Runs from the static client's periodic bootstrap check on the
// agent task that owns the context.
#include "lwm2m_bootstrap_completion.h"

#include <initializer_list>

#include "lwm2m_bootstrap_data.h"
#include "lwm2m_client.h"
#include "lwm2m_files.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_client_core";
constexpr int32_t kAclObject = 2;

const LwM2MAppConfigBlock *block_of(const Lwm2mContext *c) {
  return reinterpret_cast<const LwM2MAppConfigBlock *>(Lwm2mCore_GetConfigBlock(c));
}

uint32_t custom_mode(const Lwm2mContext *c) {
  const LwM2MAppConfigBlock *b = block_of(c);
  return b ? lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE) : 3;
}

void debug_line(const Lwm2mContext *c, const char *event) {
  if (custom_mode(c) == 3) ostrel_lwm2m_utils_debug_urc(event, 0);
}

// The bootstrap was certified: the result becomes permanent.
int32_t certified(Lwm2mContext *c) {
  int32_t result = 0;
  ostrel_lwm2m_send_srv_info(nullptr, LWM2M_SRV_BOOTSTRAPPED);
  debug_line(c, "BOOTSTRAPPED");
  Lwm2mCore_SetPersistencyEnabled(c, 0);
  if (Lwm2mCore_GetBootstrapDataToStore(c) == 1) {
    uint8_t has_acl = 0;
    if (Lwm2mCore_HasBootstrapEntryForObject(c, kAclObject, &has_acl) != 0) result = -1;
    else if (!has_acl) Lwm2mCore_LoadBootstrapFiles(c, Lwm2mCore_GetAgentDirectory(c), kAclObject);
    if (Lwm2mCore_StoreBootstrapEntries(c) != 0) result = -1;
    if (Lwm2mCore_ResetBootstrapEntries(c) != 0) result = -1;
    Lwm2mCore_SetBootstrapDataToStore(c, 0);
  }
  Lwm2mCore_SetBootstrapCompletion(c, 3);
  return result;
}

}  // namespace

extern "C" {

int32_t Lwm2mCore_HasValidServerUri(Lwm2mContext *context, uint8_t *valid) {
  if (!context || !valid) {
    LWM2M_ERROR("Invalid arguments");
    return -2;
  }
  *valid = 0;
  const LwM2MAppConfigBlock *b = block_of(context);
  for (int32_t id = Lwm2mCore_GetNextObjectInstanceId(context, LWM2M_SECURITY_OBJECT, -1); b && id >= 0 && !*valid;
       id = Lwm2mCore_GetNextObjectInstanceId(context, LWM2M_SECURITY_OBJECT, id)) {
    // Neither the configured bootstrap instance nor any other bootstrap
    // account is a DM server to register with.
    int32_t found = 0;
    if (id == int32_t(lwm2m_block_get_u16(b, LWM2M_BLOCK_BOOT_SERVER_INST))) continue;
    if (Lwm2mSecurity_IsBootstrapServer(context, id, &found) && found) continue;
    if (Lwm2mSecurity_ValidateUri(context, id) != 0) continue;
    *valid = 1;
  }
  if (!*valid) LWM2M_INFO("Unable to find a correct URI in the security server list");
  return 0;
}

int32_t Lwm2mCore_StoreBootstrapEntries(Lwm2mContext *context) {
  if (!context) {
    LWM2M_ERROR("Invalid context, bad arguments");
    return -2;
  }
  const char *dir = Lwm2mCore_GetAgentDirectory(context);
  Lwm2mList *entries = Lwm2mCore_GetBootstrapEntries(context);
  int32_t result = 0;
  for (Lwm2mList *p = entries->next; p != entries; p = p->next) {
    const auto *e = reinterpret_cast<const Lwm2mCoreBootstrapEntry *>(p);
    if (Lwm2mCore_StoreObjectInstance(dir, context, e->objectId, e->instanceId) != 0 ||
        Lwm2mCore_ObjectListAdd(dir, e->objectId, e->instanceId) != 0)
      result = -1;
  }
  return result;
}

int32_t Lwm2mCore_LoadFromFiles(Lwm2mContext *context) {
  if (!context) return -2;
  if (ostrel_lwm2m_get_agent_id(0) < 0) return -1;
  // The objects already hold what the bootstrap wrote; the working tree's
  // values are laid over them, so what the tree adds (the factory
  // instances kept in BST/) comes in as well.
  Lwm2mCore_setBootstrapRequired(context, 0);
  if (Lwm2mCore_LoadConfigFiles(context, Lwm2mCore_GetAgentDirectory(context), nullptr) == 0)
    LWM2M_INFO("Loading info from files failed. Data could be compromised");
  Lwm2mCore_SetPersistencyEnabled(context, 1);
  return 0;
}

int32_t Lwm2mCore_ResetBootstrapData(Lwm2mContext *context) {
  if (!context) {
    LWM2M_ERROR("Failed to reset BST data. INVALID ARGS");
    return -2;
  }
  if (Lwm2mSecurity_ResetAddresses(context, 0) != 0) LWM2M_INFO("Reset server addresses failed");
  // The DM accounts the bootstrap left go; the bootstrap account stays, so
  // that the next bootstrap can be asked for.
  for (int32_t o : {LWM2M_SERVER_OBJECT, kAclObject}) Lwm2mCore_Delete(context, LWM2M_REQUESTER_BOOTSTRAP, o, -1, -1, -1, true);
  Lwm2mCore_Delete(context, LWM2M_REQUESTER_BOOTSTRAP, LWM2M_SECURITY_OBJECT, -1, -1, -1, true);
  if (ostrel_lwm2m_utils_clean_persistency(Lwm2mCore_GetAgentDirectory(context), 0) != 0)
    LWM2M_INFO("Failed to reset persistency data. DATA COULD BE CORRUPTED");
  if (Lwm2mCore_ResetBootstrapEntries(context) != 0)
    LWM2M_INFO("Failed to reset BST DATA. Next bootstrap COULD BE CORRUPTED");
  Lwm2mCore_SetBootstrapDataToStore(context, 1);
  Lwm2mCore_SetUseFactoryBootstrap(context, 0);
  return 0;
}

int32_t Lwm2mCore_CheckBootstrapStatus(Lwm2mContext *context) {
  if (!context) return -2;
  switch (Lwm2mCore_GetBootstrapCompletion(context)) {
    case 2: {
      uint8_t valid = 0;
      if (Lwm2mCore_HasValidServerUri(context, &valid) != 0) valid = 0;
      if (valid && ostrel_lwm2m_cc_certify_bootstrap(uint32_t(Lwm2mCore_GetAgentId(context))) != 0) {
        LWM2M_INFO("Failed to certify bootstrap. FORCED INVALID");
        valid = 0;
      }
      if (valid) return certified(context);
      debug_line(context, "BOOTSTRAP_INVALID");
      if (Lwm2mCore_ResetBootstrapData(context) != 0) LWM2M_INFO("BST clean failed. Data could be corrupted");
      Lwm2mCore_SetBootstrapCompletion(context, 0);
      Lwm2mCore_SetBootstrapStatus(context, LWM2M_BS_FAILED);
      return 0;
    }
    case 3:
      if (Lwm2mCore_LoadFromFiles(context) != 0) LWM2M_INFO("Loading info from files failed. Data could be compromised");
      if (Lwm2mSecurity_ResetAddresses(context, 1) != 0) LWM2M_INFO("Reset Bootstrap address failed");
      Lwm2mCore_SetBootstrapStatus(context, LWM2M_BS_BOOTSTRAPPED);
      Lwm2mCore_SetBootstrapCompletion(context, 0);
      Lwm2mCore_SetUseFactoryBootstrap(context, 1);
      Lwm2mCore_SetAllServersState(context, Lwm2mRegistrationState_Register, false, false);
      return 0;
    default: return 0;
  }
}

int32_t Lwm2mCore_GetDefaultDMInstance(uint32_t agent, Lwm2mContext *context, int32_t *instance) {
  if (instance) *instance = -1;
  if (!context || !instance || ostrel_lwm2m_cc_check_task(agent, 0) != 1) {
    LWM2M_ERROR("Retrieve default DM instance fails. RES %d", -2);
    return -2;
  }
  if (agent == 1) {
    *instance = 1;
    return 0;
  }
  Lwm2mList *list = Lwm2mCore_GetServerList(context);
  for (Lwm2mList *p = list ? list->next : nullptr; p && p != list; p = p->next) {
    const auto *s = reinterpret_cast<const Lwm2mServerInfo *>(p);
    if (s->shortServerId == 65535 || s->shortServerId < 0 || s->instanceId < 0 || s->instanceId > 65535) continue;
    *instance = s->instanceId;
    return 0;
  }
  return -5;
}

int32_t ClientInitiatedBootstrapRequest(Lwm2mContext *context) {
  if (!context) {
    LWM2M_ERROR("ClientInitiatedBootstrapRequest Error %d", -2);
    return -2;
  }
  Lwm2mCore_SetBootstrapCompletion(context, 0);
  Lwm2mCore_SetBootstrapStatus(context, LWM2M_BS_TO_REQUEST);
  return 0;
}

}  // extern "C"
