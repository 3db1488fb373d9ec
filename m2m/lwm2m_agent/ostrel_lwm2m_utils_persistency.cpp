// Persistence checks at the client's start (ostrel_lwm2m_persistency.h):
// the commit of a pending status file and CUR_DM/, the firmware-update and
// factory-reset cleans, the MSISDN check. Runs on the task "lwm2m" before
// the agents start, and on an agent task for the MSISDN check.
#include "ostrel_lwm2m_persistency.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "efs.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_conn_persistency.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils";
constexpr char kMaker[] = "VRK";
constexpr uint32_t kFeatures = 5;  // servers, observations, queue, CoAP, attributes
constexpr uint32_t kMsisdnBytes = 50;

bool exists(const char *path) { return ostrel_lwm2m_utils_files_exists(path) == 0; }

// "lwm2m/<client>/<leaf>" into out; false when it would not stay below
// LWM2M_PATH_BYTES.
bool client_path(char (&out)[LWM2M_PATH_BYTES + 1], const char *client, const char *leaf) {
  const int n = std::snprintf(out, sizeof out, "%s/%s/%s", LWM2M_ROOT_DIR, client, leaf);
  return n > 0 && n < int(LWM2M_PATH_BYTES);
}

// Resets the connection-persistence features of a task; false when
// feature 0 (the servers) failed. "Not persisted" (-3) counts as done.
bool reset_features(uint32_t task) {
  bool servers = true;
  for (uint32_t f = 0; f < kFeatures; f++) {
    const int32_t rc = ostrel_conn_persistency_reset_cfg(task, f);
    if (rc == 0 || rc == -3) continue;
    LWM2M_INFO("Reset %d data for task %d failed", (int)f, (int)task);
    if (f == 0) servers = false;
  }
  return servers;
}

uint32_t task_of(const char *client) {
  return std::strncmp(client, kMaker, 3) == 0 ? 0u : ostrel_lwm2m_get_carrier_index(client);
}

