// A user-inserted connection (lwm2m_dm_connect.h): "URI,kind" turned into
// the agent's pending Security instance, "0_0_STS_NC", and for a DM
// server a CUR_DM/ tree, both committed at the agent's next start.
#include "lwm2m_dm_connect.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "lwm2m_client.h"
#include "lwm2m_files.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_conn_persistency.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_persistency.h"

// The agent's key store, where it is built; without it no key was injected.
extern "C" int32_t ostrel_lwm2m_utils_injected_sec_keys(uint32_t agent, LwM2MGenericData *identity,
                                                        LwM2MGenericData *key, uint8_t write) __attribute__((weak));

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_client_core";
constexpr size_t kUriMax = 255;
constexpr uint32_t kKeyBytes = 65;
constexpr uint32_t kFeatures = 5;

int32_t store_keys_reader(uint32_t agent, LwM2MGenericData *identity, LwM2MGenericData *secret) {
  return ostrel_lwm2m_utils_injected_sec_keys ? ostrel_lwm2m_utils_injected_sec_keys(agent, identity, secret, 0) : -1;
}
Lwm2mInjectedKeysReader g_reader = store_keys_reader;

void wipe(std::string &s) {
  volatile char *p = s.data();
  for (size_t i = 0; i < s.size(); i++) p[i] = 0;
  s.clear();
}

void reset(LwM2MGenericData &d) {
  if (d.data) {
    volatile uint8_t *p = d.data;
    for (uint32_t i = 0; i < d.size; i++) p[i] = 0;
  }
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
}

// Seals bytes under the credential cipher as upper-case hex.
bool sealed_hex(const uint8_t *bytes, uint32_t n, std::string &out) {
  uint8_t *sealed = nullptr;
  uint32_t len = 0;
  if (ostrel_lwm2m_utils_crypto_encrypt(bytes, n, &sealed, &len, 0) != 0 || !sealed || !len) {
    ymra_os_free(sealed);
    return false;
  }
  std::string hex(size_t(len) * 2, '0');
  ostrel_lwm2m_utils_bytes_to_hexstr(hex.data(), sealed, len);
  ymra_os_free(sealed);
  out += hex;
  return true;
}

// The old text's line that starts with key, or "" (up to CR or LF).
std::string line_of(const std::string &old, const char *key) {
  const size_t at = old.find(key);
  if (at == std::string::npos) return "";
  return old.substr(at, old.find_first_of("\r\n", at) - at);
}

// The "2_0=", "3_0=" and "5_0=" lines: the old security mode, the injected
// identity and secret, both sealed.
int32_t Lwm2mCore_DMConnectSetupKeys(Lwm2mContext *c, std::string &rebuilt, const std::string &old) {
  LwM2MGenericData identity{}, secret{};
  const int32_t rc = g_reader(uint32_t(Lwm2mCore_GetAgentId(c)), &identity, &secret);
  int32_t result = 0;
  if (rc != 0 || !identity.size || !secret.size || !identity.data || !secret.data) {
    LWM2M_ERROR("DMConnectSetup: but Keys not injected or invalid");
    result = -1;
  } else if (identity.size >= kKeyBytes || secret.size >= kKeyBytes) {
    LWM2M_ERROR("DMConnectSetup: keys sizeOfData Error");
    result = -1;
  }
  std::string id(result ? "" : std::string(reinterpret_cast<char *>(identity.data), identity.size));
  std::string psk(result ? "" : std::string(reinterpret_cast<char *>(secret.data), secret.size));
  reset(identity);
  reset(secret);
  if (result) return result;
  const std::string mode = line_of(old, "2_0=");
  bool hex = psk.size() % 2 == 0;
  for (char ch : psk) hex = hex && std::isxdigit(static_cast<unsigned char>(ch));
  if (mode.empty()) {
    LWM2M_ERROR("DMConnectSetup: matches error");
    result = -1;
  } else if (!hex) {
    LWM2M_ERROR("DMConnectSetup: psk is not hexadecimal");
    result = -1;
  } else {
    std::string bytes;
    for (size_t i = 0; i < psk.size(); i += 2) bytes += char(std::stoi(psk.substr(i, 2), nullptr, 16));
    rebuilt += mode + "\r\n3_0=";
    bool ok = sealed_hex(reinterpret_cast<const uint8_t *>(id.data()), uint32_t(id.size()), rebuilt);
    rebuilt += "\r\n5_0=";
    ok = ok && sealed_hex(reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()), rebuilt);
    rebuilt += "\r\n";
    wipe(bytes);
    if (!ok) {
      LWM2M_ERROR("DMConnectSetup: dataEncrypted ERROR");
      result = -1;
    }
  }
  wipe(id);
  wipe(psk);
  return result;
}

