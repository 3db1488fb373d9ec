// The DTLS sessions kept across restarts (lwm2m_dtls_store.h). The
// plaintext record holds the master secret: it lives only in buffers of
// this file, each wiped before it is freed, and reaches the file sealed.
#include "lwm2m_dtls_store.h"

#include <cstdio>
#include <cstring>

#include "lwm2m_network.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "dtls_store";
constexpr uint32_t kSessionKeyId = 1;  // the credential cipher's session-secret key
constexpr size_t kRecordMax = 512;

// "/lwm2m/<code>/config/" and "dtls_" with the family, port and address
// bytes in hexadecimal.
bool paths(int32_t agent, const ymra_socket_addr *peer, char *dir, size_t dirRoom, char *file, size_t fileRoom) {
  if (agent < 0 || agent >= int32_t(LWM2M_CARRIER_COUNT) || !peer) return false;
  const char *code = ostrel_lwm2m_get_carrier_name(uint32_t(agent));
  if (!code || !*code) return false;
  const bool v6 = peer->family == YMRA_AF_INET6;
  const uint8_t *a = v6 ? peer->u.v6.addr : reinterpret_cast<const uint8_t *>(&peer->u.v4.addr);
  char hex[2 * 16 + 1] = {};
  for (int i = 0; i < (v6 ? 16 : 4); i++) std::snprintf(hex + 2 * i, 3, "%02x", a[i]);
  const int d = std::snprintf(dir, dirRoom, "/%s/%s/config/", LWM2M_ROOT_DIR, code);
  const int f = std::snprintf(file, fileRoom, "%sdtls_%02x%04x%s", dir, unsigned(peer->family), unsigned(peer->port), hex);
  return d > 0 && size_t(d) < dirRoom && f > 0 && size_t(f) < fileRoom;
}

}  // namespace

int32_t DTLS_StoreSession(int32_t agent, const ymra_socket_addr *peer, const kit_dtls *kit) {
  char dir[LWM2M_PATH_BYTES], file[LWM2M_PATH_BYTES];
  if (!kit || !paths(agent, peer, dir, sizeof dir, file, sizeof file)) return -1;
  uint8_t record[kRecordMax];
  size_t n = 0;
  int32_t rc = -1;
  if (kit_dtls_session_export(kit, record, sizeof record, &n) == 0) {
    uint8_t *sealed = nullptr;
    uint32_t sealedLength = 0;
    if (ostrel_lwm2m_utils_crypto_encrypt(record, uint32_t(n), &sealed, &sealedLength, kSessionKeyId) == 0) {
      LwM2MGenericData d{};
      if (ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d, sealed, sealedLength, 0) == 0 &&
          ostrel_lwm2m_utils_files_mkdir_path(dir) == 0 && setContentOnFileAsValue(file, &d, 0) == 0)
        rc = 0;
      ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
    }
    ymra_os_free(sealed);
  }
  ostrel_lwm2m_utils_wipe(record, sizeof record);
  if (rc != 0) LWM2M_ERROR("DTLS session not kept");
  return rc;
}

int32_t DTLS_LoadSession(int32_t agent, const ymra_socket_addr *peer, kit_dtls *kit) {
  char dir[LWM2M_PATH_BYTES], file[LWM2M_PATH_BYTES];
  if (!kit || !paths(agent, peer, dir, sizeof dir, file, sizeof file)) return -1;
  if (ostrel_lwm2m_utils_files_exists(file) != 0) return -1;
  LwM2MGenericData d{};
  int32_t rc = -1;
  if (ostrel_lwm2m_utils_files_read(file, &d) == 0 && d.size) {
    uint8_t *plain = nullptr;
    uint32_t n = 0;
    if (ostrel_lwm2m_utils_crypto_decrypt(d.data, d.size, &plain, &n, kSessionKeyId) == 0 && n &&
        kit_dtls_session_import(kit, plain, n) == 0)
      rc = 0;
    if (plain) ostrel_lwm2m_utils_wipe(plain, n);
    ymra_os_free(plain);
  }
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  if (rc != 0) {
    LWM2M_ERROR("Kept DTLS session refused: removed");
    ostrel_lwm2m_utils_files_remove(file);
  } else {
    LWM2M_INFO("Kept DTLS session offered");
  }
  return rc;
}

void DTLS_ForgetStoredSession(int32_t agent, const ymra_socket_addr *peer) {
  char dir[LWM2M_PATH_BYTES], file[LWM2M_PATH_BYTES];
  if (paths(agent, peer, dir, sizeof dir, file, sizeof file) && ostrel_lwm2m_utils_files_exists(file) == 0)
    ostrel_lwm2m_utils_files_remove(file);
}
