// The MQTT-SN message decoders, on datagrams as a gateway sends them: each
// input is one datagram (a one- or three-byte length, the type, the
// rest). The REGISTER decoder writes its terminator into the receive
// buffer, which is the datagram's copy with room behind it as the client
// has; whatever a decoder points into must lie inside the datagram (the
// topic and payload of a PUBLISH, the name of a REGISTER are read).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"
#include "mqttsn_client.h"

void fuzz_setup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 70000) return 0;
  std::vector<uint8_t> dgram(data, data + size);
  const auto len = static_cast<int32_t>(size);
  uint8_t type = 0;
  uint16_t id = 0;
  SN_Decode_Header(dgram.data(), len, &type, &id);
  SN_RespCode rc;
  std::memset(&rc, 0, sizeof rc);
  SN_Decode_ConnectAck(dgram.data(), len, &rc);
  SN_Decode_WillTopicReq(dgram.data(), len);
  SN_Decode_WillMsgReq(dgram.data(), len);
  SN_Decode_WillResp(dgram.data(), len, SN_MSG_TYPE_WILLTOPICRESP, &rc);
  SN_Decode_WillResp(dgram.data(), len, SN_MSG_TYPE_WILLMSGRESP, &rc);
  SN_RegAck regack;
  std::memset(&regack, 0, sizeof regack);
  SN_Decode_RegAck(dgram.data(), len, &regack);
  SN_Publish pub;
  std::memset(&pub, 0, sizeof pub);
  if (SN_Decode_Publish(dgram.data(), len, &pub) >= 0) {
    if (pub.topic_name) fuzz_touch(pub.topic_name, pub.topic_name_len);
    if (pub.buffer) fuzz_touch(pub.buffer, pub.buffer_len);
  }
  SN_PublishResp resp;
  std::memset(&resp, 0, sizeof resp);
  for (uint8_t t : {SN_MSG_TYPE_PUBACK, SN_MSG_TYPE_PUBREC, SN_MSG_TYPE_PUBREL, SN_MSG_TYPE_PUBCOMP})
    SN_Decode_PublishResp(dgram.data(), len, t, &resp);
  SN_SubAck suback;
  std::memset(&suback, 0, sizeof suback);
  SN_Decode_SubscribeAck(dgram.data(), len, &suback);
  SN_Decode_UnsubscribeAck(dgram.data(), len, &suback);
  SN_Decode_Ping(dgram.data(), len, SN_MSG_TYPE_PING_RESP);
  SN_Decode_Ping(dgram.data(), len, SN_MSG_TYPE_PING_REQ);
  SN_Decode_Disconnect(dgram.data(), len);
  uint8_t addr[16];
  SN_GwInfo gw;
  std::memset(&gw, 0, sizeof gw);
  gw.gwAddr = addr;
  gw.gwAddrLen = sizeof addr;
  SN_Decode_GWInfo(dgram.data(), len, &gw);
  // Last: REGISTER terminates its name in the buffer (room of the
  // client's receive buffer behind the datagram).
  std::vector<uint8_t> rx(dgram);
  rx.resize(size + 1);
  SN_Register reg;
  std::memset(&reg, 0, sizeof reg);
  if (SN_Decode_Register(rx.data(), len, static_cast<int32_t>(rx.size()), &reg) >= 0 && reg.topicName)
    fuzz_touch(reg.topicName, std::strlen(reg.topicName));
  return 0;
}
