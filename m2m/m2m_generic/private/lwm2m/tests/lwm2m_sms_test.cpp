// The SMS binding's pure routines as byte tables: coding schemes, header
// sizes, address texts, user data by alphabet, digit groups and the key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_fixture.h"
#include "lwm2m_sms.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Lwm2mSms, DataCodingSchemes) {
  struct Case {
    uint8_t dcs, extended, compressed, alphabet, cls;
  } cases[] = {
      {0x00, 1, 0, 1, 5}, {0x04, 1, 0, 2, 5}, {0x08, 1, 0, 3, 5}, {0x0C, 1, 0, 2, 5}, {0x11, 1, 0, 1, 1},
      {0x16, 1, 0, 2, 2}, {0x24, 1, 1, 2, 5}, {0x1C, 1, 0, 0, 0}, {0x84, 1, 0, 2, 5}, {0xF6, 1, 0, 2, 2},
      {0xF1, 1, 0, 1, 1}, {0xE0, 1, 0, 3, 5}, {0xE0, 0, 0, 1, 2}, {0xC8, 1, 0, 1, 5}, {0xD3, 0, 0, 1, 2},
      {0x40, 1, 0, 1, 2}, {0x40, 0, 0, 1, 2}, {0x7F, 1, 0, 1, 2},
  };
  for (const Case &c : cases) {
    const Lwm2mSmsCodingScheme r = Lwm2mSms_DecodeDataCodingScheme(c.dcs, c.extended);
    EXPECT_EQ(r.compressed, c.compressed) << std::hex << int(c.dcs);
    EXPECT_EQ(r.alphabet, c.alphabet) << std::hex << int(c.dcs) << " ext " << int(c.extended);
    EXPECT_EQ(r.messageClass, c.cls) << std::hex << int(c.dcs);
    EXPECT_EQ(r.codingScheme, c.dcs);
  }
}

TEST(Lwm2mSms, HeaderLengthsWalkTheElementsAndStayInTheUnit) {
  struct Case {
    Bytes header;
    uint32_t available;
    uint8_t expected;
  } cases[] = {
      {{5, 0x00, 3, 1, 2, 3}, 6, 5},                 // one element of 3
      {{6, 0x00, 1, 9, 0x08, 1, 7}, 7, 6},           // two elements
      {{5, 0x00, 254, 0, 0, 0}, 6, 0},               // past L: the total's low 8 bits, one step
      {{5, 0x00, 1, 9, 0x24, 2, 0, 0}, 8, 7},        // the last element runs past L
      {{5, 0x00, 3}, 2, 6},                          // cut short before a length octet
      {{0}, 1, 0},
      {{}, 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Lwm2mSms_UserDataHeaderLength(c.header.data(), c.available), c.expected) << c.header.size();
}

const std::string kLongest = "+" + std::string(43, '1');

TEST(Lwm2mSms, AddressTexts) {
  struct Case {
    Bytes record;
    const char *text;
  } cases[] = {
      {{4, 0x91, 0x21, 0x43, 0xF5}, "+12345"},
      {{4, 0x81, 0x21, 0x43, 0xF5}, "12345"},
      {{4, 0xFF, 0x21, 0x43, 0xF5}, "12345"},  // 0xFF: no type
      {{1, 0x91}, ""},
      {{41, 0x91}, ""},
      // *21*123# international: the "+" goes inside; *100# gets it at the end.
      {{5, 0x91, 0x2A, 0xA1, 0x21, 0xB3}, "*21*+123#"},
      {{3, 0x91, 0x0A, 0xFB}, "*0#+"},
      {{4, 0x91, 0x1A, 0x00, 0xFB}, "*100#+"},
      // 40 octets of digits: 78 digits do not fit the working text.
      {[] {
         Bytes b{40, 0x81};
         b.resize(41, 0x11);
         return b;
       }(),
       ""},
      // 44 digits do not fit the working text; 43 with the "+" fill the
      // sender field exactly.
      {[] {
         Bytes b{23, 0x81};
         b.resize(24, 0x11);
         return b;
       }(),
       ""},
      {[] {
         Bytes b{23, 0x91};
         b.resize(24, 0x11);
         b.back() = 0xF1;
         return b;
       }(),
       kLongest.c_str()},
  };
  for (const Case &c : cases) {
    char out[LWM2M_SMS_SENDER_TEXT_MAX + 1] = "junk";
    const int8_t n = Lwm2mSms_DecodeAddress(out, sizeof out, c.record.data(), uint32_t(c.record.size()));
    EXPECT_STREQ(out, c.text) << int(c.record[0]);
    EXPECT_EQ(n, int8_t(std::strlen(c.text)));
  }
  // A record that claims more octets than it has is refused.
  const uint8_t short_record[] = {4, 0x91, 0x21};
  char out[8] = "x";
  EXPECT_EQ(Lwm2mSms_DecodeAddress(out, sizeof out, short_record, sizeof short_record), 0);
  EXPECT_STREQ(out, "");
}

TEST(Lwm2mSms, ServicePlus) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"*21*123#", "*21*+123#"}, {"*21*+123#", "*21*+123#"}, {"*100#", "*100#+"}, {"#31#5", "#31#+5"}};
  for (const Case &c : cases) {
    char t[16] = {};
    std::strcpy(t, c.in);
    EXPECT_EQ(Lwm2mSms_InsertServicePlus(t, sizeof t), 0);
    EXPECT_STREQ(t, c.out);
  }
  char full[6] = "*100#";
  EXPECT_EQ(Lwm2mSms_InsertServicePlus(full, sizeof full), -1) << "no room for the plus";
  EXPECT_STREQ(full, "*100#");
}

