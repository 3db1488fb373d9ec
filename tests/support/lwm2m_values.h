// A client's Security, Server and Access Control instances as values, and
// the fill that writes them into a client through the core's own write path
// (as a configuration reader does). Used by the core's tests (through
// lwm2m_fixture.h) and by its benchmark.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lwm2m_core.h"
#include "lwm2m_objects.h"

namespace lwm2mtest {

inline Lwm2mAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  Lwm2mAddress x = {};
  x.family = LWM2M_AF_INET;
  x.port = port;
  x.addr[0] = a;
  x.addr[1] = b;
  x.addr[2] = c;
  x.addr[3] = d;
  return x;
}

struct SecurityValues {
  int32_t instance;
  const char *uri;
  bool bootstrap;
  int32_t shortServerId;
  std::string identity;
  std::string key;
  Lwm2mAddress address;  // family 0: not resolved
};

struct ServerValues {
  int32_t instance;
  int32_t shortServerId;
  int32_t lifetime;
  int32_t minPeriod;
  int32_t maxPeriod;
  const char *binding;
  int32_t state;  // Lwm2mRegistrationState
};

struct AclValues {
  int32_t instance;
  int32_t objectId;
  int32_t objectInstance;
  std::vector<std::pair<int32_t, uint8_t>> rights;  // short server id, access bits
  int32_t owner;
};

struct ClientValues {
  std::vector<SecurityValues> security;
  std::vector<ServerValues> servers;
  std::vector<AclValues> acl;
};

// Writes one value through the core's write path, as a configuration
// reader does: true when it was taken.
template <typename T> inline bool write_value(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, int32_t ri, const T &v) {
  return Lwm2mCore_WriteResourceValue(c, o, i, r, ri, reinterpret_cast<const uint8_t *>(&v), sizeof v) == 0;
}
inline bool write_text(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, const std::string &v) {
  return Lwm2mCore_WriteResourceValue(c, o, i, r, 0, reinterpret_cast<const uint8_t *>(v.data()),
                                      static_cast<int32_t>(v.size())) == 0;
}

// Fills a client's objects 0, 1 and 2 from values: false at the first value
// the core refuses.
inline bool fill(Lwm2mContext *c, const ClientValues &v) {
  bool ok = true;
  for (const SecurityValues &s : v.security) {
    ok = ok && Lwm2mCore_CreateObjectInstance(c, 0, s.instance) == s.instance;
    ok = ok && write_text(c, 0, s.instance, 0, s.uri) && write_value(c, 0, s.instance, 1, 0, static_cast<uint8_t>(s.bootstrap));
    ok = ok && write_text(c, 0, s.instance, 3, s.identity) && write_text(c, 0, s.instance, 5, s.key);
    ok = ok && write_value(c, 0, s.instance, 10, 0, s.shortServerId);
    if (ok && s.address.family) ok = Lwm2mSecurity_SetResolvedAddress(c, s.instance, &s.address, 0) == 0;
  }
  for (const ServerValues &s : v.servers) {
    ok = ok && Lwm2mCore_CreateObjectInstance(c, 1, s.instance) == s.instance;
    ok = ok && write_value(c, 1, s.instance, 0, 0, s.shortServerId) && write_value(c, 1, s.instance, 1, 0, s.lifetime);
    ok = ok && write_value(c, 1, s.instance, 3, 0, s.maxPeriod) && write_value(c, 1, s.instance, 2, 0, s.minPeriod);
    ok = ok && write_text(c, 1, s.instance, 7, s.binding);
    Lwm2mCore_SetServerState(c, s.instance, s.state);
  }
  for (const AclValues &a : v.acl) {
    ok = ok && Lwm2mCore_CreateObjectInstance(c, 2, a.instance) == a.instance;
    ok = ok && write_value(c, 2, a.instance, 0, 0, a.objectId) && write_value(c, 2, a.instance, 1, 0, a.objectInstance);
    ok = ok && write_value(c, 2, a.instance, 3, 0, a.owner);
    for (const auto &[ssid, bits] : a.rights) ok = ok && write_value(c, 2, a.instance, 2, ssid, bits);
  }
  return ok;
}

// The client most tests start from: a bootstrap account (instance 0) and
// management server 1 (instance 1, 192.0.2.1:5683, registered; Server
// instance 0 with lifetime 20), bootstrapped, for the maker's own agent.
inline const Lwm2mAddress kServer1 = ipv4(192, 0, 2, 1, 5683);
inline const Lwm2mAddress kBootstrapServer = ipv4(192, 0, 2, 9, 5684);
inline const Lwm2mAddress kStranger = ipv4(198, 51, 100, 7, 5683);

inline ClientValues standard_values() {
  ClientValues v;
  v.security = {{0, "coaps://192.0.2.9:5684", true, 0, "bs-id", "bs-key", kBootstrapServer},
                {1, "coap://192.0.2.1:5683", false, 1, "dm-id", "dm-key", kServer1}};
  v.servers = {{0, 1, 20, 1, 60, "U", Lwm2mRegistrationState_Registered}};
  return v;
}

}  // namespace lwm2mtest