int32_t remove_file(const char *path) {
  if (!exists(path)) return 0;
  if (ostrel_lwm2m_utils_files_remove(path) == 0) return 0;
  LWM2M_ERROR("not able to remove '%s' file", path);
  return LWM2M_ERR;
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_utils_rename(const char *oldPath, const char *newPath) {
  if (!oldPath || !newPath) return LWM2M_BAD_ARGS;
  return efs_rename(oldPath, newPath) == 0 ? 0 : LWM2M_ERR;
}

int32_t ostrel_lwm2m_utils_sts_commit(const char *client) {
  if (!client) return LWM2M_BAD_ARGS;
  char nc[LWM2M_PATH_BYTES + 1], sts[LWM2M_PATH_BYTES + 1], dm[LWM2M_PATH_BYTES + 1], cur[LWM2M_PATH_BYTES + 1],
      dir[LWM2M_PATH_BYTES + 1];
  if (!client_path(nc, client, "0_0_STS_NC") || !client_path(sts, client, "0_0_STS") ||
      !client_path(dm, client, "CUR_DM") || !client_path(cur, client, "CUR") || !client_path(dir, client, "")) {
    LWM2M_ERROR("MEM error");
    return LWM2M_ERR;
  }
  int32_t rc = 0;
  if (exists(nc)) {
    if (exists(sts) && ostrel_lwm2m_utils_files_remove(sts) != 0) {
      LWM2M_ERROR("Remove STS error");
      rc = LWM2M_ERR;
    } else if (ostrel_lwm2m_utils_rename(nc, sts) != 0) {
      LWM2M_ERROR("STS_NC rename error");
      rc = LWM2M_ERR;
    } else if (ostrel_lwm2m_utils_clean_persistency(dir, 0) != 0) {
      LWM2M_ERROR("Cleaning FS Error");
      rc = LWM2M_ERR;
    } else if (exists(dm) && ostrel_lwm2m_utils_rename(dm, cur) != 0) {
      LWM2M_ERROR("CUR_DM rename error");
      rc = LWM2M_ERR;
    }
    const uint32_t task = task_of(client);
    for (uint32_t f = 0; f < kFeatures; f++) {
      const int32_t r = ostrel_conn_persistency_reset_cfg(task, f);
      if (r != 0 && r != -3) LWM2M_INFO("Reset info failed. FEATURE %d", (int)f);
    }
  } else if (exists(dm)) {
    LWM2M_INFO("CUR_DM without STS_NC: delete CUR_DM");
    if (ostrel_lwm2m_utils_files_removeDirFromEfs(dm) != 0) {
      LWM2M_ERROR("Delete %s error", dm);
      rc = LWM2M_ERR;
    }
  }
  if (rc != 0) LWM2M_ERROR("Res Error: %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_utils_sts_clean_fs(const char *operatorCode) {
  if (!operatorCode) {
    LWM2M_ERROR("Bad argument");
    return LWM2M_BAD_ARGS;
  }
  if (ostrel_lwm2m_utils_sts_commit(kMaker) != 0) {
    LWM2M_ERROR("Clean FS VRK error");
    return LWM2M_ERR;
  }
  if (std::strcmp(operatorCode, kMaker) != 0 && ostrel_lwm2m_utils_sts_commit(operatorCode) != 0) {
    LWM2M_ERROR("Clean FS Operator error");
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_sts_keep_check(const char *client, uint8_t *keep) {
  if (!client || !keep) {
    LWM2M_ERROR("Invalid parameters");
    return LWM2M_BAD_ARGS;
  }
  *keep = 0;
  char sts[LWM2M_PATH_BYTES + 1];
  if (!client_path(sts, client, "0_0_STS")) return LWM2M_BAD_ARGS;
  if (!exists(sts)) return 0;
  LwM2MGenericData d{};
  if (ostrel_lwm2m_utils_files_read(sts, &d) != 0) {
    LWM2M_ERROR("STS load failed. FILE ERROR");
    return LWM2M_ERR;
  }
  const std::string text(reinterpret_cast<const char *>(d.data), d.size);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  for (size_t p = 0; p < text.size();) {
    if (text.compare(p, 5, "1_0=0") == 0) *keep = 1;
    const size_t e = text.find('\n', p);
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_clean_client_persistency(const char *client, uint8_t factoryReset, uint8_t withCurDm) {
  if (!client) {
    LWM2M_ERROR("invalid parameter operator");
    return LWM2M_BAD_ARGS;
  }
  char dir[LWM2M_PATH_BYTES + 1], marker[LWM2M_PATH_BYTES + 1];
  if (!client_path(dir, client, "") || !client_path(marker, client, "factoryReset")) return LWM2M_BAD_ARGS;
  int32_t rc = ostrel_lwm2m_utils_clean_persistency(dir, withCurDm) == 0 ? 0 : LWM2M_ERR;
  const bool maker = std::strncmp(client, kMaker, 3) == 0;
  LWM2M_INFO("isFactoryReset %d, vrkOperator %s, pOperator %s", (int)factoryReset, kMaker, client);
  // The shared customisation goes with a firmware update or the maker's
  // factory reset, not with an operator's factory reset.
  if (!factoryReset || maker) {
    const char *custom = LWM2M_ROOT_DIR "/custom/";
    if (exists(custom) && ostrel_lwm2m_utils_files_removeDirFromEfs(custom) != 0)
      LWM2M_INFO("not able to remove '%s' dir", custom);
  }
  if (exists(marker) && ostrel_lwm2m_utils_files_remove(marker) != 0) LWM2M_INFO("not able to remove '%s' file", marker);
  return rc;
}

int32_t ostrel_lwm2m_utils_check_files_after_reboot(const char *operatorCode) {
  if (!operatorCode) {
    LWM2M_ERROR("invalid parameter");
    return LWM2M_BAD_ARGS;
  }
  const char *o = operatorCode;
  const bool has_operator = std::strcmp(o, kMaker) != 0 && o[0];
  char global[LWM2M_PATH_BYTES + 1], vrk[LWM2M_PATH_BYTES + 1], op[LWM2M_PATH_BYTES + 1];
  std::snprintf(global, sizeof global, "%s/%s", LWM2M_ROOT_DIR, "fwUpdated");
  if (!client_path(vrk, kMaker, "fwUpdated") || (has_operator && !client_path(op, o, "fwUpdated"))) {
    LWM2M_ERROR("not able to allocate memory: no file check after reboot performed");
    return LWM2M_ERR;
  }
  const bool g = exists(global), v = exists(vrk), p = has_operator && exists(op);
  if (g) LWM2M_INFO("New flashing detected: clean persistency");
  if (v && !g) LWM2M_INFO("New flashing detected: clean persistency for %s client", kMaker);
  if (p && !g) LWM2M_INFO("New flashing detected: clean persistency for %s client", o);
  uint8_t keep_v = 0, keep_o = 0;
  if (ostrel_lwm2m_utils_sts_keep_check(kMaker, &keep_v) != 0) {
    LWM2M_INFO("Not able to retrieve data for task %d", 0);
    keep_v = 0;
  }
  if (has_operator && ostrel_lwm2m_utils_sts_keep_check(o, &keep_o) != 0) {
    LWM2M_INFO("Not able to retrieve data for task %d", (int)task_of(o));
    keep_o = 0;
  }
  int32_t rc = 0;
  bool failed_v = false, failed_o = false;
  if ((g || v) && !keep_v) {
    failed_v = ostrel_lwm2m_utils_clean_client_persistency(kMaker, 0, 0) != 0;
    if (!reset_features(0)) rc = LWM2M_ERR;
  }
  if (has_operator && (g || p) && !keep_o) {
    failed_o = ostrel_lwm2m_utils_clean_client_persistency(o, 0, 0) != 0;
    if (!reset_features(task_of(o))) rc = LWM2M_ERR;
  }
  if (failed_v || failed_o) rc = LWM2M_ERR;
  if (g && !failed_v && !failed_o && remove_file(global) != 0) rc = LWM2M_ERR;
  if ((g || v) && !failed_v && remove_file(vrk) != 0) rc = LWM2M_ERR;
  if ((g || p) && has_operator && !failed_o && remove_file(op) != 0) rc = LWM2M_ERR;
  if (g || v || p) return rc;

  LWM2M_INFO("No 1st startup after refleshing. Checking Factory Reset condition");
  const char *clients[2] = {has_operator ? o : nullptr, kMaker};
  for (const char *c : clients) {
    if (!c) continue;
    char marker[LWM2M_PATH_BYTES + 1];
    if (!client_path(marker, c, "factoryReset")) continue;
    if (!exists(marker)) {
      LWM2M_INFO("no post-Factory Reset startup for '%s' client", c);
      continue;
    }
    if (ostrel_lwm2m_utils_clean_client_persistency(c, 1, 0) != 0) {
      LWM2M_ERROR("not able to manage properly Factory Reset for '%s' client", c);
      rc = LWM2M_ERR;
    }
    if (!reset_features(task_of(c))) rc = LWM2M_ERR;
  }
  return rc;
}

int32_t ostrel_lwm2m_utils_is_msisdn_changed(const char *client, uint8_t retry, uint8_t *changed) {
  if (!client || !changed) return LWM2M_ERR;
  *changed = 0;
  char path[LWM2M_PATH_BYTES + 1];
  if (!client_path(path, client, "config/MSISDN")) {
    LWM2M_ERROR("ostrel_lwm2m_utils_is_msisdn_changed failed. FILENAME ERROR");
    return LWM2M_ERR;
  }
  char msisdn[kMsisdnBytes] = {};
  if (ostrel_lwm2m_utils_get_msisdn(msisdn, sizeof msisdn, retry) != 0) {
    LWM2M_INFO("ostrel_lwm2m_utils_get_msisdn emtpy msisdn used as default");
    msisdn[0] = 0;
  }
  const size_t n = strnlen(msisdn, sizeof msisdn - 1);
  if (!exists(path)) {
    *changed = 1;
  } else {
    LwM2MGenericData d{};
    if (ostrel_lwm2m_utils_files_read(path, &d) != 0) {
      LWM2M_ERROR("ostrel_lwm2m_utils_is_msisdn_changed failed. FILE ERROR");
      return LWM2M_ERR;
    }
    *changed = d.size != n || (n && std::memcmp(d.data, msisdn, n) != 0);
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  }
  if (*changed) {
    LwM2MGenericData d{};
    const bool stored = ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d, msisdn, uint32_t(n), 0) == 0 &&
                        setContentOnFileAsValue(path, &d, 0) == 0;
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
    if (!stored)
      LWM2M_INFO("ostrel_lwm2m_utils_is_msisdn_changed but persistency fails. Data could be compromized.");
  }
  return 0;
}

namespace {

int32_t check_msisdn(uint32_t carrierIndex, uint8_t retry) {
  if (carrierIndex >= LWM2M_CARRIER_COUNT) {
    LWM2M_ERROR("invalid params");
    return LWM2M_BAD_ARGS;
  }
  const char *client = ostrel_lwm2m_get_carrier_name(carrierIndex);
  uint8_t changed = 0;
  if (ostrel_lwm2m_utils_is_msisdn_changed(client, retry, &changed) != 0) {
    LWM2M_INFO("MSISDN info check failed. Data could be compromized");
    return LWM2M_ERR;
  }
  if (!changed) return 0;
  LWM2M_INFO("MSISDN has changed. Cleaning persistence data");
  int32_t rc = 0;
  if (ostrel_lwm2m_utils_clean_client_persistency(client, 0, 0) != 0) {
    LWM2M_ERROR("MSISDN info clean failed. Data could be compromized.");
    rc = LWM2M_ERR;
  }
  if (!reset_features(carrierIndex)) rc = LWM2M_ERR;
  return rc;
}

}  // namespace

int32_t ostrel_lwm2m_utils_check_msisdn_change(uint32_t carrierIndex) { return check_msisdn(carrierIndex, 1); }

int32_t ostrel_lwm2m_utils_check_msisdn_change_now(uint32_t carrierIndex) {
  if (carrierIndex >= LWM2M_CARRIER_COUNT) {
    LWM2M_ERROR("invalid params");
    return LWM2M_BAD_ARGS;
  }
  // An MSISDN the SIM cannot give yet is no change: the stored one and
  // the persisted data stay.
  char msisdn[kMsisdnBytes] = {};
  if (ostrel_lwm2m_utils_get_msisdn(msisdn, sizeof msisdn, 0) != 0) {
    LWM2M_INFO("MSISDN not available: no MSISDN check at this start");
    return 0;
  }
  return check_msisdn(carrierIndex, 0);
}

int32_t ostrel_lwm2m_utils_remove_custom_dir(uint32_t rootFlag, uint32_t carrierIndex) {
  if (rootFlag >= 2 || carrierIndex >= LWM2M_CARRIER_COUNT) {
    LWM2M_ERROR("Invalid parameters");
    return LWM2M_BAD_ARGS;
  }
  char path[LWM2M_PATH_BYTES + 1];
  const char *code = ostrel_lwm2m_get_carrier_name(carrierIndex);
  if (rootFlag) std::snprintf(path, sizeof path, "%s/%s/%s", LWM2M_ROOT_DIR, code, "custom/");
  else std::snprintf(path, sizeof path, "%s/%s", code, "custom/");
  if (exists(path) && ostrel_lwm2m_utils_files_removeDirFromEfs(path) == 0) return 0;
  LWM2M_INFO("not able to remove '%s' dir", path);
  return LWM2M_ERR;
}

}  // extern "C"
