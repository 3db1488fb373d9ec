// The SIM's forbidden-networks file through the identity-module service of
// the modem stand-in.
#include <cstring>
#include <string>

#include "services_fixture.h"
#include "ymra_info.h"

namespace {

using svctest::control;
using svctest::in_image;

TEST(Fplmn, EntriesAsLines) {
  const struct {
    const char *hex;
    const char *want;
  } cases[] = {
      {"21F354FFFFFFFFFFFFFFFFFF", "#FPLMN: 1,\"12345\""},                             // MCC 123, MNC 45
      {"FFFFFF214365FFFFFF21F354", "#FPLMN: 2,\"123564\"\n#FPLMN: 4,\"12345\""},      // a three-digit MNC; gaps keep numbers
      {"FFFFFFFFFFFFFFFFFFFFFFFF", ""},
  };
  for (const auto &c : cases) {
    uint8_t bytes[12];
    for (int i = 0; i < 12; i++) bytes[i] = (uint8_t)std::stoul(std::string(c.hex + 2 * i, 2), nullptr, 16);
    char out[128] = {};
    formatEfFPLMN(out, sizeof out, bytes, sizeof bytes);
    EXPECT_STREQ(c.want, out) << c.hex;
  }
  // What does not fit is cut.
  uint8_t one[12] = {0x21, 0xF3, 0x54, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  char small[8] = {};
  formatEfFPLMN(small, sizeof small, one, sizeof one);
  EXPECT_STREQ("#FPLMN:", small);
}

TEST(Fplmn, ReadClearAndCardErrors) {
  static const bool registered = (modem_register_control_commands(), true);
  (void)registered;
  in_image([] {
    control("modem fplmn 21F354FFFFFFFFFFFFFFFFFF");
    char text[256] = "untouched";
    ASSERT_EQ(1, EF_FPLMN_Read(text, sizeof text));
    EXPECT_STREQ("#FPLMN: 1,\"12345\"", text);
    ASSERT_EQ(1, EF_FPLMN_Clear());
    std::strcpy(text, "untouched");
    EXPECT_EQ(1, EF_FPLMN_Read(text, sizeof text));
    EXPECT_STREQ("untouched", text);  // empty: left alone
    // A file shorter than 12 bytes fails the read.
    control("modem fplmn 21F354");
    EXPECT_EQ(0, EF_FPLMN_Read(text, sizeof text));
    for (const char *code : {"52", "93"}) {
      control(std::string("modem fplmn error ") + code);
      EXPECT_EQ(0, EF_FPLMN_Read(text, sizeof text)) << code;
      EXPECT_EQ(0, EF_FPLMN_Clear()) << code;
    }
    control("modem fplmn error 0");
    control("modem fplmn 21F354FFFFFFFFFFFFFFFFFF");
  });
}

}  // namespace
