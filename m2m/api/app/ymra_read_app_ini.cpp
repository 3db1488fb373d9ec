// The application configuration "/mod/appcfg.ini": parser, writer, and the
// configuration list of "[exe]" entries with the "[m2m]" settings.
//
// The list is a table owned by this file; callers hold the manager lock
// (appmng_lock) around every read or change, the manager task while it
// handles a request, the AT commands and start-up otherwise.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "appmng_internal.h"
#include "efs.h"
#include "ymra_appmng.h"
#include "ymra_trace.h"

namespace appmng {

Settings g_settings;
ymra_appmng_entry g_entries[YMRA_APPMNG_MAX_APPS];
uint32_t g_entry_count;

}  // namespace appmng

using namespace appmng;

namespace {

constexpr uint32_t kFileMax = 8192;

enum class Section { none, m2m, exe };

bool all_of(const char *s, int (*pred)(int)) {
  if (!*s) return false;
  for (; *s; s++)
    if (!pred((unsigned char)*s)) return false;
  return true;
}

// Decimal digits only, else 0.
uint32_t decimal_or_zero(const char *v) { return all_of(v, isdigit) ? (uint32_t)std::strtoul(v, nullptr, 10) : 0; }

// "address": decimal when all decimal digits; else hexadecimal (an 0x / 0X
// prefix counts only in a value longer than 2 characters); else 0.
uint32_t address_of(const char *v) {
  if (all_of(v, isdigit)) return (uint32_t)std::strtoul(v, nullptr, 10);
  const char *h = v;
  if (std::strlen(v) > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) h = v + 2;
  return all_of(h, isxdigit) ? (uint32_t)std::strtoul(h, nullptr, 16) : 0;
}

void copy_text(char *dst, size_t size, const char *src) {
  const size_t n = std::strlen(src) < size - 1 ? std::strlen(src) : size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

ymra_appmng_entry *find_entry(const char *name) {
  for (uint32_t i = 0; i < g_entry_count; i++)
    if (!std::strcmp(g_entries[i].name, name)) return &g_entries[i];
  return nullptr;
}

// Stable exchange sort by the start delay read as a signed 16-bit value.
// Application records point at entries, so they are re-pointed after it.
void sort_by_delay() {
  for (uint32_t i = 0; i + 1 < g_entry_count; i++)
    for (uint32_t j = 0; j + 1 < g_entry_count - i; j++)
      if ((int16_t)g_entries[j].delay > (int16_t)g_entries[j + 1].delay) {
        ymra_appmng_entry t = g_entries[j];
        g_entries[j] = g_entries[j + 1];
        g_entries[j + 1] = t;
        for (ymra_appmng_app &a : g_apps) {
          if (!a.used) continue;
          if (a.entry == &g_entries[j])
            a.entry = &g_entries[j + 1];
          else if (a.entry == &g_entries[j + 1])
            a.entry = &g_entries[j];
        }
      }
}

void apply(Section sec, const char *key, const char *value, ymra_appmng_entry *&current, bool &run_key) {
  if (sec == Section::m2m) {
    if (!std::strcmp(key, "run")) {
      g_settings.run_mode = (uint8_t)decimal_or_zero(value);
      run_key = true;
    } else if (!std::strcmp(key, "delay")) {
      g_settings.delay = (uint8_t)decimal_or_zero(value);
    }
    return;
  }
  if (sec != Section::exe) return;
  if (!std::strcmp(key, "name")) {
    const size_t len = std::strlen(value);
    const char *name = len < YMRA_APPMNG_NAME_MIN || len > YMRA_APPMNG_NAME_MAX ? YMRA_APPMNG_ERROR_NAME : value;
    current = ymra_appMng_configAdd(name);
    return;
  }
  if (!current) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "%s key %s without name refused", __func__, key);
    return;
  }
  if (!std::strcmp(key, "address")) {
    current->address = address_of(value);
  } else if (!std::strcmp(key, "args")) {
    copy_text(current->args, sizeof current->args, value);
    current->has_args = *value != '\0';
  } else if (!std::strcmp(key, "delay")) {
    current->delay = decimal_or_zero(value);
  } else if (!std::strcmp(key, "run")) {
    current->run = (uint8_t)decimal_or_zero(value);
  }
}

}  // namespace

