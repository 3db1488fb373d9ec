// The CoAP codec on bytes: bad datagrams and what each is answered with,
// the joins and block values a decoder must get right, and the encoder's
// option bytes, its header limit and its bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_coap.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
  int32_t rc;
  CoapMessage m;
  Bytes storage;
  const char *error;
};

Decoded decode(const Bytes &b) {
  Decoded d{};
  d.storage = b;
  d.storage.push_back(0x55);  // the byte past the datagram, which only a payload's zero may take
  CoapEngineContext e{};
  d.rc = coap_DecodeMessage(&e, &d.m, d.storage.data(), uint32_t(b.size()));
  d.error = e.errorMessage;
  return d;
}

Bytes encode(CoapMessage &m, uint32_t capacity = 2048, const char **error = nullptr) {
  Bytes out(capacity + 16, 0xEE);
  CoapEngineContext e{};
  const uint32_t n = coap_EncodeMessage(&e, &m, out.data(), capacity);
  if (error) *error = e.errorMessage;
  for (uint32_t i = capacity; i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << "written past the target at " << i;
  out.resize(n);
  return out;
}

TEST(CoapCodec, BadDatagramsGetTheirCodeAndNothingPastTheirEndIsRead) {
  struct Case {
    const char *what;
    Bytes bytes;
    int32_t rc;
    const char *error;  // null: none
    uint8_t type;       // what the engine sees: only a confirmable message is answered
  } cases[] = {
      {"empty", {}, 0x80, "Message shorter than its header and token", COAP_TYPE_NON},
      {"three bytes", {0x40, 0x01, 0x12}, 0x80, "Message shorter than its header and token", COAP_TYPE_NON},
      {"token cut", {0x44, 0x01, 0x12, 0x34, 0xAA, 0xBB}, 0x80, "Message shorter than its header and token", COAP_TYPE_CON},
      {"version 2", {0x80, 0x01, 0x12, 0x34}, 0x80, "CoAP version must be 1", COAP_TYPE_CON},
      {"token length 9", {0x49, 0x01, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x80,
       "Token Length must not be more than 8", COAP_TYPE_CON},
      {"value past the end", {0x40, 0x01, 0x12, 0x34, 0xB5, 'a', 'b'}, 0x80, "Option outside the message", COAP_TYPE_CON},
      {"delta extension cut", {0x50, 0x01, 0x12, 0x34, 0xD0}, 0x80, "Option outside the message", COAP_TYPE_NON},
      {"length extension cut", {0x40, 0x01, 0x12, 0x34, 0xBE, 0x01}, 0x80, "Option outside the message", COAP_TYPE_CON},
      {"option 61 by deltas", {0x40, 0x01, 0x12, 0x34, 0xD0, 0x30}, 0x80, "Option number too large", COAP_TYPE_CON},
      {"Proxy-Uri", {0x40, 0x01, 0x12, 0x34, 0xD1, 0x16, 'x'}, 0xA5, "This is a constrained server", COAP_TYPE_CON},
      {"odd option 9", {0x40, 0x01, 0x12, 0x34, 0x90}, 0x82, "Unsupported critical option", COAP_TYPE_CON},
      {"even option 2 is skipped", {0x40, 0x01, 0x12, 0x34, 0x21, 'z'}, 0, nullptr, COAP_TYPE_CON},
  };
  for (const Case &c : cases) {
    const Decoded d = decode(c.bytes);
    EXPECT_EQ(d.rc, c.rc) << c.what;
    EXPECT_EQ(d.m.type, c.type) << c.what;
    if (c.error) {
      EXPECT_STREQ(d.error, c.error) << c.what;
    }
    else EXPECT_EQ(d.error, nullptr) << c.what;
    EXPECT_EQ(d.storage.back(), 0x55) << c.what << ": the byte past the datagram was written";
  }
}

TEST(CoapCodec, JoinsRepeatedOptionsAndReadsBlocksSizesAndPayload) {
  // Uri-Path a, b, c; Uri-Query x=1, y; Block2 0x1E; Size2 1500; payload "hi".
  const Decoded d = decode({0x42, 0x01, 0x12, 0x34, 0xA1, 0xB2, 0xB1, 'a', 0x01, 'b', 0x01, 'c', 0x43, 'x', '=', '1',
                            0x01, 'y', 0x81, 0x1E, 0x52, 0x05, 0xDC, 0xFF, 'h', 'i'});
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.m.messageId, 0x1234);
  EXPECT_EQ(d.m.tokenLength, 2);
  EXPECT_EQ(std::string(d.m.uriPath, d.m.uriPathLength), "a/b/c");
  EXPECT_EQ(std::string(d.m.uriQuery, d.m.uriQueryLength), "x=1&y");
  uint32_t number = 0, offset = 0, size2 = 0;
  uint8_t more = 0;
  uint16_t size = 0;
  ASSERT_EQ(coap_GetBlock2(&d.m, &number, &more, &size, &offset), 1);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(more, 1);
  EXPECT_EQ(size, 1024);
  EXPECT_EQ(offset, 1024u);
  ASSERT_EQ(coap_GetSize2(&d.m, &size2), 1);
  EXPECT_EQ(size2, 1500u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.m.payload), d.m.payloadLength), "hi");
  EXPECT_EQ(d.storage.back(), 0) << "the zero behind the payload";

  // A marker byte with lower bits set still ends the options; a payload
  // of 1,500 bytes is cut to 1,024 with its zero inside the datagram.
  Bytes big = {0x50, 0x03, 0x00, 0x07, 0xF3};
  big.insert(big.end(), 1500, 'p');
  const Decoded b = decode(big);
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.m.payloadLength, 1024);
  EXPECT_EQ(b.storage[5 + 1024], 0);
  EXPECT_EQ(b.storage.back(), 0x55);
}

