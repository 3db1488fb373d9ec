// The short-message PDUs: SMS-SUBMIT bytes for the defaults and the
// optional fields, refusals at every limit, and SMS-DELIVER and
// SMS-STATUS-REPORT decoding with their time zones and bad lengths.
#include "sms_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> encode(const devinfo_sms_message &m) {
  std::vector<uint8_t> out(SMS_PDU_MAX);
  const int n = sms_encode_submit(&m, out.data(), (uint32_t)out.size());
  out.resize(n < 0 ? 0 : (size_t)n);
  return out;
}

// The message keeps text's address: text must outlive it.
devinfo_sms_message text_to(const char *dest, const std::string &text) {
  devinfo_sms_message m{};
  m.dest = dest;
  m.dest_len = (uint8_t)std::string(dest).size();
  m.dest_type = 0x81;
  m.ud = reinterpret_cast<const uint8_t *>(text.data());
  m.ud_len = (uint8_t)text.size();
  m.format = 6;
  return m;
}

TEST(SmsSubmit, DefaultsServiceCentreAndValidityPeriod) {
  const std::string hi = "hi";
  // Neither first octet nor validity period: 0x11 and the one octet 0xFF.
  EXPECT_EQ(encode(text_to("12345", hi)),
            (std::vector<uint8_t>{0x00, 0x11, 0x00, 0x05, 0x81, 0x21, 0x43, 0xF5, 0x00, 0x00, 0xFF, 0x02, 0xE8, 0x34}));
  devinfo_sms_message m = text_to("12", hi);
  m.smsc_valid = 1;
  m.smsc = "4477";
  m.smsc_len = 4;
  m.smsc_type = 0x91;
  m.fo_valid = 1;
  m.fo = 0x01;  // no validity period
  m.mr_valid = 1;
  m.mr = 7;
  m.dcs_valid = 1;
  m.dcs = 0x04;  // 8-bit data, copied
  EXPECT_EQ(encode(m), (std::vector<uint8_t>{0x03, 0x91, 0x44, 0x77, 0x01, 0x07, 0x02, 0x81, 0x21, 0x00, 0x04, 0x02,
                                             'h', 'i'}));
  // An absolute period takes seven octets.
  m.fo = 0x19;
  m.vp_valid = 1;
  m.vp_len = 7;
  for (int i = 0; i < 7; i++) m.vp[i] = (uint8_t)(i + 1);
  const auto abs = encode(m);
  ASSERT_EQ(abs.size(), 21u);
  EXPECT_EQ(abs[11], 1);
  EXPECT_EQ(abs[17], 7);
}

TEST(SmsSubmit, LimitsAreRefused) {
  const std::string s160(160, 'a'), s161(161, 'a'), b141(141, 'b'), b140(140, 'b');
  EXPECT_EQ(encode(text_to("1", s160)).size(), 1u + 2 + 2 + 1 + 2 + 1 + 1 + 140);
  EXPECT_TRUE(encode(text_to("1", s161)).empty());
  devinfo_sms_message m = text_to("1", b141);
  m.dcs_valid = 1;
  m.dcs = 0x08;  // UCS2
  EXPECT_TRUE(encode(m).empty());
  m = text_to("1", b140);
  m.dcs_valid = 1;
  m.dcs = 0x04;
  EXPECT_FALSE(encode(m).empty());
  const std::string x = "x", hello = "hello";
  EXPECT_TRUE(encode(text_to("12a", x)).empty());
  EXPECT_TRUE(encode(text_to("123456789012345678901", x)).empty());
  std::vector<uint8_t> small(8);
  const devinfo_sms_message t = text_to("12345", hello);
  EXPECT_EQ(sms_encode_submit(&t, small.data(), (uint32_t)small.size()), -1);
}

std::vector<uint8_t> deliver(uint8_t tz, uint8_t udl, std::vector<uint8_t> ud) {
  std::vector<uint8_t> p = {0x03, 0x91, 0x44, 0x77, 0x04, 0x04, 0x81, 0x21, 0x43, 0x00, 0x00,
                            0x62, 0x21, 0x72, 0x71, 0x03, 0x50, tz, udl};
  p.insert(p.end(), ud.begin(), ud.end());
  return p;
}

TEST(SmsDecode, DeliverFieldsTimeZonesAndBadLengths) {
  devinfo_sms_decoded d{};
  const auto p = deliver(0x80, 2, {0xE8, 0x34});
  ASSERT_EQ(sms_decode(p.data(), (uint32_t)p.size(), 1, &d), 0);
  EXPECT_STREQ(d.smsc, "4477");
  EXPECT_STREQ(d.addr, "1234");
  EXPECT_EQ(d.year, 2026);
  EXPECT_EQ(d.month, 12);
  EXPECT_EQ(d.day, 27);
  EXPECT_EQ(d.hour, 17);
  EXPECT_EQ(d.minute, 30);
  EXPECT_EQ(d.second, 5);
  EXPECT_EQ(d.tz_ms, 7200000);
  ASSERT_EQ(d.ud_len, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.ud), 2), "hi");
  const auto minus = deliver(0x88, 2, {0xE8, 0x34});
  ASSERT_EQ(sms_decode(minus.data(), (uint32_t)minus.size(), 1, &d), 0);
  EXPECT_EQ(d.tz_ms, -7200000);
  // User data longer than its alphabet allows, or than the PDU carries.
  const auto too_long = deliver(0x80, 161, std::vector<uint8_t>(141, 0));
  EXPECT_EQ(sms_decode(too_long.data(), (uint32_t)too_long.size(), 1, &d), -1);
  const auto cut = deliver(0x80, 10, {0xE8, 0x34});
  EXPECT_EQ(sms_decode(cut.data(), (uint32_t)cut.size(), 1, &d), -1);
  for (size_t n = 0; n < p.size() - 2; n++) EXPECT_EQ(sms_decode(p.data(), (uint32_t)n, 1, &d), -1) << n;
  // An SMS-SUBMIT is not a message this side receives.
  std::vector<uint8_t> submit = p;
  submit[4] = 0x01;
  EXPECT_EQ(sms_decode(submit.data(), (uint32_t)submit.size(), 1, &d), -1);
}

