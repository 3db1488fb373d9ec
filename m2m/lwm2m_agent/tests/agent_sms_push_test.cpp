// The SMS push slots and the "B01," command's checks on the booted image:
// slots and numbers to their bounds, the sender rule, the queue's formats,
// bound and reads, the firmware-update push, the command's padding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent_harness.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_sms_push.h"

namespace {

std::string hex_of(const std::string &t) {
  static const char *d = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : t) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}

int32_t post_text(uint8_t slot, uint8_t format, const std::string &t, const char *sender = "+1") {
  return ostrel_lwm2m_sms_push_post(slot, format, reinterpret_cast<const uint8_t *>(t.data()), int32_t(t.size()), sender);
}

// The "B01," command's checks, each failure with its trace.
void b01_cases() {
  agenttest::TraceLines t;
  // Four parameters and their commas take 90 characters: six "0" pad them.
  const std::string params = "1,x," + std::string(83, 'u') + ",1,";
  ASSERT_EQ(params.size(), 90u);
  struct Case {
    std::string text;
    uint32_t count;
    const char *command;
    int32_t rc;
    const char *trace;
  } cases[] = {
      {params + "00000", 4, "B01,", -1, "SMS padding len Error"},
      {params + "000100", 4, "B01,", -1, "SMS format: wrong padding type"},
      {params, 4, "B01,", -1, "SMS Error: wrong padding"},
      {params + "000000", 3, "B01,", -1, "Bad sms format"},
      {params + "000000", 4, "B02,", -1, "Bad sms format"},
      {"1,x," + std::string(90, 'u') + ",1,000", 4, "B01,", -1, "Len SMS > LEN_SMS_COMPLEX_DECRYPTED"},
      {"1,x,u", 4, "B01,", -1, "Set SMS param Error"},
      // Well formed: it reaches the run, which fails without an agent.
      {params + "000000", 4, "B01,", -1, "b01_execute error"},
  };
  for (const Case &c : cases) {
    t.clear();
    EXPECT_EQ(c.rc, ostrel_lwm2m_sms_command_process(c.count, c.text.c_str(), c.command)) << c.trace;
    EXPECT_TRUE(t.has(c.trace)) << c.trace;
  }
  EXPECT_EQ(-2, ostrel_lwm2m_sms_command_process(4, nullptr, "B01,"));
}

