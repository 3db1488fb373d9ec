// Private parts of the secure-socket service: the object record, the
// slot tables, the store's cache and the locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "msg.h"
#include "plix_ssl.h"
#include "plix_ssl_engine.h"
#include "pkt_buf.h"
#include "zelt.h"

#define SSL_MSG(...) MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_MED, __VA_ARGS__)
#define SSL_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace plix_ssl {

// Net-resource lock of the service's tables, the store's key and its
// encryption (the IP stack's lock numbering).
constexpr uint32_t kLockSsl = 11;

// A handle map (one for objects, one for connections): a pair per slot
// {slot index 1..10, handle}; a pair with slot 0 is free. Handles, not
// pointers, cross the API; the map leads from a handle to its slot.
struct plix_ssl_handle_map {
  struct pair {
    uint32_t slot;
    uint32_t handle;
  };
  static_assert(PLIX_SSL_MAX_OBJECTS == PLIX_SSL_MAX_CONNECTIONS);
  pair pairs[PLIX_SSL_MAX_OBJECTS];
};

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

struct plix_ssl_obj {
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
  uint8_t no_verify = 0;  // plix_ssl_obj_no_verify: servers go unchecked
};

// Under kLockSsl. The object of a handle, or null.
plix_ssl_obj *obj_find(uint32_t handle);
// Takes the lock: whether the object's servers go unchecked.
bool obj_no_verify(uint32_t handle);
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
int ssl_cert_file_read(const char *path, uint8_t **data, uint32_t *len);
int ssl_cert_file_write(const char *path, const uint8_t *data, uint32_t len);
void wipe_free(void *p, size_t n);
// Key rejections since start-up (tests).
uint32_t key_rejections();

// ---- connections ----
// The connection record: what adapters see, then the service's own.
struct Con : plix_ssl_con {
  uint32_t timeout_ms = 0;
  pkt_buf *q_head = nullptr, *q_tail = nullptr;  // packets kept for plaintext
  uint32_t q_bytes = 0;                          // their capacity, counted in the total
  zelt_signal_t sig{};                           // bit 1 finished or failed, bit 2 progressed
  bool sig_made = false;
  bool waiting = false;                          // a caller waits on sig
  bool fallback = false;                         // the TLS 1.3 engine asked for the kit
  bool peer_closed = false;                      // the stream under it ended (IP task)
  uint8_t peer_address[36] = {};                 // DTLS: source of the last datagram (IP task)
  char session_base[SSL_CERT_PATH_MAX] = {};     // the option-0 text once a file name replaced it
  bool peer_fixed = false;                       // DTLS server: peer_address is the one client served
  // Callers inside an entry point on this record (lock 11). Shutdown takes
  // the handle out of the table, wakes them and frees the record once none
  // is left; when they outlast its wait, the last one out frees it
  // (orphaned, lock 11).
  uint32_t users = 0;
  bool orphaned = false;
  std::atomic<bool> closing{false};              // Shutdown began (set under lock 4)
};
// Bytes of a stack socket address that name the peer (family, port,
// address), and the length sendto takes for it.
size_t peer_address_bytes(const uint8_t *address36);
int32_t peer_address_len(const uint8_t *address36);
constexpr uint32_t kSigDone = 1, kSigProgress = 2;
inline Con *con_of(plix_ssl_con *c) { return static_cast<Con *>(c); }

// The service calls every adapter gets (send, credentials, policy, TLS 1.2
// sessions).
extern const plix_ssl_service_calls g_service_calls;
// Module time of day, seconds since 1970.
uint32_t now_s();

// The verification policy over a received chain (sets verify_status): 0,
// or the alert that ends the handshake.
int policy_verify(plix_ssl_con *c, const plix_ssl_der *chain, size_t count);

// ---- session files ----
// Server names and session bases make file names only when plain: letters,
// digits, '-', '.', '_', not "." or "..".
bool session_text_ok(const char *s);
// The credential path naming a connection's sessions (first certificate,
// raw public key, CA list or PSK table), or false.
bool session_credential(const plix_ssl_con *c, char out[SSL_CERT_PATH_MAX]);
void plix_ssl_session_drop(plix_ssl_con *c);
int plix_ssl_session_name(plix_ssl_con *c);
// The TLS 1.3 ticket file's name: true when one was formed.
bool session_name13(plix_ssl_con *c);
int plix_ssl_session_load(plix_ssl_con *c, uint8_t record[PLIX_SSL_SESSION_RECORD]);
// The id of the TLS 1.2 session a kit connection stored for this
// connection's credential, base and name (the file plix_ssl_session_name forms,
// with the checks of plix_ssl_session_load; the connection's own name is left as
// it is): true with it.
bool session_id12(const plix_ssl_con *c, uint8_t id[32], uint32_t *len);
// After a TLS 1.3 ticket name: the session base again (for the kit's name).
void session_restore_base(plix_ssl_con *c);
int plix_ssl_session_save(plix_ssl_con *c, uint8_t record[PLIX_SSL_SESSION_RECORD]);
// Reads a whole session file through the cache: 0 with a heap copy (free
// with wipe_free), -1.
int session_read(const char *path, uint8_t **data, uint32_t *len);

// ---- debugging aids: one setting (--tls-debug) ----
bool tls_debug();
// The cert-check-off file's switch (read at start-up, only with the
// debugging setting).
bool cert_check_off();

// The state machine (under lock 4) and the IP stack's hooks.
int32_t plix_ssl_engine_run(Con *c, pkt_buf *p);
void hooks_install();
// The kit continues a handshake the TLS 1.3 engine began with a TLS 1.2
// server (under lock 4): the state machine's answer.
int32_t plix_ssl_fallback_tls12(Con *c);
// What the kit takes over from the TLS 1.3 adapter: false when nothing.
bool tls13_handover(plix_ssl_con *c, std::vector<uint8_t> *hello, uint8_t random[32],
                    std::vector<uint8_t> *server);

}  // namespace plix_ssl
