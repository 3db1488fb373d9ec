// The MQTT-SN codec on byte strings: the messages the client sends (both
// length forms, every topic type) and received messages, well-formed and
// lying about their lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mqttsn_client.h"

namespace {

// The inverse of bytes() below, for comparing whole messages as text. A count of zero or less
// gives an empty string.
std::string hex(const uint8_t *p, int32_t n) {
  std::string s;
  char b[4];
  for (int32_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02X ", p[i]);
    s += b;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// Turns a spaced hex string into bytes. Digits must come in pairs, since two characters are taken
// at a time without a check for the end.
std::vector<uint8_t> bytes(const char *h) {
  std::vector<uint8_t> v;
  for (const char *p = h; *p;) {
    if (*p == ' ') {
      p++;
      continue;
    }
    v.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return v;
}

TEST(MqttSnCodec, PublishLengthForms) {
  uint8_t buf[1024];
  // Long enough for both lengths; total_len alone decides how much of it is sent.
  const std::string payload(249, 'p');
  SN_Publish p{};
  p.qos = 1;
  p.topic_id = 0x0123;
  p.packet_id = 7;
  p.buffer = reinterpret_cast<const uint8_t *>(payload.data());
  p.total_len = 248;
  // 2 + 5 + 248 = 255 is the last total that fits one length byte, hence FF in front.
  ASSERT_EQ(SN_Encode_Publish(buf, sizeof buf, &p), 255);
  EXPECT_EQ(hex(buf, 8), "FF 0C 20 01 23 00 07 70");
  p.total_len = 249;
  // One payload byte more makes 256, so the long form adds two bytes: 258, written as 01 02 behind
  // the marker 01.
  ASSERT_EQ(SN_Encode_Publish(buf, sizeof buf, &p), 258);
  EXPECT_EQ(hex(buf, 10), "01 01 02 0C 20 01 23 00 07 70");
  EXPECT_EQ(SN_Encode_Publish(buf, 257, &p), -2) << "does not fit the transmit buffer";

  // Received in the three-byte form: total length − 9 payload bytes.
  SN_Publish r{};
  EXPECT_EQ(SN_Decode_Publish(buf, 258, &r), 258);
  EXPECT_EQ(r.total_len, 249u);
  // The payload is not copied: the result points into the receive buffer, behind the 4 header and
  // 5 field bytes.
  EXPECT_EQ(r.buffer, buf + 9);
  EXPECT_EQ(r.topic_id, 0x0123);
  EXPECT_EQ(r.packet_id, 7);
  EXPECT_EQ(r.qos, 1);
  EXPECT_EQ(SN_Decode_Publish(buf, 257, &r), -2) << "length beyond the bytes received";

  // QoS -1 with a short topic name, retained, on a retry.
  SN_Publish s{};
  s.qos = SN_QOS_MINUS_ONE;
  s.retain = 1;
  s.duplicate = 1;
  s.topic_type = SN_TOPIC_ID_TYPE_SHORT;
  s.topic_name = "ab";
  s.buffer = reinterpret_cast<const uint8_t *>("x");
  s.total_len = 1;
  ASSERT_EQ(SN_Encode_Publish(buf, sizeof buf, &s), 8);
  // F2 is DUP 80, QoS bits 60, retain 10 and the short-name type 02. The name takes the place of
  // the topic id, and the unset packet id is still sent as 00 00.
  EXPECT_EQ(hex(buf, 8), "08 0C F2 61 62 00 00 78");
}

TEST(MqttSnCodec, MessagesTheClientSends) {
  uint8_t buf[512];
  SN_Connect c{};
  c.client_id = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters: 23 go out
  c.protocol_level = SN_PROTOCOL_ID;
  c.keep_alive_sec = 60;
  c.clean_session = 1;
  c.enable_lwt = 1;
  ASSERT_EQ(SN_Encode_Connect(buf, sizeof buf, &c), 29);
  // 1D is 29, the 6 bytes in front of the id plus the 23 that are kept. 0C is will 08 and clean
  // session 04; 00 3C is the keep-alive of 60.
  EXPECT_EQ(hex(buf, 6), "1D 04 0C 01 00 3C");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 6), 23), "abcdefghijklmnopqrstuvw");
  c.protocol_level = 0;
  EXPECT_EQ(SN_Encode_Connect(buf, sizeof buf, &c), -1);
  c.protocol_level = 1;
  c.client_id = nullptr;
  EXPECT_EQ(SN_Encode_Connect(buf, sizeof buf, &c), -1);

  SN_Subscribe sub{};
  sub.topic_type = SN_TOPIC_ID_TYPE_PREDEF;
  sub.topic_id = 0x0123;
  sub.packet_id = 2;
  sub.qos = 2;
  ASSERT_EQ(SN_Encode_Subscribe(buf, sizeof buf, &sub), 7);
  // 41 is QoS 2 (40) and the predefined topic type (01); the topic id follows the packet id.
  EXPECT_EQ(hex(buf, 7), "07 12 41 00 02 01 23");
  // The same struct serves both calls, and only the type byte changes from 12 to 14.
  ASSERT_EQ(SN_Encode_Unsubscribe(buf, sizeof buf, &sub), 7);
  EXPECT_EQ(hex(buf, 7), "07 14 41 00 02 01 23");
  sub.topic_type = SN_TOPIC_ID_TYPE_NORMAL;
  sub.topicNameId = "a/b";
  ASSERT_EQ(SN_Encode_Subscribe(buf, sizeof buf, &sub), 8);
  // The topic_id set earlier is still there but ignored: for this type the name itself is the
  // field.
  EXPECT_EQ(hex(buf, 8), "08 12 40 00 02 61 2F 62");
  sub.topic_type = SN_TOPIC_ID_TYPE_SHORT;
  sub.topicNameId = "x";
  EXPECT_EQ(SN_Encode_Subscribe(buf, sizeof buf, &sub), -1) << "a short name has two characters";

  SN_Register reg{};
  reg.packet_id = 5;
  reg.topicName = "t/1";
  // The second value is the packet id and the third the topic id; the message has them the other
  // way round, so 12 34 comes before 00 07.
  SN_PublishResp ack{1, 7, 0x1234, 0}, rel{1, 9, 0, 0};
  SN_PingReq ping{};
  ping.clientId = "dev";
  SN_Disconnect sleep{};
  sleep.sleepTmr = 600;
  SN_Will will{};
  will.qos = 1;
  will.retain = 1;
  will.willTopic = "w";
  // Each encoder is wrapped in a function so that the loop can call it twice with different sizes.
  // The lambdas hold references, so the structs above must live as long as the table.
  const struct {
    const char *what;
    std::function<int32_t(uint8_t *, int32_t)> encode;
    const char *want;
  } out[] = {
      {"register", [&](uint8_t *b, int32_t n) { return SN_Encode_Register(b, n, &reg); }, "09 0A 00 00 00 05 74 2F 31"},
      {"puback", [&](uint8_t *b, int32_t n) { return SN_Encode_PublishResp(b, n, SN_MSG_TYPE_PUBACK, &ack); },
       "07 0D 12 34 00 07 00"},
      {"pubrel", [&](uint8_t *b, int32_t n) { return SN_Encode_PublishResp(b, n, SN_MSG_TYPE_PUBREL, &rel); },
       "04 10 00 09"},
      {"ping without id", [&](uint8_t *b, int32_t n) { return SN_Encode_Ping(b, n, nullptr); }, "02 16"},
      {"ping with id", [&](uint8_t *b, int32_t n) { return SN_Encode_Ping(b, n, &ping); }, "05 16 64 65 76"},
      {"sleep", [&](uint8_t *b, int32_t n) { return SN_Encode_Disconnect(b, n, &sleep); }, "04 18 02 58"},
      {"disconnect", [&](uint8_t *b, int32_t n) { return SN_Encode_Disconnect(b, n, nullptr); }, "02 18"},
      {"delete the will",
       [&](uint8_t *b, int32_t n) { return SN_Encode_WillTopic(b, n, nullptr, SN_MSG_TYPE_WILLTOPICUPD); }, "02 1A"},
      {"will topic", [&](uint8_t *b, int32_t n) { return SN_Encode_WillTopic(b, n, &will, SN_MSG_TYPE_WILLTOPIC); },
       "04 07 30 77"},
  };
  for (const auto &o : out) {
    const int32_t n = o.encode(buf, sizeof buf);
    ASSERT_GT(n, 0) << o.what;
    EXPECT_EQ(hex(buf, n), o.want) << o.what;
    // The message needed exactly n bytes, so n - 1 is the largest buffer that has to be refused.
    // This catches an encoder that checks its room one byte too generously.
    EXPECT_EQ(o.encode(buf, n - 1), -2) << o.what << ": one byte short";
  }
}

// Received messages: the answer of each decoder to a byte string.
TEST(MqttSnCodec, ReceivedMessagesAndTheirLengths) {
  // Three refusals are told apart: -2 when the length field runs past the bytes, -3 when the
  // length is wrong for the type or below its header, -4 for another type.
  const struct {
    const char *what, *msg;
    int32_t want;
  } cases[] = {
      {"connack", "03 05 00", 3},
      {"connack long", "04 05 00 00", -3},
      {"regack", "07 0B 00 01 00 05 00", 7},
      {"regack short", "06 0B 00 01 00 05", -3},
      {"suback", "08 13 20 00 01 00 05 00", 8},
      {"suback of 7", "07 13 20 00 01 00 05", -3},
      {"puback short", "05 0D 00 01 00", -3},
      {"pubcomp", "04 0E 00 05", 4},
      {"unsuback long", "05 15 00 05 00", -3},
      {"pingresp", "02 17", 2},
      {"willtopicreq", "02 06", 2},
      {"willtopicresp", "03 1B 00", 3},
      {"disconnect", "02 18", 2},
      {"disconnect with duration", "04 18 00 3C", -3},
      {"length beyond the bytes", "09 0B 00 01 00 05 00", -2},
      {"length below the header", "00 0B", -3},
      {"other type", "03 17 00", -4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> m = bytes(c.msg);
    const int32_t n = static_cast<int32_t>(m.size());
    // All rows use the one-byte length, so the type is at offset 1.
    const uint8_t type = m.size() > 1 ? m[1] : 0;
    int32_t rc = 0;
    SN_RespCode code{};
    SN_RegAck ra{};
    SN_SubAck sa{};
    SN_PublishResp pr{};
    // The row "other type" holds a PINGRESP and is sent to the CONNACK decoder on purpose, to
    // reach the type check. Every other row goes to the decoder its own type byte names.
    switch (std::strcmp(c.what, "other type") == 0 ? uint8_t{SN_MSG_TYPE_CONNACK} : type) {
      case SN_MSG_TYPE_CONNACK: rc = SN_Decode_ConnectAck(m.data(), n, &code); break;
      case SN_MSG_TYPE_REGACK: rc = SN_Decode_RegAck(m.data(), n, &ra); break;
      case SN_MSG_TYPE_SUBACK: rc = SN_Decode_SubscribeAck(m.data(), n, &sa); break;
      case SN_MSG_TYPE_UNSUBACK: rc = SN_Decode_UnsubscribeAck(m.data(), n, &sa); break;
      case SN_MSG_TYPE_PUBACK:
      case SN_MSG_TYPE_PUBCOMP: rc = SN_Decode_PublishResp(m.data(), n, type, &pr); break;
      case SN_MSG_TYPE_PING_RESP: rc = SN_Decode_Ping(m.data(), n, type); break;
      case SN_MSG_TYPE_WILLTOPICREQ: rc = SN_Decode_WillTopicReq(m.data(), n); break;
      case SN_MSG_TYPE_WILLTOPICRESP: rc = SN_Decode_WillResp(m.data(), n, type, &code); break;
      case SN_MSG_TYPE_DISCONNECT: rc = SN_Decode_Disconnect(m.data(), n); break;
      // A new row whose type has no case fails here instead of being compared with an rc that no
      // decoder set.
      default: FAIL() << "no decoder";
    }
    EXPECT_EQ(rc, c.want);
  }
  // Header decoding finds the message id where each type has it.
  const struct {
    const char *msg;
    uint8_t type;
    uint16_t id;
  } heads[] = {{"07 0B 00 01 00 05 00", 11, 5}, {"08 13 20 00 01 00 06 00", 19, 6}, {"04 0F 00 07", 15, 7},
               {"08 0C 20 00 01 00 08 41", 12, 0}, {"01 00 06 0E 00 09", 14, 9}};
  for (const auto &h : heads) {
    std::vector<uint8_t> m = bytes(h.msg);
    uint8_t type = 0;
    // Starts at 1, so the expected 0 for PUBLISH shows that the decoder wrote it.
    uint16_t id = 1;
    EXPECT_EQ(SN_Decode_Header(m.data(), (int32_t)m.size(), &type, &id), (int32_t)m.size()) << h.msg;
    EXPECT_EQ(type, h.type) << h.msg;
    EXPECT_EQ(id, h.id) << h.msg;
  }
}

TEST(MqttSnCodec, RegisterNameTerminatedBehindTheMessage) {
  // The three-byte form: the whole name, a NUL right behind the message.
  std::vector<uint8_t> buf(600, 0xEE);
  const std::string name(300, 'n');
  // Header, two ids and the name: 308, which is 0x0134 and needs the long form.
  const int32_t total = 4 + 4 + 300;
  buf[0] = 1;
  buf[1] = total >> 8;
  buf[2] = total & 0xFF;
  buf[3] = SN_MSG_TYPE_REGISTER;
  buf[4] = 0x00;
  buf[5] = 0x21;
  buf[6] = 0x00;
  buf[7] = 0x03;
  std::memcpy(buf.data() + 8, name.data(), name.size());
  SN_Register r{};
  // len is what was received and cap what the buffer can hold; the NUL goes into the space between
  // the two.
  ASSERT_EQ(SN_Decode_Register(buf.data(), total, (int32_t)buf.size(), &r), total);
  EXPECT_EQ(r.topicId, 0x21);
  EXPECT_EQ(r.packet_id, 3);
  // Building the string stops at the first NUL, so this compares equal only if the terminator sits
  // right behind the name.
  EXPECT_EQ(std::string(r.topicName), name);
  // The buffer was filled with EE, so a zero here can only come from the decoder.
  EXPECT_EQ(buf[total], 0);
  // One that fills the receive buffer leaves no room for the NUL.
  EXPECT_EQ(SN_Decode_Register(buf.data(), total, total, &r), -2);
  const std::vector<uint8_t> no_name = bytes("06 0A 00 01 00 02");
  std::vector<uint8_t> copy = no_name;
  // Leaves plenty of room for the NUL, so the refusal below can only be due to the missing name.
  copy.resize(16);
  EXPECT_EQ(SN_Decode_Register(copy.data(), 6, 16, &r), -3) << "at least 7 bytes";
}

}  // namespace
