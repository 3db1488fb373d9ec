// Carrier configuration of ostrel_lwm2m_carrier_config.h: the carrier
// table, the folders and the value files. No lock of its own: the agent
// values behind the files are the task table's (ostrel_lwm2m_init.h).
#include "ostrel_lwm2m_carrier_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_init.h"
#include "ymra_fs.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_carrier_config";
constexpr uint32_t kMkdirMaxChars = 32;  // a longer path is not made
constexpr uint32_t kCidPathBytes = 114;

struct CarrierRow {
  uint32_t index;
  char code[8];
};
constexpr CarrierRow kCarriers[LWM2M_CARRIER_COUNT] = {{0, "VRK"}, {1, "VZW"}, {2, "ATT"}, {3, "DCM"}, {4, "TMO"}};
constexpr char kNoCarrier[] = "---";

Lwm2mCarrierSeams g_seams;

const char *code_of(uint32_t agent) { return agent < LWM2M_CARRIER_COUNT ? kCarriers[agent].code : nullptr; }

// "/lwm2m/<code>/config/<file>" into out; false when it does not fit.
bool value_path(uint32_t agent, const char *file, char (&out)[LWM2M_PATH_BYTES], bool leading_slash = true) {
  const char *code = code_of(agent);
  if (!code) return false;
  const int n = std::snprintf(out, sizeof out, leading_slash ? "/%s/%s/%s/%s" : "%s/%s/%s/%s", LWM2M_ROOT_DIR, code,
                              "config", file);
  return n > 0 && n < static_cast<int>(sizeof out);
}

// The file's first four bytes (one for width 1): 0, -5 absent, -1 unreadable or empty.
int32_t read_value(const char *path, uint32_t width, uint32_t *out) {
  if (ostrel_lwm2m_utils_files_exists(path) != 0) return LWM2M_NOT_FOUND;
  LwM2MGenericData d{};
  int32_t rc = ostrel_lwm2m_utils_files_read(path, &d);
  if (rc == 0 && d.size < width) rc = LWM2M_ERR;
  if (rc == 0) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; i++) v |= uint32_t(d.data[i]) << (8 * i);
    *out = v;
  }
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return rc;
}

// Writes the value as a 4-byte file: makes the folder, removes the old file
// first unless keep, then writes the whole content.
int32_t write_value(uint32_t agent, const char *file, uint32_t value, bool remove_first, const char *fail_text) {
  const char *code = code_of(agent);
  if (!code) {
    LWM2M_ERROR("Invalid string");
    return LWM2M_ERR;
  }
  char path[LWM2M_PATH_BYTES];
  int n = std::snprintf(path, sizeof path, "/%s/%s/%s/", LWM2M_ROOT_DIR, code, "config");
  if (n <= 0 || n >= static_cast<int>(sizeof path) || ostrel_lwm2m_utils_files_mkdir_path(path) != 0 ||
      std::snprintf(path + n, sizeof path - n, "%s", file) >= static_cast<int>(sizeof path) - n) {
    LWM2M_ERROR("%s", fail_text);
    return LWM2M_ERR;
  }
  if (remove_first && ostrel_lwm2m_utils_files_remove(path) != 0 && std::strcmp(file, "polling_time") == 0)
    LWM2M_INFO("Failed removing external observations polling time file");
  const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  LwM2MGenericData d{};
  int32_t rc = ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d, bytes, sizeof bytes, 0);
  if (rc == 0) rc = setContentOnFileAsValue(path, &d, 0);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  if (rc != 0) LWM2M_ERROR("%s", fail_text);
  return rc;
}

}  // namespace

