// A secure connection from an SSL ID's settings: the module-API
// configuration and context, the certificate items from the stored
// security data, the handshake; and the thin operations on a connection.
#include <array>
#include <cstdio>
#include <cstring>

#include "atssl.h"
#include "atssl_internal.h"
#include "ymra_fs.h"
#include "ymra_os.h"
#include "ymra_trace.h"

namespace {

// Turns the settings of one SSL ID into TLS objects in two ways: atssl_utils_do_ssl_conn returns a
// heap record that owns a context, a configuration and a connected session, while
// atssl_utils_do_ssl_config hands out just a configuration and a context. Both fill the context
// with certificates first, then pick suites and version, then set the options. Certificate bytes
// reach a context through the library's named store: they are stored under a name, loaded by that
// name, and the item is deleted at teardown. A record serves read, write and pending-byte calls
// until atssl_utils_shutdown frees it.
#define TRACE_ERR(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

// Offered when the server chooses (module-API numbers): TLS 1.2, and TLS
// 1.3 ahead of it. Forward secrecy and AEAD come first: ECDHE with AES-GCM
// and ChaCha20-Poly1305 (ECDSA and RSA certificates), DHE-RSA with the
// same, then ECDHE with CBC; the eight CBC suites of the older list stay
// last, so a server that speaks only those is still reached. Each suite
// is also reachable alone by the #SSLSECCFG setting.
#define ATSSL_TLS12_SUITES                                                                                   \
  36, 40, 37, 41, 47, 46,     /* ECDHE-ECDSA/RSA AES128-GCM, AES256-GCM, CHACHA20 */                       \
      18, 19, 48,             /* DHE-RSA AES128-GCM, AES256-GCM, CHACHA20 */                               \
      28, 32, 29, 33, 22, 26, /* ECDHE-ECDSA/RSA AES128-SHA256, AES256-SHA384, AES128-SHA */               \
      23, 27,                 /* ECDHE-ECDSA/RSA AES256-SHA */                                             \
      8, 10, 15, 9, 11, 12, 14, 13
// The sizes must follow the macro: 6+3+6+2+8 gives 25 numbers, and three TLS 1.3 suites ahead of
// them give 28. suites_for passes sizeof as the count, so an array left too large would offer its
// trailing zeros as suite number 0, which is a real entry of kIana.
constexpr struct {
  uint8_t tls12[25];
  uint8_t tls13[28];
} ATSSL_REMOTE_SERVER_CIPHER_SUITES = {
    {ATSSL_TLS12_SUITES},
    {49, 50, 51, ATSSL_TLS12_SUITES},
};
#undef ATSSL_TLS12_SUITES

// The registry code of each module-API number 0..53.
constexpr uint16_t kIana[] = {
    0x008A, 0x008B, 0x008C, 0x008D, 0x00A8, 0x00A9, 0x00AE, 0x00AF, 0x002F, 0x0033, 0x0035, 0x0039,
    0x003C, 0x003D, 0x0067, 0x006B, 0x009C, 0x009D, 0x009E, 0x009F, 0xC004, 0xC005, 0xC009, 0xC00A,
    0xC00E, 0xC00F, 0xC013, 0xC014, 0xC023, 0xC024, 0xC025, 0xC026, 0xC027, 0xC028, 0xC029, 0xC02A,
    0xC02B, 0xC02C, 0xC02D, 0xC02E, 0xC02F, 0xC030, 0xC031, 0xC032, 0xC0A0, 0xC0A1, 0xCCA8, 0xCCA9,
    0xCCAA, 0x1301, 0x1302, 0x1303, 0x1304, 0x1305,
};
// AT numbers 1..13 to module-API numbers (0: none).
constexpr uint8_t kAtNumbers[14] = {0, 0, 0, 8, 0, 10, 0, 9, 0, 11, 12, 14, 13, 15};

// A buffer read from the stored security data. There is no destructor: whoever called read_item
// must free data on each path out.
struct Loaded {
  uint8_t *data = nullptr;
  uint16_t len = 0;
};

// On success the caller owns out.data. The false return covers both a path that cannot be built
// and a file that cannot be read; only the second is traced here.
bool read_item(uint32_t index, uint32_t type, Loaded &out) {
  char path[64];
  if (atssl_utils_get_sec_data_path(index, type, path, sizeof path) != 1) return false;
  if (atssl_utils_fs_read_sec_data(&out.data, path, &out.len) != 1) {
    TRACE_ERR("[%s] error in reading %s", __func__, path);
    return false;
  }
  return true;
}

// Stores an item under "<prefix><id>", or with id+1 when that name is
// taken: 1 and the name used.
bool store_named(uint8_t type, const YMRA_SSL_CERT_DATA &d, const char *fmt, uint32_t id, char name[ATSSL_ITEM_NAME_MAX]) {
  // Any store failure leads to the second attempt, not just a name in use. With "CAList%02d" and
  // id 1 the names tried are CAList01 and then CAList02. The name that worked is left in name
  // because both the load and the later delete need it; an empty name tells delete_items there is
  // nothing to remove.
  std::snprintf(name, ATSSL_ITEM_NAME_MAX, fmt, (int)id);
  if (ymra_ssl_cert_store(type, d, name) == 0) return true;
  std::snprintf(name, ATSSL_ITEM_NAME_MAX, fmt, (int)id + 1);
  if (ymra_ssl_cert_store(type, d, name) == 0) return true;
  name[0] = 0;
  return false;
}

// Client certificate and key of index 1 into ctx; name gets the item.
int32_t client_auth(ymra_ssl_ctxt_handle ctx, uint32_t id, char name[ATSSL_ITEM_NAME_MAX], bool retry) {
  Loaded cert;
  uint8_t *key = nullptr;
  uint32_t key_len = 0;
  // The certificate and the key are both read before anything is stored, so a missing key leaves
  // no item behind.
  if (!read_item(1, ATSSL_SEC_CLIENT_CERT, cert)) {
    TRACE_ERR("[%s] error in reading client_cert", __func__);
    return 0;
  }
  if (atssl_read_client_key(1, &key, &key_len) != 1) {
    TRACE_ERR("[%s] error in reading clientkey_cert", __func__);
    ymra_os_free(cert.data);
    return 0;
  }
  YMRA_SSL_CERT_DATA d{};
  d.client = {cert.data, cert.len, key, key_len};
  bool ok;
  // A connection record remembers whichever name was used, so it can take the next one. A bare
  // context cannot, because atssl_utils_delete_ssl_config works the name out again from the SSL
  // ID.
  if (retry) {
    ok = store_named(YMRA_SSL_CERT_CLIENT, d, "ClntCerts%02d", id, name);
  } else {
    // snprintf returns the length it wanted, so a name that would have been cut short is refused
    // instead of being stored under a different one.
    ok = std::snprintf(name, ATSSL_ITEM_NAME_MAX, "ClntCerts%02d", (int)id) < int(ATSSL_ITEM_NAME_MAX) &&
         ymra_ssl_cert_store(YMRA_SSL_CERT_CLIENT, d, name) == 0;
    if (!ok) name[0] = 0;
  }
  // Both buffers go as soon as the store has returned, whether it worked or not; from here on the
  // item is reached by name alone. The key is released through atssl_wipe_free rather than a plain
  // free.
  ymra_os_free(cert.data);
  atssl_wipe_free(key, key_len);
  if (!ok) {
    TRACE_ERR("[%s] error in ymra_ssl_cert_store client_cert", __func__);
    return 0;
  }
  // When the load fails, name stays set, so the caller's cleanup still deletes the item that was
  // stored.
  if (ymra_ssl_cert_load(ctx, YMRA_SSL_CERT_CLIENT, name) != 0) {
    TRACE_ERR("[%s] error in ymra_ssl_cert_load client_cert", __func__);
    return 0;
  }
  return 1;
}

bool atssl_utils_ram_ca_usable(const RAMCaCert *r) { return r && r->valid && *r->valid && r->data && r->length; }

// The four slot flags of a CA mask: bit i selects slot i+1.
std::array<bool, 4> atssl_utils_mask_to_slots(uint16_t mask) {
  return {(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, (mask & 8) != 0};
}

// Clearing the flag behind valid as well as the pointer makes atssl_utils_ram_ca_usable refuse
// this certificate afterwards, so one RAM certificate serves one store attempt.
void ram_ca_release(RAMCaCert *r) {
  ymra_os_free(r->data);
  if (r->valid) *r->valid = 0;
  r->data = nullptr;
  r->length = 0;
}

// The CA chain: the RAM certificate when one is usable, else the slots of
// the two masks (customer slots first, then preloaded ones).
int32_t server_auth(ymra_ssl_ctxt_handle ctx, uint32_t id, RAMCaCert *ram, uint16_t cust, uint16_t pre,
                    char name[ATSSL_ITEM_NAME_MAX], bool retry) {
  YMRA_SSL_CERT_DATA d{};
  YMRA_SSL_CA_ENTRY entries[3];
  Loaded loaded[3];
  uint32_t count = 0;
  bool from_ram = false;
  // A usable RAM certificate takes precedence over both masks, which are then not looked at, even
  // when they select slots.
  if (atssl_utils_ram_ca_usable(ram)) {
    entries[0] = {ram->data, ram->length};
    count = 1;
    from_ram = true;
  } else {
    // Only the low four bits of each mask count; a mask of 0x10 selects nothing.
    if ((cust & 0xF) == 0 && (pre & 0xF) == 0) {
      TRACE_ERR("[%s] ERROR: all mask are NULL", __func__);
      return 0;
    }
    const std::array<bool, 4> cs = atssl_utils_mask_to_slots(cust), ps = atssl_utils_mask_to_slots(pre);
    uint32_t selected = 0;
    for (uint32_t i = 0; i < 4; i++) selected += cs[i] + ps[i];
    // entries and loaded have room for three, and the loops below index loaded with count++
    // without a check of their own, so the limit has to be enforced first. For example, masks 0x3
    // and 0x3 select four and are refused.
    if (selected > 3) {
      TRACE_ERR("[%s] ERROR too many CA certs to load (%d)", __func__, (int)selected);
      return 0;
    }
    // With cust 0x5 and pre 0x1 the order is customer slot 1, customer slot 3, preloaded slot 1.
    // The first failed read stops both loops.
    bool ok = true;
    for (uint32_t i = 0; i < 4 && ok; i++)
      if (cs[i]) ok = read_item(i + 1, ATSSL_SEC_CA_CERT, loaded[count++]);
    for (uint32_t i = 0; i < 3 && ok; i++)
      if (ps[i]) ok = read_item(i + 1, ATSSL_SEC_PRELOADED_CA, loaded[count++]);
    if (!ok) {
      // count was already raised for the item that failed, so this also covers whatever its read
      // left in data.
      for (uint32_t i = 0; i < count; i++) ymra_os_free(loaded[i].data);
      return 0;
    }
    // The entries borrow the loaded buffers, and d.ca in turn points at the entries, so nothing
    // may be freed until the store call is over.
    for (uint32_t i = 0; i < count; i++) entries[i] = {loaded[i].data, loaded[i].len};
  }
  d.ca.count = count;
  for (uint32_t i = 0; i < count; i++) d.ca.entries[i] = &entries[i];
  bool ok;
  if (retry) {
    ok = store_named(YMRA_SSL_CERT_CA, d, "CAList%02d", id, name);
  } else {
    std::snprintf(name, ATSSL_ITEM_NAME_MAX, "CAList%02d", (int)id);
    ok = ymra_ssl_cert_store(YMRA_SSL_CERT_CA, d, name) == 0;
    if (!ok) name[0] = 0;
  }
  // The RAM certificate is used up even when the store failed; a further connection needs a new
  // one or falls back to the masks.
  if (from_ram) ram_ca_release(ram);
  // Unused places still hold null, as all three do when the RAM certificate was used.
  for (uint32_t i = 0; i < 3; i++) ymra_os_free(loaded[i].data);
  if (!ok) return 0;
  if (ymra_ssl_cert_load(ctx, YMRA_SSL_CERT_CA, name) != 0) {
    TRACE_ERR("[%s] error in ymra_ssl_cert_load CA_cert", __func__);
    return 0;
  }
  return 1;
}

// The loads of a connection record (its context and item names; a name
// taken is retried with id+1) and of a bare context (the name exactly):
// 1, 0 on failure, -1 for a null record.
int32_t atssl_ClientAuth_LoadSecData(atsslhdl *r, uint32_t id) {
  if (!r) return -1;
  return client_auth(r->context, id, r->client_item, true);
}
// The name must be exactly the one derived from id, since the caller of atssl_utils_do_ssl_config
// gets no name back and the delete function rebuilds it.
int32_t atssl_ClientAuth_LoadSecData_Conf(ymra_ssl_ctxt_handle ctx, uint32_t id, char name[ATSSL_ITEM_NAME_MAX]) {
  return client_auth(ctx, id, name, false);
}
int32_t atssl_multi_ServerAuth_LoadSecData(atsslhdl *r, uint32_t id, RAMCaCert *ram, uint16_t cust, uint16_t pre) {
  if (!r) return -1;
  return server_auth(r->context, id, ram, cust, pre, r->ca_item, true);
}
int32_t atssl_ServerAuth_LoadSecData_Conf(ymra_ssl_ctxt_handle ctx, uint32_t id, uint16_t cust, uint16_t pre,
                                          char name[ATSSL_ITEM_NAME_MAX]) {
  return server_auth(ctx, id, nullptr, cust, pre, name, false);
}

// Cipher list and protocol of an instance.
// A one-suite list points into a table of every suite number, which
// outlives any configuration made from it.
constexpr std::array<uint8_t, 256> kEverySuite = [] {
  // Each element equals its index, so &kEverySuite[40] is a one-byte list holding suite 40.
  std::array<uint8_t, 256> a{};
  for (size_t i = 0; i < a.size(); i++) a[i] = (uint8_t)i;
  return a;
}();
void suites_for(const atssl_instance &in, const uint8_t **list, uint8_t *count, uint16_t *version) {
  uint8_t one = 0;
  *version = in.version;
  // A configured suite is offered alone. Suite 0 means no choice was made, and one that cannot be
  // converted is traced; both go on to the full list for the instance's version.
  if (in.cipher_suite != 0 && atssl_utils_convert_ciphers_to_ymra(in.cipher_suite, &one) == 1) {
    *list = &kEverySuite[one];
    *count = 1;
    const uint16_t sv = atssl_utils_cipher_version(in.cipher_suite);
    // The suite can lower the version but not raise it. An instance at version 4 with suite 0xC02F
    // gets the list {40} and version 3, because that suite belongs to TLS 1.2.
    if (sv < *version) *version = sv;
    return;
  }
  if (in.cipher_suite != 0) TRACE_ERR("[%s] cipher suites not found", __func__);
  if (in.version == 4) {
    *list = ATSSL_REMOTE_SERVER_CIPHER_SUITES.tls13;
    *count = sizeof ATSSL_REMOTE_SERVER_CIPHER_SUITES.tls13;
  } else {
    *list = ATSSL_REMOTE_SERVER_CIPHER_SUITES.tls12;
    *count = sizeof ATSSL_REMOTE_SERVER_CIPHER_SUITES.tls12;
  }
}

// Null and empty names are skipped, so this can run after a setup that stopped at any step. A
// failed delete is traced and the rest of the cleanup continues.
void delete_items(const char *ca, const char *client) {
  if (client && *client && ymra_ssl_cert_delete(YMRA_SSL_CERT_CLIENT, client) != 0)
    TRACE_ERR("[%s] ERROR deleting Client cert %s", __func__, client);
  if (ca && *ca && ymra_ssl_cert_delete(YMRA_SSL_CERT_CA, ca) != 0)
    TRACE_ERR("[%s] ERROR deleting CA cert %s", __func__, ca);
}

}  // namespace

extern "C" {

// Returns 1 with the number in out, or -1. Small values are AT numbers and larger ones registry
// codes: 5 becomes 10 and so does 0x0035, while 0xC02F becomes 40.
int32_t atssl_utils_convert_ciphers_to_ymra(uint16_t suite, uint8_t *out) {
  if (!out) return -1;
  *out = 0;
  if (suite <= 13) {
    if (kAtNumbers[suite] == 0) return -1;
    *out = kAtNumbers[suite];
    return 1;
  }
  // The index is the result, so the order of kIana must not change. Number 0 is a valid match
  // here, which is why callers must test the return value and not out.
  for (uint8_t n = 0; n < sizeof kIana / sizeof kIana[0]; n++)
    if (kIana[n] == suite) {
      *out = n;
      return 1;
    }
  return -1;
}

uint8_t atssl_utils_convert_auth_mode(uint16_t a) { return a == 1 ? 1 : a == 2 ? 2 : 0; }
// Uses the AT version numbers, 4 for TLS 1.3 and 3 for TLS 1.2, so suites_for can compare it
// directly with the instance's version.
uint16_t atssl_utils_cipher_version(uint16_t s) { return s >= 0x1301 && s <= 0x1305 ? 4 : 3; }
uint32_t atssl_utils_convert_version(uint16_t v) { return v == 4 ? YMRA_SSL_TLS_1_3 : YMRA_SSL_TLS_1_2; }
// The minimum is counted one lower than the AT number: 2, 3 and 4 become 1, 2 and 3, and other
// values become 0.
uint32_t atssl_utils_convert_min_version(uint16_t v) { return v == 2 ? 1 : v == 3 ? 2 : v == 4 ? 3 : 0; }

// Returns 1 with a record the caller owns, 0 when the settings, certificates, configuration or
// handshake fail, and -1 for bad arguments or when the record or context cannot be created. The
// output is cleared first, so it is null after each failure.
int32_t atssl_utils_do_ssl_conn(const DoConnParam *request, atsslhdl **out) {
  if (out) *out = nullptr;
  if (!request) {
    TRACE_ERR("[%s] ERROR NULL DoConnParam_p", __func__);
    return -1;
  }
  if (!out) {
    TRACE_ERR("[%s] ERROR NULL ssloutputhdl", __func__);
    return -1;
  }
  const DoConnParam req = *request;
  if (req.socket == 0) {
    TRACE_ERR("[%s] ERROR NULL socket_fd", __func__);
    return -1;
  }
  atssl_instance *in = nullptr;
  if (atssl_utils_get_var(ATSSL_VAR_INSTANCE, req.ssl_id, &in) != 1 || !in) return 0;
  auto *r = static_cast<atsslhdl *>(ymra_os_calloc(sizeof(atsslhdl)));
  if (!r) return -1;
  r->ssl_id = req.ssl_id;
  r->caller = req.caller;
  // Stays -1 until the handshake is done; the calloc's 0 would look like a descriptor.
  r->socket = -1;
  r->context = ymra_ssl_create_ctxt();
  if (!r->context) {
    TRACE_ERR("[%s] ERROR in creating SSL context", __func__);
    ymra_os_free(r);
    return -1;
  }
  int32_t result = 0;
  // Runs once; each break leads to the shared cleanup below, which tells from the record's fields
  // how far the setup got.
  do {
    r->auth_mode = atssl_utils_convert_auth_mode(in->auth_mode);
    if (r->auth_mode == 2 && atssl_ClientAuth_LoadSecData(r, req.ssl_id) != 1) {
      TRACE_ERR("[%s] ERROR loading client certificate", __func__);
      break;
    }
    // The auth mode decides what is loaded: 1 takes the CA chain, 2 takes the client certificate
    // and then the CA chain, and 0 loads nothing.
    if (r->auth_mode != 0 &&
        atssl_multi_ServerAuth_LoadSecData(r, req.ssl_id, req.ram_ca, in->cust_CA, in->preloaded_CA) != 1) {
      TRACE_ERR("[%s] ERROR loading CA certificate", __func__);
      break;
    }
    uint16_t version = 0;
    suites_for(*in, &r->cipher_list, &r->cipher_count, &version);
    r->protocol = atssl_utils_convert_version(version);
    int32_t rc = 0;
    r->config = ymra_ssl_create_config(r->protocol, r->auth_mode, r->cipher_list, r->cipher_count, &rc);
    if (!r->config || rc < 0) {
      TRACE_ERR("[%s] ymra_ssl_create_config FAILED error %d", __func__, (int)rc);
      break;
    }
    uint32_t hs = req.handshake_timeout;
    // A request without a time-out leaves the option unset instead of passing 0.
    if (hs) ymra_ssl_config(r->config, YMRA_SSL_OPT_HS_TIMEOUT, &hs);
    if (in->skipHostMismatch == 0) ymra_ssl_config(r->config, YMRA_SSL_OPT_DOMAIN_NAME, (void *)req.host);
    if (in->SNI == 1) ymra_ssl_config(r->config, YMRA_SSL_OPT_SNI, (void *)req.host);
    uint32_t minv = atssl_utils_convert_min_version(in->MinVersion);
    ymra_ssl_config(r->config, YMRA_SSL_OPT_MIN_VERSION, &minv);
    r->connection = ymra_ssl_secure_socket(r->config, r->context, req.socket, &rc);
    if (!r->connection || rc != 0) {
      TRACE_ERR("[%s] ymra_ssl_secure_socket returned ERROR: %d", __func__, (int)rc);
      r->connection = nullptr;
      break;
    }
    rc = ymra_ssl_connect(r->connection);
    if (rc != 0) {
      TRACE_ERR("[%s] ymra_ssl_connect returned error: %d", __func__, (int)rc);
      // By now a session object exists, so it is shut down before the common cleanup, which does
      // not touch r->connection.
      ymra_ssl_shutdown(r->connection);
      r->connection = nullptr;
      break;
    }
    r->socket = req.socket;
    result = 1;
  } while (false);
  if (result == 1) {
    *out = r;
    return 1;
  }
  // The context goes before the stored items that were loaded into it. The record is freed last
  // because delete_items reads the item names from it.
  ymra_ssl_delete_ctxt(r->context);
  delete_items(r->ca_item, r->client_item);
  if (r->config) ymra_ssl_delete_config(r->config);
  ymra_os_free(r);
  return 0;
}

// Unlike a full connection this takes no RAM certificate, sets neither a handshake time-out nor a
// minimum version, and opens nothing. It returns -1 only when the context cannot be created and 0
// for other failures; both outputs are then null.
int32_t atssl_utils_do_ssl_config(const char *host, uint8_t ssl_id, ymra_ssl_config_handle *config,
                                  ymra_ssl_ctxt_handle *context) {
  if (!config || !context) {
    TRACE_ERR("[%s] Invalid SSL Cfg or Ctx handle pointers", __func__);
    return 0;
  }
  *config = nullptr;
  *context = nullptr;
  atssl_instance *in = nullptr;
  if (atssl_utils_get_var(ATSSL_VAR_INSTANCE, ssl_id, &in) != 1 || !in) return 0;
  ymra_ssl_ctxt_handle ctx = ymra_ssl_create_ctxt();
  if (!ctx) return -1;
  // Starting empty matters: the cleanup deletes only the items whose names were filled in.
  char ca[ATSSL_ITEM_NAME_MAX] = {}, cl[ATSSL_ITEM_NAME_MAX] = {};
  const uint8_t auth = atssl_utils_convert_auth_mode(in->auth_mode);
  ymra_ssl_config_handle cfg = nullptr;
  bool ok = true;
  if (auth == 2 && atssl_ClientAuth_LoadSecData_Conf(ctx, ssl_id, cl) != 1) ok = false;
  if (ok && auth != 0 && atssl_ServerAuth_LoadSecData_Conf(ctx, ssl_id, in->cust_CA, in->preloaded_CA, ca) != 1) {
    TRACE_ERR("[%s] ERROR in atssl_ServerAuth_LoadSecData", __func__);
    ok = false;
  }
  if (ok) {
    const uint8_t *list = nullptr;
    uint8_t count = 0;
    uint16_t version = 0;
    suites_for(*in, &list, &count, &version);
    int32_t rc = 0;
    cfg = ymra_ssl_create_config(atssl_utils_convert_version(version), auth, list, count, &rc);
    if (!cfg || rc < 0) ok = false;
  }
  // Without a host the options that need a name are left out, and the configuration is still
  // returned.
  if (ok && host) {
    if (in->skipHostMismatch == 0) ymra_ssl_config(cfg, YMRA_SSL_OPT_DOMAIN_NAME, (void *)host);
    if (in->SNI == 1) ymra_ssl_config(cfg, YMRA_SSL_OPT_SNI, (void *)host);
  }
  if (!ok) {
    ymra_ssl_delete_ctxt(ctx);
    delete_items(ca, cl);
    if (cfg) ymra_ssl_delete_config(cfg);
    return 0;
  }
  *config = cfg;
  *context = ctx;
  return 1;
}

// Undoes atssl_utils_do_ssl_config for the same ssl_id; either handle may be null. It reports 1
// even if a delete failed.
int32_t atssl_utils_delete_ssl_config(uint8_t ssl_id, ymra_ssl_config_handle config, ymra_ssl_ctxt_handle context) {
  if (context) ymra_ssl_delete_ctxt(context);
  // The longest name, ClntCerts255, takes 13 bytes with its terminator, so 16 are enough for any
  // uint8_t ID.
  char ca[16], cl[16];
  std::snprintf(ca, sizeof ca, "CAList%02d", (int)ssl_id);
  std::snprintf(cl, sizeof cl, "ClntCerts%02d", (int)ssl_id);
  // The results are ignored because an item may not exist: auth mode 1 stores no client
  // certificate and mode 0 stores neither.
  ymra_ssl_cert_delete(YMRA_SSL_CERT_CA, ca);
  ymra_ssl_cert_delete(YMRA_SSL_CERT_CLIENT, cl);
  if (config && ymra_ssl_delete_config(config) != 0) TRACE_ERR("[%s] ymra_ssl_delete_config ERROR", __func__);
  return 1;
}

// A missing record or session gives YMRA_SSL_ERR_ARG, which the engine's read_ended does not take
// for the end of a session.
int32_t atssl_utils_read(atsslhdl *r, void *buffer, int32_t length) {
  if (!r || !r->connection) return YMRA_SSL_ERR_ARG;
  return ymra_ssl_read(r->connection, buffer, length);
}

int32_t atssl_utils_write(atsslhdl *r, const void *data, int32_t length) {
  if (!r || !r->connection) return YMRA_SSL_ERR_ARG;
  return ymra_ssl_write(r->connection, data, length);
}

// The engine's poll_socket tells the negative results apart: YMRA_SSL_ERR_ARG sends it on to peek
// at the socket, while another one counts as bytes still to be read.
int32_t atssl_utils_get_pending_bytes(atsslhdl *r) {
  if (!r) return YMRA_SSL_ERR_ARG;
  return ymra_ssl_get_pending_bytes(r->socket, r->connection);
}

// Once past the argument check the record is freed even if the library reports an error, so the
// caller must drop its pointer, as ipssl_closesocket does. The result is that of ymra_ssl_shutdown
// alone. The socket is not closed here; the engine does that after this call.
int32_t atssl_utils_shutdown(atsslhdl *r) {
  if (!r || !r->connection) return YMRA_SSL_ERR_ARG;
  const int32_t rc = ymra_ssl_shutdown(r->connection);
  if (rc != 0) TRACE_ERR("[%s] ERROR ymra_ssl_shutdown return %d", __func__, (int)rc);
  // Same order as the failure path of atssl_utils_do_ssl_conn: context, items, configuration, and
  // finally the record holding the names.
  ymra_ssl_delete_ctxt(r->context);
  delete_items(r->ca_item, r->client_item);
  if (r->config && ymra_ssl_delete_config(r->config) != 0) TRACE_ERR("[%s] ymra_ssl_delete_config ERROR", __func__);
  ymra_os_free(r);
  return rc;
}

}  // extern "C"
