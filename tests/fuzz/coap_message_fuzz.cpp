// The LWM2M client's CoAP message codec on datagrams as a server or any
// sender on the network has them arrive: each input is one datagram,
// decoded in a copy of its exact size and the one byte the decoder may
// write behind it. Every string and the payload of a decoded message are
// read to their lengths (they point into the datagram). A decoded message
// is encoded again into a target of a size the datagram's first octet
// picks, which must not be written past, and what the encoder made must
// decode again to the same type, code, message id, token and payload (an
// empty message encodes as its 4 header bytes alone).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"
#include "lwm2m_coap.h"

namespace {

void touch_strings(const CoapMessage &m) {
  const struct {
    const char *text;
    uint32_t length;
  } strings[] = {{m.proxyUri, m.proxyUriLength},         {m.proxyScheme, m.proxySchemeLength},
                 {m.uriHost, m.uriHostLength},           {m.locationPath, m.locationPathLength},
                 {m.locationQuery, m.locationQueryLength}, {m.uriPath, m.uriPathLength},
                 {m.uriQuery, m.uriQueryLength}};
  for (const auto &s : strings)
    if (s.text) fuzz_touch(s.text, s.length);
  if (m.payloadLength > COAP_MAX_PAYLOAD) std::abort();
  if (m.payload) fuzz_touch(m.payload, m.payloadLength);
}

}  // namespace

void fuzz_setup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > COAP_RECEIVE_BUFFER_BYTES) return 0;
  std::vector<uint8_t> datagram(data, data + size);
  datagram.push_back(0);  // the byte behind the datagram the decoder may write
  static CoapEngineContext engine;
  engine = {};
  CoapMessage m;
  if (coap_DecodeMessage(&engine, &m, datagram.data(), uint32_t(size)) != 0) return 0;
  touch_strings(m);
  uint32_t value = 0;
  uint8_t more = 0;
  uint16_t number = 0;
  coap_GetBlock1(&m, &value, &more, &number, &value);
  coap_GetBlock2(&m, &value, &more, &number, &value);

  // Encoding the decoded record again, into a target of exactly the
  // chosen capacity.
  const uint32_t capacity = size ? 16u + data[0] * 8u : 16u;
  std::vector<uint8_t> target(capacity);
  const uint32_t n = coap_EncodeMessage(&engine, &m, target.data(), capacity);
  if (n > capacity) std::abort();
  if (n == 0) return 0;
  // An empty message (code 0.00) is its 4 header bytes, whatever followed
  // them on the wire.
  if (m.code == COAP_EMPTY) {
    if (n != 4) std::abort();
    return 0;
  }
  target.resize(n);
  target.push_back(0);
  CoapMessage again;
  engine = {};
  if (coap_DecodeMessage(&engine, &again, target.data(), n) != 0) std::abort();
  if (again.type != m.type || again.code != m.code || again.messageId != m.messageId ||
      again.tokenLength != m.tokenLength || std::memcmp(again.token, m.token, m.tokenLength) != 0 ||
      again.payloadLength != m.payloadLength ||
      (m.payloadLength && std::memcmp(again.payload, m.payload, m.payloadLength) != 0))
    std::abort();
  return 0;
}
