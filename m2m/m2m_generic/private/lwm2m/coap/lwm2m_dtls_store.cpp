// The DTLS sessions kept across restarts (lwm2m_dtls_store.h): a small
// table of offers, one per agent and server address, filled by the
// connection reload from "srv_cfg" and taken by the first handshake with
// that address. The master secret lives only in the table's records,
// wiped when an offer is taken or dropped. A sealed per-address file that
// an earlier build kept ("config/dtls_<address>") is removed when its
// address is met: "srv_cfg" holds the one copy.
#include "lwm2m_dtls_store.h"

#include <cstdio>
#include <cstring>

#include "lwm2m_network.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_utils.h"
#include "zelt.h"

namespace {

constexpr char kLwm2mSrc[] = "dtls_store";
constexpr size_t kOffers = 8;

struct Offer {
  bool used;
  int32_t agent;
  ymra_socket_addr peer;
  uint8_t id[32];
  uint32_t idLength;
  uint8_t master[48];
  int32_t suite;
  int64_t start;
};
Offer g_offers[kOffers];
zelt_lazy_pimutex g_guard;

bool same_peer(const ymra_socket_addr &a, const ymra_socket_addr &b) {
  if (a.family != b.family || a.port != b.port) return false;
  return a.family == YMRA_AF_INET6 ? std::memcmp(a.u.v6.addr, b.u.v6.addr, sizeof a.u.v6.addr) == 0
                                   : std::memcmp(&a.u.v4.addr, &b.u.v4.addr, sizeof a.u.v4.addr) == 0;
}

Offer *find(int32_t agent, const ymra_socket_addr &peer) {
  for (Offer &o : g_offers)
    if (o.used && o.agent == agent && same_peer(o.peer, peer)) return &o;
  return nullptr;
}

void drop(Offer &o) { ostrel_lwm2m_utils_wipe(&o, sizeof o); }

// The file an earlier build kept for the address: "/lwm2m/<code>/config/"
// and "dtls_" with the family, port and address bytes in hexadecimal.
void remove_old_file(int32_t agent, const ymra_socket_addr *peer) {
  if (agent < 0 || agent >= int32_t(LWM2M_CARRIER_COUNT) || !peer) return;
  const char *code = ostrel_lwm2m_get_carrier_name(uint32_t(agent));
  if (!code || !*code) return;
  const bool v6 = peer->family == YMRA_AF_INET6;
  const uint8_t *a = v6 ? peer->u.v6.addr : reinterpret_cast<const uint8_t *>(&peer->u.v4.addr);
  char hex[2 * 16 + 1] = {}, file[LWM2M_PATH_BYTES];
  for (int i = 0; i < (v6 ? 16 : 4); i++) std::snprintf(hex + 2 * i, 3, "%02x", a[i]);
  const int f = std::snprintf(file, sizeof file, "/%s/%s/config/dtls_%02x%04x%s", LWM2M_ROOT_DIR, code,
                              unsigned(peer->family), unsigned(peer->port), hex);
  if (f > 0 && size_t(f) < sizeof file && ostrel_lwm2m_utils_files_exists(file) == 0)
    ostrel_lwm2m_utils_files_remove(file);
}

}  // namespace

int32_t DTLS_KeepSession(int32_t agent, const ymra_socket_addr *peer, const uint8_t *id, uint32_t idLength,
                         const uint8_t master[48], int32_t suite, int64_t start) {
  if (!peer || !id || !master || idLength == 0 || idLength > 32) return -1;
  remove_old_file(agent, peer);
  zelt_pimutex_guard g(g_guard.get());
  Offer *o = find(agent, *peer);
  for (size_t i = 0; !o && i < kOffers; i++)
    if (!g_offers[i].used) o = &g_offers[i];
  if (!o) o = &g_offers[0];  // a full table gives up its first offer
  drop(*o);
  o->used = true;
  o->agent = agent;
  o->peer = *peer;
  std::memcpy(o->id, id, idLength);
  o->idLength = idLength;
  std::memcpy(o->master, master, sizeof o->master);
  o->suite = suite;
  o->start = start;
  return 0;
}

int32_t DTLS_LoadSession(int32_t agent, const ymra_socket_addr *peer, kit_dtls *kit) {
  if (!kit || !peer) return -1;
  int32_t rc = -1;
  {
    zelt_pimutex_guard g(g_guard.get());
    if (Offer *o = find(agent, *peer)) {
      rc = kit_dtls_session_offer(kit, o->id, o->idLength, o->master, o->suite, o->start) == 0 ? 0 : -1;
      drop(*o);
    }
  }
  if (rc == 0) LWM2M_INFO("Kept DTLS session offered");
  return rc;
}

void DTLS_ForgetStoredSession(int32_t agent, const ymra_socket_addr *peer) {
  if (!peer) return;
  remove_old_file(agent, peer);
  zelt_pimutex_guard g(g_guard.get());
  if (Offer *o = find(agent, *peer)) drop(*o);
}
