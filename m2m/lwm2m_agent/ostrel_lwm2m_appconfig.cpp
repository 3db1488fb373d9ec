// The agent's configuration record and its INI file (ostrel_lwm2m_appconfig.h).
// Records come from the module-API pool and live as long as their task's
// slot holds them; a task without a slot (table full) shares one spare
// record, so asking again never leaks.
#include "ostrel_lwm2m_appconfig.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_init.h"
#include "ymra_fs.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_appconfig";
constexpr uint32_t kSectionChars = 19;  // section names are compared on these
constexpr int kMaxLineChars = 199;

constexpr const char *kCustomModes[] = {"VZW", "ATT", "TMO", "OSTREL", "DOCOMO"};

LwM2MAppConfig g_spare;
LwM2MAppConfigBlock g_spare_block;

void fill_new(LwM2MAppConfig *cfg, LwM2MAppConfigBlock *block, uint32_t slot, uintptr_t task) {
  *block = lwm2m_config_defaults;
  std::memset(cfg, 0, sizeof *cfg);
  cfg->configBlock = block;
  const uint32_t off = slot < LWM2M_NO_SLOT ? slot : uint32_t(task % LWM2M_COAP_PORT_V4);
  cfg->coapIdV4 = LWM2M_COAP_PORT_V4 + off;
  cfg->coapIdV6 = LWM2M_COAP_PORT_V6 + off;
}

uint32_t width(uint32_t type) { return type == LWM2M_KEY_U8 ? 1 : type == LWM2M_KEY_U16 ? 2 : 4; }

// The INI file through the module API's streams, a line at a time. A line
// longer than inih's room is refused whole: the rest of it is read away and
// an empty line stands in its place, so no tail of it is read as a line.
struct IniReader {
  YMRA_FS_FILE *f;
  int line;
};

char *read_line(char *str, int num, void *stream) {
  auto *r = static_cast<IniReader *>(stream);
  if (!ymra_fs_fgets(str, num, r->f)) return nullptr;
  r->line++;
  const size_t len = std::strlen(str);
  if (static_cast<int>(len) < num - 1 || str[len - 1] == '\n') return str;
  const int c = ymra_fs_fgetc(r->f);
  if (c == '\n' || c < 0) return str;  // exactly the longest line
  for (int d = c; d >= 0 && d != '\n';) d = ymra_fs_fgetc(r->f);
  LWM2M_ERROR("INI line %d longer than %d characters refused", r->line, kMaxLineChars);
  str[0] = '\n';
  str[1] = 0;
  return str;
}

}  // namespace

