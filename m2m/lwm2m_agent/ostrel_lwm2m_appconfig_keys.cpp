// The configuration block's key table and its built-in defaults, as data:
// one row per INI key at its fixed position, then "END_CONFIG". The
// defaults block is computed from the same rows at compile time.
#include <array>
#include <cstddef>

#include "ostrel_lwm2m_appconfig.h"

namespace {

struct Row {
  const char *section;
  const char *key;
  uint32_t type;
  uint32_t position;
  uint32_t room;
  uint32_t number;  // default of a number row
  const char *text; // default of a text row
};

constexpr Row num(const char *s, const char *k, uint32_t type, uint32_t pos, uint32_t def) {
  return {s, k, type, pos, 0, def, nullptr};
}
constexpr Row txt(const char *s, const char *k, uint32_t pos, uint32_t room, const char *def) {
  return {s, k, LWM2M_KEY_TEXT, pos, room, 0, def};
}

constexpr uint32_t U8 = LWM2M_KEY_U8, U16 = LWM2M_KEY_U16, U32 = LWM2M_KEY_U32;
constexpr const char *G = "GENERAL", *SEC = "SECURITY_OBJECT", *SRV = "SERVER_OBJECT", *MISC = "MISC_OBJECTS",
                     *PW = "POWER";

constexpr Row kRows[] = {
    // AGENT_ID is a 32-bit field of which the key writes the low byte.
    num(G, "AGENT_ID", U8, LWM2M_BLOCK_AGENT_ID, 6),
    num(G, "AGENT_RUN_OUT", U8, LWM2M_BLOCK_AGENT_RUN_OUT, 0),
    num(G, "AGENT_DEV_INFO", U8, LWM2M_BLOCK_AGENT_DEV_INFO, 0),
    num(G, "APN_CID", U8, LWM2M_BLOCK_APN_CID, 2),
    num(G, "APN_CID_VRK_VZW", U8, LWM2M_BLOCK_APN_CID_VRK_VZW, 3),
    num(G, "DTLS_ENABLED", U8, LWM2M_BLOCK_DTLS_ENABLED, 1),
    txt(G, "OPERATOR", LWM2M_BLOCK_OPERATOR, 11, "VZW"),
    txt(G, "EP_NAME", LWM2M_BLOCK_EP_NAME, 129, ""),
    txt(G, "IDENTITY", LWM2M_BLOCK_IDENTITY, 129, ""),
    txt(G, "SECRET", LWM2M_BLOCK_SECRET, 65, ""),
    num(G, "USE_FACTORY_BS", U8, LWM2M_BLOCK_USE_FACTORY_BS, 1),
    num(G, "SKIP_VZW_REPO", U8, LWM2M_BLOCK_SKIP_VZW_REPO, 0),
    num(G, "EP_NAME_MODE", U8, LWM2M_BLOCK_EP_NAME_MODE, 0),
    num(G, "SMS_IN_REG", U8, LWM2M_BLOCK_SMS_IN_REG, 1),
    num(G, "FORCE_DM_LIFETIME", U8, LWM2M_BLOCK_FORCE_DM_LIFETIME, 0),
    num(G, "COAP_DEBUG_LEVEL", U8, LWM2M_BLOCK_COAP_DEBUG_LEVEL, 0),
    num(G, "LWM2M_DEBUG_LEVEL", U8, LWM2M_BLOCK_LWM2M_DEBUG_LEVEL, 0),
    num(G, "DTLS_DEBUG_LEVEL", U8, LWM2M_BLOCK_DTLS_DEBUG_LEVEL, 0),
    num(G, "LWM2M_DEBUG_FILE", U8, LWM2M_BLOCK_LWM2M_DEBUG_FILE, 0),
    num(G, "DTLS_MAX_ALERTS", U8, LWM2M_BLOCK_DTLS_MAX_ALERTS, 12),
    num(G, "ACL_ACTIVE", U8, LWM2M_BLOCK_ACL_ACTIVE, 1),
    num(G, "ACL_TEST_ACTIVE", U8, LWM2M_BLOCK_ACL_TEST_ACTIVE, 0),
    num(G, "LWM2MW_TEST_ACTIVE", U8, LWM2M_BLOCK_LWM2MW_TEST_ACTIVE, 0),
    num(SEC, "BOOT_SERVER_INST", U16, LWM2M_BLOCK_BOOT_SERVER_INST, 0),
    num(SEC, "BOOT_SECURITY_MODE", U8, LWM2M_BLOCK_BOOT_SECURITY_MODE, 0),
    txt(SEC, "DM_SERVER_SMS_NUM", LWM2M_BLOCK_DM_SERVER_SMS_NUM, 32, ""),
    txt(SEC, "BOOT_SHORT_SERVER_ID", LWM2M_BLOCK_BOOT_SHORT_SERVER_ID, 10, "102"),
    num(SEC, "BOOT_IS_BOOTSTRAPPED", U8, LWM2M_BLOCK_BOOT_IS_BOOTSTRAPPED, 0),
    num(SEC, "BOOT_MAX_ATTEMPTS", U8, LWM2M_BLOCK_BOOT_MAX_ATTEMPTS, 3),
    num(SEC, "BOOT_ATTEMPT_TIMEOUT", U8, LWM2M_BLOCK_BOOT_ATTEMPT_TIMEOUT, 120),
    num(SEC, "DM_SHORT_SERVER_ID", U8, LWM2M_BLOCK_DM_SHORT_SERVER_ID, 0),
    num(SRV, "DM_LIFETIME_LOWER_BOUND", U32, LWM2M_BLOCK_DM_LIFETIME_LOWER_BOUND, 12),
    num(SRV, "DM_LIFETIME", U32, LWM2M_BLOCK_DM_LIFETIME, 300),
    num(SRV, "DM_DEFAULT_MIN_PERIOD", U32, LWM2M_BLOCK_DM_DEFAULT_MIN_PERIOD, 0),
    num(SRV, "DM_DEFAULT_MAX_PERIOD", U32, LWM2M_BLOCK_DM_DEFAULT_MAX_PERIOD, 86400),
    num(SRV, "DM_DISABLE_TIMEOUT", U32, LWM2M_BLOCK_DM_DISABLE_TIMEOUT, 86400),
    num(SRV, "DM_NOTIFICATION_STORING", U8, LWM2M_BLOCK_DM_NOTIFICATION_STORING, 1),
    num(SRV, "DM_MAX_ATTEMPTS", U8, LWM2M_BLOCK_DM_MAX_ATTEMPTS, 6),
    num(SRV, "DM_ATTEMPT_TIMEOUT", U8, LWM2M_BLOCK_DM_ATTEMPT_TIMEOUT, 30),
    txt(SRV, "DM_BINDING_MODE", LWM2M_BLOCK_DM_BINDING_MODE, 10, "UQ"),
    txt(MISC, "MISC_DEV_TYPE", LWM2M_BLOCK_MISC_DEV_TYPE, 32, "Cellular module"),
    num(MISC, "MISC_ATCMD_SKIP_ECO", U8, LWM2M_BLOCK_MISC_ATCMD_SKIP_ECO, 0),
    num(MISC, "MISC_ATCMD_INSTANCE", U8, LWM2M_BLOCK_MISC_ATCMD_INSTANCE, 2),
    num(PW, "PW_ADVANCE_TIME", U16, LWM2M_BLOCK_PW_ADVANCE_TIME, 7),
    num(PW, "PW_RELEASE_TIME", U16, LWM2M_BLOCK_PW_RELEASE_TIME, 20),
};
constexpr size_t kKeys = sizeof kRows / sizeof kRows[0];
static_assert(kKeys == 45, "the block has 45 keys");

constexpr uint32_t width(uint32_t type) { return type == LWM2M_KEY_U8 ? 1 : type == LWM2M_KEY_U16 ? 2 : 4; }

constexpr bool fits() {
  for (const Row &r : kRows)
    if (r.position + (r.type == LWM2M_KEY_TEXT ? r.room : width(r.type)) > LWM2M_BLOCK_BYTES) return false;
  return true;
}
static_assert(fits(), "every field lies inside the 548-byte block");

constexpr void put(LwM2MAppConfigBlock &b, uint32_t pos, uint32_t v, uint32_t w) {
  for (uint32_t i = 0; i < w; i++) b.bytes[pos + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr LwM2MAppConfigBlock make_defaults() {
  LwM2MAppConfigBlock b{};
  for (const Row &r : kRows) {
    if (r.type == LWM2M_KEY_TEXT) {
      for (uint32_t i = 0; r.text[i]; i++) b.bytes[r.position + i] = static_cast<uint8_t>(r.text[i]);
    } else {
      put(b, r.position, r.number, width(r.type));
    }
  }
  put(b, LWM2M_BLOCK_AGENT_ID, 6, 4);        // the three upper bytes are zero
  put(b, LWM2M_BLOCK_POLLING_PERIOD, 10, 4);  // no key: set by the program
  put(b, LWM2M_BLOCK_CUSTOM_MODE, 0, 4);
  return b;
}

template <size_t N>
constexpr void copy(char (&dst)[N], const char *src) {
  for (size_t i = 0; i + 1 < N && src[i]; i++) dst[i] = src[i];
}

constexpr std::array<Lwm2mConfigKey, kKeys + 1> make_keys() {
  std::array<Lwm2mConfigKey, kKeys + 1> keys{};
  for (size_t i = 0; i < kKeys; i++) {
    copy(keys[i].section, kRows[i].section);
    copy(keys[i].key, kRows[i].key);
    keys[i].type = kRows[i].type;
    keys[i].position = kRows[i].position;
    keys[i].room = kRows[i].room;
  }
  copy(keys[kKeys].section, "END_CONFIG");
  copy(keys[kKeys].key, "END_CONFIG");
  keys[kKeys].type = LWM2M_KEY_END;
  return keys;
}

constexpr auto kKeyTable = make_keys();

}  // namespace

extern "C" {
const LwM2MAppConfigBlock lwm2m_config_defaults = make_defaults();
}
extern "C" const Lwm2mConfigKey *const lwm2m_config_key_table = kKeyTable.data();
