// SSL objects: ten slots named by random handles, the credentials the store
// loads into them, and the service's start-up.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "efs.h"
#include "net_port.h"
#include "plix.h"
#include "ssl_internal.h"
#include "tee_random.h"
#include "tls_kit.h"
#include "zelt_boot.h"

namespace plix_ssl {
namespace {

// Keeps the table of SSL objects and fills them with credentials from the certificate cache. A
// random handle leads through obj_map to a slot from 1 to PLIX_SSL_MAX_OBJECTS, so 0 means none
// for both and objs[0] stays empty. Objects are made, looked up and freed under lock(), but
// credential files are read with the lock dropped, so a loader looks its handle up again before it
// changes the object. plix_ssl_service_init must succeed before the first object can be made.
struct plix_ssl_service_state {
  bool up = false;
  uint8_t cert_check_off = 0;
  plix_ssl_obj *objs[PLIX_SSL_MAX_OBJECTS + 1] = {};
  plix_ssl_handle_map obj_map = {};
};
plix_ssl_service_state g;
// Each boot starts the service anew (its folders on that boot's flash, the
// IP stack's hooks). The objects left at power-off go with their own
// copies; what they held of the caches goes with the caches' reset.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (plix_ssl_obj *o : g.objs) {
    if (!o) continue;
    for (Item *list : {o->certs, o->rpks, o->dis})
      for (size_t i = 0; i < kMaxItems; i++) wipe_free(list[i].own, list[i].own_len);
    delete o;
  }
  g = plix_ssl_service_state{};
});

// A fresh nonzero handle unique in the map, stored with slot; 0 on failure.
uint32_t handle_alloc(plix_ssl_handle_map &map, uint32_t slot) {
  plix_ssl_handle_map::pair *free_pair = nullptr;
  for (uint32_t i = 0; i < PLIX_SSL_MAX_OBJECTS; i++)
    if (!map.pairs[i].slot) {
      free_pair = &map.pairs[i];
      break;
    }
  if (!free_pair) return 0;
  // 0 is drawn again because lookups read it as no object, and a handle already in the map because
  // slot_of would stop at the first match and miss the other object.
  for (;;) {
    uint32_t h = 0;
    if (vesk_prng_get_data(sizeof h, reinterpret_cast<uint8_t *>(&h)) != 0) {
      SSL_MSG("ssl: no random handle");
      return 0;
    }
    bool taken = h == 0;
    for (uint32_t i = 0; i < PLIX_SSL_MAX_OBJECTS && !taken; i++) taken = map.pairs[i].slot && map.pairs[i].handle == h;
    if (taken) continue;
    *free_pair = plix_ssl_handle_map::pair{slot, h};
    return h;
  }
}

uint32_t slot_of(const plix_ssl_handle_map &map, uint32_t handle) {
  if (!handle) return 0;
  for (uint32_t i = 0; i < PLIX_SSL_MAX_OBJECTS; i++)
    if (map.pairs[i].slot && map.pairs[i].handle == handle) return map.pairs[i].slot;
  return 0;
}

void handle_release(plix_ssl_handle_map &map, uint32_t handle) {
  for (uint32_t i = 0; i < PLIX_SSL_MAX_OBJECTS; i++)
    if (map.pairs[i].slot && map.pairs[i].handle == handle) map.pairs[i] = plix_ssl_handle_map::pair{};
}

// Gives back the cache reference and wipes the item's own bytes. type picks the cache, so it must
// be the type the data was loaded under.
void item_release(uint32_t type, Item &it) {
  if (it.data) cache_release(cache_of_type(type), it.data);
  wipe_free(it.own, it.own_len);
  it = Item{};
}

void list_release(uint32_t type, Item *items, uint32_t &n) {
  for (uint32_t i = 0; i < n; i++) item_release(type, items[i]);
  n = 0;
}