extern "C" {

// ---- block access ---------------------------------------------------------------
uint8_t lwm2m_block_get_u8(const LwM2MAppConfigBlock *b, uint32_t pos) { return b->bytes[pos]; }
uint16_t lwm2m_block_get_u16(const LwM2MAppConfigBlock *b, uint32_t pos) {
  return static_cast<uint16_t>(b->bytes[pos] | b->bytes[pos + 1] << 8);
}
uint32_t lwm2m_block_get_u32(const LwM2MAppConfigBlock *b, uint32_t pos) {
  return uint32_t(b->bytes[pos]) | uint32_t(b->bytes[pos + 1]) << 8 | uint32_t(b->bytes[pos + 2]) << 16 |
         uint32_t(b->bytes[pos + 3]) << 24;
}
void lwm2m_block_put_u8(LwM2MAppConfigBlock *b, uint32_t pos, uint8_t v) { b->bytes[pos] = v; }
void lwm2m_block_put_u32(LwM2MAppConfigBlock *b, uint32_t pos, uint32_t v) {
  for (uint32_t i = 0; i < 4; i++) b->bytes[pos + i] = static_cast<uint8_t>(v >> (8 * i));
}
const char *lwm2m_block_text(const LwM2MAppConfigBlock *b, uint32_t pos) {
  return reinterpret_cast<const char *>(b->bytes + pos);
}

// ---- the record --------------------------------------------------------------------
LwM2MAppConfig *ostrel_lwm2m_appconfig_get(void) {
  uint32_t slot = LWM2M_NO_SLOT;
  LwM2MAppConfig *cfg = getTaskAppConfig(0, &slot);
  if (cfg && cfg->configBlock) return cfg;
  const uintptr_t task = ostrel_lwm2m_get_current_task();
  if (slot == LWM2M_NO_SLOT) slot = ostrel_lwm2m_task_slot_get(0);
  if (slot == LWM2M_NO_SLOT) {
    if (!g_spare.configBlock) fill_new(&g_spare, &g_spare_block, slot, task);
    return &g_spare;
  }
  if (!cfg) cfg = static_cast<LwM2MAppConfig *>(ymra_os_calloc(sizeof(LwM2MAppConfig)));
  auto *block = static_cast<LwM2MAppConfigBlock *>(ymra_os_malloc(sizeof(LwM2MAppConfigBlock)));
  if (!cfg || !block) {
    ymra_os_free(block);
    LWM2M_ERROR("Failed initializing the system. HEAP ERROR");
    return nullptr;  // a record without block is kept for the next try
  }
  fill_new(cfg, block, slot, task);
  setTaskAppConfig(0, cfg);
  return cfg;
}

LwM2MAppConfigBlock *ostrel_lwm2m_appconfig_get_config_block(void) {
  LwM2MAppConfig *cfg = getTaskAppConfig(0, nullptr);
  return cfg ? cfg->configBlock : nullptr;
}

LwM2MClientInfo *ostrel_lwm2m_appconfig_get_client_info(void) {
  LwM2MAppConfig *cfg = getTaskAppConfig(0, nullptr);
  return cfg ? &cfg->clientInfo : nullptr;
}

uint32_t ostrel_lwm2m_appconfig_get_coap_id(uint8_t ipv6) {
  LwM2MAppConfig *cfg = getTaskAppConfig(0, nullptr);
  if (!cfg) {
    LWM2M_ERROR("Error. Not able to find client coap configuration");
    return ipv6 ? LWM2M_COAP_PORT_V6 : LWM2M_COAP_PORT_V4;
  }
  return ipv6 ? cfg->coapIdV6 : cfg->coapIdV4;
}

int32_t ostrel_lwm2m_appconfig_set_name(const char *text) {
  LwM2MAppConfig *cfg = getTaskAppConfig(0, nullptr);
  if (!cfg || !text || strnlen(text, LWM2M_APPCONFIG_NAME_BYTES) >= LWM2M_APPCONFIG_NAME_BYTES) return -1;
  std::memset(cfg->name, 0, sizeof cfg->name);
  std::memcpy(cfg->name, text, std::strlen(text));
  return setTaskAppConfig(0, cfg);
}

int32_t ostrel_lwm2m_appconfig_set_client(void *client) {
  LwM2MAppConfig *cfg = getTaskAppConfig(0, nullptr);
  if (!cfg) return -1;
  cfg->client = client;
  return setTaskAppConfig(0, cfg);
}

void *ostrel_lwm2m_appconfig_get_client(void) {
  LwM2MAppConfig *cfg = getTaskAppConfig(0, nullptr);
  return cfg ? cfg->client : nullptr;
}

int32_t ostrel_lwm2m_appconfig_set_persistency_check(uint8_t value) {
  LwM2MAppConfig *cfg = getTaskAppConfig(0, nullptr);
  if (!cfg) {
    LWM2M_ERROR("Set persistency check failed");
    return -1;
  }
  if (value != cfg->persistencyCheck) {
    LWM2M_INFO("Change persistency check status %s to %s", cfg->persistencyCheck == 1 ? "T" : "F",
               value == 1 ? "T" : "F");
    cfg->persistencyCheck = value;
  }
  return 0;
}

int32_t ostrel_lwm2m_appconfig_get_persistency_check(uint8_t *out) {
  LwM2MAppConfig *cfg = getTaskAppConfig(0, nullptr);
  if (!cfg || !out) {
    LWM2M_ERROR("Get persistency check failed");
    return -2;
  }
  *out = cfg->persistencyCheck;
  return 0;
}

int32_t ostrel_lwm2m_appconfig_set_pdp_managed_by_user(uint8_t value) {
  LwM2MAppConfig *cfg = getTaskAppConfig(0, nullptr);
  if (!cfg) {
    LWM2M_ERROR("Error. Not able to find task details");
    return -1;
  }
  LWM2M_INFO("Change PDP managed by user from %d to %d", (int)cfg->pdpManagedByUser, (int)value);
  cfg->pdpManagedByUser = value;
  return 0;
}

int32_t ostrel_lwm2m_appconfig_get_pdp_managed_by_user(uint8_t *out) {
  LwM2MAppConfig *cfg = getTaskAppConfig(0, nullptr);
  if (!cfg || !out) {
    LWM2M_ERROR("Error. Not able to report the required info");
    return -1;
  }
  *out = cfg->pdpManagedByUser;
  return 0;
}

static uint8_t block_byte(uint32_t pos, uint8_t without) {
  const LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  return b ? lwm2m_block_get_u8(b, pos) : without;
}

uint8_t ostrel_lwm2m_appconfig_get_atcmd_instance(void) { return block_byte(LWM2M_BLOCK_MISC_ATCMD_INSTANCE, 2); }
uint8_t ostrel_lwm2m_appconfig_get_boot_max_attempts(void) { return block_byte(LWM2M_BLOCK_BOOT_MAX_ATTEMPTS, 0); }
uint8_t ostrel_lwm2m_appconfig_get_dm_max_attempts(void) { return block_byte(LWM2M_BLOCK_DM_MAX_ATTEMPTS, 0); }
uint8_t ostrel_lwm2m_appconfig_get_dtls_max_alerts(void) { return block_byte(LWM2M_BLOCK_DTLS_MAX_ALERTS, 0); }
uint8_t ostrel_lwm2m_appconfig_get_acl_active(void) { return block_byte(LWM2M_BLOCK_ACL_ACTIVE, 0); }

uint32_t ostrel_lwm2m_appconfig_get_custom_mode(void) {
  const LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  return b ? lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE) : 3;
}

