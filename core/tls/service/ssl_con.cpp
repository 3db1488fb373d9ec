// Secure-socket connections: ten slots named by random handles, their
// configuration and options, and the hooks the TLS 1.3 engine calls in its
// port. The engines themselves are not attached yet: Connect, Accept and
// Write answer -1 (no engine) once the connection's checks pass.
#include <cstdlib>
#include <cstring>
#include <new>

#include "plix_socket.h"
#include "ssl_internal.h"
#include "tls13.h"
#include "tls13_crypto_port.h"
#include "tee_random.h"
#include "tls_kit.h"

namespace plix_ssl {
namespace {

constexpr uint32_t kDefaultTimeoutMs = 60000;
constexpr uint32_t kDefaultLifetimeS = 86400;
constexpr uint16_t kMaxFragment = 16384;

struct Policy {
  uint8_t domain_check, time_check, alert_on_failure;
  char name[64];
};
static_assert(sizeof(Policy) == 67);

struct Con {
  uint32_t obj = 0;  // the object's handle
  uint8_t transport = 0;
  uint16_t protocol = 0;
  uint16_t suites[8] = {};
  Policy policy{};
  uint16_t max_fragment = 0;
  uint16_t fragment_off = 0;
  char *server_name = nullptr;
  uint16_t server_name_len = 0;
  uint32_t lifetime_s = kDefaultLifetimeS;
  uint32_t timeout_ms = kDefaultTimeoutMs;
  uint8_t no_close_notify = 0, lowest_version = 0, no_key_share = 0;
  uint8_t flag7 = 0, flag8 = 0, flag9 = 0, flag10 = 0, flag11 = 0, flag12 = 0;
  uint8_t groups[5] = {};
  uint8_t ngroups = 0;
  char session_base[SSL_CERT_PATH_MAX] = {};
  int32_t socket = 0;
  uint8_t cred_bits = 0;  // bit 0: certificates, bit 2: raw public keys
};

struct Pair {
  uint32_t slot, handle;
};
Con *g_cons[PLIX_SSL_MAX_CONNECTIONS + 1];
Pair g_map[PLIX_SSL_MAX_CONNECTIONS];

Con *con_find(uint32_t handle) {
  if (!handle) return nullptr;
  for (const Pair &p : g_map)
    if (p.slot && p.handle == handle) return g_cons[p.slot];
  return nullptr;
}

// An IPv4 dotted quad or an IPv6 literal (hex digits, ':' and dots, with
// at least two ':').
bool address_literal(const char *s, size_t n) {
  int dots = 0, digits = 0, value = 0;
  bool v4 = n > 0;
  for (size_t i = 0; i < n && v4; i++) {
    if (s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      v4 = ++digits <= 3 && value <= 255;
    } else if (s[i] == '.') {
      v4 = digits > 0 && ++dots <= 3;
      digits = value = 0;
    } else {
      v4 = false;
    }
  }
  if (v4 && dots == 3 && digits > 0) return true;
  int colons = 0;
  for (size_t i = 0; i < n; i++) {
    const char c = s[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (c == ':') colons++;
    else if (!hex && c != '.') return false;
  }
  return colons >= 2;
}

bool tls13_group_ok(uint8_t g) { return g == 23 || g == 24 || g == 25 || g == 29; }

// The socket of a connection for a read or write of len bytes: 0 with
// *sock (0 when none is attached), or -2.
int32_t socket_of(uint32_t con, const void *buf, int32_t len, int32_t *sock) {
  if (!buf || len <= 0) return -2;
  lock();
  const Con *c = con_find(con);
  *sock = c ? c->socket : 0;
  unlock();
  return c ? 0 : -2;
}

}  // namespace

}  // namespace plix_ssl

using namespace plix_ssl;

extern "C" {

uint32_t plix_Net_SSL_Con_New(uint32_t obj, uint32_t transport) {
  if (transport != PLIX_SSL_TRANSPORT_TLS && transport != PLIX_SSL_TRANSPORT_DTLS) return 0;
  lock();
  Obj *o = obj_find(obj);
  uint32_t slot = 0;
  for (uint32_t s = 1; s <= PLIX_SSL_MAX_CONNECTIONS && o; s++)
    if (!g_cons[s]) {
      slot = s;
      break;
    }
  // Nothing to check a server with: no connection (the cert-check-off
  // setting is a debugging aid that the service does not honour).
  if (o && slot && !o->ca.data && !o->psk.data && !o->ndis) {
    SSL_MSG("ssl: object holds no CA list, PSK table or identifier certificates");
    slot = 0;
  }
  uint32_t h = 0;
  if (slot) {
    Pair *free_pair = nullptr;
    for (Pair &p : g_map)
      if (!p.slot) {
        free_pair = &p;
        break;
      }
    while (free_pair && !h) {
      uint32_t v = 0;
      if (vesk_prng_get_data(sizeof v, reinterpret_cast<uint8_t *>(&v)) != 0) break;
      if (v && !con_find(v)) h = v;
    }
    auto *c = h ? new (std::nothrow) Con : nullptr;
    if (c) {
      c->obj = obj;
      c->transport = static_cast<uint8_t>(transport);
      c->cred_bits = static_cast<uint8_t>((o->ncerts ? 1 : 0) | (o->nrpks ? 4 : 0));
      g_cons[slot] = c;
      *free_pair = Pair{slot, h};
      o->in_use++;
    } else {
      h = 0;
    }
  }
  unlock();
  return h;
}

int32_t plix_Net_SSL_Fd_Set(uint32_t con, int32_t socket) {
  uint8_t addr[32];
  int32_t len = sizeof addr;
  if (plix_getsockname(socket, addr, &len) < 0) return -2;  // not an open socket
  lock();
  Con *c = con_find(con);
  if (c) c->socket = socket;
  unlock();
  return c ? 0 : -2;
}

int32_t plix_Net_SSL_Configure(uint32_t con, const plix_ssl_config *cfg) {
  lock();
  Con *c = con_find(con);
  int32_t rc = c && cfg ? 0 : -2;
  if (rc == 0) {
    const bool tls = c->transport == PLIX_SSL_TRANSPORT_TLS;
    const uint16_t p = cfg->protocol;
    if (tls ? (p < 0x31 || p > 0x34) : (p != 0xEF && p != 0xED)) rc = -2;
    for (uint16_t s : cfg->suites)
      if (rc == 0 && s && !kit_suite_known(s) && !(p == 0x34 && hal_cipher_suite_find(s))) rc = -2;
    const uint16_t f = cfg->max_fragment_length;
    if (rc == 0 && f && !cfg->fragment_negotiation_off && f != 512 && f != 1024 && f != 2048 && f != 4096) rc = -2;
    if (rc == 0 && cfg->server_name && cfg->server_name_len &&
        address_literal(cfg->server_name, strnlen(cfg->server_name, cfg->server_name_len))) {
      SSL_LOG("SSL: SNI name[%s] is IPv4/v6 literal, not allowed!!", cfg->server_name);
      rc = -2;
    }
  }
  if (rc == 0) {
    c->protocol = cfg->protocol;
    std::memcpy(&c->policy, cfg->policy, sizeof c->policy);
    c->policy.name[sizeof c->policy.name - 1] = '\0';
    c->max_fragment = cfg->max_fragment_length >= kMaxFragment ? kMaxFragment : cfg->max_fragment_length;
    c->fragment_off = cfg->fragment_negotiation_off;
    std::memcpy(c->suites, cfg->suites, sizeof c->suites);
    if (cfg->server_name && cfg->server_name_len) {
      auto *copy = static_cast<char *>(std::calloc(cfg->server_name_len + 1u, 1));
      if (!copy) {
        rc = -3;
      } else {
        std::memcpy(copy, cfg->server_name, strnlen(cfg->server_name, cfg->server_name_len));
        std::free(c->server_name);
        c->server_name = copy;
        c->server_name_len = cfg->server_name_len;
      }
    } else {
      c->server_name_len = 0;
    }
  }
  unlock();
  return rc;
}

int32_t plix_Net_SSL_Option_Set(uint32_t con, uint32_t id, const void *value, uint32_t len) {
  if (!value || !len) return -2;
  lock();
  Con *c = con_find(con);
  int32_t rc = c ? 0 : -2;
  const auto *b = static_cast<const uint8_t *>(value);
  uint32_t u = 0;
  if (len >= 4) std::memcpy(&u, value, 4);
  auto u32 = [&](uint32_t max, uint32_t min = 0) { return len == 4 && u >= min && u <= max; };
  auto flag = [&] { return len == 1 && b[0] <= 1; };
  const bool tls13 = c && c->transport == PLIX_SSL_TRANSPORT_TLS && c->protocol == 0x34;
  if (rc == 0) {
    switch (id) {
      case 0: {
        const size_t n = strnlen(static_cast<const char *>(value), len);
        if (n >= len || n >= SSL_CERT_PATH_MAX) { rc = -2; break; }
        std::memset(c->session_base, 0, sizeof c->session_base);
        std::memcpy(c->session_base, value, n);
        break;
      }
      case 1: if (u32(86400)) c->lifetime_s = u; else rc = -2; break;
      case 2: if (u32(60, 1)) c->timeout_ms = u * 1000; else rc = -2; break;
      case 3: if (u32(1)) c->no_close_notify = uint8_t(u); else rc = -2; break;
      case 4:
        if (len == 1 && b[0] >= '1' && b[0] <= '4' && tls13) c->lowest_version = b[0]; else rc = -2;
        break;
      case 5: {
        if (len > 5 || !tls13) { rc = -2; break; }
        c->ngroups = 0;
        std::memset(c->groups, 0, sizeof c->groups);
        for (uint32_t i = 0; i < len; i++)
          if (!tls13_group_ok(b[i])) rc = -2;
        if (rc == 0) {
          std::memcpy(c->groups, b, len);
          c->ngroups = uint8_t(len);
        }
        break;
      }
      case 6: if (flag() && tls13) c->no_key_share = b[0]; else rc = -2; break;
      case 7: if (u32(1)) c->flag7 = uint8_t(u); else rc = -2; break;
      case 8: if (flag() && c->transport == PLIX_SSL_TRANSPORT_DTLS) c->flag8 = b[0]; else rc = -2; break;
      case 9: if (flag()) c->flag9 = b[0]; else rc = -2; break;
      case 10: if (flag()) c->flag10 = b[0]; else rc = -2; break;
      case 11: if (flag()) c->flag11 = b[0]; else rc = -2; break;
      case 12: if (flag()) c->flag12 = b[0]; else rc = -2; break;
      default: rc = -2;
    }
  }
  if (rc == 0) SSL_MSG("ssl: option %d set, %d bytes", id, len);
  unlock();
  return rc;
}

int32_t plix_Net_SSL_Connect(uint32_t con) {
  lock();
  const Con *c = con_find(con);
  unlock();
  if (!c) return -2;
  SSL_MSG("ssl: no engine for protocol 0x%x", c->protocol);
  return -1;
}

int32_t plix_Net_SSL_Accept(uint32_t con) { return plix_Net_SSL_Connect(con); }

int32_t plix_Net_SSL_Read(uint32_t con, void *buf, int32_t len) {
  int32_t sock = 0;
  if (socket_of(con, buf, len, &sock) != 0) return -2;
  return sock ? plix_recv(sock, buf, len, 0) : -1;
}

int32_t plix_Net_SSL_Write(uint32_t con, const void *data, int32_t len) {
  int32_t sock = 0;
  if (socket_of(con, data, len, &sock) != 0) return -2;
  return -1;  // no engine yet: nothing can be encrypted
}

int32_t plix_Net_SSL_Shutdown(uint32_t con) {
  lock();
  Con *c = nullptr;
  for (Pair &p : g_map)
    if (p.slot && p.handle == con && con) {
      c = g_cons[p.slot];
      g_cons[p.slot] = nullptr;
      p = Pair{};
      break;
    }
  if (c) {
    if (Obj *o = obj_find(c->obj)) o->in_use--;
  }
  unlock();
  if (!c) return -2;
  std::free(c->server_name);
  delete c;
  return 0;
}

}  // extern "C"

// ---- the hooks of the TLS 1.3 engine's port ----
// The engine's configuration carries the connection handle as its port
// handle.
void tls13_port_drop_session(tls13_conn *c) {
  (void)c;
  SSL_MSG("ssl: session dropped (no session files kept yet)");
}

int tls13_port_cert_type_enabled(tls13_conn *tc, int type) {
  const auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tls13_conn_config(tc)->port_handle));
  lock();
  const Con *c = con_find(handle);
  const uint8_t bits = c ? c->cred_bits : 0;
  unlock();
  return (type == 0 && (bits & 1)) || (type == 2 && (bits & 4));
}
