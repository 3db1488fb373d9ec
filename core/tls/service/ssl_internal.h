// Private parts of the secure-socket service: the object record, the
// slot tables, the store's cache and the locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg.h"
#include "plix_ssl.h"

#define SSL_MSG(...) MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_MED, __VA_ARGS__)
#define SSL_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace plix_ssl {

// Net-resource lock of the service's tables, the store's key and its
// encryption (the IP stack's lock numbering).
constexpr uint32_t kLockSsl = 11;

constexpr size_t kMaxItems = 8;  // certificates or identifiers of one list

// One loaded credential: the cache's decrypted data and the stored path.
struct Item {
  const uint8_t *data = nullptr;  // cache data (type-4: the chain file's)
  uint32_t len = 0;
  uint8_t *own = nullptr;  // type 4: own copy of the one certificate
  uint32_t own_len = 0;
  char id[SSL_CERT_ID_BYTES] = {};
  char path[SSL_CERT_PATH_MAX] = {};
};

struct Obj {
  uint8_t role = 0;
  uint32_t owner_id = 0;
  const void *owner = nullptr;
  uint16_t in_use = 0;  // connections bound to it
  Item certs[kMaxItems];
  uint32_t ncerts = 0;
  Item rpks[kMaxItems];
  uint32_t nrpks = 0;
  Item dis[kMaxItems];
  uint32_t ndis = 0;
  uint16_t di_loaded = 0;
  Item ca;    // data null: none
  Item psk;   // data null: none
};

// Under kLockSsl. The object of a handle, or null.
Obj *obj_find(uint32_t handle);
void lock();
void unlock();

// The caller's module identifier (the kernel's, for firmware callers).
uint32_t caller_id();

// ---- cache of decrypted files, one per type (and sessions) ----
enum CacheKind { kCacheCa = 0, kCacheCert, kCacheDi, kCachePsk, kCacheRpk, kCacheSession, kCacheKinds };
CacheKind cache_of_type(uint32_t type);
// The decrypted file at path, shared: 0 with data and length; -2 an entry
// that failed; -3 the load failed. With prev (reload), the data of the
// earlier entry of that path is handed out there and that entry released.
int cache_acquire(CacheKind c, const char *path, const uint8_t **data, uint32_t *len,
                  const uint8_t **prev = nullptr);
// One reference less on the entry holding data: 0; -1 no data; -2 not cached.
int cache_release(CacheKind c, const uint8_t *data);
// Entries of a cache (tests).
uint32_t cache_entries(CacheKind c);

// ---- the store's files ----
int store_dirs_create();
// The directory of (type, caller) and a file's path in it: false when the
// name is not a plain file name or the path is too long.
bool type_dir(uint32_t type, char out[SSL_CERT_PATH_MAX]);
bool file_path(uint32_t type, const char *name, char out[SSL_CERT_PATH_MAX]);
// Reads and decrypts a whole file: 0 with a heap buffer (free with
// wipe_free), -1 failure.
int file_read(const char *path, uint8_t **data, uint32_t *len);
int file_write(const char *path, const uint8_t *data, uint32_t len);
void wipe_free(void *p, size_t n);
// Key rejections since start-up (tests).
uint32_t key_rejections();

}  // namespace plix_ssl
