// The trace call, paths, strings, hexadecimal conversions and lookups of
// ostrel_lwm2m_utils.h. The only state is the trace line and its
// semaphore; the semaphore is made on the first trace and never deleted.
#include "ostrel_lwm2m_utils.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "efs.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_init.h"
#include "ymra_fs.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils";
constexpr uint32_t kTextOffset = LWM2M_TRACE_TAG_CHARS + 1;

char g_line[LWM2M_TRACE_LINE_BYTES];
YMRA_OS_SEM_HANDLE g_trace_sem;

// The trace semaphore belongs to one boot's handle table.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_trace_sem = nullptr; });

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

YMRA_OS_SEM_HANDLE ostrel_lwm2m_debug_sem_get(void) {
  if (g_trace_sem) return g_trace_sem;
  // Two first traces may race here; the loser's semaphore is deleted.
  YMRA_OS_SEM_HANDLE sem = nullptr;
  YMRA_OS_SEM_ATTR_HANDLE attr = nullptr;
  if (ymra_os_sem_setAttrItem(&attr, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_SEM_ATTR_TYPE, YMRA_OS_SEM_ATTR_INITIAL,
                              YMRA_OS_ATTR_NAME, YMRA_OS_V(0), YMRA_OS_V(YMRA_OS_SEM_BINARY), YMRA_OS_V(1),
                              YMRA_OS_V("lwm2mDebugSem")) != 0)
    return nullptr;
  if (ymra_os_sem_init(&sem, &attr) != 0) {
    ymra_os_sem_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    return nullptr;
  }
  YMRA_OS_SEM_HANDLE expected = nullptr;
  if (!__atomic_compare_exchange_n(&g_trace_sem, &expected, sem, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    ymra_os_sem_deinit(sem);
  return g_trace_sem;
}

int32_t ostrel_lwm2m_log(const char *file, uint32_t line, uint32_t trace_class, uint32_t level, const char *fmt,
                         ...) {
  va_list ap;
  va_start(ap, fmt);
  const int32_t rc = ostrel_lwm2m_vlog(file, line, trace_class, level, fmt, ap);
  va_end(ap);
  return rc;
}

int32_t ostrel_lwm2m_vlog(const char *file, uint32_t line, uint32_t trace_class, uint32_t level, const char *fmt,
                          va_list ap) {
  YMRA_OS_SEM_HANDLE sem = ostrel_lwm2m_debug_sem_get();
  if (!sem || ymra_os_sem_get(sem, YMRA_OS_WAIT_FOREVER) != 0) {
    // Without the line's lock the text still goes out, untagged.
    char text[LWM2M_TRACE_LINE_BYTES - kTextOffset];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return ymra_trace_log(file, line, trace_class, level, "%s", text) == 1 ? 0 : -1;
  }
  char tag[LWM2M_TRACE_TAG_CHARS + 1] = "-----";
  if (isTaskTableReady() == 0) {
    const uintptr_t task = ostrel_lwm2m_get_current_task();
    if (task != LWM2M_NO_TASK) {
      const char *code = ostrel_lwm2m_get_task_carrier_name(task);
      const size_t n = strnlen(code, LWM2M_TRACE_TAG_CHARS);
      std::memcpy(tag + LWM2M_TRACE_TAG_CHARS - n, code, n);
    }
  }
  std::vsnprintf(g_line + kTextOffset, sizeof g_line - kTextOffset, fmt, ap);
  std::memcpy(g_line, tag, LWM2M_TRACE_TAG_CHARS);
  g_line[LWM2M_TRACE_TAG_CHARS] = ' ';
  const size_t len = std::strlen(g_line);
  if (len > kTextOffset && g_line[len - 1] == '\n') g_line[len - 1] = 0;
  g_line[LWM2M_TRACE_LINE_BYTES - 1] = 0;
  const int32_t rc = ymra_trace_log(file, line, trace_class, level, "%s", g_line);
  ymra_os_sem_put(sem);
  return rc == 1 ? 0 : -1;
}

uintptr_t ostrel_lwm2m_get_current_task(void) {
  const YMRA_OS_TASK_HANDLE t = ymra_os_taskGetId();
  return t ? reinterpret_cast<uintptr_t>(t) : LWM2M_NO_TASK;
}

// ---- paths ----------------------------------------------------------------
int32_t ostrel_lwm2m_uri_is_valid(const LwM2MUri *uri) {
  if (!uri || uri->object == LWM2M_URI_UNSET) return 0;
  const uint16_t levels[3] = {uri->instance, uri->resource, uri->resourceInstance};
  bool unset = false;
  for (uint16_t l : levels) {
    if (l == LWM2M_URI_UNSET) unset = true;
    else if (unset) return 0;
  }
  return 1;
}

int32_t ostrel_lwm2m_uri_init(LwM2MUri *uri, uint16_t object, uint16_t instance, uint16_t resource,
                              uint16_t resource_instance, uint8_t force) {
  if (!uri) return LWM2M_BAD_ARGS;
  *uri = {object, instance, resource, resource_instance};
  if (force || ostrel_lwm2m_uri_is_valid(uri)) return 0;
  *uri = {0, 0, 0, 0};
  return LWM2M_ERR;
}

int32_t ostrel_lwm2m_uri_compare(const LwM2MUri *a, const LwM2MUri *b, uint32_t depth) {
  if (!a || !b || depth > 3) return LWM2M_BAD_ARGS;
  const uint16_t la[4] = {a->object, a->instance, a->resource, a->resourceInstance};
  const uint16_t lb[4] = {b->object, b->instance, b->resource, b->resourceInstance};
  for (uint32_t i = 0; i <= depth; i++)
    if (la[i] != lb[i]) return LWM2M_ERR;
  return 0;
}

// ---- strings ------------------------------------------------------------------
int32_t Lwm2mUtil_StrLen(const char *text) { return text ? static_cast<int32_t>(std::strlen(text)) : -1; }

int32_t Lwm2mUtil_StrNCompare(const char *a, const char *b, uint32_t n, uint32_t mode) {
  if (!a || !b || n == 0) return LWM2M_BAD_ARGS;
  if (mode > 1 || strnlen(a, n) < n || strnlen(b, n) < n) return LWM2M_ERR;
  for (uint32_t i = 0; i < n; i++) {
    const int x = mode == 0 ? std::tolower(static_cast<unsigned char>(a[i])) : a[i];
    const int y = mode == 0 ? std::tolower(static_cast<unsigned char>(b[i])) : b[i];
    if (x != y) return LWM2M_ERR;
  }
  return 0;
}

int32_t Lwm2mUtil_StrNCmp(const char *a, const char *b, uint32_t n) { return Lwm2mUtil_StrNCompare(a, b, n, 1); }

const char *Lwm2mUtil_StrStr(const char *text, const char *pattern) {
  if (!text || !pattern || !pattern[0] || std::strlen(pattern) > std::strlen(text)) return nullptr;
  return std::strstr(text, pattern);
}

uint64_t Lwm2mUtil_MsToSec(uint64_t ms) { return ms / 1000; }

void Lwm2mUtil_StripCRLF(char *text) {
  if (!text) return;
  for (char *p = text; *p; p++)
    if (*p == '\r' || *p == '\n') *p = 0;
}

// ---- hexadecimal ------------------------------------------------------------------
uint8_t ostrel_lwm2m_utils_hexpair_to_byte(const char *pair) {
  if (!pair) return 0;
  const int hi = hex_value(pair[0]);
  const int lo = pair[0] ? hex_value(pair[1]) : -1;
  return static_cast<uint8_t>((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
}

uint8_t *ostrel_lwm2m_utils_hexpairs_to_bytes(uint8_t *out, const char *hex, uint32_t chars) {
  if (!out || !hex || chars % 2) return nullptr;
  for (uint32_t i = 0; i < chars / 2; i++) out[i] = ostrel_lwm2m_utils_hexpair_to_byte(hex + 2 * i);
  out[chars / 2] = 0;
  return out;
}

int32_t ostrel_lwm2m_utils_hexstr_to_bytes(const char *hex, uint8_t **out, uint32_t length) {
  int32_t rc = 0;
  if (!hex || !out || length == 0 || length % 2) {
    rc = LWM2M_BAD_ARGS;
  } else if (std::strlen(hex) != length) {
    rc = LWM2M_ERR;
  } else {
    auto *bytes = static_cast<uint8_t *>(ymra_os_malloc(length / 2));
    if (!bytes) {
      rc = LWM2M_NO_MEMORY;
    } else {
      for (uint32_t i = 0; i < length / 2; i++) bytes[i] = ostrel_lwm2m_utils_hexpair_to_byte(hex + 2 * i);
      ymra_os_free(*out);
      *out = bytes;
    }
  }
  if (rc != 0) LWM2M_ERROR("hexstr to bytes failed. RES %d", (int)rc);
  return rc;
}

void ostrel_lwm2m_utils_bytes_to_hexstr(char *out, const uint8_t *bytes, uint32_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (!out || !bytes) return;
  for (uint32_t i = 0; i < count; i++) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

// ---- lookups ---------------------------------------------------------------------------
uint32_t ostrel_lwm2m_get_carrier_index(const char *code) {
  const size_t n = code ? strnlen(code, 6) : 0;
  if (n < 1 || n > 5) return LWM2M_NO_AGENT;
  for (uint32_t i = 0; i < LWM2M_CARRIER_COUNT; i++)
    if (std::strncmp(ostrel_lwm2m_get_carrier_name(i), code, n) == 0) return i;
  return LWM2M_NO_AGENT;
}

int32_t ostrel_lwm2m_agent_to_task_id(uint32_t agent, uint32_t *task_id) {
  if (agent > 3 || !task_id) {
    LWM2M_ERROR("Failed converting agent %d to task id. RES %d", (int)agent, LWM2M_BAD_ARGS);
    return LWM2M_BAD_ARGS;
  }
  *task_id = agent;
  return 0;
}

int32_t ostrel_lwm2m_utils_files_remove(const char *path) {
  if (!path || !path[0] || std::strcmp(path, ".") == 0 || std::strcmp(path, "..") == 0) return LWM2M_ERR;
  struct efs_stat st{};
  if (ymra_fs_stat(path, &st) == 0) ymra_fs_unlink(path);
  return ymra_fs_stat(path, &st) == 0 ? LWM2M_ERR : 0;
}

}  // extern "C"
