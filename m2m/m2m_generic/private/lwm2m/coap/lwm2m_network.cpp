// The network seam (lwm2m_network.h): server addresses and their cache,
// the socket pair of a client, the datagram glue. The cache, the
// reference counts and the PSK fields are shared by the agent tasks and
// live under one leaf lock of this file; name resolution runs outside it.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "lwm2m_coap.h"
#include "lwm2m_dtls.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"
#include "zelt.h"

namespace {

// Turns server URIs into counted address records, keeps these in a fixed cache, and moves
// datagrams over a client's IPv4 and IPv6 sockets, through DTLS for secure servers.
// NetworkAddress_FromUri hands out a record with one reference, and NetworkAddress_Free gives it
// back; the last one out removes it from the cache and frees it. Receiving depends on that cache
// too: a datagram is accepted only when its source address is in a slot. NetworkSocket_New
// registers SendDTLS and ReadDTLS, through which the DTLS layer reaches the same sockets.
constexpr char kLwm2mSrc[] = "lwm2m_network";

// Socket errors that end a send at once (not connected, reset, no route).
constexpr int32_t kErrNotConn = 7, kErrNetDown = 10, kErrHostUnreach = 23, kErrNetUnreach = 26;
// On receive these two mean that no datagram has come yet, not that the socket is broken.
constexpr int32_t kErrTimedOut = 34, kErrWouldBlock = 35;
constexpr int32_t kSoReuseAddr = 4;
constexpr uint32_t kResolveBuffer = 128;

// A slot is free when its address is null. The key is the slot's own copy and stays null for an
// address added without a URI; ipv6 keeps the IPv4 and IPv6 results of one URI apart.
struct Slot {
  char *key;
  NetworkAddress *address;
  int16_t ipv6;
};

Slot g_cache[NETWORK_ADDRESS_CACHE_SLOTS];
// A plain statistic: no other data is ordered by it, so relaxed access is enough.
std::atomic<uint32_t> g_sends_dropped{0};
zelt_lazy_pimutex g_cache_lock;

// Callers count on zeroed memory: a new record must start with null PSK and URI pointers and a
// referenceCount of 0.
void *alloc(uint32_t n) { return ymra_os_calloc(n); }
void release(void *p) {
  if (p) ymra_os_free(p);
}

// The text needs no terminator, only a length of 0 or more; the copy gets its own terminator.
char *copy_text(const char *text, int32_t length) {
  char *c = static_cast<char *>(alloc(uint32_t(length) + 1));
  if (!c) return nullptr;
  std::memcpy(c, text, size_t(length));
  c[length] = 0;
  return c;
}

// Keys match whole: "coap://h:1" never finds "coap://hh:1" nor "coap://h:12".
bool same_key(const char *stored, const char *key, int32_t length) {
  return stored && std::strlen(stored) == size_t(length) && std::memcmp(stored, key, size_t(length)) == 0;
}

// The cache key of a decoded URI: "scheme://host", and ":port" when the URI
// names one, so two servers on one host are two entries.
int32_t cache_key(const LwM2MUrlInfo &u, char *out, size_t size) {
  const int n = u.port > 0 ? std::snprintf(out, size, "%s://%s:%d", u.scheme, u.host, int(u.port))
                           : std::snprintf(out, size, "%s://%s", u.scheme, u.host);
  // snprintf returns the length it would have needed, so a cut key shows as n >= size. It is
  // refused, because a cut key could match another server.
  return n < 0 || size_t(n) >= size ? -1 : n;
}

// ---- the cache, its lock held ---------------------------------------------------------
NetworkAddress *lookup_by_key_locked(const char *key, int32_t length, int32_t ipv6) {
  for (Slot &s : g_cache)
    if (s.address && s.ipv6 == ipv6 && same_key(s.key, key, length)) return s.address;
  return nullptr;
}

// Without a key the address alone decides, and the first matching slot wins. That is the case for
// incoming datagrams, which carry no URI; two host names on one address and port are then not told
// apart.
NetworkAddress *lookup_locked(const ymra_socket_addr *a, const char *key, int32_t length) {
  for (Slot &s : g_cache)
    if (s.address && NetworkAddress_Equal(&s.address->address, a) && (!key || length < 1 || same_key(s.key, key, length)))
      return s.address;
  return nullptr;
}

// The record's uriKey is a separate copy from the slot's key, so each is freed on its own. After a
// failed allocation the record is left without one.
void replace_uri_key(NetworkAddress *a, const char *key, int32_t length, const char *note) {
  if (a->uriKey) {
    LWM2M_INFO("%s", note);
    release(a->uriKey);
    a->uriKey = nullptr;
  }
  a->uriKey = copy_text(key, length);
  if (!a->uriKey) LWM2M_ERROR("Error allocating the address uri string");
}

// Works in three passes: stop if the entry is already there, give the key to an entry of the same
// address that has none, or take the first free slot. The record passed in is stored only by the
// last pass; the caller is not told which one applied.
void cache_add_locked(NetworkAddress *address, const char *key, int32_t length, int32_t ipv6) {
  const bool keyed = key && length >= 1;
  for (Slot &s : g_cache)
    if (s.address && NetworkAddress_Equal(&s.address->address, &address->address) &&
        (!keyed || same_key(s.key, key, length)))
      return;
  // An address first added without a URI gets its key now, along with the secure flag that the
  // URI's scheme decided.
  if (keyed)
    for (Slot &s : g_cache)
      if (s.address && !s.key && NetworkAddress_Equal(&s.address->address, &address->address)) {
        s.address->secure = address->secure;
        s.key = copy_text(key, length);
        if (!s.key) LWM2M_ERROR("Error allocating the cache address uri string");
        replace_uri_key(s.address, key, length, "Cache element uri mismatch, deleting uri");
        return;
      }
  for (Slot &s : g_cache) {
    if (s.address) continue;
    if (keyed) {
      // The key is copied before the slot is taken, so a failed allocation leaves the slot free.
      s.key = copy_text(key, length);
      if (!s.key) {
        LWM2M_ERROR("Error allocating the cache address uri string");
        return;
      }
      replace_uri_key(address, key, length, "Cache element with NULL address, deleting uri");
    }
    s.address = address;
    s.ipv6 = int16_t(ipv6);
    return;
  }
  // A record left out can still be sent to, but receiveUDP finds peers only through the slots.
  LWM2M_ERROR("Address cache full (max %d addresses)", int(NETWORK_ADDRESS_CACHE_SLOTS));
}

// Empties the slot and frees its key; the record stays allocated and is the caller's to release.
void uncache_locked(const NetworkAddress *address) {
  for (Slot &s : g_cache)
    if (s.address == address) {
      release(s.key);
      s = Slot{};
    }
}

// ---- URIs ---------------------------------------------------------------------------------
struct ParsedUri {
  bool secure = false;
  // One byte more than the longest host, for the terminator.
  char host[NETWORK_URI_HOST_MAX + 1] = {};
  bool literal6 = false;
  uint32_t port = 0;
};

// The URI by hand: "coap://" or "coaps://", a host (an IPv6 literal in
// brackets) and an optional port; false for anything else.
bool parse_uri(const char *uri, int32_t length, ParsedUri *out) {
  const char *end = uri + length;
  const char *sep = nullptr;
  for (const char *p = uri; p + 3 <= end; p++)
    if (p[0] == ':' && p[1] == '/' && p[2] == '/') {
      sep = p;
      break;
    }
  if (!sep) return false;
  const size_t scheme = size_t(sep - uri);
  if (scheme == 4 && std::memcmp(uri, "coap", 4) == 0) {
    out->port = 5683;
  } else if (scheme == 5 && std::memcmp(uri, "coaps", 5) == 0) {
    out->port = 5684;
    out->secure = true;
  } else {
    return false;
  }
  const char *h = sep + 3, *he;
  const char *p;
  if (h < end && *h == '[') {
    he = static_cast<const char *>(std::memchr(h, ']', size_t(end - h)));
    // A bracket that is never closed refuses the URI.
    if (!he) return false;
    h++;
    p = he + 1;
    out->literal6 = true;
  } else {
    he = h;
    while (he < end && *he != ':' && *he != '/') he++;
    p = he;
  }
  // A host that is too long is refused, not cut, since a cut name would be a different host.
  if (he - h > int(NETWORK_URI_HOST_MAX)) return false;
  std::memcpy(out->host, h, size_t(he - h));
  out->host[he - h] = 0;
  if (p < end && *p == ':') {
    uint32_t port = 0;
    // Digits stop counting once the port reaches 100000, which keeps the number from overflowing:
    // "5683999" stops at 568399 and the range check below refuses it. A colon with no digits after
    // it leaves 0 and is refused too.
    for (p++; p < end && *p != '/'; p++)
      if (*p >= '0' && *p <= '9' && port < 100000) port = port * 10 + uint32_t(*p - '0');
    out->port = port;
  }
  return out->host[0] && out->port > 0 && out->port <= 65535;
}

// Can block in the name lookup, so it is called without the cache's lock. The new record has
// referenceCount 0 and no secure flag; the caller sets both.
NetworkAddress *resolve(const ParsedUri &u, int32_t ipv6) {
  if (u.literal6) {
    NetworkAddress *a = NetworkAddress_FromIPAddress(u.host, uint16_t(u.port));
    if (!a) LWM2M_ERROR("Bad resolution");
    return a;
  }
  YMRA_SOCKET_BSD_HOSTENT entry{}, *result = nullptr;
  // Backs the resolver's answer, so the address is copied into the record before this function
  // returns.
  char work[kResolveBuffer];
  int32_t err = 0;
  const int32_t family = ipv6 ? YMRA_AF_INET6 : YMRA_AF_INET;
  const uint8_t cid = ostrel_lwm2m_get_task_ctx_id(0);
  uint32_t v4 = 0;
  const bool ok = ymra_socket_bsd_get_host_by_name_2_r_cid(u.host, family, &entry, work, sizeof work, &result, &err,
                                                           cid) == 0 &&
                  result && result->h_addr_list && result->h_addr_list[0] && result->h_addrtype == family &&
                  (ipv6 || (std::memcpy(&v4, result->h_addr_list[0], 4), v4 != 0));
  if (!ok) {
    LWM2M_ERROR("Bad resolution");
    return nullptr;
  }
  auto *a = static_cast<NetworkAddress *>(alloc(sizeof(NetworkAddress)));
  if (!a) return nullptr;
  a->address.family = uint8_t(family);
  // Socket addresses hold the port in network byte order; the resolver's address bytes are in that
  // order already.
  a->address.port = ymra_socket_bsd_htons(uint16_t(u.port));
  if (ipv6) std::memcpy(a->address.u.v6.addr, result->h_addr_list[0], 16);
  else a->address.u.v4.addr = v4;
  return a;
}

// A key is wiped before its memory goes back to the pool.
void release_secret(char *field, uint8_t length) {
  if (field) std::memset(field, 0, length);
  release(field);
}

// For a record that no slot points to: either it was never cached or it has just been uncached.
void free_record(NetworkAddress *a) {
  release(a->pskIdentity);
  release_secret(a->pskKey, a->pskKeyLength);
  release(a->uriKey);
  release(a);
}

void set_secret(char **field, uint8_t *length, const char *value, int32_t n, const char *kept) {
  // A missing or oversized value leaves the old one in place, so SetPSK can be called with just an
  // identity or just a key.
  if (!value || n < 1 || n > int32_t(NETWORK_PSK_MAX)) return;
  // An equal value keeps its memory, so pointers handed out by the PSK getters stay good.
  if (*field && *length == n && std::memcmp(*field, value, size_t(n)) == 0) return;
  if (*field) {
    std::memset(*field, 0, *length);
    if (ymra_os_free(*field) != 0) {
      LWM2M_ERROR("%s", kept);
      return;
    }
    *field = nullptr;
    *length = 0;
  }
  *field = copy_text(value, n);
  // The length is set only once the copy exists, so a failed allocation leaves a null field with
  // length 0.
  if (*field) *length = uint8_t(n);
}

// The PSK of an address into the caller's rooms, the cache's lock held.
int32_t copy_psk_locked(const NetworkAddress *a, uint8_t *identity, int32_t *identityLength, uint8_t *key,
                        int32_t *keyLength) {
  // An identity without a key, or the reverse, is no PSK.
  if (!a || !a->pskIdentity || !a->pskKey || !a->pskIdentityLength || !a->pskKeyLength) return -1;
  // The lengths come in as the size of the caller's rooms and go out as the bytes used. Both are
  // checked before the first copy, so a failure writes nothing.
  if (a->pskIdentityLength > *identityLength || a->pskKeyLength > *keyLength) return -1;
  std::memcpy(identity, a->pskIdentity, a->pskIdentityLength);
  std::memcpy(key, a->pskKey, a->pskKeyLength);
  *identityLength = a->pskIdentityLength;
  *keyLength = a->pskKeyLength;
  return 0;
}

}  // namespace