extern "C" {

ymra_appmng_entry *ymra_appMng_configAdd(const char *name) {
  if (!name) return nullptr;
  if (ymra_appmng_entry *e = find_entry(name)) return e;
  if (g_entry_count >= YMRA_APPMNG_MAX_APPS) return nullptr;
  ymra_appmng_entry *e = &g_entries[g_entry_count++];
  std::memset(e, 0, sizeof *e);
  copy_text(e->name, sizeof e->name, name);
  e->used = 1;
  return e;
}

uint32_t ymra_appMng_configCount(void) { return g_entry_count; }
ymra_appmng_entry *ymra_appMng_configAt(uint32_t index) { return index < g_entry_count ? &g_entries[index] : nullptr; }

uint32_t ymra_appMng_parseConfig(const char *text, uint32_t length) {
  if (!text) return 0;
  Section sec = Section::none;
  ymra_appmng_entry *current = nullptr;
  bool run_key = false;
  char line[YMRA_APPMNG_ARGS_MAX + 64];
  uint32_t pos = 0;
  while (pos < length) {
    uint32_t end = pos;
    while (end < length && text[end] != '\n' && text[end] != '\r') end++;
    const uint32_t n = end - pos < sizeof line - 1 ? end - pos : (uint32_t)sizeof line - 1;
    std::memcpy(line, text + pos, n);
    line[n] = '\0';
    pos = end + 1;
    if (line[0] == '[') {
      sec = !std::strcmp(line, "[m2m]") ? Section::m2m : !std::strcmp(line, "[exe]") ? Section::exe : Section::none;
      if (sec == Section::exe) current = nullptr;
      continue;
    }
    char *eq = std::strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    apply(sec, line, eq + 1, current, run_key);
  }
  g_settings.run_key_read = run_key;
  g_settings.any_run = 0;
  for (uint32_t i = 0; i < g_entry_count; i++)
    if (g_entries[i].run == 1) g_settings.any_run = 1;
  sort_by_delay();
  return 1;
}

uint32_t ymra_appMng_checkImage(const char *name) {
  if (!name) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "appname NULL");
    return 0;
  }
  const size_t len = std::strlen(name);
  if (len < 4 || std::strcmp(name + len - 4, ".bin") != 0) return 0;
  char path[EFS_PATH_MAX + 1];
  if (std::snprintf(path, sizeof path, "%s/%s", YMRA_APPMNG_DIR, name) >= (int)sizeof path) return 0;
  struct efs_stat st{};
  return efs_stat(path, &st) == 0 && EFS_S_ISREG(st.st_mode) && st.st_size > 0;
}

uint32_t ymra_appMng_saveConfig(void) {
  LockGuard lock;
  const int fd = efs_open(YMRA_APPMNG_CONFIG_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
  if (fd < 0) return 0;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "\r\n[m2m]\r\nrun=%d\r\ndelay=%d\r\n", (int)g_settings.run_mode,
                        (int)g_settings.delay);
  bool ok = efs_write(fd, buf, (uint32_t)n) == n;
  for (uint32_t i = 0; ok && i < g_entry_count; i++) {
    const ymra_appmng_entry &e = g_entries[i];
    n = std::snprintf(buf, sizeof buf, "\r\n[exe]\r\nname=%s\r\naddress=0x%x\r\nargs=%s\r\ndelay=%d\r\nrun=%d\r\n",
                      e.name, (unsigned)e.address, e.has_args ? e.args : "", (int)e.delay, (int)e.run);
    ok = n > 0 && n < (int)sizeof buf && efs_write(fd, buf, (uint32_t)n) == n;
  }
  efs_close(fd);
  return ok ? 1 : 0;
}

}  // extern "C"

namespace appmng {

bool read_config() {
  LockGuard lock;
  const int fd = efs_open(YMRA_APPMNG_CONFIG_FILE, EFS_O_RDONLY, 0);
  if (fd < 0) return false;
  static char text[kFileMax];
  uint32_t got = 0;
  int32_t n;
  while (got < kFileMax && (n = efs_read(fd, text + got, kFileMax - got)) > 0) got += (uint32_t)n;
  efs_close(fd);
  ymra_appMng_parseConfig(text, got);
  if (!g_settings.run_key_read) {
    if (g_settings.any_run) g_settings.run_mode = YMRA_APPMNG_RUN_START;
    ymra_appMng_saveConfig();
  }
  return true;
}

bool config_exists() {
  struct efs_stat st{};
  return efs_stat(YMRA_APPMNG_CONFIG_FILE, &st) == 0;
}

void reset_config() {
  std::memset(g_entries, 0, sizeof g_entries);
  g_entry_count = 0;
  g_settings = Settings{};
}

void remove_entry(ymra_appmng_entry *e) {
  const uint32_t i = (uint32_t)(e - g_entries);
  if (i >= g_entry_count) return;
  for (uint32_t j = i; j + 1 < g_entry_count; j++) {
    g_entries[j] = g_entries[j + 1];
    for (ymra_appmng_app &a : g_apps)
      if (a.used && a.entry == &g_entries[j + 1]) a.entry = &g_entries[j];
  }
  g_entry_count--;
  std::memset(&g_entries[g_entry_count], 0, sizeof g_entries[0]);
}

}  // namespace appmng