extern "C" {

void ostrel_lwm2m_cc_set_seams(const Lwm2mCarrierSeams *seams) { g_seams = seams ? *seams : Lwm2mCarrierSeams{}; }

const char *ostrel_lwm2m_get_carrier_name(uint32_t agent) {
  const char *code = code_of(agent);
  return code ? code : kNoCarrier;
}

const char *ostrel_lwm2m_get_current_carrier_name(void) {
  return ostrel_lwm2m_get_carrier_name(static_cast<uint32_t>(getCurrentCustId()));
}

int32_t ostrel_lwm2m_cc_check_task(uint32_t agent, uint32_t mode) {
  if (agent >= LWM2M_CARRIER_COUNT) {
    LWM2M_INFO("Received an invalid task identifier: %d.", (int)agent);
    return 0;
  }
  if (mode == 1 && agent != 0) {
    const char *cur = ostrel_lwm2m_get_current_carrier_name();
    for (const auto &row : kCarriers)
      if (std::strcmp(row.code, cur) == 0) return row.index == agent ? 1 : 0;
    return 0;
  }
  return 1;
}

int32_t ostrel_lwm2m_cc_check_server_id(uint32_t ssid) {
  if (ssid >= 1 && ssid <= 65535) return 1;
  LWM2M_INFO("Received an invalid server identifier: %u", (unsigned)ssid);
  return 0;
}

// ---- files and folders -----------------------------------------------------------
int32_t ostrel_lwm2m_utils_files_exists(const char *path) {
  struct efs_stat st{};
  return path && path[0] && ymra_fs_stat(path, &st) == 0 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_files_mkdir_path(const char *path) {
  if (!path || !path[0] || strnlen(path, kMkdirMaxChars) >= kMkdirMaxChars) return -1;
  char part[kMkdirMaxChars];
  for (const char *p = path + 1; *p; p++) {
    if (*p != '/') continue;
    const size_t n = size_t(p - path) + 1;
    std::memcpy(part, path, n);
    part[n] = 0;
    if (ostrel_lwm2m_utils_files_exists(part) == 0) continue;
    part[n - 1] = 0;  // the folder itself, without its slash
    if (ymra_fs_mkdir(part, 0666) != 0 && ostrel_lwm2m_utils_files_exists(part) != 0) return -1;
  }
  return 0;
}

uint32_t ostrel_lwm2m_cc_get_working_dir(const char *client_dir) {
  if (!client_dir) {
    LWM2M_ERROR("Failed to retrieve working dir. INVALID ARGS");
    return LWM2M_WD_NONE;
  }
  const size_t len = strnlen(client_dir, LWM2M_PATH_BYTES);
  if (len > LWM2M_PATH_BYTES - 1) {
    LWM2M_ERROR("Failed to retrieve working dir. INVALID LEN %d", (int)len);
    return LWM2M_WD_NONE;
  }
  if (std::strncmp(client_dir, LWM2M_ROOT_DIR "/", 6) == 0 && ostrel_lwm2m_utils_files_exists(client_dir) == 0) {
    // A folder given with its trailing slash is joined without another.
    const char *sep = client_dir[len - 1] == '/' ? "" : "/";
    const struct {
      const char *sub;
      uint32_t code;
    } kTrees[] = {{"CUR/", LWM2M_WD_CUR}, {"BST/", LWM2M_WD_BST}, {"DEF/", LWM2M_WD_DEF}};
    for (const auto &t : kTrees) {
      if (len + std::strlen(sep) + std::strlen(t.sub) >= LWM2M_PATH_BYTES) continue;
      char path[LWM2M_PATH_BYTES];
      std::snprintf(path, sizeof path, "%s%s%s", client_dir, sep, t.sub);
      if (ostrel_lwm2m_utils_files_exists(path) == 0) return t.code;
    }
  }
  LWM2M_ERROR("Failed to retrieve working dir");
  return LWM2M_WD_NONE;
}

// ---- value files --------------------------------------------------------------------
int32_t ostrel_lwm2m_cc_get_dtls_timeout(uint32_t agent, int32_t *out) {
  if (!out || ostrel_lwm2m_cc_check_task(agent, 0) != 1) {
    LWM2M_ERROR("GET DTLS TOUT FAILED RES %d", LWM2M_BAD_ARGS);
    return LWM2M_BAD_ARGS;
  }
  int32_t stored = -1;
  if (getAgentDtlsTimeout(agent, &stored) == 0 && stored != -1) {
    *out = stored;
    return 0;
  }
  char path[LWM2M_PATH_BYTES];
  if (!value_path(agent, "dtls_timeout", path)) return LWM2M_NO_MEMORY;
  uint32_t v = LWM2M_DTLS_TIMEOUT_DEFAULT_S;
  const int32_t rc = read_value(path, 4, &v);
  if (rc == LWM2M_ERR) {
    LWM2M_ERROR("DTLS Tout file read failure");
    LWM2M_ERROR("GET DTLS TOUT FAILED RES %d", (int)rc);
    return rc;
  }
  if (rc == 0 && ostrel_lwm2m_cc_check_param(CARRIER_CFG_DTLS_TIMEOUT, v) != 0) {
    LWM2M_INFO("Invalid value in DTLS TOUT file, using default value");
    v = LWM2M_DTLS_TIMEOUT_DEFAULT_S;
  }
  setAgentDtlsTimeout(agent, int32_t(v));
  *out = int32_t(v);
  return 0;
}

int32_t ostrel_lwm2m_cc_store_dtls_timeout(uint32_t agent, uint32_t seconds) {
  const int32_t rc = write_value(agent, "dtls_timeout", seconds, true, "Failed writing DTLS timeout cfg file");
  if (rc == 0) setAgentDtlsTimeout(agent, int32_t(seconds));
  return rc;
}

int32_t ostrel_lwm2m_cc_get_polling_time(uint32_t agent, uint32_t *out) {
  if (!out || ostrel_lwm2m_cc_check_task(agent, 0) != 1) {
    LWM2M_ERROR("Failed to get ext polling time, RES %d", LWM2M_BAD_ARGS);
    return LWM2M_BAD_ARGS;
  }
  uint32_t stored = 0;
  if (getAgentPollingTime(agent, &stored) == 0 && stored >= 2) {
    *out = stored;
    return 0;
  }
  char path[LWM2M_PATH_BYTES];
  if (!value_path(agent, "polling_time", path)) return LWM2M_NO_MEMORY;
  uint32_t v = LWM2M_POLLING_TIME_DEFAULT_S;
  const int32_t rc = read_value(path, 4, &v);
  if (rc == LWM2M_ERR) {
    LWM2M_ERROR("External polling time file read failure");
    LWM2M_ERROR("Failed to get ext polling time, RES %d", (int)rc);
    return rc;
  }
  setAgentPollingTime(agent, v);
  *out = v;
  return 0;
}

int32_t ostrel_lwm2m_cc_store_polling_time(uint32_t agent, uint32_t seconds) {
  const int32_t rc =
      write_value(agent, "polling_time", seconds, true, "Failed writing external observations polling time file");
  if (rc == 0) setAgentPollingTime(agent, seconds);
  return rc;
}

int32_t ostrel_lwm2m_cc_get_ipv4_only(uint32_t agent, uint8_t *out) {
  int32_t rc = out && ostrel_lwm2m_cc_check_task(agent, 0) == 1 ? 0 : LWM2M_BAD_ARGS;
  char path[LWM2M_PATH_BYTES];
  if (rc == 0 && !value_path(agent, "ipv4_only", path)) rc = LWM2M_NO_MEMORY;
  uint32_t v = 0;
  if (rc == 0) {
    rc = read_value(path, 1, &v);
    if (rc == LWM2M_NOT_FOUND) return 0;  // absent: the out byte stays
    if (rc == 0) *out = uint8_t(v);
    else LWM2M_ERROR("IPv4-only setting read failure");
  }
  if (rc != 0) LWM2M_ERROR("GET IPv4-only setting FAILED. RES %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_cc_store_ipv4_only(uint32_t agent, uint32_t flag) {
  const int32_t rc = write_value(agent, "ipv4_only", flag, true, "Failed writing IPv4-only status file");
  if (rc == 0) setAgentIPv4Only(agent, uint8_t(flag));
  return rc;
}

int32_t ostrel_lwm2m_cc_get_dtls_retrans(uint32_t agent, uint32_t *out) {
  int32_t rc = out && ostrel_lwm2m_cc_check_task(agent, 0) == 1 ? 0 : LWM2M_BAD_ARGS;
  char path[LWM2M_PATH_BYTES];
  if (rc == 0 && !value_path(agent, "dtls_retrans", path)) {
    LWM2M_ERROR("Invalid string");
    rc = LWM2M_ERR;
  }
  if (rc == 0) {
    rc = read_value(path, 4, out);
    if (rc == LWM2M_NOT_FOUND) rc = LWM2M_ERR;  // absent is a failure here
    else if (rc != 0) LWM2M_ERROR("dtls retrans status read failure");
  }
  if (rc != 0) LWM2M_ERROR("GET dtls retrans status FAILED. RES %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_cc_store_dtls_retrans(uint32_t agent, uint32_t flag) {
  return write_value(agent, "dtls_retrans", flag, true, "Failed writing dtls retrans status file");
}

int32_t ostrel_lwm2m_cc_get_last_msgid(uint32_t agent, uint32_t *out) {
  int32_t rc = out && ostrel_lwm2m_cc_check_task(agent, 0) == 1 ? 0 : LWM2M_BAD_ARGS;
  char path[LWM2M_PATH_BYTES];
  if (rc == 0 && !value_path(agent, "msgID", path)) {
    LWM2M_INFO("Invalid Customization");
    rc = LWM2M_ERR;
  }
  if (rc == 0) rc = read_value(path, 4, out);
  if (rc != 0) LWM2M_ERROR("Failed to retrieve last msgID. RES %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_cc_store_last_msgid(uint32_t agent, uint32_t msgid) {
  if (!code_of(agent)) {
    LWM2M_INFO("Invalid Customization");
    return LWM2M_ERR;
  }
  char text[48];
  std::snprintf(text, sizeof text, "Failed to store last msgID. RES %d", LWM2M_ERR);
  return write_value(agent, "msgID", msgid, false, text);
}

int32_t ostrel_lwm2m_cc_load_apn_cid(uint32_t agent, uint8_t *out) {
  if (agent >= LWM2M_CARRIER_COUNT || !out) {
    LWM2M_ERROR("Invalid arguments");
    return LWM2M_BAD_ARGS;
  }
  char path[LWM2M_PATH_BYTES];
  static_assert(kCidPathBytes > LWM2M_PATH_BYTES, "the context id's path fits its buffer");
  if (!value_path(agent, "apnCid_config", path, false)) {
    LWM2M_ERROR("Invalid agentId string conversion");
    return LWM2M_ERR;
  }
  if (ostrel_lwm2m_utils_files_exists(path) != 0) return LWM2M_NOT_FOUND;
  LwM2MGenericData d{};
  if (ostrel_lwm2m_utils_files_read(path, &d) != 0) {
    LWM2M_ERROR("%s exists, but could not be read", path);
    return LWM2M_ERR;
  }
  int32_t rc = LWM2M_ERR;
  if (d.size == 0 || ostrel_lwm2m_utils_generic_terminate(kLwm2mSrc, __LINE__, &d) != 0) {
    LWM2M_ERROR("%s is empty or invalid", path);
  } else {
    int cid = -1;
    char rest = 0;
    const int got = std::sscanf(reinterpret_cast<const char *>(d.data), "%d%c", &cid, &rest);
    // Exactly one number, then nothing but the line end.
    const bool tail_ok = got == 1 || (got == 2 && (rest == '\r' || rest == '\n'));
    if (got >= 1 && tail_ok && cid >= 0 && cid <= 255) {
      *out = uint8_t(cid);
      rc = 0;
    } else {
      LWM2M_ERROR("Invalid apn context id (%d)", cid);
    }
  }
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return rc;
}

int32_t ostrel_lwm2m_cc_store_apn_cid(uint32_t agent, uint32_t cid) {
  if (agent >= LWM2M_CARRIER_COUNT || cid < 1 || cid > 6) {
    LWM2M_ERROR("Invalid arguments");
    return LWM2M_BAD_ARGS;
  }
  char path[LWM2M_PATH_BYTES];
  if (!value_path(agent, "apnCid_config", path, false)) {
    LWM2M_ERROR("Memory allocation error");
    return LWM2M_ERR;
  }
  char text[8];
  const int n = std::snprintf(text, sizeof text, "%d%s", (int)cid, "\r\n");
  LwM2MGenericData d{};
  if (ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d, text, uint32_t(n), 0) != 0) {
    LWM2M_ERROR("Failed to set cid=%d", (int)cid);
    return LWM2M_ERR;
  }
  const int32_t rc = setContentOnFileAsValue(path, &d, 0);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  if (rc != 0) LWM2M_ERROR("Failed to write data (cid=%d) to file %s", (int)cid, path);
  return rc;
}

int32_t ostrel_lwm2m_cc_manage_ipv4_only(uint32_t agent) {
  uint8_t v = 0;
  int32_t rc;
  if (ostrel_lwm2m_cc_get_ipv4_only(agent, &v) != 0) {
    rc = setAgentIPv4Only(agent, 0);
  } else {
    rc = setAgentIPv4Only(agent, v);
    if (rc == 0) LWM2M_INFO("IPv4-only status is %d", (int)v);
    else LWM2M_ERROR("Failed setting IPv4-only mode %d", (int)v);
  }
  if (rc != 0) {
    LWM2M_ERROR("Failed managing IPv4-only setting");
    return LWM2M_ERR;
  }
  return 0;
}

// ---- bootstrap certification -------------------------------------------------------------
int32_t ostrel_lwm2m_cc_certify_bootstrap(uint32_t agent) {
  if (ostrel_lwm2m_cc_check_task(agent, 1) != 1) {
    LWM2M_ERROR("Certify bootstrap failed. INVALID ARGS");
    return LWM2M_BAD_ARGS;
  }
  const char *code = code_of(agent);
  char bst[LWM2M_PATH_BYTES], marker[LWM2M_PATH_BYTES];
  const int n = std::snprintf(marker, sizeof marker, "%s/%s/%s%s", LWM2M_ROOT_DIR, code, "BST/", "Certificated");
  if (n <= 0 || n >= static_cast<int>(sizeof marker)) {
    LWM2M_ERROR("Certify bootstrap failed. INVALID LEN %d", n);
    return LWM2M_ERR;
  }
  std::snprintf(bst, sizeof bst, "%s/%s/%s", LWM2M_ROOT_DIR, code, "BST/");
  if (ostrel_lwm2m_utils_files_exists(bst) != 0) {
    LWM2M_ERROR("Certify bootstrap failed. NOT BOOTSTRAPPED");
    return LWM2M_ERR;
  }
  if (ostrel_lwm2m_utils_files_create(marker) != 0) {
    LWM2M_ERROR("Certify bootstrap failed. EFS ERROR");
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_lwm2m_cc_check_bootstrap(uint32_t agent) {
  if (ostrel_lwm2m_cc_check_task(agent, 1) != 1) {
    LWM2M_ERROR("Check bootstrap failed. INVALID ARGS");
    return LWM2M_BAD_ARGS;
  }
  char dir[LWM2M_PATH_BYTES], marker[LWM2M_PATH_BYTES];
  std::snprintf(dir, sizeof dir, "%s/%s", LWM2M_ROOT_DIR, code_of(agent));
  if (ostrel_lwm2m_cc_get_working_dir(dir) != LWM2M_WD_BST) return LWM2M_NOT_THIS_DIR;
  std::snprintf(marker, sizeof marker, "%s/%s/%s%s", LWM2M_ROOT_DIR, code_of(agent), "BST/", "Certificated");
  if (ostrel_lwm2m_utils_files_exists(marker) == 0) return 0;
  LWM2M_INFO("Invalidating Bootstrap data. NOT CERTIFIED");
  if (ostrel_lwm2m_utils_clean_persistency(dir, 0) != 0)
    LWM2M_INFO("Failed to reset persistency data. DATA COULD BE CORRUPTED");
  return LWM2M_NOT_CERTIFIED;
}

// ---- parameters ----------------------------------------------------------------------------
int32_t ostrel_lwm2m_cc_check_param(uint32_t id, uint32_t value) {
  bool ok = false;
  switch (id) {
    case CARRIER_CFG_DTLS_TIMEOUT: ok = value >= 30 && value <= 1800; break;
    case CARRIER_CFG_IPV4_ONLY:
    case CARRIER_CFG_DTLS_RETRANS: ok = value <= 1; break;
    case CARRIER_CFG_COAP_ACK_TIMEOUT:
    case CARRIER_CFG_COAP_MAX_RETRANSMIT: ok = value != 0; break;
    case CARRIER_CFG_POLLING_TIME: ok = value >= 2 && value <= 2592000; break;
    case CARRIER_CFG_APN_CID: ok = value >= 1 && value <= 6; break;
    case 6:
    case 7:
    case 8: LWM2M_ERROR("Invalid param id: %d", (int)id); break;
    default: break;
  }
  if (ok) return 0;
  LWM2M_ERROR("Param checking failed. ERR %d", LWM2M_BAD_ARGS);
  return LWM2M_BAD_ARGS;
}

int32_t ostrel_lwm2m_cc_get_param(uint32_t agent, uint32_t id, uint32_t *out) {
  switch (id) {
    case CARRIER_CFG_DTLS_TIMEOUT: {
      int32_t v = 0;
      if (ostrel_lwm2m_cc_get_dtls_timeout(agent, &v) != 0) {
        LWM2M_ERROR("Failed retrieving DTLS Timeout, default time is set");
        v = LWM2M_DTLS_TIMEOUT_DEFAULT_S;
      }
      if (out) *out = uint32_t(v);
      return 0;
    }
    case CARRIER_CFG_IPV4_ONLY: {
      uint8_t v = 0;
      if (getAgentIPv4Only(agent, &v) != 0) {
        LWM2M_ERROR("Failed retrieving IPv4-only status, default value is used");
        v = 1;
      }
      if (out) *out = v;
      return 0;
    }
    case CARRIER_CFG_COAP_ACK_TIMEOUT:
    case CARRIER_CFG_COAP_MAX_RETRANSMIT: {
      uint32_t ack = 0, max = 0;
      if (ostrel_lwm2m_get_net_status() != 1 || !g_seams.get_coap) {
        LWM2M_ERROR("Failed to get the current network bearer");
        return LWM2M_ERR;
      }
      if (g_seams.get_coap(agent, &ack, &max) != 0) {
        LWM2M_ERROR("Failed to get coap param");
        return LWM2M_ERR;
      }
      if (out) *out = id == CARRIER_CFG_COAP_ACK_TIMEOUT ? ack : max;
      return 0;
    }
    case CARRIER_CFG_POLLING_TIME: {
      uint32_t v = 0;
      if (ostrel_lwm2m_cc_get_polling_time(agent, &v) != 0) {
        LWM2M_ERROR("Failed retrieving external polling time, default time is set");
        v = LWM2M_POLLING_TIME_DEFAULT_S;
      }
      if (out) *out = v;
      return 0;
    }
    case CARRIER_CFG_APN_CID: {
      const uint8_t cid = getAgentContext(agent);
      if (cid < 1 || cid > 6) return LWM2M_ERR;
      if (out) *out = cid;
      return 0;
    }
    case CARRIER_CFG_DTLS_RETRANS: {
      uint32_t v = 0;
      if (ostrel_lwm2m_cc_get_dtls_retrans(agent, &v) != 0) {
        LWM2M_ERROR("Failed retrieving DTLS retrans status, default status is set");
        v = 0;
      }
      if (out) *out = v;
      return 0;
    }
    case 6:
    case 7:
    case 8: LWM2M_ERROR("Wrong paramId value"); return LWM2M_ERR;
    default: LWM2M_ERROR("Bad arguments"); return LWM2M_BAD_ARGS;
  }
}

int32_t ostrel_lwm2m_cc_set_param(uint32_t agent, uint32_t id, uint32_t value) {
  if (ostrel_lwm2m_cc_check_param(id, value) != 0) return LWM2M_BAD_ARGS;
  int32_t rc = LWM2M_ERR;
  switch (id) {
    case CARRIER_CFG_DTLS_TIMEOUT:
      rc = ostrel_lwm2m_cc_store_dtls_timeout(agent, value);
      if (rc != 0) LWM2M_ERROR("DTLS timeout storing failed");
      break;
    case CARRIER_CFG_IPV4_ONLY:
      rc = ostrel_lwm2m_cc_store_ipv4_only(agent, value);
      if (rc != 0) LWM2M_ERROR("Failed writing IPv4-only status file");
      break;
    case CARRIER_CFG_POLLING_TIME:
      rc = ostrel_lwm2m_cc_store_polling_time(agent, value);
      if (rc != 0) LWM2M_ERROR("External polling time storing failed");
      break;
    case CARRIER_CFG_DTLS_RETRANS:
      rc = ostrel_lwm2m_cc_store_dtls_retrans(agent, value);
      if (rc != 0) LWM2M_ERROR("DTLS retransmission status storing failed");
      break;
    case CARRIER_CFG_COAP_ACK_TIMEOUT:
    case CARRIER_CFG_COAP_MAX_RETRANSMIT: {
      uint32_t ack = 0, max = 0;
      if (ostrel_lwm2m_get_net_status() != 1 || !g_seams.get_coap || !g_seams.set_coap) {
        LWM2M_ERROR("Failed to get the current network bearer");
      } else if (g_seams.get_coap(agent, &ack, &max) != 0) {
        LWM2M_ERROR("Failed to get coap param");
      } else {
        (id == CARRIER_CFG_COAP_ACK_TIMEOUT ? ack : max) = value;
        rc = g_seams.set_coap(agent, ack, max);
        if (rc != 0) LWM2M_ERROR("Failed to set coap param");
      }
      break;
    }
    case CARRIER_CFG_APN_CID: {
      if (agent == 0) {
        LWM2M_ERROR("Operation not allowed for Task ID %d", (int)agent);
        break;
      }
      const uint8_t old = getAgentContext(agent);
      rc = 0;
      if (ostrel_lwm2m_get_net_status() == 1)
        rc = g_seams.pdp_deactivate ? g_seams.pdp_deactivate(agent, old) : LWM2M_ERR;
      if (rc == 0) rc = setAgentContext(agent, value);
      if (rc == 0 && ostrel_lwm2m_cc_store_apn_cid(agent, value) != 0) {
        rc = LWM2M_ERR;
        if (setAgentContext(agent, old) != 0)
          LWM2M_ERROR("Failed to rollback PDP context for Agent %d: %d -> %d", (int)agent, (int)value, (int)old);
      }
      if (rc != 0) LWM2M_ERROR("Failed to change PDP context for Agent %d: %d -> %d", (int)agent, (int)old, (int)value);
      break;
    }
    default: LWM2M_ERROR("Invalid paramId value"); break;
  }
  if (rc != 0) LWM2M_ERROR("Setting paramId failed. RES %d", (int)rc);
  return rc;
}

}  // extern "C"
