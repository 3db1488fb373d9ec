// Module log request of the diagnostic family for modules (0x10096: a text
// of the module's, p0 the text, p1 its length): a module's log line goes to
// the debug messages and the debug console as "MODULE <name>: <text>".
#include <cstdio>
#include <cstring>

#include "hw/hw.h"
#include "plix.h"
#include "zelt.h"
#include "zelt_report.h"

namespace {
constexpr uint32_t kLogRequest = 0x10096;
constexpr size_t kMaxText = 200;
}  // namespace

extern "C" int32_t plix_diag_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t, uintptr_t, uintptr_t,
                                      uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  if (request != kLogRequest) return -1;
  uint32_t id = 0;
  rtos_module_instance *m = nullptr;
  if (caller_module_info_get(&id, &m) != 0) return -1;
  if (!p0 || p1 == 0) return -4;
  char text[kMaxText + 1] = {};
  const size_t n = p1 < kMaxText ? (size_t)p1 : kMaxText;
  const int rc = m == ZELT_KERNEL_MODULE ? (std::memcpy(text, reinterpret_cast<const void *>(p0), n), 0)
                                         : zelt_copy_from_user_ext(m, text, n, reinterpret_cast<const void *>(p0), n);
  if (rc != 0) return rc;
  text[n] = '\0';
  const char *name = m != ZELT_KERNEL_MODULE && m->name ? m->name : "kernel";
  ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "module %s: %s", name, text);
  char line[kMaxText + 64];
  std::snprintf(line, sizeof line, "MODULE %s: %s", name, text);
  hw_console_write(line);
  return 0;
}
