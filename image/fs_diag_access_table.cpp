// What the diagnostic port's file commands may not touch: the image's
// protected paths, handed to the file-system diagnostic commands' access
// checks by image_compose(). A refused request is answered with error 19
// and nothing is done.
//
// - Credentials and key stores are closed: neither read (the HTTP
//   profiles hold their passwords in clear, the secure-socket stores hold
//   private keys, pre-shared keys and sealed key blobs, the NTP folder its
//   symmetric keys, the LWM2M agents' folder its INI secrets, credential
//   key blobs and stored Security keys) nor changed (a planted certificate
//   or key is trusted).
// - Security and debug settings and the module gating are read-only: the
//   tool may see them, but switching off certificate checks, letting
//   unsigned modules load, opening the debug agent, the flash-log link,
//   the network and LWM2M test services or the stack's console needs the file tool
//   on the image offline (fsput), not a diagnostic connection.
//
// The checks see the canonical path (links followed), and a rename, link
// or removal of a folder above one of these counts as one of it.
#include <string_view>

#include "athttp.h"
#include "atssl.h"
#include "fs_diag.h"
#include "image_parts.h"
#include "net_console.h"
#include "lwm2mtest.h"
#include "nettest.h"
#include "plix_ssl.h"
#include "plume.h"
#include "rspcom.h"
#include "ymra_ntp.h"
#include "ymra_ssl.h"
#include "zelt_txm.h"

namespace {

const char *const kClosed[] = {
    ATHTTP_CONF_DIR,                   // HTTP profiles: user and password
    ATSSL_CONF_DIR,                    // the SSL commands' settings, client keys among them
    ATSSL_OLD_CONF_DIR,                // their former folder, still read once
    "/nv/item_files/ostrel/ssl_cert",  // the SSL commands' certificates
    YMRA_SSL_PSK_IDENTITY_FILE,        // identity and pre-shared key
    "/datatx/private",                 // the secure-socket store: keys, certificates, key blobs
    YMRA_NTP_KEYS_DIR,                 // NTP's symmetric keys
    "/lwm2m",                          // the LWM2M agents: INI secrets, credential blobs, stored keys
};

const char *const kReadOnly[] = {
    "/nv/item_files/modules",  // module gating (ZELT_MODULE_ALLOW_UNSIGNED_FILE)
    "/nv/item_files/debug",    // the debug agent's switch (RSPCOM_AGENT_ENABLE_FILE)
    SSL_CERT_CHECK_OFF_FILE,   // certificate checks off
    PLUME_CONFIG_FILE,         // the flash-log link
    NETTEST_ENABLE_FILE,       // the network test service
    LWM2MTEST_ENABLE_FILE,     // the LWM2M client's test service
    NET_CONSOLE_CONFIG_FILE,   // the stack's debug console
};

int closed(const char *, uint32_t) { return 0; }
int read_only(const char *, uint32_t op) { return !fs_diag_op_changes(op); }

static_assert(std::string_view(ZELT_MODULE_ALLOW_UNSIGNED_FILE).starts_with("/nv/item_files/modules/") &&
                  std::string_view(RSPCOM_AGENT_ENABLE_FILE).starts_with("/nv/item_files/debug/"),
              "the gating items live in the read-only folders");

}  // namespace

void image_fs_diag_access_register() {
  (void)fs_diag_access_register(kClosed, sizeof kClosed / sizeof kClosed[0], closed);
  (void)fs_diag_access_register(kReadOnly, sizeof kReadOnly / sizeof kReadOnly[0], read_only);
}
