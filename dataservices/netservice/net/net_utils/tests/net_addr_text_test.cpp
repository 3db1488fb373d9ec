// Address text: the accepted forms, the error texts, and the mended limits
// (a number past 255 fails however many digits it has; an IPv6 group past
// 0xFFFF is refused).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net_utils.h"

namespace {

std::string v4(const char *text, uint32_t *prefix = nullptr) {
  uint8_t a[4];
  uint32_t p = 0;
  if (const char *err = ipv4_str_parse(a, &p, text)) return err;
  if (prefix) *prefix = p;
  char out[16];
  return inet_ntop(NET_AF_INET, a, out, sizeof out);
}

TEST(NetAddrText, Ipv4Forms) {
  struct Case {
    const char *text, *want;
    uint32_t prefix;
  };
  const Case cases[] = {
      {"10.1", "10.0.0.1", 8},
      {"172.16.5", "172.0.16.5", 16},
      {"192.168.1.255", "192.168.1.255", 24},
      {".1.2.3", "0.1.2.3", 8},
      {"256.1.1.1", "each number must be less than 255", 0},
      {"4294967297.1.1.1", "each number must be less than 255", 0},
      {"1.2.3.4.5", "string must contain 1 - 3 dots (.)", 0},
      {"1.2.3.4/24", "all chars must be digits (0-9) or dots (.)", 0},
  };
  for (const Case &c : cases) {
    uint32_t prefix = 0;
    EXPECT_EQ(v4(c.text, &prefix), c.want) << c.text;
    if (c.prefix) {
      EXPECT_EQ(prefix, c.prefix) << c.text;
    }
  }
}

TEST(NetAddrText, Ipv6RoundTripsAndRefusals) {
  struct Case {
    const char *text, *want;
  };
  const Case cases[] = {
      {"fe80::1", "FE80::1"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:0:1:0:0:1", "2001:DB8::1:0:0:1"},
      {"1:0:2:3:4:5:6:7", "1::2:3:4:5:6:7"},
      {"::", "::"},
  };
  for (const Case &c : cases) {
    uint8_t a[16];
    ASSERT_EQ(inet_pton(NET_AF_INET6, c.text, a), 0) << c.text << ": " << inet_pton_error();
    char out[48];
    EXPECT_STREQ(inet_ntop(NET_AF_INET6, a, out, sizeof out), c.want);
  }
  uint8_t a[16];
  EXPECT_EQ(inet_pton(NET_AF_INET6, "1:2:3:4:5:6:7:8:9", a), 1);
  EXPECT_STREQ(inet_pton_error(), "must have 2-7 colons");
  EXPECT_EQ(inet_pton(NET_AF_INET6, "1:2::3", a), 0);
  EXPECT_EQ(inet_pton(NET_AF_INET6, "10000::1", a), 1);
  EXPECT_EQ(inet_pton(7, "1.2.3.4", a), -1);
  EXPECT_STREQ(inet_pton_error(), "bad domain");
}

TEST(NetAddrText, NtopNeedsRoomForTheTerminator) {
  const uint8_t a[4] = {192, 168, 225, 1};
  char out[14];
  EXPECT_EQ(inet_ntop(NET_AF_INET, a, out, 13), nullptr);
  EXPECT_STREQ(inet_ntop(NET_AF_INET, a, out, 14), "192.168.225.1");
}

TEST(NetAddrText, SettingsDecimals) {
  EXPECT_EQ(net_atoi("50"), 50);
  EXPECT_EQ(net_atoi(""), 0);
  EXPECT_EQ(net_atoi(nullptr), 0);
  EXPECT_NE(net_atoi("50\n"), 50);  // a line end counts as a digit
}

}  // namespace