TEST(Lwm2mSms, UserDataByAlphabet) {
  // "hello" packed without a header.
  const Bytes hello = {0xE8, 0x32, 0x9B, 0xFD, 0x06};
  uint8_t out[32] = {};
  EXPECT_EQ(Lwm2mSms_UnpackUserData(out, sizeof out, hello.data(), 5, 5, 0, 1), 5);
  EXPECT_STREQ(reinterpret_cast<char *>(out), "hello");
  // A 6-octet header: 7 septets and one fill bit skipped, "abc" behind it.
  const Bytes with_header = {0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0xC2, 0xE2, 0x31};
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(Lwm2mSms_UnpackUserData(out, sizeof out, with_header.data(), 9, 10, 6, 1), 3);
  EXPECT_STREQ(reinterpret_cast<char *>(out), "abc");
  // 8-bit: TP-UDL 10 with 12 header octets gives nothing; UCS2 doubles.
  const Bytes raw = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(Lwm2mSms_UnpackUserData(out, sizeof out, raw.data(), 12, 10, 12, 2), 0);
  EXPECT_EQ(Lwm2mSms_UnpackUserData(out, sizeof out, raw.data(), 12, 4, 2, 2), 2);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(Lwm2mSms_UnpackUserData(out, sizeof out, raw.data(), 12, 5, 0, 3), 10);
  // The unit's end and the output's room bound every copy.
  EXPECT_EQ(Lwm2mSms_UnpackUserData(out, sizeof out, raw.data(), 4, 10, 0, 2), 4);
  EXPECT_EQ(Lwm2mSms_UnpackUserData(out, 3, raw.data(), 12, 10, 0, 2), 3);
  EXPECT_EQ(Lwm2mSms_UnpackUserData(out, sizeof out, hello.data(), 2, 5, 0, 1), 2);
  // A reserved alphabet copies nothing and answers TP-UDL.
  std::memset(out, 0xAA, sizeof out);
  EXPECT_EQ(Lwm2mSms_UnpackUserData(out, sizeof out, raw.data(), 12, 7, 0, 0), 7);
  EXPECT_EQ(out[0], 0xAA);
}

TEST(Lwm2mSms, DigitGroups) {
  EXPECT_EQ(readDigitGroup("323751", 0), 323751);
  EXPECT_EQ(readSwappedDigitGroup("015420", 0), 25410);
  EXPECT_EQ(readDigitGroup("xx015420", 2), 15420);
  EXPECT_EQ(readDigitGroup("3237a1", 0), -1);
  EXPECT_EQ(readSwappedDigitGroup("0154", 0), -1) << "shorter than six";
}

TEST(Lwm2mSms, KeyDerivation) {
  lwm2mtest::Lwm2mPort port;
  const uint8_t constant[5] = {1, 2, 3, 4, 5}, other[5] = {1, 2, 3, 4, 6};
  const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  uint8_t *raw = Lwm2mSms_DeriveKey("356938035643809", constant, data, 0);
  uint8_t *hex = Lwm2mSms_DeriveKey("356938035643809", constant, data, 1);
  uint8_t *changed = Lwm2mSms_DeriveKey("356938035643809", other, data, 0);
  ASSERT_TRUE(raw && hex && changed);
  std::string expect;
  for (int i = 0; i < 16; i++) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", raw[i]);
    expect += two;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char *>(hex)), expect);
  EXPECT_EQ(std::strlen(reinterpret_cast<char *>(hex)), 32u);
  EXPECT_NE(std::memcmp(raw, changed, 16), 0) << "the constant enters the key";
  std::free(raw);
  std::free(hex);
  std::free(changed);
  EXPECT_EQ(Lwm2mSms_DeriveKey(nullptr, constant, data, 0), nullptr);
  EXPECT_EQ(Lwm2mSms_DeriveKey("356938035643809", nullptr, data, 0), nullptr) << "no constant, no key";
  EXPECT_EQ(Lwm2mSms_DeriveKey("35693803564380", constant, data, 0), nullptr) << "14 digits";
}

}  // namespace