TEST(CoapCodec, EncodesOptionsInOrderWithTheirExtensions) {
  CoapMessage m;
  coap_InitMessage(&m, COAP_TYPE_CON, COAP_POST, 0xBEEF);
  const uint8_t token[3] = {1, 2, 3};
  coap_SetToken(&m, token, 3);
  EXPECT_EQ(coap_SetUriPath(&m, "/rd/5a"), 5);
  coap_SetUriQuery(&m, "?ep=n&lt=20");
  coap_SetContentFormat(&m, 11542);
  coap_SetObserve(&m, 0);
  coap_SetBlock1(&m, 2, 1, 1024);
  coap_SetSize1(&m, 2500);
  const uint8_t body[2] = {0x00, 0xFF};
  coap_SetPayload(&m, body, 2);
  const Bytes out = encode(m);
  const Bytes want = {0x43, 0x02, 0xBE, 0xEF, 1, 2, 3,
                      0x60,                                  // Observe 0: empty value
                      0x52, 'r', 'd', 0x02, '5', 'a',        // Uri-Path 11 (delta 5), then delta 0
                      0x12, 0x2D, 0x16,                      // Content-Format 11542
                      0x34, 'e', 'p', '=', 'n', 0x05, 'l', 't', '=', '2', '0',  // Uri-Query, split at "&"
                      0xC1, 0x2E,                            // Block1 27: 2 << 4 | more | szx 6
                      0xD2, 0x14, 0x09, 0xC4,                // Size1 60 (delta 33): 2500
                      0xFF, 0x00, 0xFF};
  EXPECT_EQ(out, want);

  // Round trip of what the engine reads back.
  const Decoded d = decode(out);
  ASSERT_EQ(d.rc, 0);
  uint16_t cf = 0;
  EXPECT_EQ(coap_GetContentFormat(&d.m, &cf), 1);
  EXPECT_EQ(cf, 11542);
  EXPECT_EQ(std::string(d.m.uriPath, d.m.uriPathLength), "rd/5a");
  EXPECT_EQ(d.m.block1Number, 2u);
  EXPECT_EQ(d.m.size1, 2500u);

  // A value of 20 bytes takes one length extension byte (13 + 7).
  CoapMessage l;
  coap_InitMessage(&l, COAP_TYPE_NON, COAP_GET, 1);
  coap_SetUriPath(&l, "abcdefghijklmnopqrst");
  const Bytes lo = encode(l);
  ASSERT_GE(lo.size(), 6u);
  EXPECT_EQ(lo[4], 0xBD);
  EXPECT_EQ(lo[5], 0x07);

  // If-None-Match has no value: a received one encodes again as it came,
  // nothing copied for it.
  const Bytes inm = {0x40, 0x03, 0x00, 0x09, 0x50, 0xFF, 'x'};
  Decoded r = decode(inm);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.m.ifNoneMatch, 1);
  EXPECT_EQ(encode(r.m), inm);

  // The empty message is its 4 bytes, whatever token it was given.
  CoapMessage e;
  coap_InitMessage(&e, COAP_TYPE_RST, COAP_EMPTY, 0x0102);
  coap_SetToken(&e, token, 3);
  EXPECT_EQ(encode(e), (Bytes{0x70, 0x00, 0x01, 0x02}));
}

