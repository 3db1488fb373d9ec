// What the secure sockets share with the rest of the module API: the
// switch of the modem-side SSL application over the internal AT channel,
// and the release of an application's handles when it stops.
#include <cstdio>
#include <cstring>

#include "ssl_internal.h"
#include "ymra_bxp.h"
#include "ymra_rm.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr size_t kAnswerBytes = 64;
constexpr uint32_t kReleaseNullHandle = 11, kReleaseUnknownKind = 15, kReleaseFailed = 16;

// The internal AT channel is opened once per boot.
bool g_channel_up = false;
// The router's release function is installed once per boot (its record
// belongs to one boot).
bool g_release_installed = false;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_channel_up = false;
  g_release_installed = false;
});

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

extern "C" {

int32_t atssl_set_ssl_modem_state(int32_t value) {
  if (!g_channel_up) g_channel_up = at_internal_init() != 0;
  char line[32];
  std::snprintf(line, sizeof line, "at#sslappsen=%d", (int)value);
  char answer[kAnswerBytes] = {};
  const int rc = at_internal_cmd_exec(line, answer, sizeof answer);
  if (rc == 0 && starts_with(answer, "OK")) return 1;
  // "LOCKED": the modem keeps the application as it is.
  if (starts_with(answer, "LO") || (rc != 0 && starts_with(answer, "ERROR"))) return 0;
  SSL_TRACE_ERR("[atssl_set_ssl_modem_state] ERROR Unknown response\r\n");
  return 0;
}

int32_t ymra_ssl_release_handle(uintptr_t handle, uint32_t kind) {
  if (handle == 0) return kReleaseNullHandle;
  int32_t rc;
  switch (kind) {
    case YMRA_RM_SSL_CTXT: rc = ymra_ssl_delete_ctxt(reinterpret_cast<ymra_ssl_ctxt_handle>(handle)); break;
    case YMRA_RM_SSL_CONFIG: rc = ymra_ssl_delete_config(reinterpret_cast<ymra_ssl_config_handle>(handle)); break;
    case YMRA_RM_SSL_CONNECTION: rc = ymra_ssl_shutdown(reinterpret_cast<ymra_ssl_conn_handle>(handle)); break;
    default: return kReleaseUnknownKind;
  }
  return rc == YMRA_SSL_OK ? 0 : kReleaseFailed;
}

int32_t ymra_ssl_track_handle(ymra_ssl_conn_handle conn) {
  // The router calls the release function for every tracked handle of a
  // stopping application; it is installed with the first one.
  if (!g_release_installed) {
    g_release_installed = true;
    ymra_rm_register_handle_release(ymra_ssl_release_handle);
  }
  const uint32_t caller = ssl_caller_owner();
  if (conn == nullptr || caller == 0 || caller == 0xFFFFFFFFu) return 0;
  return rm_handle_table_add(caller, reinterpret_cast<uintptr_t>(conn), YMRA_RM_SSL_CONNECTION);
}

}  // extern "C"
