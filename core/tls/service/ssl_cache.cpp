// The store's cache of decrypted files: one copy per file, shared by every
// object that loads it and counted; the last release wipes and frees it.
// A cache's mutex is held only for lookups and list changes; the file is
// read and decrypted outside it, and a second user of the same file waits
// on the entry's ready signal.
#include <cstdlib>
#include <cstring>
#include <new>

#include "net_port.h"
#include "ssl_internal.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace plix_ssl {
namespace {

constexpr uint32_t kReady = 1;

struct Entry {
  uint8_t *data = nullptr;
  uint32_t len = 0;
  uint32_t refs = 0;
  char path[SSL_CERT_PATH_MAX] = {};
  zelt_signal_t *ready = nullptr;
  Entry *next = nullptr;
};

struct ssl_cert_cache {
  zelt_mutex_t *mutex = nullptr;
  Entry *head = nullptr;
};

ssl_cert_cache g_caches[kCacheKinds];
// A boot starts with empty caches: the entries' copies are wiped and freed;
// the mutexes and ready signals lived in the last boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (ssl_cert_cache &c : g_caches) {
    for (Entry *e = c.head, *next; e; e = next) {
      next = e->next;
      wipe_free(e->data, e->len);
      delete e;
    }
    c = ssl_cert_cache{};
  }
});

bool ready_cache(ssl_cert_cache &c) {
  if (!c.mutex) c.mutex = net_mutex_create();  // first use comes from start-up
  return c.mutex != nullptr;
}

// Drops one reference; the caller holds the cache's mutex.
void drop_locked(ssl_cert_cache &c, Entry *e) {
  if (--e->refs) return;
  for (Entry **p = &c.head; *p; p = &(*p)->next)
    if (*p == e) {
      *p = e->next;
      break;
    }
  wipe_free(e->data, e->len);
  if (e->ready) net_signal_destroy(e->ready);
  delete e;
}

void drop(ssl_cert_cache &c, Entry *e) {
  zelt_lock_guard g(c.mutex);
  drop_locked(c, e);
}

}  // namespace

CacheKind cache_of_type(uint32_t type) {
  switch (type) {
    case SSL_CERT_TYPE_CERT: return kCacheCert;
    case SSL_CERT_TYPE_CA: return kCacheCa;
    case SSL_CERT_TYPE_PSK: return kCachePsk;
    case SSL_CERT_TYPE_DI: return kCacheDi;
    default: return kCacheRpk;
  }
}

int cache_acquire(CacheKind kind, const char *path, const uint8_t **data, uint32_t *len, const uint8_t **prev) {
  ssl_cert_cache &c = g_caches[kind];
  if (!ready_cache(c)) return -3;
  Entry *found = nullptr;
  {
    zelt_lock_guard g(c.mutex);
    for (Entry *e = c.head; e; e = e->next)
      if (std::strcmp(e->path, path) == 0) {
        found = e;
        found->refs++;
        break;
      }
  }
  if (found) {
    net_signal_wait_bits(found->ready, kReady, 0, 0, NET_WAIT_FOREVER);
    if (!prev) {
      if (found->data) {
        *data = found->data;
        *len = found->len;
        return 0;
      }
      drop(c, found);
      return -2;
    }
    // A reload: the file is read anew into a new entry (found first by
    // later lookups); holders of the earlier copy keep it until they
    // release it.
    *prev = found->data;
    drop(c, found);
  }
  auto *e = new (std::nothrow) Entry;
  if (!e) return -3;
  e->ready = net_signal_create();
  if (!e->ready) {
    delete e;
    return -3;
  }
  std::strncpy(e->path, path, sizeof e->path - 1);
  e->refs = 1;
  {
    zelt_lock_guard g(c.mutex);
    e->next = c.head;
    c.head = e;
  }
  uint8_t *d = nullptr;
  uint32_t n = 0;
  const bool ok = ssl_cert_file_read(path, &d, &n) == 0 && d && n;
  if (ok) {
    e->data = d;
    e->len = n;
  } else if (d) {
    wipe_free(d, n);
  }
  net_signal_set(e->ready, kReady);
  if (!ok) {
    drop(c, e);
    return -3;
  }
  *data = e->data;
  *len = e->len;
  return 0;
}

int cache_release(CacheKind kind, const uint8_t *data) {
  if (!data) return -1;
  ssl_cert_cache &c = g_caches[kind];
  if (!c.mutex) return -2;
  zelt_lock_guard g(c.mutex);
  for (Entry *e = c.head; e; e = e->next)
    if (e->data == data) {
      drop_locked(c, e);
      return 0;
    }
  return -2;
}

uint32_t cache_entries(CacheKind kind) {
  ssl_cert_cache &c = g_caches[kind];
  if (!c.mutex) return 0;
  zelt_lock_guard g(c.mutex);
  uint32_t n = 0;
  for (Entry *e = c.head; e; e = e->next) n++;
  return n;
}

}  // namespace plix_ssl