TEST(CoapCodec, TheHeaderLimitAndTheTargetBoundHold) {
  // Header 4 + token 8 + option header 2 + n: 124 passes, 125 fails.
  for (const uint32_t n : {110u, 111u}) {
    CoapMessage m;
    coap_InitMessage(&m, COAP_TYPE_CON, COAP_GET, 9);
    const uint8_t token[8] = {};
    coap_SetToken(&m, token, 8);
    const std::string path(n, 'q');
    coap_SetUriPath(&m, path.c_str());
    const char *error = nullptr;
    const Bytes out = encode(m, 2048, &error);
    if (n == 110) {
      EXPECT_EQ(out.size(), 124u);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_STREQ(error, "Serialized header exceeds COAP_MAX_HEADER_SIZE");
      EXPECT_EQ(m.buffer, nullptr);
    }
  }
  // A payload that does not fit the target is refused, not cut.
  CoapMessage p;
  coap_InitMessage(&p, COAP_TYPE_ACK, COAP_205_CONTENT, 3);
  const Bytes body(100, 'b');
  coap_SetPayload(&p, body.data(), 100);
  EXPECT_TRUE(encode(p, 100).empty());
  EXPECT_EQ(encode(p, 105).size(), 105u);
  // Setters refuse what the record cannot carry.
  EXPECT_EQ(coap_SetBlock2(&p, 0, 1, 3000), 0);
  EXPECT_EQ(coap_SetBlock2(&p, 1u << 20, 1, 1024), 0);
  EXPECT_EQ(coap_SetCode(&p, 256), 0);
  EXPECT_EQ(coap_MarkOption(&p, 61), 0);
  EXPECT_EQ(coap_IsOptionSet(&p, 61), 0);
  EXPECT_EQ(coap_IsOptionSet(nullptr, 1), -1);
}

TEST(CoapCodec, TheEncoderMovesAPayloadFromBehindTheHeaderRoom) {
  // A transaction's area: the handler wrote its answer at offset 124.
  Bytes area(COAP_TRANSACTION_MESSAGE_BYTES, 0);
  for (int i = 0; i < 2000; i++) area[COAP_MAX_HEADER_SIZE + i] = uint8_t(i * 7);
  CoapMessage m;
  coap_InitMessage(&m, COAP_TYPE_ACK, COAP_205_CONTENT, 5);
  m.payload = area.data() + COAP_MAX_HEADER_SIZE;
  m.payloadLength = 2000;
  coap_SetBlock2(&m, 0, 1, 1024);
  CoapEngineContext e{};
  const uint32_t n = coap_EncodeMessage(&e, &m, area.data(), uint32_t(area.size()));
  ASSERT_EQ(n, 4u + 3u + 1u + 2000u);
  for (int i = 0; i < 2000; i++) ASSERT_EQ(area[8 + i], uint8_t(i * 7)) << i;
}

}  // namespace
