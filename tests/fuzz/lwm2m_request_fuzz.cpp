// Servers' requests to the LWM2M client core, through its request entry on a
// client with Security, Server and Access Control instances. Octet 0 picks
// the method, 1 the path, 2 the content format, 3 the sender; the rest is
// the payload (or, for a write whose octet 3 has bit 7 set, the query of a
// Write-Attributes). Beyond crashes it checks that an answer never passes
// the response buffer and that the client still answers a read afterwards.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_port.h"
#include "lwm2m_request.h"
#include "lwm2m_values.h"

namespace {

const char *const kPaths[] = {"/1/0", "/1/0/1", "/1/0/7", "/1/0/8", "/1", "/2", "/2/0", "/2/0/2",
                              "/0/1", "/0/1/0", "/1/0/1/0", "/", "/1/-1", "/65535/0"};
const int32_t kFormats[] = {LWM2M_CT_TLV, LWM2M_CT_PLAIN_TEXT, LWM2M_CT_OPAQUE, LWM2M_CT_JSON,
                            LWM2M_CT_LINK_FORMAT, LWM2M_CT_NONE, LWM2M_CT_TLV_OLD, 60};

void install_port() {
  Lwm2mCorePort p = {};
  p.alloc = [](uint32_t n) { return std::malloc(n); };
  p.release = [](void *b) { std::free(b); };
  p.log = [](const char *, uint32_t, uint32_t, const char *, va_list) {};
  p.now_ms = [] { return uint64_t{1700000000000}; };
  p.observe = [](Lwm2mContext *, const Lwm2mAddress *, const uint8_t *, int32_t, int32_t, int32_t, int32_t,
                 int32_t) { return 0; };
  Lwm2mCore_SetPort(&p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size > 4096) return 0;
  static const bool ready = (install_port(), true);
  (void)ready;
  Lwm2mClientSetup setup = {0, nullptr, LWM2M_CT_TLV, LWM2M_CT_TLV, 0};
  Lwm2mContext *c = Lwm2mCore_NewClient(&setup);
  lwm2mtest::ClientValues values = lwm2mtest::standard_values();
  values.acl = {{0, 1, 0, {{1, 15}}, 1}};
  if (!c || !lwm2mtest::fill(c, values)) abort();
  Lwm2mCore_SetBootstrapState(c, (data[3] & 0x40) ? LWM2M_BS_BOOTSTRAPPING : LWM2M_BS_BOOTSTRAPPED);

  const Lwm2mAddress *senders[] = {&lwm2mtest::kServer1, &lwm2mtest::kBootstrapServer, nullptr};
  // A copy of the exact size: a read one past it is a report.
  std::vector<uint8_t> payload(data + 4, data + size);
  std::string query;
  Lwm2mRequest req = {};
  req.method = data[0] % 7;  // 6 is no method
  req.context = c;
  req.source = senders[(data[3] & 0x3F) % 3];
  req.path = kPaths[data[1] % (sizeof kPaths / sizeof *kPaths)];
  req.contentFormat = kFormats[data[2] % (sizeof kFormats / sizeof *kFormats)];
  if (req.method == LWM2M_METHOD_WRITE && (data[3] & 0x80)) {
    query = "?" + std::string(payload.begin(), payload.end());
    req.query = query.c_str();
  } else {
    req.payload = payload.empty() ? nullptr : payload.data();
    req.payloadLength = static_cast<int32_t>(payload.size());
  }
  std::vector<uint8_t> buffer(256);
  Lwm2mResponse resp;
  Lwm2mResponse_Init(&resp, buffer.data(), static_cast<int32_t>(buffer.size()));
  Lwm2mCore_HandleRequest(&req, &resp);
  if (resp.length < 0 || resp.length > static_cast<int32_t>(buffer.size())) abort();

  // Whatever the request did, the client still answers.
  Lwm2mRequest read = {};
  read.method = LWM2M_METHOD_READ;
  read.context = c;
  read.source = &lwm2mtest::kServer1;
  read.path = "/2";
  read.contentFormat = LWM2M_CT_TLV;
  Lwm2mResponse_Init(&resp, buffer.data(), static_cast<int32_t>(buffer.size()));
  Lwm2mCore_HandleRequest(&read, &resp);
  if (resp.code != LWM2M_RESULT_CONTENT && resp.code != LWM2M_RESULT_NOT_FOUND &&
      resp.code != LWM2M_RESPONSE_NONE && resp.code != LWM2M_RESULT_BAD_REQUEST)
    abort();
  Lwm2mCore_Free(c);
  return 0;
}
