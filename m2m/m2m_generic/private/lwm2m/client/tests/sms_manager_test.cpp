// The SMS manager's decode of SMS-DELIVER units into records, its Base64,
// IV and command recognition, as byte tables (the units as python3-gammu
// builds them, or changed by hand where a fault is wanted).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_sms_manager.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Service centre +491710760000, then first octet, address, PID, DCS, time stamp.
constexpr char kSmsc[] = "07919471016700000";
std::string unit(const std::string &first, const std::string &address, const std::string &dcs, const std::string &ud) {
  return std::string(kSmsc).substr(0, 16) + first + address + "00" + dcs + "62102030405000" + ud;
}

TEST(SmsManager, DeliverUnitsIntoRecords) {
  struct Case {
    const char *what;
    std::string hex;
    int32_t rc;
    const char *sender;
    uint8_t alphabet, udl, flag;
    uint16_t payloadLength;
    std::string payload;
  } cases[] = {
      {"7-bit, international", "0791947101670000000C9194711032547600006210203040500005E8329BFD06", 0, "+491701234567", 1, 5,
       0, 0, "hello"},
      {"national", "07919471016700000005812143F50000621020304050000361F118", 0, "12345", 1, 3, 0, 0, "abc"},
      {"7-bit behind a header", "0791947101670000400C919471103254760000621020304050000A050003420201C2E231", 0,
       "+491701234567", 1, 10, 0, 0, "abc"},
      {"8-bit", "0791947101670000000C91947110325476000462102030405000020102", 0, "+491701234567", 2, 2, 0, 0,
       std::string("\x01\x02", 2)},
      // UCS2 of 20 octets: 10 characters, 20 payload bytes.
      {"UCS2", unit("00", "0C91947110325476", "08", "14" + std::string(40, '4')), 0, "+491701234567", 3, 20, 0, 0,
       std::string(20, '\x44')},
      // A header of 7 (length 6, one element of 4) and a second header of
      // 3 + 3: the payload begins 13 octets in.
      {"8-bit with both headers",
       unit("40", "0C91947110325476", "04", "1206000401020304AABB03CCDDEE" + std::string("5152535455")), 0,
       "+491701234567", 2, 0x12, 1, 0x12 - 13, "QRSTU"},
      // 0x84 decodes as 8-bit data, but its header does not raise the flag.
      {"8-bit 0x84 with a header", unit("40", "0C91947110325476", "84", "06020000414243"), 0, "+491701234567", 2, 6, 0,
       0, "ABC"},
      {"user-data length 255", unit("00", "0C91947110325476", "04", "FF0102"), 0, "+491701234567", 2, 0, 0, 0, ""},
      {"not a deliver", "0791947101670000010C91947110325476000462102030405000020102", -1, "", 0, 0, 0, 0, ""},
      {"cut in the address", "0791947101670000000C919471", -1, "", 0, 0, 0, 0, ""},
      {"cut in the user data", "0791947101670000000C919471103254760004621020304050000501", -1, "", 0, 0, 0, 0, ""},
      {"cut in the time stamp", "0791947101670000000C91947110325476000462", -1, "", 0, 0, 0, 0, ""},
      {"a service centre past the end", "FF91", -1, "", 0, 0, 0, 0, ""},
      {"an address of 22 digits", unit("00", "1691" + std::string(22, '1'), "04", "0101"), -1, "", 0, 0, 0, 0, ""},
      // An element that claims 11 octets in a header of 5.
      {"a header that overruns", "0791947101670000400C919471103254760000621020304050000A05040B8423F0C2E231", -1, "", 0,
       0, 0, 0, ""},
      {"a header past the user data", unit("40", "0C91947110325476", "04", "03050001"), -1, "", 0, 0, 0, 0, ""},
      {"no digits", unit("00", "0091", "04", "0101"), -1, "", 0, 0, 0, 0, ""},
  };
  for (const Case &c : cases) {
    const Bytes u = unhex(c.hex);
    LwM2MSmsRecord r;
    std::memset(&r, 0x5A, sizeof r);
    uint8_t flag = 9;
    EXPECT_EQ(pduToPayload(&r, uint32_t(u.size()), u.data(), &flag), c.rc) << c.what;
    EXPECT_STREQ(r.originatingAddress, c.sender) << c.what;
    EXPECT_EQ(r.alphabet, c.alphabet) << c.what;
    EXPECT_EQ(r.userDataLength, c.udl) << c.what;
    EXPECT_EQ(flag, c.rc == 0 ? c.flag : 0) << c.what;
    EXPECT_EQ(r.payloadLength, c.payloadLength) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.payload), c.payload.size()), c.payload) << c.what;
    EXPECT_EQ(r.payload[c.payload.size()], 0) << c.what << ": zero behind the data";
  }
  uint8_t flag = 0;
  EXPECT_EQ(pduToPayload(nullptr, 3, unhex("000000").data(), &flag), -1);
}