bool write_text(const std::string &path, const std::string &text) {
  LwM2MGenericData d{};
  const bool ok = ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d, text.data(), uint32_t(text.size()), 0) == 0 &&
                  setContentOnFileAsValue(path.c_str(), &d, 0) == 0;
  reset(d);
  return ok;
}

// The first Security instance file ("0_...") of a tree folder, or "".
std::string first_security_file(const std::string &folder) {
  Lwm2mList *scan = nullptr;
  if (ostrel_lwm2m_utils_files_getScanInfo(folder.c_str(), &scan) != 0) return "";
  std::string name;
  for (Lwm2mList *p = scan->next; p != scan && name.empty(); p = p->next) {
    const auto *e = reinterpret_cast<const Lwm2mScanEntry *>(p);
    if (std::strncmp(e->name, "0_", 2) == 0) name = e->name;
  }
  ostrel_lwm2m_utils_files_deleteScanInfo(scan);
  return name;
}

}  // namespace

extern "C" {

void Lwm2mCore_SetInjectedKeysReader(Lwm2mInjectedKeysReader reader) { g_reader = reader ? reader : store_keys_reader; }

int32_t Lwm2mCore_ApplyServerRecord(Lwm2mContext *context, const KiriServerRecord *record, int32_t option) {
  const int32_t rc = KiriStaticClient_ApplyServerRecord(context, record, option);
  // A DM server entered is used as it stands; a bootstrap server is asked.
  if (context) Lwm2mCore_SetUseFactoryBootstrap(context, Lwm2mCore_HasBootstrapServerFlag(context) ? 0 : 1);
  return rc;
}

void Lwm2mCore_ResetPersistencyData(const char *agentDir) {
  if (ostrel_lwm2m_utils_clean_persistency(agentDir, 1) != 0)
    LWM2M_INFO("Failed to reset persistency data. DATA COULD BE CORRUPTED");
  // The maker's servers' FOTA files for the maker's agent, the carrier's
  // for any other.
  const bool maker = agentDir && std::strstr(agentDir, "/VRK") != nullptr;
  if (ostrel_lwm2m_utils_fota_clear_sync(maker ? 0 : 1) != 0) LWM2M_INFO("Failed removing FOTA files");
}

int32_t KiriStaticClient_SetServerFromText(KiriStaticClient *client, const char *text) {
  if (!client) return 1;
  return Lwm2mCore_DMConnectSetup(client->context, text, text ? uint32_t(std::strlen(text)) : 0) == 0 ? 0 : 1;
}

int32_t Lwm2mCore_DMConnectSetup(Lwm2mContext *context, const char *text, uint32_t length) {
  if (!context) return -2;
  const int32_t agent = Lwm2mCore_GetAgentId(context);
  if (!text) {
    LWM2M_ERROR("Invalid input data");
    return -1;
  }
  const std::string all(text, strnlen(text, length));
  const size_t comma = all.find(',');
  if (comma == std::string::npos) {
    LWM2M_ERROR("Malformed URL: no bootstrap data info");
    return -1;
  }
  if (all.find(',', comma + 1) != std::string::npos) {
    LWM2M_ERROR("Malformed URL: too much commas in the URL sequence");
    return -1;
  }
  if (comma == 0 || comma + 1 >= all.size()) {
    LWM2M_ERROR("## Matches (%d) not correct; data possibly malformed!", comma == 0 ? 0 : 1);
    return -1;
  }
  const std::string uri = all.substr(0, comma);
  const char kind = all[comma + 1];
  // The URI is checked before anything is removed: bad input loses nothing.
  LwM2MUrlInfo url{};
  if (uri.size() > kUriMax || ostrel_lwm2m_utils_decode_url_info(uri.c_str(), uint32_t(uri.size()), &url) != 0) {
    LWM2M_ERROR("Failed retrieving URL details");
    return -1;
  }
  if (std::strncmp(url.scheme, "coaps", 5) != 0) {
    LWM2M_ERROR("Save Security Param failed: INVALID PROTOCOL");
    return -1;
  }
  const std::string dir = Lwm2mCore_GetAgentDirectory(context);
  Lwm2mCore_ResetPersistencyData(dir.c_str());
  if (agent >= 0 && ostrel_lwm2m_utils_remove_custom_dir(1, uint32_t(agent)) != 0)
    LWM2M_INFO("\"Custom\" directory cannot be removed");
  for (uint32_t f = 0; f < kFeatures; f++) {
    const int32_t rc = ostrel_conn_persistency_reset_cfg(uint32_t(agent), f);
    if (rc != 0 && rc != -3) LWM2M_INFO("Reset %d data for task %d failed", (int)f, (int)agent);
  }
  const char *tree;
  switch (ostrel_lwm2m_cc_get_working_dir(dir.c_str())) {
    case LWM2M_WD_CUR: tree = "CUR/"; break;
    case LWM2M_WD_BST: tree = "BST/"; break;
    case LWM2M_WD_DEF: tree = "DEF/"; break;
    default: LWM2M_ERROR("**** Impossible case were directory selected does not exist"); return -2;
  }
  const std::string folder = dir + tree;
  if (ostrel_lwm2m_utils_files_exists(folder.c_str()) != 0) {
    LWM2M_ERROR("*** directory selected does not exist");
    return -1;
  }
  const std::string name = first_security_file(folder);
  if (name.empty()) {
    LWM2M_ERROR("*** the file 0_X does not exist");
    return -1;
  }
  LwM2MGenericData file{};
  if (ostrel_lwm2m_utils_files_read((folder + name).c_str(), &file) != 0) {
    LWM2M_ERROR("Error opening file");
    return -1;
  }
  std::string old(reinterpret_cast<char *>(file.data), file.size);
  reset(file);
  std::string rebuilt = "0_0=" + uri + "\r\n1_0=" + std::string(1, kind) + "\r\n";
  int32_t rc = 0;
  const size_t mode_at = old.find("2_0="), ssid_at = old.find("10_0=");
  if (mode_at == std::string::npos || ssid_at == std::string::npos) {
    LWM2M_ERROR("Lwm2mCore_DMConnectSetup error");
    rc = -1;
  } else if (kind == '1') {
    rebuilt += old.substr(mode_at);
  } else if (Lwm2mCore_DMConnectSetupKeys(context, rebuilt, old) != 0) {
    LWM2M_ERROR("Lwm2mCore_DMConnectSetup error");
    rc = -1;
  } else {
    rebuilt += old.substr(ssid_at);
  }
  wipe(old);
  const std::string sts = dir + "0_0_STS";
  if (rc == 0 && ostrel_lwm2m_utils_files_exists(sts.c_str()) == 0 && ostrel_lwm2m_utils_files_remove(sts.c_str()) != 0) {
    LWM2M_INFO("Delete STS File Error");
    rc = -1;
  }
  if (rc == 0 && !write_text(dir + "0_0_STS_NC", rebuilt)) rc = -1;
  if (rc == 0 && kind == '0') {
    if (Lwm2mCore_CopyDirectory(dir.c_str(), "CUR_DM/", 0) != 0) {
      LWM2M_INFO("DM Connection: FS Setup Error");
      rc = -1;
    } else if (!write_text(dir + "CUR_DM/" + name, rebuilt)) {
      LWM2M_ERROR("DM Connection: ymra_fs_write error");
      rc = -1;
    } else if (agent == 1) {
      // The rewritten instance is the only Security instance left.
      Lwm2mList *scan = nullptr;
      if (ostrel_lwm2m_utils_files_getScanInfo((dir + "CUR_DM/").c_str(), &scan) != 0) {
        LWM2M_ERROR("DM Connection: ymra_fs_opendir error");
        rc = -1;
      } else {
        for (Lwm2mList *p = scan->next; p != scan; p = p->next) {
          const auto *e = reinterpret_cast<const Lwm2mScanEntry *>(p);
          if (std::strncmp(e->name, "0_", 2) != 0 || name == e->name) continue;
          if (ostrel_lwm2m_utils_files_remove((dir + "CUR_DM/" + e->name).c_str()) != 0) {
            LWM2M_ERROR("DM Connection: ostrel_lwm2m_utils_files_removeFileFromEfs error");
            rc = -1;
          }
        }
        ostrel_lwm2m_utils_files_deleteScanInfo(scan);
      }
    }
  }
  wipe(rebuilt);
  return rc;
}

int32_t Lwm2mCore_SetCustomBootstrap(Lwm2mContext *context) {
  if (!context) {
    LWM2M_ERROR("Failed to set custom bootstrap. INVALID ARGS");
    return -2;
  }
  KiriStaticClient *client = Lwm2mCore_GetOwnerClient(context);
  if (!client) {
    LWM2M_INFO("Skipping user defined server scanning");
    return -1;
  }
  LwM2MClientInfo *record = ostrel_lwm2m_appconfig_get_client_info();
  if (!record) {
    LWM2M_ERROR("Failed to retrieve bootstrap info data");
    return -1;
  }
  // Only a status file that names a bootstrap server makes one: a DM
  // server's URI is never put into the bootstrap account.
  Lwm2mStsRecord sts{};
  Lwm2mBootstrapServerOut out{};
  if (Lwm2m_parseStsObjInitFile(context, &sts) != 0 || !sts.bootstrapServer ||
      searchForBootStrapServerInfo(client, &out) != 0 || !out.url[0]) {
    LWM2M_ERROR("Failed to retrieve URL from user inserted data");
    return -1;
  }
  std::snprintf(record->serverUri, sizeof record->serverUri, "%s", out.url);
  const auto *block = reinterpret_cast<const LwM2MAppConfigBlock *>(Lwm2mCore_GetConfigBlock(context));
  if (!block) {
    LWM2M_ERROR("Failed to retrieve client info data");
    return -1;
  }
  const uint16_t instance = lwm2m_block_get_u16(block, LWM2M_BLOCK_BOOT_SERVER_INST);
  const int32_t length = int32_t(std::strlen(record->serverUri));
  const bool placed = Lwm2mCore_EntityExists(context, 0, instance, -1, -1)
                          ? Lwm2mCore_WriteResourceValue(context, 0, instance, 0, 0,
                                                         reinterpret_cast<const uint8_t *>(record->serverUri), length) == 0
                          : Lwm2mSecurity_CreateBootstrapInstance(context, instance, record->serverUri) >= 0;
  const size_t idLength = strnlen(record->pskIdentity, sizeof record->pskIdentity);
  if (!placed || (record->pskKeyLength && Lwm2mSecurity_StorePskData(context, 0,
                                                                    reinterpret_cast<const uint8_t *>(record->pskIdentity),
                                                                    int32_t(idLength), record->pskKey,
                                                                    int32_t(record->pskKeyLength)) != 0)) {
    LWM2M_ERROR("Failed to save the keys for the bootstrap SHSID");
    return -1;
  }
  return 0;
}

}  // extern "C"
