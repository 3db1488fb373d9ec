// Clock-scaling parameter files (dcvs_params.h). No state of its own: every
// call builds its path on the stack and goes to the file system.
#include "dcvs_params.h"

#include <cstring>

#include "efs.h"

namespace {

constexpr const char *kRoot[] = {"/nv", "item_files", "apps_dcvs"};
constexpr const char *kUintSuffix = ".uint";
constexpr const char *kTextSuffix = ".txt";
constexpr uint32_t kCreateFlags = EFS_O_CREAT | EFS_O_AUTODIR;  // 0x80040
constexpr uint32_t kMode = 0777;
constexpr const char *kLookupCores[] = {"Core0", "CoreAll", "Default"};

// Appends "/part" (or part alone at the start) unless part is empty.
bool append(char *out, size_t size, size_t &len, const char *part, bool slash) {
  if (!part || !*part) return true;
  const size_t n = std::strlen(part) + (slash && len ? 1 : 0);
  if (len + n + 1 > size) return false;
  if (slash && len) out[len++] = '/';
  std::memcpy(out + len, part, std::strlen(part));
  len += std::strlen(part);
  out[len] = 0;
  return true;
}

bool path_of(char *out, const char *group, const char *name, const char *suffix) {
  return dcvs_path(out, DCVS_PATH_MAX, group, name, suffix) != 0;
}

}  // namespace

extern "C" {

const dcvs_param_desc dcvs_fixed_params[] = {
    {"MIPS", DCVS_PARAM_UINT, DCVS_FIXED_MIPS_DEFAULT},
    {nullptr, 0, 0},
};

int dcvs_path(char *out, size_t size, const char *group, const char *name, const char *suffix) {
  if (!out || size == 0) return 0;
  if (size > DCVS_PATH_MAX) size = DCVS_PATH_MAX;
  size_t len = 0;
  out[0] = 0;
  for (const char *p : kRoot)
    if (!append(out, size, len, p, true)) return 0;
  if (!append(out, size, len, group, true) || !append(out, size, len, name, true) ||
      !append(out, size, len, suffix, false))
    return 0;
  return 1;
}

int dcvs_group(char *out, size_t size, const char *core, const char *algorithm) {
  if (!out || size == 0) return 0;
  if (size > DCVS_GROUP_MAX) size = DCVS_GROUP_MAX;
  size_t len = 0;
  out[0] = 0;
  return append(out, size, len, "CoreCpu", true) && append(out, size, len, core, true) &&
         append(out, size, len, algorithm, true);
}

int dcvs_read_uint(const char *group, const char *name, uint32_t *out) {
  char path[DCVS_PATH_MAX];
  uint8_t b[4];
  if (!out || !path_of(path, group, name, kUintSuffix) || efs_get(path, b, sizeof b) != (int)sizeof b) return 0;
  *out = (uint32_t)b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
  return 1;
}

int dcvs_read_text(const char *group, const char *name, char *out, size_t size) {
  char path[DCVS_PATH_MAX];
  if (!out || size < DCVS_TEXT_BYTES || !path_of(path, group, name, kTextSuffix)) return 0;
  return efs_get(path, out, DCVS_TEXT_BYTES) == (int)DCVS_TEXT_BYTES;
}

int dcvs_write_uint(const char *group, const char *name, uint32_t value) {
  char path[DCVS_PATH_MAX];
  const uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
  return path_of(path, group, name, kUintSuffix) && efs_put(path, b, sizeof b, kCreateFlags, kMode) == 0;
}

int dcvs_write_text(const char *group, const char *name, const char *text) {
  char path[DCVS_PATH_MAX];
  char b[DCVS_TEXT_BYTES] = {};
  if (!text) return 0;
  std::memcpy(b, text, strnlen(text, sizeof b));  // a shorter text is padded with zero bytes
  return path_of(path, group, name, kTextSuffix) && efs_put(path, b, sizeof b, kCreateFlags, kMode) == 0;
}

void dcvs_param_lookup(uint32_t, const char *algorithm, const dcvs_param_desc *desc, uint32_t *out) {
  if (!desc || !out) return;
  char group[DCVS_GROUP_MAX];
  for (const char *core : kLookupCores)
    if (dcvs_group(group, sizeof group, core, algorithm) && dcvs_read_uint(group, desc->name, out)) return;
  *out = (uint32_t)desc->value;
}

void dcvs_params_sync(const char *core, const char *algorithm, const dcvs_param_desc *descs) {
  char group[DCVS_GROUP_MAX];
  if (!descs || !dcvs_group(group, sizeof group, core, algorithm)) return;
  for (const dcvs_param_desc *d = descs; d->name; d++) {
    if (d->kind == DCVS_PARAM_UINT) {
      uint32_t v;
      if (!dcvs_read_uint(group, d->name, &v)) dcvs_write_uint(group, d->name, (uint32_t)d->value);
    } else if (d->kind == DCVS_PARAM_TEXT) {
      char t[DCVS_TEXT_BYTES];
      if (!dcvs_read_text(group, d->name, t, sizeof t))
        dcvs_write_text(group, d->name, reinterpret_cast<const char *>(d->value));
    }
  }
}

void dcvs_init(void) { dcvs_params_sync("Core0", "Fixed", dcvs_fixed_params); }

}  // extern "C"
