// An LWM2M client core without the rest of the firmware: the core's port
// filled with the host heap (so the sanitizer sees every block), a trace
// that the test can read, a clock the test sets, and a client built from
// values with the Security, Server and Access Control objects; requests go
// in through the core's own request entry. Also the host TLV codec
// (lwm2m_tlv.py beside this file), found through LWM2M_TLV_TOOL.
//
// One Lwm2mPort at a time: the port is process-wide.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_codec.h"
#include "lwm2m_core.h"
#include "lwm2m_objects.h"
#include "lwm2m_port.h"
#include "lwm2m_request.h"

namespace lwm2mtest {

// The port of one test: heap, trace lines, clock, and counters of the calls
// into later parts.
class Lwm2mPort {
 public:
  Lwm2mPort() {
    lines().clear();
    now() = 1700000000000ull;
    saves() = 0;
    Lwm2mCorePort p = {};
    p.alloc = [](uint32_t n) { return std::malloc(n); };
    p.release = [](void *b) { std::free(b); };
    p.log = [](const char *, uint32_t, uint32_t, const char *format, va_list args) {
      char text[1024];
      std::vsnprintf(text, sizeof text, format, args);
      lines().emplace_back(text);
    };
    p.now_ms = [] { return now(); };
    p.save_object_instance = [](Lwm2mContext *, int32_t, int32_t) {
      saves()++;
      return -3;
    };
    p.observe = [](Lwm2mContext *, const Lwm2mAddress *, const uint8_t *, int32_t, int32_t, int32_t, int32_t,
                   int32_t) { return 0; };
    extra(p);
    Lwm2mCore_SetPort(&p);
  }
  virtual ~Lwm2mPort() { Lwm2mCore_SetPort(nullptr); }
  Lwm2mPort(const Lwm2mPort &) = delete;
  Lwm2mPort &operator=(const Lwm2mPort &) = delete;