TEST(SmsManager, Base64AndItsEdges) {
  uint8_t bytes[112];
  for (int i = 0; i < 112; i++) bytes[i] = uint8_t(i * 37 + 11);
  char text[160] = {};
  EXPECT_EQ(base64Encode(text, 151, bytes, 112), -1) << "capacity 151";
  ASSERT_EQ(base64Encode(text, 152, bytes, 112), 152);
  EXPECT_EQ(std::string(text + 150, 2), "==");
  uint8_t back[114] = {};
  EXPECT_EQ(base64Decode(back, sizeof back, text, 152), 112);
  EXPECT_EQ(std::memcmp(back, bytes, 112), 0);
  // The bits "==" leaves unused do not change the bytes: only the encoder's
  // comparison can tell the two texts apart.
  std::string loose(text, 152);
  loose[149] = char(loose[149] + 1);
  uint8_t other[114] = {};
  EXPECT_EQ(base64Decode(other, sizeof other, loose.data(), 152), 112);
  EXPECT_EQ(std::memcmp(other, bytes, 112), 0);
  struct Case {
    const char *text;
    int32_t n;
    const char *bytes;
  } cases[] = {{"TWFu", 3, "Man"}, {"TWE=", 2, "Ma"}, {"TQ==", 1, "M"}, {"TW\nFu", 3, "Man"}, {"T", 0, ""}, {"", 0, ""}};
  for (const Case &c : cases) {
    uint8_t out[8] = {};
    EXPECT_EQ(base64Decode(out, sizeof out, c.text, uint32_t(std::strlen(c.text))), c.n) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size_t(c.n > 0 ? c.n : 0)), c.bytes) << c.text;
  }
  uint8_t small[2];
  EXPECT_EQ(base64Decode(small, sizeof small, "TWFu", 4), -1) << "past the capacity";
  EXPECT_EQ(base64Index('+'), 62);
  EXPECT_EQ(base64Index('='), -1);
}

TEST(SmsManager, TheIvOfTheImeiAndTheCommandsRecognised) {
  uint8_t iv[12] = {};
  makeSmsIv("123456789012345", iv);
  const Bytes want = unhex("123456789012345123456789");
  EXPECT_EQ(Bytes(iv, iv + 12), want);
  makeSmsIv("350000000000000", iv);
  EXPECT_EQ(iv[0], 0x35);

  const std::string body(152, 'A');
  EXPECT_EQ(smsHandleMessage(("VRK:F02," + body).c_str(), "F01,"), 0) << "another type";
  for (const char *t : {"F01,", "FA1,", "D01,", "B01,"})
    EXPECT_EQ(smsHandleMessage(("VRK:F02," + body).c_str(), t), 0) << t;
  EXPECT_EQ(smsHandleMessage(("VRK:B01," + body.substr(1)).c_str(), "B01,"), 0) << "159 characters";
  EXPECT_EQ(smsHandleMessage(("XRK:B01," + body).c_str(), "B01,"), 0);
  EXPECT_EQ(smsHandleMessage(nullptr, "B01,"), 0);
}

}  // namespace