TEST(AgentSmsPush, SlotsNumbersQueuesTheFirmwareUpdatePushAndB01Checks) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      agenttest::TraceLines t;
      uint8_t slot[LWM2M_SMS_PUSH_SLOTS + 1] = {};
      for (uint32_t i = 0; i < LWM2M_SMS_PUSH_SLOTS; i++) ASSERT_EQ(0, ostrel_lwm2m_sms_push_register(&slot[i]));
      EXPECT_EQ(-1, ostrel_lwm2m_sms_push_register(&slot[8])) << "a ninth slot";
      EXPECT_EQ(-1, ostrel_lwm2m_sms_push_register(nullptr));

      // Numbers: six to a slot; too long or missing ones refused.
      const uint8_t a = slot[0], b = slot[1];
      EXPECT_EQ(0, ostrel_lwm2m_sms_push_add_number(a, "+4917012345"));
      for (int i = 0; i < 5; i++) EXPECT_EQ(0, ostrel_lwm2m_sms_push_add_number(a, ("+4900000" + std::to_string(i)).c_str()));
      EXPECT_EQ(-1, ostrel_lwm2m_sms_push_add_number(a, "+49111"));
      EXPECT_TRUE(t.has("sms handler or sms pool invalid"));
      EXPECT_EQ(-1, ostrel_lwm2m_sms_push_add_number(b, std::string(30, '1').c_str()));
      EXPECT_EQ(-1, ostrel_lwm2m_sms_push_add_number(b, nullptr));
      EXPECT_EQ(-1, ostrel_lwm2m_sms_push_add_number(9, "+1"));
      EXPECT_EQ(0, ostrel_lwm2m_sms_push_add_number(b, "4930123"));

      // The sender rule: exact, or one leading "+" either way; nothing else.
      struct Case {
        const char *sender;
        int32_t found;
        uint8_t slot;
      } cases[] = {
          {"+4917012345", 1, a}, {"4917012345", 1, a},   {"+4930123", 1, b},       {"4930123", 1, b},
          {"94917012345", 0, 0}, {"994917012345", 0, 0}, {"+994917012345", 0, 0}, {"+491701234", 0, 0},
          {"++4930123", 0, 0},   {"", 0, 0},
      };
      for (const Case &c : cases) {
        uint8_t found[LWM2M_SMS_PUSH_SLOTS] = {99};
        uint8_t count = LWM2M_SMS_PUSH_SLOTS;
        EXPECT_EQ(c.found, ostrel_lwm2m_sms_push_match_sender(c.sender, found, &count)) << c.sender;
        if (c.found) {
          EXPECT_EQ(found[0], c.slot) << c.sender;
          EXPECT_EQ(count, 1) << c.sender;
        }
      }
      uint8_t one[1], zero = 0;
      EXPECT_EQ(0, ostrel_lwm2m_sms_push_match_sender("+4917012345", one, &zero)) << "a count of 0";
      // Setting the numbers again replaces them.
      const char *fresh[] = {"+333", ""};
      EXPECT_EQ(0, ostrel_lwm2m_sms_push_set_numbers(b, fresh, 2));
      uint8_t count = 1;
      EXPECT_EQ(0, ostrel_lwm2m_sms_push_match_sender("4930123", one, &count));
      count = 1;
      EXPECT_EQ(1, ostrel_lwm2m_sms_push_match_sender("333", one, &count));

      // The queue: hexadecimal text decoded, binary taken as it is, oldest
      // first, a short read drops the rest of the item.
      uint8_t buf[16] = {};
      char sender[LWM2M_SMS_PUSH_NUMBER_BYTES] = {};
      EXPECT_EQ(0, post_text(a, LWM2M_SMS_PUSH_FORMAT_HEX, "48656C6C6F", "+4917012345"));
      EXPECT_EQ(0, post_text(a, LWM2M_SMS_PUSH_FORMAT_BINARY, std::string("\x00\x01\x02", 3)));
      EXPECT_EQ(0, post_text(a, LWM2M_SMS_PUSH_FORMAT_HEX, "414"));
      EXPECT_EQ(3, ostrel_lwm2m_sms_push_count(a));
      EXPECT_EQ(3, ostrel_lwm2m_sms_push_get(a, buf, 3, sender, sizeof sender));
      EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "Hel");
      EXPECT_STREQ(sender, "+4917012345");
      EXPECT_EQ(3, ostrel_lwm2m_sms_push_get(a, buf, sizeof buf, nullptr, 0));
      EXPECT_EQ(0, std::memcmp(buf, "\x00\x01\x02", 3));
      EXPECT_EQ(1, ostrel_lwm2m_sms_push_get(a, buf, sizeof buf, nullptr, 0)) << "an odd length drops its last digit";
      EXPECT_EQ(buf[0], 0x41);
      EXPECT_EQ(-1, ostrel_lwm2m_sms_push_get(a, buf, sizeof buf, nullptr, 0)) << "empty";
      EXPECT_EQ(-1, post_text(a, 4, "00"));
      EXPECT_EQ(-1, post_text(a, LWM2M_SMS_PUSH_FORMAT_HEX, "zz"));
      EXPECT_EQ(-1, ostrel_lwm2m_sms_push_post(a, LWM2M_SMS_PUSH_FORMAT_BINARY, buf, 0, nullptr));
      EXPECT_EQ(-1, post_text(LWM2M_SMS_PUSH_SLOTS, LWM2M_SMS_PUSH_FORMAT_BINARY, "x"));
      for (uint32_t i = 0; i < LWM2M_SMS_PUSH_QUEUE_MAX; i++) EXPECT_EQ(0, post_text(b, LWM2M_SMS_PUSH_FORMAT_BINARY, "x"));
      EXPECT_EQ(-1, post_text(b, LWM2M_SMS_PUSH_FORMAT_BINARY, "x")) << "past the bound";
      EXPECT_EQ(int(LWM2M_SMS_PUSH_QUEUE_MAX), ostrel_lwm2m_sms_push_count(b));
      EXPECT_EQ(0, ostrel_lwm2m_sms_push_count(LWM2M_SMS_PUSH_SLOTS));

      // The firmware-update push: hexadecimal text of "FOTA_START:" and the
      // expected value exactly.
      const std::string push = hex_of("FOTA_START:356938035643809");
      EXPECT_EQ(1, ostrel_lwm2m_sms_push_is_fota_start(push.c_str(), 1, "356938035643809"));
      EXPECT_EQ(0, ostrel_lwm2m_sms_push_is_fota_start(push.c_str(), 2, "356938035643809")) << "not hexadecimal text";
      EXPECT_EQ(0, ostrel_lwm2m_sms_push_is_fota_start(push.c_str(), 1, "35693803564380"));
      EXPECT_EQ(0, ostrel_lwm2m_sms_push_is_fota_start(push.substr(1).c_str(), 1, "56938035643809"));
      EXPECT_EQ(0, ostrel_lwm2m_sms_push_is_fota_start("FOTA_START:356938035643809", 1, "356938035643809"));
      while (ostrel_lwm2m_sms_push_get(b, buf, sizeof buf, nullptr, 0) > 0) {
      }
    });
    agenttest::on_task([] { b01_cases(); });
  }));
}

}  // namespace
