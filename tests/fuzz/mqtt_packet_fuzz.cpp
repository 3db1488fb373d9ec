// The MQTT packet decoders, on packets as a broker sends them: each input
// is one whole packet (fixed header, remaining length, variable header and
// payload). Whatever a decoder points into must lie inside the packet: the
// topic and payload pointers of a PUBLISH are read to their lengths, so
// AddressSanitizer sees any that run past it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"
#include "mqtt_client.h"

void fuzz_setup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 70000) return 0;
  // A copy of the exact size: a read one past it is a report.
  std::vector<uint8_t> pkt(data, data + size);
  const auto len = static_cast<int32_t>(size);
  int32_t value = 0;
  MqttDecode_RemainLen(pkt.data() + (size ? 1 : 0), size ? len - 1 : 0, &value);
  uint8_t type = 0, qos = 0;
  uint16_t id = 0;
  MqttClient_DecodePacket(nullptr, pkt.data(), len, nullptr, &type, &qos, &id);
  MqttPublish pub;
  std::memset(&pub, 0, sizeof pub);
  if (MqttDecode_Publish(pkt.data(), len, &pub) >= 0) {
    if (pub.topic_name) fuzz_touch(pub.topic_name, pub.topic_name_len);
    if (pub.buffer) fuzz_touch(pub.buffer, pub.buffer_len);
  }
  MqttConnectAck ack;
  std::memset(&ack, 0, sizeof ack);
  MqttDecode_ConnectAck(pkt.data(), len, &ack);
  MqttSubscribeAck sub;
  std::memset(&sub, 0, sizeof sub);
  MqttDecode_SubscribeAck(pkt.data(), len, &sub);
  MqttDecode_UnsubscribeAck(pkt.data(), len, &sub);
  MqttPublishResp resp;
  std::memset(&resp, 0, sizeof resp);
  MqttDecode_PublishResp(pkt.data(), len, size ? static_cast<uint8_t>(pkt[0] >> 4) : 0, &resp);
  MqttDecode_Ping(pkt.data(), len);
  return 0;
}
