// The LWM2M AT module's parameter check, its text helpers and its marker
// files: the per-agent skip files, "lwm2m_dont_start" and the extended
// firmware-update URC flag "/config/extUrcEn".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_utils.h"
#include "atlwm2m_internal.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_fs.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kPathBytes = 128;
constexpr const char *kDontStart = "lwm2m_dont_start";
constexpr const char *kExtUrc = "/config/extUrcEn";
bool g_configDirChecked = false;

[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_configDirChecked = false; });

void skip_path(char *out, uint32_t agent) {
  std::snprintf(out, kPathBytes, "/%s/%s/%s", "lwm2m", kAtlwm2mAgentCodes[agent], "lwm2m_skip");
}

bool create_empty(const char *path) {
  const int fd = ymra_fs_open(path, 0x1 | 0x40, 0660);
  if (fd < 0) return false;
  ymra_fs_close(fd);
  return true;
}

}  // namespace

bool atlwm2m_check_str_param(char *text, uint32_t kind, uint32_t maxLen, bool allowPlus) {
  if (!text) return false;
  const char *p = text;
  switch (kind) {
    case 0:
      if (*p == '-' || (*p == '+' && allowPlus)) p++;
      if (!*p) return false;
      for (; *p; p++)
        if (*p < '0' || *p > '9') return false;
      break;
    case 1:
      if (!at_utils_is_number(text)) return false;
      break;
    case 2:
      if (!at_utils_all_hex(text)) return false;
      break;
    default: break;
  }
  if (kind <= 2 && *text) at_utils_strip_leading_zeros(text);
  return std::strlen(text) <= maxLen;
}

bool atlwm2m_digit(const char *t, uint32_t *v) {
  if (!t || std::strlen(t) != 1 || *t < '0' || *t > '9') return false;
  *v = uint32_t(*t - '0');
  return true;
}

bool atlwm2m_number(char *t, uint32_t maxLen, uint32_t *v) {
  if (!atlwm2m_check_str_param(t, 1, maxLen, false)) return false;
  *v = uint32_t(std::strtoul(t, nullptr, 10));
  return true;
}

uint16_t atlwm2m_hex_to_u16(const char *text) { return uint16_t(std::strtoul(text, nullptr, 16)); }

void atlwm2m_hex_encode(char *out, const uint8_t *data, uint32_t length) {
  ostrel_lwm2m_utils_bytes_to_hexstr(out, data, length);
  out[2 * length] = 0;
}

void atlwm2m_cut_crlf(char *text) {
  const size_t n = std::strlen(text);
  if (n >= 2 && text[n - 2] == '\r' && text[n - 1] == '\n') text[n - 2] = 0;
}

void atlwm2m_format_float(char *out, size_t size, const char *prefix, double value) {
  std::snprintf(out, size, "%s%.20f", prefix, value);
  char *dot = std::strchr(out + std::strlen(prefix), '.');
  if (!dot) return;
  char *end = out + std::strlen(out);
  while (end > dot + 2 && end[-1] == '0') *--end = 0;
}

// ---- marker files -----------------------------------------------------------------------------
int32_t atlwm2m_utils_file_exists(const char *path, uint8_t *exists) {
  if (!path || !exists) return -1;
  struct efs_stat st;
  *exists = ymra_fs_stat(path, &st) == 0 ? 1 : 0;
  return 1;
}

bool atlwm2m_utils_is_digits(const char *text, uint32_t length) {
  if (!text || length == 0) return false;
  for (uint32_t i = 0; i < length; i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

int32_t atlwm2m_utils_get_skip_mask(uint16_t *mask) {
  if (!mask) return -1;
  *mask = 0;
  char path[kPathBytes];
  uint8_t dontStart = 0;
  if (atlwm2m_utils_file_exists(kDontStart, &dontStart) != 1) dontStart = 0;
  for (uint32_t a = 0; a < kAtlwm2mAgents; a++) {
    skip_path(path, a);
    uint8_t skip = 0;
    if (atlwm2m_utils_file_exists(path, &skip) != 1) {
      ATLWM2M_LOG("Failed detecting the skip file presence");
      continue;
    }
    if (skip || dontStart) *mask = uint16_t(*mask | (1u << a));
  }
  return 1;
}

int32_t atlwm2m_utils_set_skip(const AtLwm2mSkipReq *req, uint8_t *changed) {
  if (!req || !changed || req->agent >= kAtlwm2mAgents) {
    ATLWM2M_LOG("Invalid argument");
    return -1;
  }
  char path[kPathBytes];
  skip_path(path, req->agent);
  uint8_t exists = 0;
  atlwm2m_utils_file_exists(path, &exists);
  if (req->action == 1) {
    if (exists) return 1;
    char dir[kPathBytes];
    std::snprintf(dir, sizeof dir, "/lwm2m/%s", kAtlwm2mAgentCodes[req->agent]);
    ymra_fs_mkdir("/lwm2m", 0755);
    ymra_fs_mkdir(dir, 0755);
    if (!create_empty(path)) {
      ATLWM2M_LOG("Failed creating the SKIP file");
      return 0;
    }
    *changed = 1;
    return 1;
  }
  if (req->action == 0) {
    if (!exists) return 1;
    ymra_fs_unlink(path);
    atlwm2m_utils_file_exists(path, &exists);
    if (exists)
      ATLWM2M_LOG("Failed removing the SKIP file");
    else
      *changed = 1;
    return 1;
  }
  return -1;
}

int32_t atlwm2m_updateSkipFile(AtLwm2mSkipReq *req, uint16_t mask, uint8_t *changed) {
  uint8_t present = 0;
  if (atlwm2m_utils_file_exists(kDontStart, &present) == 1 && present) ymra_fs_unlink(kDontStart);
  int32_t last = -1;
  bool applied = false;
  for (uint32_t a = 0; a < 4; a++) {
    if (!(mask & (1u << a))) continue;
    req->agent = uint16_t(a);
    last = atlwm2m_utils_set_skip(req, changed);
    if (last == 1) applied = true;
  }
  if (applied) return 1;
  ATLWM2M_LOG("Failed updating skip information for agent mask 0x%x", (unsigned)mask);
  return last == 1 ? -1 : last;
}

int32_t atlwm2m_utils_get_ext_urc(uint8_t *flag) {
  if (!flag) return -1;
  return atlwm2m_utils_file_exists(kExtUrc, flag) == 1 ? 1 : 0;
}

int32_t atlwm2m_utils_set_ext_urc(const uint8_t *value) {
  if (!value) return -1;
  if (!g_configDirChecked) {
    uint8_t dir = 0;
    atlwm2m_utils_file_exists("/config", &dir);
    if (!dir && ymra_fs_mkdir("/config", 0660) != 0) return 0;
    g_configDirChecked = true;
  }
  uint8_t exists = 0;
  atlwm2m_utils_file_exists(kExtUrc, &exists);
  if (*value == 1) return exists || create_empty(kExtUrc) ? 1 : 0;
  if (*value == 0) return !exists || ymra_fs_unlink(kExtUrc) == 0 ? 1 : 0;
  return 0;
}