int32_t ostrel_lwm2m_appconfig_set_polling_period(uint32_t agent, uint32_t seconds) {
  if (seconds < 2) {
    LWM2M_ERROR("External polling period update failed.");
    return -2;
  }
  YMRA_OS_MTX_HANDLE mtx = ostrel_lwm2m_utils_mutex_get(LWM2M_MTX_APP_CONFIG);
  if (!mtx || ostrel_lwm2m_utils_mtx_lock(kLwm2mSrc, __LINE__, mtx) != 0) return -1;
  int32_t rc = -1;
  for (uint32_t a = 0; a < LWM2M_CARRIER_COUNT; a++) {
    if (agent != LWM2M_NO_AGENT && a != agent) continue;
    if (LwM2MAppConfig *cfg = ostrel_lwm2m_get_agent_handle(a))
      if (cfg->configBlock) {
        lwm2m_block_put_u32(cfg->configBlock, LWM2M_BLOCK_POLLING_PERIOD, seconds);
        rc = 0;
      }
  }
  ostrel_lwm2m_utils_mtx_unlock(kLwm2mSrc, __LINE__, mtx);
  if (rc != 0) LWM2M_ERROR("External polling period update failed.");
  return rc;
}

// ---- the INI file ------------------------------------------------------------------------
int32_t Lwm2mUtil_ParseUnsigned(const char *text, uint32_t *out) {
  if (!text || !out) return -2;
  // As the target's 32-bit unsigned conversion: white space and a sign
  // accepted, a negative value wraps, past 32 bits is a range error.
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (*p < '0' || *p > '9') return -2;
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(p, &end, 10);
  if (errno == ERANGE || v > 0xFFFFFFFFull) return -1;
  *out = negative ? uint32_t(0u - uint32_t(v)) : uint32_t(v);
  return 0;
}