  static std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
  }
  static uint64_t &now() {
    static uint64_t t;
    return t;
  }
  static int &saves() {
    static int n;
    return n;
  }
  // True when a trace line holds the text.
  static bool logged(const std::string &text) {
    for (const std::string &l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 protected:
  // A test's own entries on top of the defaults above.
  virtual void extra(Lwm2mCorePort &) {}
};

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
// reader does.
template <typename T>
inline void write_value(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, int32_t ri, const T &v) {
  ASSERT_EQ(Lwm2mCore_WriteResourceValue(c, o, i, r, ri, reinterpret_cast<const uint8_t *>(&v), sizeof v), 0)
      << "/" << o << "/" << i << "/" << r << "/" << ri;
}
inline void write_text(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, const std::string &v) {
  ASSERT_EQ(Lwm2mCore_WriteResourceValue(c, o, i, r, 0, reinterpret_cast<const uint8_t *>(v.data()),
                                         static_cast<int32_t>(v.size())),
            0)
      << "/" << o << "/" << i << "/" << r;
}

// Fills a client's objects 0, 1 and 2 from values.
inline void fill(Lwm2mContext *c, const ClientValues &v) {
  for (const SecurityValues &s : v.security) {
    ASSERT_EQ(Lwm2mCore_CreateObjectInstance(c, 0, s.instance), s.instance);
    write_text(c, 0, s.instance, 0, s.uri);
    write_value(c, 0, s.instance, 1, 0, static_cast<uint8_t>(s.bootstrap));
    write_text(c, 0, s.instance, 3, s.identity);
    write_text(c, 0, s.instance, 5, s.key);
    write_value(c, 0, s.instance, 10, 0, s.shortServerId);
    if (s.address.family) {
      ASSERT_EQ(Lwm2mSecurity_SetResolvedAddress(c, s.instance, &s.address, 0), 0);
    }
  }
  for (const ServerValues &s : v.servers) {
    ASSERT_EQ(Lwm2mCore_CreateObjectInstance(c, 1, s.instance), s.instance);
    write_value(c, 1, s.instance, 0, 0, s.shortServerId);
    write_value(c, 1, s.instance, 1, 0, s.lifetime);
    write_value(c, 1, s.instance, 3, 0, s.maxPeriod);
    write_value(c, 1, s.instance, 2, 0, s.minPeriod);
    write_text(c, 1, s.instance, 7, s.binding);
    Lwm2mCore_SetServerState(c, s.instance, s.state);
  }
  for (const AclValues &a : v.acl) {
    ASSERT_EQ(Lwm2mCore_CreateObjectInstance(c, 2, a.instance), a.instance);
    write_value(c, 2, a.instance, 0, 0, a.objectId);
    write_value(c, 2, a.instance, 1, 0, a.objectInstance);
    write_value(c, 2, a.instance, 3, 0, a.owner);
    for (const auto &[ssid, bits] : a.rights) write_value(c, 2, a.instance, 2, ssid, bits);
  }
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

class Client : public Lwm2mPort {
 public:
  explicit Client(const ClientValues &values = standard_values(), uint8_t *configBlock = nullptr,
                  int32_t agentId = 0) {
    Lwm2mClientSetup setup = {agentId, configBlock, LWM2M_CT_TLV, LWM2M_CT_TLV, 0};
    context = Lwm2mCore_NewClient(&setup);
    EXPECT_NE(context, nullptr);
    if (!context) return;
    fill(context, values);
    Lwm2mCore_SetBootstrapState(context, LWM2M_BS_BOOTSTRAPPED);
  }
  ~Client() override { Lwm2mCore_Free(context); }

  struct Reply {
    int32_t code = 0;
    int32_t format = 0;
    std::vector<uint8_t> payload;
    std::string text() const { return std::string(payload.begin(), payload.end()); }
  };

  Reply request(const Lwm2mAddress *from, int32_t method, const char *path, int32_t format = LWM2M_CT_NONE,
                const std::vector<uint8_t> &payload = {}, const char *query = nullptr, size_t capacity = 1024) {
    std::vector<uint8_t> buffer(capacity);
    Lwm2mRequest req = {};
    req.method = method;
    req.context = context;
    req.source = from;
    req.path = path;
    req.query = query;
    req.contentFormat = format;
    req.payload = payload.empty() ? nullptr : payload.data();
    req.payloadLength = static_cast<int32_t>(payload.size());
    Lwm2mResponse resp;
    Lwm2mResponse_Init(&resp, buffer.data(), static_cast<int32_t>(buffer.size()));
    EXPECT_EQ(Lwm2mCore_HandleRequest(&req, &resp), 0);
    Reply r;
    r.code = resp.code;
    r.format = resp.contentFormat;
    if (resp.length > 0) r.payload.assign(buffer.begin(), buffer.begin() + resp.length);
    return r;
  }

  Lwm2mContext *context = nullptr;
};

inline std::vector<uint8_t> unhex(const std::string &hex) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return b;
}

inline std::string hex(const std::vector<uint8_t> &b) {
  std::string s;
  char two[3];
  for (uint8_t x : b) {
    std::snprintf(two, sizeof two, "%02x", x);
    s += two;
  }
  return s;
}

// The host codec's TLV of a JSON list of items (see lwm2m_tlv.py).
inline std::string host_tlv(const std::string &items) {
  const char *tool = std::getenv("LWM2M_TLV_TOOL");
  if (!tool) {
    ADD_FAILURE() << "LWM2M_TLV_TOOL is not set";
    return "";
  }
  char name[] = "/tmp/lwm2m_tlv_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return "";
  const bool written = write(fd, items.data(), items.size()) == static_cast<ssize_t>(items.size());
  close(fd);
  std::string out;
  if (written) {
    const std::string cmd = std::string("python3 ") + tool + " encode " + name;
    if (FILE *p = popen(cmd.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      EXPECT_EQ(pclose(p), 0) << items;
    }
  }
  unlink(name);
  return out;
}

}  // namespace lwm2mtest
