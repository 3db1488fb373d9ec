// The LWM2M client from outside: its test service (lwm2mtest) on the
// diagnostic port of a booted appsimage, with the agent's files laid in by
// fsput and looked at between boots.
#include <gtest/gtest.h>

#include <string>

#include "lwm2m_image.h"

namespace {

using testsupport::Lwm2mImage;

constexpr const char *kIni = "/lwm2m/VRK/lwm2m_VRK.ini";

TEST(SystemLwm2m, CarrierFilesKeepTheirRangesAcrossARestart) {
  Lwm2mImage img({{kIni, "[GENERAL]\nAGENT_ID=0\n"}, {"/lwm2m/VRK/DEF/object_list", ""}});
  ASSERT_TRUE(img.ok()) << img.console();
  const std::string before = img.lwm2mtest("cc get 0");
  EXPECT_EQ(-3, Lwm2mImage::field(before, "result")) << "nothing before load: " << before;
  const std::string load = img.lwm2mtest("load VRK");
  ASSERT_EQ(0, Lwm2mImage::field(load, "result")) << load;
  EXPECT_EQ(0, Lwm2mImage::field(load, "agent"));
  EXPECT_EQ(3, Lwm2mImage::field(load, "custom_mode"));
  EXPECT_EQ(60, Lwm2mImage::field(img.lwm2mtest("cc get 0"), "value")) << "the default";
  EXPECT_EQ(-2, Lwm2mImage::field(img.lwm2mtest("cc set 0 29"), "result"));
  EXPECT_EQ(0, Lwm2mImage::field(img.lwm2mtest("cc set 0 30"), "result"));
  EXPECT_EQ(-1, Lwm2mImage::field(img.lwm2mtest("cc set 5 3"), "result")) << "the maker's agent keeps its context";
  EXPECT_EQ(-2, Lwm2mImage::field(img.lwm2mtest("cc set 7 1"), "result"));

  ASSERT_TRUE(img.restart());
  ASSERT_EQ(0, Lwm2mImage::field(img.lwm2mtest("load VRK"), "result"));
  EXPECT_EQ(30, Lwm2mImage::field(img.lwm2mtest("cc get 0"), "value")) << "\"dtls_timeout\" kept 30";
  const std::string raw = img.cat("/lwm2m/VRK/config/dtls_timeout");
  EXPECT_EQ(std::string("\x1e\0\0\0", 4), raw) << "a raw 4-byte value";
}

// Bad files answer their codes and lose nothing: an INI line of 300
// characters and unknown keys are passed over, the other keys load, and
// the service and the port go on answering.
TEST(SystemLwm2m, BadConfigurationFilesLoseNothing) {
  const std::string long_line = "EP_NAME=" + std::string(292, 'x');
  Lwm2mImage img({{kIni, "\xEF\xBB\xBF[GENERAL]\n" + long_line + "\nNO_SUCH=1\n[NOPE\nAGENT_ID=0\nOPERATOR : OSTREL\n"}});
  ASSERT_TRUE(img.ok()) << img.console();
  const std::string load = img.lwm2mtest("load VRK");
  EXPECT_EQ(0, Lwm2mImage::field(load, "result")) << load;
  EXPECT_EQ(0, Lwm2mImage::field(load, "agent")) << "the keys after the bad lines load";
  EXPECT_EQ(100, Lwm2mImage::field(load, "working_dir")) << "no tree laid in";
  EXPECT_EQ(0, Lwm2mImage::field(img.lwm2mtest("cc get 9"), "result")) << "dtls_retrans absent: its default";
  EXPECT_NE(img.tool("version").find("\"kind\": \"version\""), std::string::npos) << "the port goes on";
  const std::string bad = img.tool("raw 4b4f0000");
  EXPECT_NE(bad.find("bad length"), std::string::npos) << bad;
}

}  // namespace