void obj_release_all(plix_ssl_obj &o) {
  list_release(SSL_CERT_TYPE_CERT, o.certs, o.ncerts);
  list_release(SSL_CERT_TYPE_RPK, o.rpks, o.nrpks);
  list_release(SSL_CERT_TYPE_DI, o.dis, o.ndis);
  o.di_loaded = 0;
  item_release(SSL_CERT_TYPE_CA, o.ca);
  item_release(SSL_CERT_TYPE_PSK, o.psk);
}

// Big-endian, as the store writes it: 00 00 01 02 reads as 258. The caller must know that four
// bytes are left.
uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Parses a stored CA list or certificate file into a chain: its DERs in
// order (for type 1 the key follows and is checked for its length only).
bool stored_chain_ok(uint32_t type, const uint8_t *d, uint32_t len) {
  if (type == SSL_CERT_TYPE_PSK) {
    if (len < 4 || d[0] != 0xB7) return false;
    uint32_t at = 4;
    // Entries start at byte 4 and have two fields, identity then key, each behind a u16 length.
    // With one entry of a 3-byte identity and a 2-byte key, at goes 4, 9, 13, so len must be at
    // least 13.
    for (uint32_t i = 0, n = rd16(d + 2); i < n; i++) {
      for (int k = 0; k < 2; k++) {
        if (at + 2 > len) return false;
        at += 2 + rd16(d + at);
        if (at > len) return false;
      }
    }
    return true;
  }
  if (type == SSL_CERT_TYPE_RPK) return len >= 2 && d[0] == 'R' && d[1] == '1';
  const bool ca = type == SSL_CERT_TYPE_CA;
  if (len < 4 || (ca ? d[0] != 0xAD : (d[0] != 'C' || d[1] != '1'))) return false;
  kit_chain *c = kit_chain_new();
  if (!c) return false;
  uint32_t at = 4;
  bool ok = true;
  for (uint32_t i = 0, n = rd16(d + 2); i < n && ok; i++) {
    // at + 4 <= len comes first, so that the length can be read and len - at - 4 cannot wrap.
    // Comparing with what is left keeps a huge length from overflowing at. With len 100 and at 4,
    // a DER may have up to 92 bytes.
    ok = at + 4 <= len && rd32(d + at) <= len - at - 4 && kit_chain_add_der(c, d + at + 4, rd32(d + at)) == 0;
    if (ok) at += 4 + rd32(d + at);
  }
  // A count of 0 skips the loop with ok still true, so this is the test that refuses an empty
  // chain.
  ok = ok && kit_chain_count(c) > 0;
  kit_chain_free(c);
  return ok;
}

// The identifier of certificate i: kind 2 and the first DNS alternative
// name, else kind 1 and the common name with its NUL; cut to 65 bytes.
void identifier_of(const kit_chain *c, size_t i, char out[SSL_CERT_ID_BYTES]) {
  struct Names {
    std::string dns, cn;
    bool has_dns = false, has_cn = false;
  } n;
  kit_chain_names(c, i,
                  [](void *arg, int kind, const char *name, size_t len) {
                    auto *nm = static_cast<Names *>(arg);
                    if (kind == 0 && !nm->has_dns) nm->dns.assign(name, len), nm->has_dns = true;
                    if (kind == 1 && !nm->has_cn) nm->cn.assign(name, len), nm->has_cn = true;
                  },
                  &n);
  std::memset(out, 0, SSL_CERT_ID_BYTES);
  out[0] = n.has_dns ? 2 : 1;
  const std::string &name = n.has_dns ? n.dns : n.cn;
  // The memset above ends a short name in zeros. A name of SSL_CERT_ID_BYTES - 1 bytes or more
  // fills the array with no NUL added, so readers must go by the size.
  std::memcpy(out + 1, name.data(), name.size() < SSL_CERT_ID_BYTES - 1 ? name.size() : SSL_CERT_ID_BYTES - 1);
}

}  // namespace

