// The secure-socket service's private folder, closed to application
// modules: one access filter over "/datatx/private/" (only the first path
// of the list is looked after; it covers the folder and everything in it,
// as the file system compares paths in their resolved form). The module
// file API registers it too, so the folder is closed from whichever starts
// first; the second registration replaces the same entry.
#include "efs.h"
#include "hosted.h"

extern "C" {

const char *const ssl_private_dirs[SSL_PRIVATE_DIR_COUNT] = {
    "/datatx/private/",
    "/datatx/private/ssl/certs/",
    "/datatx/private/ssl/ca_lists/",
    "/datatx/private/ssl/psk_table/",
    "/datatx/private/ssl/di_certs/",
    "/datatx/private/ssl/rpk_certs/",
    "/datatx/private/ssl/keyblob/",
    "/datatx/private/ssl/keyblob/takey.blob",
    "/datatx/private/ssl/keyblob/takey.nonce",
};

}  // extern "C"

namespace {
int refuse_every_access(const char *, uint32_t) { return 0; }
}  // namespace

extern "C" void SSL_private_dir_protect(void) { fs_access_filter_register(ssl_private_dirs, 1, refuse_every_access); }