TEST(SmsDecode, StatusReportHasBothTimeStampsAndItsStatus) {
  const std::vector<uint8_t> p = {0x00, 0x06, 0x2A, 0x04, 0x81, 0x21, 0x43, 0x62, 0x21, 0x72, 0x71, 0x03, 0x50, 0x00,
                                  0x62, 0x21, 0x72, 0x71, 0x13, 0x50, 0x00, 0x30};
  devinfo_sms_decoded d{};
  ASSERT_EQ(sms_decode(p.data(), (uint32_t)p.size(), 1, &d), 0);
  EXPECT_EQ(d.smsc[0], 0);
  EXPECT_EQ(d.mr, 0x2A);
  EXPECT_STREQ(d.addr, "1234");
  EXPECT_EQ(d.minute, 30);
  EXPECT_EQ(d.dt_valid, 1);
  EXPECT_EQ(d.dt_year, 2026);
  EXPECT_EQ(d.dt_minute, 31);
  EXPECT_EQ(d.dt_tz_ms, 0);
  EXPECT_EQ(d.status, 0x30);
  EXPECT_EQ(sms_decode(p.data(), (uint32_t)p.size() - 1, 1, &d), -1);
}

// A stored SMS-SUBMIT decodes back to what was encoded, for each
// validity-period format; one cut short anywhere does not decode.
TEST(SmsDecode, StoredSubmitRoundTrips) {
  const std::string hi = "hi";
  const struct {
    uint8_t fo, vp_len;
  } cases[] = {{0x11, 1}, {0x01, 0}, {0x19, 7}, {0x09, 7}};
  for (const auto &c : cases) {
    devinfo_sms_message m = text_to("4477", hi);
    m.smsc_valid = 1;
    m.smsc = "123";
    m.smsc_len = 3;
    m.smsc_type = 0x91;
    m.fo_valid = 1;
    m.fo = c.fo;
    m.mr_valid = 1;
    m.mr = 0x21;
    m.vp_valid = 1;
    m.vp_len = c.vp_len;
    for (int i = 0; i < 7; i++) m.vp[i] = (uint8_t)(0xA0 + i);
    const auto pdu = encode(m);
    ASSERT_FALSE(pdu.empty());
    devinfo_sms_read_out r{};
    ASSERT_EQ(sms_decode_stored(pdu.data(), (uint32_t)pdu.size(), &r), 0) << (int)c.fo;
    EXPECT_STREQ(r.msg.smsc, "123");
    EXPECT_STREQ(r.msg.addr, "4477");
    EXPECT_EQ(r.msg.first_octet, c.fo);
    EXPECT_EQ(r.mr, 0x21);
    EXPECT_EQ(r.vp_len, c.vp_len);
    EXPECT_EQ(r.vp_valid, c.vp_len != 0);
    if (c.vp_len) {
      EXPECT_EQ(r.vp[0], 0xA0);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.msg.ud), r.msg.ud_len), hi);
    for (size_t n = 0; n < pdu.size(); n++)
      EXPECT_EQ(sms_decode_stored(pdu.data(), (uint32_t)n, &r), -1) << (int)c.fo << " " << n;
  }
  // A received message reads through the same call.
  const auto p = deliver(0x80, 2, {0xE8, 0x34});
  devinfo_sms_read_out r{};
  ASSERT_EQ(sms_decode_stored(p.data(), (uint32_t)p.size(), &r), 0);
  EXPECT_STREQ(r.msg.addr, "1234");
  EXPECT_EQ(r.mr_valid, 0);
}

}  // namespace

// Seven octets hold eight septets, the eighth in the top seven bits of
// the seventh octet; the limit and a short input stop the unpacking.
TEST(SmsUserData, SeptetsUnpackAndCopiesCount) {
  // "hellohel" packed.
  const uint8_t packed[7] = {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9};
  uint8_t out[16] = {};
  EXPECT_EQ(sms_ud_unpack_7bit(packed, 7, out, 16), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 8), "hellohel");
  EXPECT_EQ(out[7], packed[6] >> 1);
  EXPECT_EQ(sms_ud_unpack_7bit(packed, 7, out, 3), 3u);
  EXPECT_EQ(sms_ud_unpack_7bit(packed, 2, out, 16), 2u);

  const uint8_t bytes[3] = {1, 2, 3};
  uint8_t copy[3] = {};
  EXPECT_EQ(sms_ud_copy_8bit(bytes, 0, copy, 3), 3);
  EXPECT_EQ(copy[2], 3);
  EXPECT_EQ(sms_ud_copy_ucs2(bytes, 0, copy, 0), 0);
  EXPECT_EQ(sms_ud_copy_ucs2(bytes, 0, copy, -1), 0);
}