// kLockSsl guards the object table here and the key in the store. Reading or writing a store file
// takes it too, so such calls are made with the lock free.
void lock() { net_res_lock(kLockSsl, NET_WAIT_FOREVER); }
void unlock() { net_res_unlock(kLockSsl); }

uint32_t caller_id() {
  uint32_t id = 0;
  rtos_module_instance *inst = nullptr;
  return caller_module_info_get(&id, &inst) == 0 ? id : 0;
}

bool cert_check_off() { return g.cert_check_off != 0; }

// Takes no lock. The pointer holds good while the caller keeps lock(), since plix_Net_SSL_Obj_Free
// may delete the object after that.
plix_ssl_obj *obj_find(uint32_t handle) {
  const uint32_t s = slot_of(g.obj_map, handle);
  return s ? g.objs[s] : nullptr;
}

bool obj_no_verify(uint32_t handle) {
  lock();
  const plix_ssl_obj *o = obj_find(handle);
  const bool off = o && o->no_verify;
  unlock();
  return off;
}

}  // namespace plix_ssl

using namespace plix_ssl;

extern "C" {

int plix_ssl_service_init(void) {
  if (g.up) return 0;
  if (store_dirs_create() != 0) return -1;
  // The cert-check-off file is a debugging aid: it is read only with the
  // debugging setting, so a file dropped on flash cannot switch
  // certificate checks off.
  g.cert_check_off = 0;
  if (tls_debug()) {
    const int fd = efs_open(SSL_CERT_CHECK_OFF_FILE, EFS_O_RDONLY, 0);
    char ch = 0;
    if (fd >= 0) {
      if (efs_read(fd, &ch, 1) == 1 && ch == '1') g.cert_check_off = 1;
      efs_close(fd);
    }
  }
  hooks_install();
  g.obj_map = {};
  g.up = true;
  return 0;
}

void plix_ssl_startup(void) {
  if (plix_ssl_service_init() != 0) SSL_MSG("ssl: service start-up failed");
}

uint32_t plix_Net_SSL_Obj_New(uint32_t role) {
  role &= 3u;
  if (role != PLIX_SSL_ROLE_SERVER && role != PLIX_SSL_ROLE_CLIENT) return 0;
  lock();
  uint32_t slot = 0;
  // Until start-up has set up, the loop does not run, slot stays 0 and the caller gets handle 0.
  for (uint32_t s = 1; s <= PLIX_SSL_MAX_OBJECTS && g.up; s++)
    if (!g.objs[s]) {
      slot = s;
      break;
    }
  uint32_t h = slot ? handle_alloc(g.obj_map, slot) : 0;
  if (h) {
    auto *o = new (std::nothrow) plix_ssl_obj;
    rtos_module_instance *inst = nullptr;
    uint32_t id = 0;
    if (!o || caller_module_info_get(&id, &inst) != 0) {
      delete o;
      // The handle entered the map before the object existed, so it is taken out again; otherwise
      // its pair would stay used with no object behind the slot.
      handle_release(g.obj_map, h);
      h = 0;
    } else {
      o->role = static_cast<uint8_t>(role);
      o->owner_id = id;
      o->owner = inst;
      g.objs[slot] = o;
    }
  }
  unlock();
  return h;
}

int32_t plix_Net_SSL_Obj_Free(uint32_t handle) {
  lock();
  const uint32_t s = slot_of(g.obj_map, handle);
  plix_ssl_obj *o = s ? g.objs[s] : nullptr;
  if (!o || o->in_use) {
    unlock();
    return -6;
  }
  obj_release_all(*o);
  g.objs[s] = nullptr;
  handle_release(g.obj_map, handle);
  unlock();
  // Deleted after the unlock: the slot and the handle are already cleared, so no lookup can reach
  // the object.
  delete o;
  return 0;
}

int32_t plix_ssl_obj_no_verify(uint32_t handle) {
  // Not in the modules' call table: a module's objects always check.
  lock();
  plix_ssl_obj *o = obj_find(handle);
  if (o) o->no_verify = 1;
  unlock();
  return o ? 0 : -2;
}

// out receives pointers into the cached data, not copies, so they last as long as the object keeps
// those items. While in_use is set, SSL_cert_load and plix_Net_SSL_Obj_Free refuse to release
// them. An unknown handle leaves out as it was.
int32_t plix_ssl_obj_creds(uint32_t handle, plix_ssl_creds *out) {
  if (!out) return -2;
  lock();
  const plix_ssl_obj *o = obj_find(handle);
  if (o) {
    *out = plix_ssl_creds{o->ca.data, o->ca.len, o->psk.data, o->psk.len, o->ncerts, o->nrpks, o->ndis, {}, {}, {}, {}};
    for (uint32_t i = 0; i < o->ncerts && i < kMaxItems; i++) {
      out->cert_data[i] = o->certs[i].data;
      out->cert_len[i] = o->certs[i].len;
    }
    for (uint32_t i = 0; i < o->nrpks && i < kMaxItems; i++) {
      out->rpk_data[i] = o->rpks[i].data;
      out->rpk_len[i] = o->rpks[i].len;
    }
  }
  unlock();
  return o ? 0 : -2;
}

int32_t SSL_cert_load(uint32_t handle, uint32_t type, const char *name) {
  if (!handle || !name || type < 1 || type > 5) return -2;
  char path[SSL_CERT_PATH_MAX];
  if (!file_path(type, name, path)) {
    SSL_LOG("SSL_cert_load:Invalid abs path for the file name:%s type:%d", name, (int)type);
    return -2;
  }
  if (type == SSL_CERT_TYPE_DI) {
    SSL_MSG("SSL_cert_load: type 4 loads with its identifier");
    return -2;
  }
  // The object is checked first under the lock, the file read outside it
  // (decryption takes the lock itself), then the object checked again.
  auto check = [&](plix_ssl_obj *o) -> int32_t {
    // A PSK table shares an object with neither a CA list nor type 1 certificates, whichever comes
    // first. These conflicts are tested before in_use, so a busy object with a PSK table answers a
    // CA load with -8, not -1.
    if (!o) return -2;
    if (type == SSL_CERT_TYPE_CA && o->psk.data) return -8;
    if (type == SSL_CERT_TYPE_PSK && (o->ca.data || o->ncerts)) return -8;
    if ((type == SSL_CERT_TYPE_CERT || type == SSL_CERT_TYPE_RPK) && o->psk.data) return -8;
    if (o->in_use) return type == SSL_CERT_TYPE_CA || type == SSL_CERT_TYPE_PSK ? -1 : -4;
    if (type == SSL_CERT_TYPE_RPK && o->nrpks) return -12;
    if (type == SSL_CERT_TYPE_CERT && o->ncerts == kMaxItems) return -3;
    return 0;
  };
  lock();
  int32_t rc = check(obj_find(handle));
  unlock();
  if (rc) return rc;
  const uint8_t *data = nullptr, *prev = nullptr;
  uint32_t len = 0;
  const CacheKind kind = cache_of_type(type);
  const bool reload = type == SSL_CERT_TYPE_CERT || type == SSL_CERT_TYPE_RPK;
  if (cache_acquire(kind, path, &data, &len, reload ? &prev : nullptr) != 0) return -3;
  if (!stored_chain_ok(type, data, len)) {
    cache_release(kind, data);
    return -3;
  }
  lock();
  plix_ssl_obj *o = obj_find(handle);
  // The object may have been freed, filled or put in use while the lock was open. Then rc is set
  // and the reference just acquired goes back at the end.
  rc = check(o);
  if (rc == 0) {
    Item it;
    it.data = data;
    it.len = len;
    std::memcpy(it.path, path, strnlen(path, sizeof it.path - 1));
    switch (type) {
      case SSL_CERT_TYPE_CA:
        item_release(type, o->ca);
        o->ca = it;
        break;
      case SSL_CERT_TYPE_PSK:
        item_release(type, o->psk);
        o->psk = it;
        break;
      default: {
        Item *items = type == SSL_CERT_TYPE_CERT ? o->certs : o->rpks;
        uint32_t &n = type == SSL_CERT_TYPE_CERT ? o->ncerts : o->nrpks;
        // Items that held the earlier copy of this file take the new one.
        for (uint32_t i = 0; i < n;)
          if (prev && items[i].data == prev) {
            item_release(type, items[i]);
            items[i] = items[--n];
          } else {
            i++;
          }
        items[n++] = it;
      }
    }
  }
  unlock();
  if (rc) cache_release(kind, data);
  return rc;
}

int32_t SSL_cert_load_get_identifier(uint32_t handle, char id[SSL_CERT_ID_BYTES], const char *name) {
  if (!handle) {
    SSL_MSG("SSL_cert_load_get_identifier: no object");
    return -1;
  }
  if (!name || !id) return -2;
  char path[SSL_CERT_PATH_MAX];
  if (!file_path(SSL_CERT_TYPE_DI, name, path)) {
    SSL_LOG("SSL_cert_load_get_identifier:Invalid abs path for the file name:%s type:%d", name, 4);
    return -1;
  }
  lock();
  plix_ssl_obj *o = obj_find(handle);
  // The earlier items go before the new file is read, so a load that fails later does not bring
  // the old type 4 chain back.
  if (o) list_release(SSL_CERT_TYPE_DI, o->dis, o->ndis), o->di_loaded = 0;
  unlock();
  if (!o) {
    SSL_MSG("SSL_cert_load_get_identifier: unknown object");
    return -2;
  }
  const uint8_t *data = nullptr;
  uint32_t len = 0;
  if (cache_acquire(kCacheDi, path, &data, &len) != 0) return -3;
  kit_chain *chain = kit_chain_new();
  if (!chain || kit_chain_add_list(chain, data, len) <= 0 || kit_chain_count(chain) > kMaxItems) {
    SSL_MSG("SSL_cert_load_get_identifier: chain does not parse");
    kit_chain_free(chain);
    cache_release(kCacheDi, data);
    return -1;
  }
  int32_t rc = 0;
  lock();
  o = obj_find(handle);
  for (size_t i = 0; o && i < kit_chain_count(chain) && rc == 0; i++) {
    const uint8_t *der;
    size_t n;
    Item it;
    // The DER is copied because the chain is freed at the end while the item stays with the
    // object.
    if (kit_chain_der(chain, i, &der, &n) != 0 || !(it.own = static_cast<uint8_t *>(std::malloc(n)))) {
      rc = -1;
      break;
    }
    std::memcpy(it.own, der, n);
    it.own_len = static_cast<uint32_t>(n);
    identifier_of(chain, i, it.id);
    // Written once per certificate, so after a full load id holds the identifier of the last one
    // in the chain.
    std::memcpy(id, it.id, SSL_CERT_ID_BYTES);
    std::memcpy(it.path, path, strnlen(path, sizeof it.path - 1));
    // Each item holds one reference on the chain file.
    if (i > 0) {
      const uint8_t *again;
      uint32_t again_len;
      // cache_acquire may have to decrypt the file, which takes the lock, so the lock is dropped
      // here and the object looked up again afterwards.
      unlock();
      const bool got = cache_acquire(kCacheDi, path, &again, &again_len) == 0;
      lock();
      o = obj_find(handle);
      if (!got || !o) {
        if (got) cache_release(kCacheDi, again);
        wipe_free(it.own, it.own_len);
        rc = -1;
        break;
      }
    }
    it.data = data;
    it.len = len;
    o->dis[o->ndis++] = it;
    o->di_loaded = 1;
  }
  if (!o) rc = -2;
  const bool none = !o || o->ndis == 0;
  unlock();
  kit_chain_free(chain);
  if (none) cache_release(kCacheDi, data);
  return rc;
}

}  // extern "C"