int ostrel_lwm2m_appconfig_ini_handler(void *user, const char *section, const char *key, const char *value) {
  auto *b = static_cast<LwM2MAppConfigBlock *>(user);
  if (!b || !section || !key || !value) return 0;
  for (const Lwm2mConfigKey *r = lwm2m_config_key_table; r->type != LWM2M_KEY_END; r++) {
    const size_t n = strnlen(section, kSectionChars);  // the section cut to its first 19 characters
    if (std::strlen(r->section) != n || std::strncmp(r->section, section, n) != 0) continue;
    if (std::strcmp(r->key, key) != 0) continue;
    if (r->type == LWM2M_KEY_TEXT) {
      const size_t n = std::strlen(value);
      if (n >= r->room) {
        LWM2M_ERROR("INI value of %s longer than %u characters: default kept", key, (unsigned)(r->room - 1));
        return 1;
      }
      std::memset(b->bytes + r->position, 0, r->room);
      std::memcpy(b->bytes + r->position, value, n);
      return 1;
    }
    uint32_t v = 0;
    if (Lwm2mUtil_ParseUnsigned(value, &v) != 0) return 1;
    for (uint32_t i = 0; i < width(r->type); i++) b->bytes[r->position + i] = static_cast<uint8_t>(v >> (8 * i));
    return 1;
  }
  return 0;
}

int32_t ostrel_lwm2m_appconfig_ini_path(const char *code, char *out, uint32_t room) {
  if (!code || !out) return -1;
  const int n = std::snprintf(out, room, "%s/%s/lwm2m_%s.ini", LWM2M_ROOT_DIR, code, code);
  return n > 0 && uint32_t(n) < room ? 0 : -1;
}

void ostrel_lwm2m_appconfig_load(LwM2MAppConfigBlock *block, const char *ini_path) {
  if (!block) return;
  *block = lwm2m_config_defaults;
  int parsed = -1;
  YMRA_OS_MTX_HANDLE mtx = ostrel_lwm2m_static_get_mutex();
  if (mtx && ini_path && ostrel_lwm2m_utils_mtx_lock(kLwm2mSrc, __LINE__, mtx) == 0) {
    IniReader r{ymra_fs_fopen(ini_path, "r"), 0};
    if (r.f) {
      parsed = ini_parse_stream(read_line, &r, ostrel_lwm2m_appconfig_ini_handler, block);
      ymra_fs_fclose(r.f);
    }
    ostrel_lwm2m_utils_mtx_unlock(kLwm2mSrc, __LINE__, mtx);
  }
  if (parsed < 0) return;
  const uint32_t carrier = ostrel_lwm2m_get_carrier_index(ostrel_lwm2m_get_current_carrier_name());
  for (const Lwm2mConfigKey *r = lwm2m_config_key_table; r->type != LWM2M_KEY_END; r++)
    if (r->type == LWM2M_KEY_TEXT) {
      block->bytes[r->position + r->room - 1] = 0;
      Lwm2mUtil_StripCRLF(reinterpret_cast<char *>(block->bytes + r->position));
    }
  const char *op = lwm2m_block_text(block, LWM2M_BLOCK_OPERATOR);
  for (uint32_t i = 0; i < sizeof kCustomModes / sizeof kCustomModes[0]; i++)
    if (std::strcmp(op, kCustomModes[i]) == 0) lwm2m_block_put_u32(block, LWM2M_BLOCK_CUSTOM_MODE, i);
  if (ostrel_lwm2m_cc_check_task(lwm2m_block_get_u32(block, LWM2M_BLOCK_AGENT_ID), 1) != 1) {
    LWM2M_INFO("Fix task identifier");
    lwm2m_block_put_u32(block, LWM2M_BLOCK_AGENT_ID, carrier);
  }
  const uint32_t agent = lwm2m_block_get_u32(block, LWM2M_BLOCK_AGENT_ID);
  static constexpr int32_t kModeOfAgent[] = {3, 0, 1, -1, 2};
  if (agent < 5 && kModeOfAgent[agent] >= 0)
    lwm2m_block_put_u32(block, LWM2M_BLOCK_CUSTOM_MODE, uint32_t(kModeOfAgent[agent]));
  else
    LWM2M_INFO("LwM2M customization not found for ID: %d", (int)agent);
  if (lwm2m_block_get_u32(block, LWM2M_BLOCK_CUSTOM_MODE) == 3 && carrier == 1)
    lwm2m_block_put_u8(block, LWM2M_BLOCK_APN_CID, lwm2m_block_get_u8(block, LWM2M_BLOCK_APN_CID_VRK_VZW));
}

}  // extern "C"