extern "C" {

// Ports are compared as stored, so both sides must be in network byte order. A family other than
// IPv4 and IPv6 equals nothing, not even itself.
int32_t NetworkAddress_Equal(const ymra_socket_addr *a, const ymra_socket_addr *b) {
  if (!a || !b || a->family != b->family || a->port != b->port) return 0;
  if (a->family == YMRA_AF_INET) return a->u.v4.addr == b->u.v4.addr;
  if (a->family == YMRA_AF_INET6) return std::memcmp(a->u.v6.addr, b->u.v6.addr, 16) == 0;
  return 0;
}

// The port comes out in host byte order. With no source address the output is all zero.
void NetworkAddress_ToLwm2m(const ymra_socket_addr *a, Lwm2mAddress *out) {
  if (!out) return;
  *out = {};
  if (!a) return;
  out->family = a->family;
  out->port = ymra_socket_bsd_ntohs(a->port);
  if (a->family == YMRA_AF_INET6) std::memcpy(out->addr, a->u.v6.addr, 16);
  else std::memcpy(out->addr, &a->u.v4.addr, 4);
}

// The output is overwritten without freeing anything, so it must not own PSK or URI memory. The
// result is uncached and has no PSK.
void NetworkAddress_FromEndpoint(const CoapEndpointAddress *endpoint, NetworkAddress *out) {
  if (!out) return;
  *out = {};
  if (!endpoint) return;
  out->address = endpoint->address;
  out->secure = uint8_t(endpoint->secure != 0);
}

// Takes just the two wildcard texts and refuses other addresses. The record is neither cached nor
// counted.
NetworkAddress *NetworkAddress_FromIPAddress(const char *text, uint16_t port) {
  if (!text) {
    LWM2M_ERROR("NetworkAddress_FromIPAddress failed. INVALID ARGS");
    return nullptr;
  }
  const bool v4 = std::strcmp(text, "0.0.0.0") == 0, v6 = std::strcmp(text, "::") == 0;
  if (!v4 && !v6) {
    LWM2M_ERROR("NetworkAddress_FromIPAddress failed.");
    return nullptr;
  }
  auto *a = static_cast<NetworkAddress *>(alloc(sizeof(NetworkAddress)));
  if (!a) {
    LWM2M_ERROR("NetworkAddress_FromIPAddress failed. HEAP ERR");
    return nullptr;
  }
  a->address.family = v4 ? YMRA_AF_INET : YMRA_AF_INET6;
  ymra_socket_bsd_inet_pton(a->address.family, text, v4 ? static_cast<void *>(&a->address.u.v4.addr)
                                                           : static_cast<void *>(a->address.u.v6.addr));
  a->address.port = ymra_socket_bsd_htons(port);
  return a;
}

int32_t NetworkAddress_GetHostLength(const char *uri, int32_t length) {
  LwM2MUrlInfo u;
  char key[600];
  const int32_t n = uri && length >= 1 && length <= 255 &&
                            ostrel_lwm2m_utils_decode_url_info(uri, uint32_t(length), &u) == 0
                        ? cache_key(u, key, sizeof key)
                        : -1;
  if (n <= 0) {
    LWM2M_ERROR("Get host length failed: uri %p len %d", static_cast<const void *>(uri), int(length));
    return -1;
  }
  return n;
}

// The returned record carries one reference, which the caller gives back with NetworkAddress_Free.
// The lock is taken twice, before and after the lookup of the name, so that a slow resolver does
// not hold up the other tasks.
NetworkAddress *NetworkAddress_FromUri(const char *uri, int32_t length, int32_t ipv6) {
  if (!uri || length < 1 || ipv6 < 0) return nullptr;
  const int32_t keyLength = NetworkAddress_GetHostLength(uri, length);
  if (keyLength > 0) {
    zelt_pimutex_guard g(g_cache_lock.get());
    if (NetworkAddress *a = lookup_by_key_locked(uri, keyLength, ipv6)) {
      a->referenceCount++;
      return a;
    }
  }
  ParsedUri u;
  if (!parse_uri(uri, length, &u)) return nullptr;
  NetworkAddress *fresh = resolve(u, ipv6);
  if (!fresh) return nullptr;
  fresh->secure = u.secure ? 1 : 0;
  zelt_pimutex_guard g(g_cache_lock.get());
  // Another task may have resolved the same server while the lock was free. Its record is then
  // used and ours is freed, so that both tasks share one record and its PSK.
  NetworkAddress *a = lookup_locked(&fresh->address, uri, keyLength);
  if (a) free_record(fresh);
  else a = fresh;
  // A count of 0 means nobody holds the record yet, so it is offered to the cache before its first
  // reference is taken.
  if (a->referenceCount == 0) cache_add_locked(a, uri, keyLength, ipv6);
  a->referenceCount++;
  return a;
}

// Looks in the cache only: it neither resolves the name nor takes a reference, so the caller must
// not free the result.
NetworkAddress *NetworkAddress_Lookup(const char *uri, int32_t length, int32_t ipv6) {
  if (!uri || length < 1) return nullptr;
  LwM2MUrlInfo u;
  if (length > 255 || ostrel_lwm2m_utils_decode_url_info(uri, uint32_t(length), &u) != 0) {
    LWM2M_ERROR("Failed to retrieve address info.");
    return nullptr;
  }
  if (Lwm2mUtil_StrNCompare(u.scheme, "coap", 4, 0) != 0) {
    LWM2M_ERROR("Failed to retrieve address info. INVALID PROTOCOL %s", u.scheme);
    return nullptr;
  }
  char key[256];
  const int32_t n = cache_key(u, key, sizeof key);
  if (n < 0) {
    LWM2M_ERROR("Failed to retrieve address info. INVALID LEN");
    return nullptr;
  }
  return NetworkAddress_CacheLookupByKey(key, n, ipv6);
}

// Goes from the server instance to its short server id, then to the security entry and its URI.
// The early returns leave *out untouched, so the caller should set it to null beforehand.
void NetworkAddress_FromServerIndex(NetworkAddress **out, int32_t serverInstance, int32_t ipv6) {
  CoapHandle *h = coap_GetTaskHandle();
  if (ipv6 < 0 || !h || !h->instance || !h->instance->clientContext) return;
  Lwm2mContext *c = h->instance->clientContext;
  const int32_t shortServerId = Lwm2mServer_GetShortServerIdByInstance(c, serverInstance);
  const Lwm2mSecurityInfo *security =
      shortServerId >= 0 ? Lwm2mSecurity_LookupByShortServerId(c, shortServerId) : nullptr;
  if (!security) return;
  const int32_t n = int32_t(strnlen(security->serverUri, 255));
  NetworkAddress *a = NetworkAddress_FromUri(security->serverUri, n, ipv6);
  // With no place to return the record, the reference just taken is given back at once.
  if (out) *out = a;
  else NetworkAddress_Free(&a);
}

// The destination must be null on entry, or -2 is returned. The copy is shallow: its PSK and URI
// pointers are the source's memory, and the reference count is carried over as it stands.
int32_t NetworkAddress_Copy(const NetworkAddress *source, NetworkAddress **destination) {
  if (!source || !destination || *destination) {
    LWM2M_ERROR("Network address copy failed. RES %d", -2);
    return -2;
  }
  auto *a = static_cast<NetworkAddress *>(alloc(sizeof(NetworkAddress)));
  if (!a) return -1;
  zelt_pimutex_guard g(g_cache_lock.get());
  *a = *source;
  *destination = a;
  return 0;
}

// Gives up the caller's reference and nulls its pointer, whether or not the record is freed. With
// force at 1 the record goes even if others hold it: a count of 3 drops to 2 and it is freed all
// the same.
int32_t NetworkAddress_Reset(NetworkAddress **slot, int32_t force) {
  if (!slot || !*slot) {
    LWM2M_ERROR("Reset network address failed. ERR %d", -2);
    return -2;
  }
  NetworkAddress *a = *slot;
  *slot = nullptr;
  bool free_it;
  {
    zelt_pimutex_guard g(g_cache_lock.get());
    if (a->referenceCount > 0) a->referenceCount--;
    free_it = force == 1 || a->referenceCount == 0;
    if (free_it) {
      LWM2M_INFO("Network Address reset with count %d", int(a->referenceCount));
      // Uncached under the same lock that brought the count down, so no other task can find the
      // record between the decision and the freeing below.
      uncache_locked(a);
    }
  }
  if (free_it) free_record(a);
  return 0;
}

// The record keeps its references and memory; later lookups just no longer find it.
void NetworkAddress_Uncache(const NetworkAddress *a) {
  if (!a) return;
  zelt_pimutex_guard g(g_cache_lock.get());
  uncache_locked(a);
}

void NetworkAddress_Free(NetworkAddress **slot) {
  const int32_t rc = NetworkAddress_Reset(slot, 0);
  if (rc != 0) LWM2M_ERROR("NetworkAddress_Free failed. ERR %d", int(rc));
}

void NetworkAddress_SetPSK(NetworkAddress *a, const char *identity, int32_t identityLength, const char *key,
                           int32_t keyLength) {
  if (!a) return;
  zelt_pimutex_guard g(g_cache_lock.get());
  set_secret(&a->pskIdentity, &a->pskIdentityLength, identity, identityLength, "Kept old value for PSKIdentity");
  set_secret(&a->pskKey, &a->pskKeyLength, key, keyLength, "Kept old value for PSKKey");
}

// Returns the record's own memory, not a copy. It lasts until a different identity is set or the
// record is freed; the copying functions below work under the lock instead.
const char *NetworkAddress_GetPSKIdentity(const NetworkAddress *a) {
  if (!a || !a->pskIdentity) {
    LWM2M_ERROR("Get psk IDENTITY fails for address %p", static_cast<const void *>(a));
    return nullptr;
  }
  return a->pskIdentity;
}

const char *NetworkAddress_GetPSKKey(const NetworkAddress *a) {
  if (!a || !a->pskKey) {
    LWM2M_ERROR("Get psk KEY fails for address %p", static_cast<const void *>(a));
    return nullptr;
  }
  return a->pskKey;
}

// Finds the record by address alone. Returns -2 for a missing argument, and -1 when the peer is
// not cached, has no full PSK or the rooms are too small.
int32_t NetworkAddress_CopyCachedPSK(const ymra_socket_addr *peer, uint8_t *identity, int32_t *identityLength,
                                     uint8_t *key, int32_t *keyLength) {
  if (!peer || !identity || !identityLength || !key || !keyLength) return -2;
  zelt_pimutex_guard g(g_cache_lock.get());
  return copy_psk_locked(lookup_locked(peer, nullptr, 0), identity, identityLength, key, keyLength);
}

// Reads the PSK from the socket's local address, not from a cached peer; a socket without one
// gives -1.
int32_t NetworkSocket_CopyPSK(const NetworkSocket *socket, uint8_t *identity, int32_t *identityLength, uint8_t *key,
                              int32_t *keyLength) {
  if (!socket || !identity || !identityLength || !key || !keyLength) return -2;
  zelt_pimutex_guard g(g_cache_lock.get());
  return copy_psk_locked(socket->localAddress, identity, identityLength, key, keyLength);
}

int32_t NetworkAddress_HasPSK(const NetworkAddress *a, int32_t *has) {
  if (!a || !has) return -2;
  zelt_pimutex_guard g(g_cache_lock.get());
  *has = a->pskIdentity && a->pskKey && a->pskIdentityLength && a->pskKeyLength ? 1 : 0;
  return 0;
}

int32_t NetworkAddress_GetPSKKeyLength(const NetworkAddress *a) {
  if (!a || !a->pskKey) {
    LWM2M_ERROR("Get psk KEY len fails for address %p", static_cast<const void *>(a));
    return 0;
  }
  return a->pskKeyLength;
}

// Checks only that both pointers are set, while NetworkAddress_HasPSK also wants lengths above 0.
int32_t NetworkAddress_VerifySetup(const NetworkAddress *a, int32_t *ready) {
  if (!a || !ready) {
    LWM2M_ERROR("Verify setup for address %p failed. RES %d", static_cast<const void *>(a), -2);
    return -2;
  }
  zelt_pimutex_guard g(g_cache_lock.get());
  *ready = a->pskIdentity && a->pskKey ? 1 : 0;
  return 0;
}

// Takes no reference: the pointer is good only as long as someone else holds the record.
NetworkAddress *NetworkAddress_CacheLookupByKey(const char *key, int32_t length, int32_t ipv6) {
  if (!key || length < 1 || ipv6 < 0) return nullptr;
  zelt_pimutex_guard g(g_cache_lock.get());
  return lookup_by_key_locked(key, length, ipv6);
}

NetworkAddress *NetworkAddress_CacheLookup(const NetworkAddress *address, const char *key, int32_t length) {
  if (!address) return nullptr;
  zelt_pimutex_guard g(g_cache_lock.get());
  return lookup_locked(&address->address, key, length);
}

void NetworkAddress_CacheAdd(NetworkAddress *address, const char *key, int32_t length, int32_t ipv6) {
  if (!address) return;
  zelt_pimutex_guard g(g_cache_lock.get());
  cache_add_locked(address, key, length, ipv6);
}

// Counts the slots in use, not the references held on them.
uint32_t NetworkAddress_CacheCount(void) {
  zelt_pimutex_guard g(g_cache_lock.get());
  uint32_t n = 0;
  for (const Slot &s : g_cache) n += s.address ? 1 : 0;
  return n;
}

int32_t NetworkAddress_ForceFullHandshake(NetworkAddress *address) {
  const int32_t rc = DTLS_ForceFullHS(address);
  if (rc != 0) LWM2M_ERROR("Force full HS failed. ERR %d", int(rc));
  return rc;
}

int32_t NetworkAddress_ForceDTLSResume(NetworkAddress *address) {
  const int32_t rc = DTLS_ForceHSResume(address);
  if (rc != 0) LWM2M_ERROR("Force DTLS resume failed. ERR %d", int(rc));
  return rc;
}

int32_t NetworkAddress_GetHandshakeInfo(NetworkAddress *address, uint8_t info[52]) {
  const int32_t rc = DTLS_GetHandshakeInfo(address, info);
  if (rc != 0) LWM2M_ERROR("NetworkAddress_GetHandshakeInfo failed. ERROR %d", int(rc));
  return rc;
}

// ---- sockets ----------------------------------------------------------------------------------
NetworkSocket *NetworkSocket_New(const char *localIp, uint8_t flags, uint16_t port) {
  // The callbacks are set before anything is allocated, so a failure here leaves nothing to free.
  if (DTLS_SetNetworkSendCallback(SendDTLS) != 0) {
    LWM2M_ERROR("Failed to set DTLS network send callback");
    return nullptr;
  }
  if (DTLS_SetNetworkReadCallback(ReadDTLS) != 0) {
    LWM2M_ERROR("Failed to set DTLS network read callback");
    return nullptr;
  }
  auto *s = static_cast<NetworkSocket *>(alloc(sizeof(NetworkSocket)));
  if (!s) return nullptr;
  // Zeroed memory would read as descriptor 0, so -1 marks a socket that is not open;
  // NetworkSocket_Free tests for it.
  s->socketIPv4 = -1;
  s->socketIPv6 = -1;
  s->flags = flags;
  s->port = port;
  // The local address is optional. Without one, NetworkSocket_Open tries both families; with one,
  // only its own.
  if (localIp && *localIp) {
    s->localAddress = NetworkAddress_FromIPAddress(localIp, port);
    if (!s->localAddress) {
      release(s);
      return nullptr;
    }
  }
  return s;
}

// Returns 1 when at least one family is bound, so a device without IPv6 still works over IPv4. A
// descriptor is stored before the bind, so that NetworkSocket_Free closes it even if the bind
// fails.
int32_t NetworkSocket_Open(NetworkSocket *s) {
  if (!s) return 0;
  const int32_t type = s->flags & NETWORK_SOCKET_TCP ? PLIX_SOCK_STREAM : PLIX_SOCK_DGRAM;
  const uint8_t fam = s->localAddress ? s->localAddress->address.family : 0;
  int32_t bound = 0;
  const int32_t one = 1;
  for (const int32_t family : {YMRA_AF_INET, YMRA_AF_INET6}) {
    if (fam && fam != family) continue;
    const int32_t d = ymra_socket_bsd_socket(family, type, 0);
    if (d < 0) {
      LWM2M_ERROR(family == YMRA_AF_INET ? "Failed opening socket on IPv4 " : "Failed opening a socket on IPv6");
      continue;
    }
    if (ymra_socket_bsd_set_sock_opt(d, YMRA_SOL_SOCKET, kSoReuseAddr, &one, sizeof one) != 0)
      LWM2M_ERROR("Failed setting socket opt");
    (family == YMRA_AF_INET ? s->socketIPv4 : s->socketIPv6) = d;
    // Makes the socket non-blocking: sendUDP then does its own bounded waiting, and a receive with
    // nothing to read returns at once.
    ymra_socket_bsd_ioctl(d, YMRA_FIONBIO, &one);
    // Only family and port are filled in, so the bind is to the wildcard address.
    ymra_socket_addr local{};
    local.family = uint8_t(family);
    local.port = ymra_socket_bsd_htons(s->port);
    // 16 and 28 are the sizes of an IPv4 and an IPv6 socket address; sendUDP and receiveUDP use
    // the same pair.
    if (ymra_socket_bsd_bind(d, &local, family == YMRA_AF_INET ? 16 : 28) == 0) bound = 1;
    else LWM2M_ERROR("Failed to bind %s socket on port %u", family == YMRA_AF_INET ? "IPv4" : "IPv6", unsigned(s->port));
  }
  return bound;
}

void NetworkSocket_Free(NetworkSocket **slot) {
  if (!slot || !*slot) return;
  NetworkSocket *s = *slot;
  if (s->socketIPv4 != -1) ymra_socket_bsd_close(s->socketIPv4);
  if (s->socketIPv6 != -1) ymra_socket_bsd_close(s->socketIPv6);
  // An address made by NetworkSocket_New was never counted; the reset leaves its count at 0 and so
  // frees it.
  if (s->localAddress) NetworkAddress_Free(&s->localAddress);
  release(s);
  *slot = nullptr;
}

// Returns 1 only when the whole buffer went out. A length of 0 counts as sent without a call to
// the stack.
int32_t sendUDP(NetworkSocket *s, const NetworkAddress *to, const uint8_t *buffer, int32_t length) {
  if (!s || !to || !buffer || length < 0) return 0;
  int32_t d = s->socketIPv4, len = 16;
  if (to->address.family == YMRA_AF_INET6 && s->socketIPv6 > 0) {
    d = s->socketIPv6;
    len = 28;
  }
  const uint8_t *p = buffer;
  int32_t rest = length;
  // The wait for the stack's buffers is bounded in time, whatever the
  // number of attempts: a datagram still without a buffer then is dropped,
  // as a congested network would (a confirmable one comes again).
  const uint32_t pause = ymra_os_ms2ticks(NETWORK_SEND_PAUSE_MS);
  bool waiting = false;
  uint64_t since = 0;  // when the wait for a buffer began (ms)
  while (rest > 0) {
    const int32_t n = ymra_socket_bsd_send_to(d, p, rest, 0, &to->address, len);
    if (n >= 0) {
      p += n;
      rest -= n;
      // Progress ends the wait, so the time limit starts afresh with the next refusal.
      waiting = false;
      continue;
    }
    const int32_t e = ymra_socket_errno();
    LWM2M_LOG(5u, "sendUDP: sentBytes %d, lastError %d", int(n), int(e));
    // Waiting cannot help with these errors; the status lets the caller tell them from a dropped
    // datagram.
    if (e == kErrNotConn || e == kErrNetDown || e == kErrHostUnreach || e == kErrNetUnreach) {
      s->status = NETWORK_STATUS_FATAL_SEND;
      break;
    }
    const uint64_t now = Lwm2mCore_GetPort()->now_ms();
    // The clock starts at the first refusal, not at entry, so time spent in successful sends does
    // not count.
    if (!waiting) {
      waiting = true;
      since = now;
    }
    if (now - since >= NETWORK_SEND_WAIT_MS) {
      g_sends_dropped.fetch_add(1, std::memory_order_relaxed);
      LWM2M_ERROR("sendUDP: %d bytes dropped, no buffer within %u ms (error %d)", int(rest),
                  unsigned(NETWORK_SEND_WAIT_MS), int(e));
      break;
    }
    // A short pause may convert to 0 ticks; at least one is slept so that the loop gives way to
    // other tasks.
    ymra_os_taskSleep(pause ? pause : 1);
  }
  return rest == 0 ? 1 : 0;
}

uint32_t NetworkSocket_SendsDropped(void) { return g_sends_dropped.load(std::memory_order_relaxed); }

// Clears the status first, so that afterwards it describes this call alone. A socket without the
// CoAP flag sends nothing.
int32_t NetworkSocket_Send(NetworkSocket *s, const NetworkAddress *to, const uint8_t *buffer, int32_t length) {
  if (!s) {
    LWM2M_ERROR("NetworkSocket_Send failed. ERROR INVALID SOCKET");
    return NETWORK_SEND_NO_SOCKET;
  }
  s->status = NETWORK_STATUS_NONE;
  if (!buffer || length <= 0) {
    LWM2M_ERROR("NetworkSocket_Send failed. INVALID BUFFER (%p, len %d)", static_cast<const void *>(buffer),
                int(length));
    s->status = NETWORK_STATUS_BAD_REQUEST;
    return NETWORK_SEND_FAILED;
  }
  if (!(s->flags & NETWORK_SOCKET_COAP)) return NETWORK_SEND_NO_SOCKET;
  if (!to) {
    LWM2M_ERROR("NetworkSocket_Send failed. INVALID DESTINATION ADDRESS");
    s->status = NETWORK_STATUS_BAD_REQUEST;
    return NETWORK_SEND_FAILED;
  }
  if (to->secure) {
    uint8_t out[NETWORK_DTLS_BUFFER_BYTES];  // this call's own: the agent tasks never share it
    int32_t n = 0;
    // 1 means that out holds n bytes ready to send, 2 that the handshake failed. Any other result
    // is reported as pending, and no datagram is sent from here.
    const int32_t rc = DTLS_Encrypt(to, buffer, length, out, sizeof out, &n, s);
    if (rc == 2) {
      LWM2M_ERROR("NetworkSocket_Send failed because of DTLS HS failure");
      return NETWORK_SEND_FAILED;
    }
    if (rc != 1) return NETWORK_SEND_PENDING;
    return sendUDP(s, to, out, n) ? NETWORK_SEND_OK : NETWORK_SEND_FAILED;
  }
  return sendUDP(s, to, buffer, length) ? NETWORK_SEND_OK : NETWORK_SEND_FAILED;
}

// Returns 1 with *received at 0 when nothing has arrived, so callers must look at both. 0 means a
// socket error, which sets the status, or a sender that is not in the cache.
int32_t receiveUDP(NetworkSocket *s, int32_t descriptor, uint8_t *buffer, int32_t size, CoapEndpointAddress *source,
                   int32_t *received) {
  if (!s || !buffer || size < 1 || !received) return 0;
  *received = 0;
  ymra_socket_addr from{};
  int32_t fromLength = s->socketIPv6 != -1 ? 28 : 16;
  const int32_t n = ymra_socket_bsd_recv_from(descriptor, buffer, size, 0, &from, &fromLength);
  if (n < 0) {
    const int32_t e = ymra_socket_errno();
    if (e == kErrWouldBlock || e == kErrTimedOut || e == 0) return 1;
    s->status = NETWORK_STATUS_RECEIVE;
    return 0;
  }
  from.len = 0;
  // Held to the end, because known points into a record that another task could free.
  zelt_pimutex_guard g(g_cache_lock.get());
  const NetworkAddress *known = lookup_locked(&from, nullptr, 0);
  // The datagram has been taken off the socket and is lost; its size is still reported although
  // the result is 0.
  if (!known) {
    LWM2M_ERROR("Received UDP from unknown address: SKIP IT");
    *received = n;
    return 0;
  }
  if (source) {
    source->size = NETWORK_SOCKADDR_BYTES;
    source->address = known->address;
    // A server named "coaps" speaks DTLS whatever socket its datagram met.
    source->secure = (known->secure || (s->flags & NETWORK_SOCKET_SECURE)) ? 1u : 0u;
  }
  *received = n;
  return 1;
}

// One socket accepting the cid is enough: IPv4 refused and IPv6 accepted gives 1, both refused
// gives 0. With no socket open there is nothing to do and the result is 1.
int32_t NetworkSocket_RefreshCID(NetworkSocket *s, uint8_t cid) {
  if (!s) return 0;
  int32_t v4 = 1;
  if (s->socketIPv4 > 0) {
    LWM2M_INFO("NetworkSocket_RefreshCID socket %d cid: %d", int(s->socketIPv4), int(cid));
    const int32_t rc = ymra_socket_set_cid(s->socketIPv4, cid);
    if (rc != 0) LWM2M_ERROR("refreshing cid: %d, result IPv4: %d", int(cid), int(rc));
    v4 = rc == 0 ? 1 : 0;
  }
  if (s->socketIPv6 > 0) {
    LWM2M_INFO("NetworkSocket_RefreshCID socket %d cid: %d", int(s->socketIPv6), int(cid));
    const int32_t rc = ymra_socket_set_cid(s->socketIPv6, cid);
    if (rc != 0) LWM2M_ERROR("refreshing cid: %d, result IPv6: %d", int(cid), int(rc));
    return rc == 0 ? 1 : v4;
  }
  return v4;
}

int32_t NetworkSocket_SetCipherSuites(const uint16_t *suites, int32_t count) { return DTLS_SetCipherSuites(suites, count); }

// Uses sendUDP directly, since the bytes come from the DTLS layer and must not go through
// DTLS_Encrypt again. Success is 1 and failure 2, unlike the 1 and 0 of sendUDP.
int32_t SendDTLS(const NetworkAddress *to, const uint8_t *buffer, int32_t length, NetworkSocket *s) {
  if (!s) return 1;
  if (sendUDP(s, to, buffer, length)) return 1;
  LWM2M_ERROR("SendDTLS failed");
  return 2;
}

int32_t ReadDTLS(void *session, uint8_t *buffer, int32_t size, int32_t *received, NetworkSocket *s,
                 int32_t timeoutSeconds) {
  if (!session || !s || !received) {
    LWM2M_ERROR("ReadDTLS: Invalid Arguments");
    return 0;
  }
  // Sets the receive timeout on the IPv4 socket, the one read below; it stays set after this call.
  const plix_timeval tv{timeoutSeconds, 0};
  if (ymra_socket_bsd_set_sock_opt(s->socketIPv4, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    LWM2M_ERROR("ReadDTLS: failed to set socket option");
    return 0;
  }
  // A timeout comes back from receiveUDP as 1 with no bytes and so becomes 2, as do a socket error
  // and an unknown sender. 0 is kept for bad arguments and a refused socket option.
  return receiveUDP(s, s->socketIPv4, buffer, size, nullptr, received) == 1 && *received > 0 ? 1 : 2;
}

// Accepts ASCII 32 to 126, so a newline or a zero byte anywhere makes the result 0, as does empty
// input.
int32_t Lwm2mUtil_IsPrintable(const uint8_t *data, int32_t length) {
  if (!data || length <= 0) return 0;
  for (int32_t i = 0; i < length; i++)
    if (data[i] < 32 || data[i] > 126) return 0;
  return 1;
}

int32_t Lwm2mUtil_IsSupportedBearer(uint32_t bearer) { return bearer == 0 || bearer == 6 || bearer == 7 ? 1 : 0; }

}  // extern "C"
