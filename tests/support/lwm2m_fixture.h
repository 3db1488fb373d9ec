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
#include "lwm2m_values.h"

namespace lwm2mtest {

// The port of one test: heap, trace lines, clock, and the persistence
// answer "not stored". A test that needs more of the port passes a function
// that fills its entries on top. Ports nest: each puts back the one before
// it when it goes, so a context must go before the port it was made under.
class Lwm2mPort {
 public:
  using Extra = void (*)(Lwm2mCorePort &);
  explicit Lwm2mPort(Extra extra = nullptr) : saved_(*Lwm2mCore_GetPort()) {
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
    if (extra) extra(p);
    Lwm2mCore_SetPort(&p);
  }
  virtual ~Lwm2mPort() { Lwm2mCore_SetPort(&saved_); }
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

 private:
  Lwm2mCorePort saved_;
};

class Client : public Lwm2mPort {
 public:
  explicit Client(const ClientValues &values = standard_values(), uint8_t *configBlock = nullptr,
                  int32_t agentId = 0) {
    Lwm2mClientSetup setup = {agentId, configBlock, LWM2M_CT_TLV, LWM2M_CT_TLV, 0};
    context = Lwm2mCore_NewClient(&setup);
    EXPECT_NE(context, nullptr);
    if (!context) return;
    EXPECT_TRUE(fill(context, values));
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

// A store-backed write handler that refuses the value 666 (8 bytes), so
// that a write can fail halfway.
inline int32_t picky_write(Lwm2mContext *c, int32_t o, int32_t i, int32_t r, int32_t ri, const uint8_t *v, int32_t n,
                           bool *changed) {
  int64_t x = 0;
  if (n == 8) std::memcpy(&x, v, 8);
  if (x == 666) return -1;
  return Lwm2mCore_StoreSetValue(c, o, i, r, ri, v, n, changed);
}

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

// What the host codec (lwm2m_tlv.py) prints for a command.
inline std::string host_tool(const std::string &arguments) {
  const char *tool = std::getenv("LWM2M_TLV_TOOL");
  if (!tool) {
    ADD_FAILURE() << "LWM2M_TLV_TOOL is not set";
    return "";
  }
  std::string out;
  const std::string cmd = std::string("/usr/bin/python3 ") + tool + " " + arguments;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << arguments;
  }
  return out;
}

// The host codec's TLV of a JSON list of items.
inline std::string host_tlv(const std::string &items) {
  char name[] = "/tmp/lwm2m_tlv_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return "";
  const bool written = write(fd, items.data(), items.size()) == static_cast<ssize_t>(items.size());
  close(fd);
  const std::string out = written ? host_tool(std::string("encode ") + name) : "";
  unlink(name);
  return out;
}

// The hex of an example of the LwM2M 1.0 text ("device", "acl").
inline std::string host_example(const char *name) { return host_tool(std::string("example ") + name); }

}  // namespace lwm2mtest
