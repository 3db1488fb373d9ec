// What the service does for the engine adapters: sends on the socket, the
// object's credentials, the verification policy over a server's chain,
// the module's time, TLS 1.2 session files, and lock 4.
#include <atomic>
#include <cstring>

#include "net_ssl.h"
#include "plix_socket.h"
#include "ssl_internal.h"
#include "time_genoff.h"
#include "tls13_cert_port.h"
#include "tls_kit.h"

namespace plix_ssl {
namespace {

std::atomic<bool> g_debug{false};

constexpr uint32_t kGpsToUnix = 315964800;  // 1980-01-06 in seconds since 1970
constexpr int kBadCertificate = 42, kUnsupported = 43, kExpired = 45, kUnknownCa = 48;

int32_t send_all(plix_ssl_con *pc, int32_t socket, const uint8_t *data, uint32_t len) {
  const Con *c = con_of(pc);
  if (c->peer_fixed) {
    // A datagram server's socket may be unconnected: its datagrams go to
    // the client it serves.
    uint8_t peer[36];
    int32_t plen = sizeof peer;
    if (plix_getpeername(socket, peer, &plen) < 0)
      return plix_sendto(socket, data, int32_t(len), 0, c->peer_address, peer_address_len(c->peer_address));
  }
  uint32_t at = 0;
  while (at < len) {
    const int32_t n = plix_send(socket, data + at, int32_t(len - at), 0);
    if (n <= 0) return at ? int32_t(at) : n;
    at += uint32_t(n);
  }
  return int32_t(len);
}

int32_t creds_of(plix_ssl_con *c, plix_ssl_creds *out) { return plix_ssl_obj_creds(c->obj, out); }

uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The stored CA list (0xAD 0x01, count u16, per certificate u32 length and
// DER) into a chain: the certificates taken.
int add_stored_ca(kit_chain *ca, const uint8_t *d, uint32_t len) {
  if (len < 4 || d[0] != 0xAD) return 0;
  int n = 0;
  uint32_t at = 4;
  for (uint32_t i = 0, count = uint32_t(d[2] << 8 | d[3]); i < count; i++) {
    if (at + 4 > len || rd32(d + at) > len - at - 4) break;
    if (kit_chain_add_der(ca, d + at + 4, rd32(d + at)) == 0) n++;
    at += 4 + rd32(d + at);
  }
  return n;
}

struct NameCheck {
  const char *host;
  bool any_dns = false, dns = false, cn = false;
  char cn_text[65] = {};
};

}  // namespace

uint32_t now_s() { return time_get_secs() + kGpsToUnix; }
bool tls_debug() { return g_debug.load(); }

int policy_verify(plix_ssl_con *c, const plix_ssl_der *chain, size_t count) {
  plix_ssl_creds cr{};
  if (creds_of(c, &cr) != 0) return 80;
  // Without a CA list nothing vouches for the chain: refused, unless the
  // debugging switch turned certificate checks off.
  if (!cr.ca) {
    if (cert_check_off() || obj_no_verify(c->obj)) return 0;
    SSL_MSG("sslVal no CA list");
    return kUnknownCa;
  }
  kit_chain *ca = kit_chain_new(), *got = kit_chain_new();
  int alert = 0;
  if (!ca || !got || add_stored_ca(ca, cr.ca, cr.ca_len) <= 0) alert = kUnknownCa;
  for (size_t i = 0; !alert && i < count; i++)
    if (kit_chain_add_der(got, chain[i].data, chain[i].len) != 0) alert = kUnsupported;
  if (!alert && !count) alert = kBadCertificate;
  if (!alert && !kit_chain_trusted(got, ca)) alert = kUnknownCa;
  bool name_ok = true, time_ok = true;
  if (!alert && c->policy.domain_check && c->policy.name[0]) {
    NameCheck n{c->policy.name};
    kit_chain_leaf_names(got,
                         [](void *arg, int kind, const char *name, size_t len) {
                           auto *k = static_cast<NameCheck *>(arg);
                           const bool m = tls13_port_name_match(k->host, name, len) != 0;
                           if (kind == 0) {
                             k->any_dns = true;
                             k->dns |= m;
                           } else {
                             k->cn |= m;
                             if (!k->cn_text[0]) std::memcpy(k->cn_text, name, len < 64 ? len : 64);
                           }
                         },
                         &n);
    // The CN counts only when the certificate has no DNS names.
    name_ok = n.any_dns ? n.dns : n.cn;
    SSL_LOG("sslVal CN=%s, name=%s", n.cn_text, c->policy.name);
    SSL_LOG("sslVal %s", name_ok ? "name ok" : "name mismatch");
  }
  if (!alert && c->policy.time_check == 1) {
    const int64_t now = now_s();
    for (size_t i = 0; i < kit_chain_count(got); i++) {
      int64_t from = 0, to = 0;
      if (kit_chain_validity(got, i, &from, &to) != 0 || now < from || now > to) time_ok = false;
    }
  }
  kit_chain_free(got);
  kit_chain_free(ca);
  if (alert) {
    SSL_MSG("sslVal chain refused, alert %d", alert);
    return alert;
  }
  c->verify_status = name_ok ? (time_ok ? PLIX_SSL_CONNECTED : PLIX_SSL_CONNECTED_EXPIRED)
                             : (time_ok ? PLIX_SSL_CONNECTED_NAME : PLIX_SSL_CONNECTED_BOTH);
  SSL_LOG("sslVal %d %c%d %c%d %c", (int)c->verify_status, 'n', (int)name_ok, 't', (int)time_ok,
          c->policy.alert_on_failure ? 'a' : '-');
  if (c->verify_status != PLIX_SSL_CONNECTED && c->policy.alert_on_failure) return time_ok ? kBadCertificate : kExpired;
  return 0;
}

const plix_ssl_service_calls g_service_calls = {
    send_all,     creds_of,     policy_verify, now_s,
    plix_ssl_session_name, plix_ssl_session_load, plix_ssl_session_save, plix_ssl_session_drop,
    net::net_ssl_lock, net::net_ssl_unlock,
};

}  // namespace plix_ssl

extern "C" {
void plix_ssl_debug_set(int on) { plix_ssl::g_debug.store(on != 0); }
int plix_ssl_debug(void) { return plix_ssl::tls_debug() ? 1 : 0; }
}
