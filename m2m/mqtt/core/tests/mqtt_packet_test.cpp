// The MQTT codec on byte strings: remaining lengths both ways, the packets
// the client sends, and received packets, well-formed and malformed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mqtt_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The encoder call in the argument runs before this body reads the buffer. A negative n, an
// encoder's error code, gives an empty string, so a failed encode shows up as a mismatch.
std::string hex(const uint8_t *p, int32_t n) {
  std::string s;
  char b[4];
  for (int32_t i = 0; i < n; i++) {
    // Two digits, a space and the NUL fill the four bytes exactly.
    std::snprintf(b, sizeof b, "%02X ", p[i]);
    s += b;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

TEST(MqttCodec, RemainingLengthBothWays) {
  // The values sit at the edges where the length grows by a byte. 128 has its low seven bits
  // clear, so it is 80 with the continuation bit, then 01.
  const struct {
    int32_t value;
    const char *bytes;
  } cases[] = {{0, "00"}, {127, "7F"}, {128, "80 01"}, {16383, "FF 7F"}, {2097151, "FF FF 7F"}};
  for (const auto &c : cases) {
    uint8_t b[4];
    const int32_t n = MqttEncode_RemainLen(b, c.value);
    EXPECT_EQ(hex(b, n), c.bytes) << c.value;
    // Starts at a value no case expects, so a decoder that leaves it unset is noticed.
    int32_t v = -1;
    EXPECT_EQ(MqttDecode_RemainLen(b, n, &v), n);
    EXPECT_EQ(v, c.value);
  }
  int32_t v = 0;
  // A length of four bytes is already refused, which makes three the most the decoder takes. The
  // cut one still has its continuation bit set when the bytes run out, so it counts as incomplete
  // and not as malformed.
  const uint8_t four[] = {0x80, 0x80, 0x80, 0x01}, five[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, cut[] = {0x80, 0x80};
  EXPECT_EQ(MqttDecode_RemainLen(four, 4, &v), MQTT_CODE_ERROR_MALFORMED_DATA);
  EXPECT_EQ(MqttDecode_RemainLen(five, 5, &v), MQTT_CODE_ERROR_MALFORMED_DATA);
  EXPECT_EQ(MqttDecode_RemainLen(cut, 2, &v), MQTT_CODE_ERROR_OUT_OF_BUFFER);
}

TEST(MqttCodec, EncodesWhatTheClientSends) {
  uint8_t b[64];
  // The packet has only two bytes, yet the encoder turns down a buffer of four and accepts five.
  EXPECT_EQ(MqttEncode_Ping(b, 4), MQTT_CODE_ERROR_OUT_OF_BUFFER);
  EXPECT_EQ(hex(b, MqttEncode_Ping(b, 5)), "C0 00");
  EXPECT_EQ(hex(b, MqttEncode_Disconnect(b, 5)), "E0 00");

  MqttConnect c{};
  c.client_id = "abc";
  c.keep_alive_sec = 20;
  c.clean_session = 1;
  // 0F is 15: 6 for the protocol name, 1 level, 1 flags, 2 keep-alive, 5 for the client id. The
  // level was left at 0 and goes out as 04.
  EXPECT_EQ(hex(b, MqttEncode_Connect(b, sizeof b, &c)), "10 0F 00 04 4D 51 54 54 04 02 00 14 00 03 61 62 63");
  c.protocol_level = 5;  // the level-4 layout, no properties
  EXPECT_EQ(hex(b, MqttEncode_Connect(b, sizeof b, &c)), "10 0F 00 04 4D 51 54 54 05 02 00 14 00 03 61 62 63");
  MqttPublish will{};
  will.topic_name = "w";
  will.qos = 1;
  will.retain = 1;
  c.protocol_level = 0;
  c.enable_lwt = 1;
  c.lwt_msg = &will;
  c.username = "u";
  c.password = "p";
  // The flags add up to EE: user name 80, password 40, will retain 20, will QoS 1 08, will 04,
  // clean session 02. The length grows from 15 to 26 by the will topic (3), an empty will message
  // (2), user name (3) and password (3).
  EXPECT_EQ(hex(b, MqttEncode_Connect(b, sizeof b, &c)),
            "10 1A 00 04 4D 51 54 54 04 EE 00 14 00 03 61 62 63 00 01 77 00 00 00 01 75 00 01 70");
  will.total_len = 3;  // a length without a payload
  EXPECT_EQ(MqttEncode_Connect(b, sizeof b, &c), MQTT_CODE_ERROR_BAD_ARG);
  c.client_id = nullptr;
  EXPECT_EQ(MqttEncode_Connect(b, sizeof b, &c), MQTT_CODE_ERROR_BAD_ARG);

  MqttPublish p{};
  p.topic_name = "a/b";
  p.qos = 1;
  // Fills the buffer with a byte the encoder would not leave at the front, so that the check below
  // can tell a refusal from a partial write. QoS 1 without a packet id is what gets refused.
  std::memset(b, 0xEE, sizeof b);
  EXPECT_EQ(MqttEncode_Publish(b, sizeof b, &p), MQTT_CODE_ERROR_PACKET_ID);
  EXPECT_EQ(b[0], 0xEE) << "nothing written";
  p.packet_id = 10;
  p.retain = 1;
  p.buffer = (uint8_t *)"hi";
  p.total_len = 2;
  // 33 is the PUBLISH type with QoS 1 (02) and retain (01). The length 9 is topic 5, packet id 2
  // and payload 2.
  EXPECT_EQ(hex(b, MqttEncode_Publish(b, sizeof b, &p)), "33 09 00 03 61 2F 62 00 0A 68 69");

  MqttPublishResp r{};
  r.packet_id = 0x1234;
  // PUBREL has 2 in the low half of its first byte, PUBACK has 0 there.
  EXPECT_EQ(hex(b, MqttEncode_PublishResp(b, sizeof b, MQTT_PACKET_TYPE_PUBLISH_REL, &r)), "62 02 12 34");
  EXPECT_EQ(hex(b, MqttEncode_PublishResp(b, sizeof b, MQTT_PACKET_TYPE_PUBLISH_ACK, &r)), "40 02 12 34");

  MqttTopic t[2] = {{"a", 1, 0}, {"b/#", 2, 0}};
  MqttSubscribe s{};
  s.packet_id = 11;
  s.topic_count = 2;
  s.topics = t;
  // Each filter takes its length, its text and a QoS byte: 2 + 4 + 6 = 12. UNSUBSCRIBE takes the
  // same struct but drops the QoS bytes, which gives 10.
  EXPECT_EQ(hex(b, MqttEncode_Subscribe(b, sizeof b, &s)), "82 0C 00 0B 00 01 61 01 00 03 62 2F 23 02");
  EXPECT_EQ(hex(b, MqttEncode_Unsubscribe(b, sizeof b, &s)), "A2 0A 00 0B 00 01 61 00 03 62 2F 23");
  // One null filter among good ones refuses the whole packet.
  t[1].topic_filter = nullptr;
  EXPECT_EQ(MqttEncode_Subscribe(b, sizeof b, &s), MQTT_CODE_ERROR_BAD_ARG);
}

// A long PUBLISH: the encoder copies what fits; the rest is the core's.
TEST(MqttCodec, PublishLongerThanTheBuffer) {
  std::vector<uint8_t> payload(3000, 'x');
  uint8_t b[1024];
  MqttPublish p{};
  p.topic_name = "t";
  p.buffer = payload.data();
  p.total_len = 3000;
  const int32_t n = MqttEncode_Publish(b, sizeof b, &p);
  // The result is what lies in the buffer, not the packet's full 3006 bytes.
  EXPECT_EQ(n, 1024);
  EXPECT_EQ(hex(b, 6), "30 BB 17 00 01 74");  // 3 + 3000 = 3003
  // Payload bytes copied behind the six header bytes: 1018 of 3000, which tells the sender where
  // to go on.
  EXPECT_EQ(p.intBuf_len, 1024u - 6);

  // Received: the total length whole, the buffered part as payload bytes.
  MqttPublish r{};
  // Only 200 bytes of the packet are offered and the decoder accepts them as a first part: 194
  // payload bytes here, 2806 still to be read.
  EXPECT_EQ(MqttDecode_Publish(b, 200, &r), 200);
  EXPECT_EQ(r.total_len, 3000u);
  EXPECT_EQ(r.buffer_len, 200u - 6);
  EXPECT_EQ(r.topic_name_len, 1);
  EXPECT_EQ(r.buffer_new, 1);
}

TEST(MqttCodec, DecodesReceivedPacketsAndRefusesMalformedOnes) {
  // Each row holds the bytes, the expected result, the type and the packet id. On success the
  // result is the packet's full length.
  const struct {
    Bytes bytes;
    int32_t rc;
    uint8_t type;
    uint16_t id;
  } cases[] = {
      {{0x20, 0x02, 0x01, 0x05}, 4, 2, 0},                             // CONNACK, session present, code 5
      {{0x20, 0x03, 0x00, 0x00, 0x00}, MQTT_CODE_ERROR_MALFORMED_DATA, 2, 0},  // wrong length
      {{0x40, 0x02, 0x00, 0x07}, 4, 4, 7},                             // PUBACK
      {{0x40, 0x01, 0x00}, MQTT_CODE_ERROR_MALFORMED_DATA, 4, 0},
      {{0x70, 0x03, 0x00, 0x07, 0x00}, MQTT_CODE_ERROR_MALFORMED_DATA, 7, 0},
      {{0x90, 0x03, 0x00, 0x0B, 0x01}, 5, 9, 11},                      // SUBACK
      {{0x90, 0x02, 0x00, 0x0B}, MQTT_CODE_ERROR_MALFORMED_DATA, 9, 0},
      {{0xB0, 0x02, 0x00, 0x0B}, 4, 11, 11},                           // UNSUBACK
      {{0xD0, 0x00}, 2, 13, 0},                                        // PINGRESP
      {{0xD0, 0x01, 0x00}, MQTT_CODE_ERROR_MALFORMED_DATA, 13, 0},
      {{0x32, 0x07, 0x00, 0x01, 0x74, 0x00, 0x09, 0x68, 0x69}, 9, 3, 9},  // PUBLISH QoS 1
      {{0x30, 0x03, 0x00, 0x05, 0x74}, MQTT_CODE_ERROR_MALFORMED_DATA, 3, 0},  // topic past the packet
      {{0x32, 0x04, 0x00, 0x01, 0x74, 0x00}, MQTT_CODE_ERROR_MALFORMED_DATA, 3, 0},  // id past the packet
      {{0x30, 0x01, 0x00}, MQTT_CODE_ERROR_MALFORMED_DATA, 3, 0},
      {{0x30, 0x80, 0x80, 0x80, 0x01}, MQTT_CODE_ERROR_MALFORMED_DATA, 3, 0},
      {{0x82, 0x00}, MQTT_CODE_ERROR_PACKET_TYPE, 8, 0},  // SUBSCRIBE
      {{0xC0, 0x00}, MQTT_CODE_ERROR_PACKET_TYPE, 12, 0},
      {{0xE0, 0x00}, MQTT_CODE_ERROR_PACKET_TYPE, 14, 0},
      {{0xF0, 0x00}, MQTT_CODE_ERROR_PACKET_TYPE, 15, 0},
      {{0x10, 0x00}, MQTT_CODE_ERROR_PACKET_TYPE, 1, 0},
  };
  for (const auto &c : cases) {
    // Preset to values no row expects, so an output that is never written fails the comparison.
    uint8_t type = 0xFF, qos = 0xFF;
    uint16_t id = 0xFFFF;
    const Bytes &b = c.bytes;
    EXPECT_EQ(MqttClient_DecodePacket(nullptr, b.data(), (int32_t)b.size(), nullptr, &type, &qos, &id), c.rc)
        << hex(b.data(), (int32_t)b.size());
    // Checked for refused packets too: the type has to be reported even when the rest is
    // malformed. The id is only compared on success.
    EXPECT_EQ(type, c.type);
    if (c.rc >= 0) {
      EXPECT_EQ(id, c.id) << hex(b.data(), (int32_t)b.size());
    }
  }
  uint8_t type = 0;
  // A single byte cannot hold both the type and a length.
  const uint8_t one[] = {0x30};
  EXPECT_EQ(MqttClient_DecodePacket(nullptr, one, 1, nullptr, &type, nullptr, nullptr), MQTT_CODE_ERROR_BAD_ARG);
  const uint8_t peek[] = {0x82, 0x00};  // a peek at the type decodes nothing
  EXPECT_EQ(MqttClient_DecodePacket(nullptr, peek, 2, nullptr, &type, nullptr, nullptr), 0);
  EXPECT_EQ(type, 8);

  // A SUBACK keeps its first twelve codes.
  Bytes suback = {0x90, 15, 0x00, 0x01};
  // 2 + 13 makes the length 15 and the packet 17, all of it consumed. Each code equals its index,
  // so a shifted copy would show.
  for (uint8_t i = 0; i < 13; i++) suback.push_back(i);
  MqttSubscribeAck a{};
  EXPECT_EQ(MqttDecode_SubscribeAck(suback.data(), (int32_t)suback.size(), &a), 17);
  EXPECT_EQ(a.return_codes[11], 11);
  MqttConnectAck ack{};
  const uint8_t connack[] = {0x20, 0x02, 0x01, 0x05};
  EXPECT_EQ(MqttDecode_ConnectAck(connack, 4, &ack), 4);
  EXPECT_EQ(ack.flags, 1);
  EXPECT_EQ(ack.return_code, 5);
}

TEST(MqttCodec, TextsOfResultsAndTypes) {
  EXPECT_STREQ(MqttClient_ReturnCodeToString(-3), "Error (Malformed Remaining Length)");
  EXPECT_STREQ(MqttClient_ReturnCodeToString(-15), "Error (Received Disconnect Request)");
  EXPECT_STREQ(MqttClient_ReturnCodeToString(-103), "Continue calling publish");
  // A number without a text of its own, right behind the last one of its run, gets the fallback.
  EXPECT_STREQ(MqttClient_ReturnCodeToString(-16), "Unknown");
  // 16 cannot occur in the four type bits of a received packet, but it still has a name; 17 is the
  // first without one.
  EXPECT_STREQ(MqttPacket_TypeDesc(16), "Any");
  EXPECT_STREQ(MqttPacket_TypeDesc(17), "Unknown");
}

}  // namespace
