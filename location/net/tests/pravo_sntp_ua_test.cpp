// The time query's answer checks and arithmetic, and the assistance
// server's user agent, over their bytes and texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel_harness.h"
#include "pravo_time_request.h"
#include "pravo_user_agent.h"

namespace {

// NTP counts seconds from 1900 and Unix from 1970; the 25,567 days between them, at 86,400 seconds
// a day, make this number.
constexpr uint64_t kNtpToUnix = 2208988800ull;

// NTP fields travel most significant byte first, so the value is shifted out byte by byte whatever
// the host's own order.
void put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// A good answer to req: mode 4, version 4, stratum 2, the request's
// transmit time echoed, receive and transmit times set.
void good_answer(const uint8_t *req, uint8_t *ans) {
  // Clearing first also leaves the leap bits and the fraction words at zero, so the receive and
  // transmit times set below are whole seconds.
  std::memset(ans, 0, 48);
  ans[0] = (4 << 3) | 4;
  ans[1] = 2;
  std::memcpy(ans + 24, req + 40, 8);
  // The sum is 4102444800, which still fits 32 bits. A Unix time above 2085978495 would wrap here.
  put32(ans + 32, 1893456000u + (uint32_t)kNtpToUnix);
  put32(ans + 40, 1893456000u + (uint32_t)kNtpToUnix);
}

TEST(PravoSntp, RequestCarriesTheLocalTimeAsItsTransmitTime) {
  uint8_t req[48];
  pravo_sntp_build_request(req, 1700000000, 500000);
  // 0x23 is leap 0 in the top two bits, version 4 in the next three and mode 3, a client's
  // request, in the low three.
  EXPECT_EQ(req[0], 0x23);
  for (int i = 1; i < 40; i++) EXPECT_EQ(req[i], 0) << i;
  EXPECT_EQ(pravo_sntp_timestamp_ms(req, 40), 1700000000500ll);
  // Half a second is 2^31 of the fraction.
  EXPECT_EQ(req[44], 0x80);
  // Half a second is exact in binary, so the lower fraction bytes can be compared with zero.
  EXPECT_EQ(req[45] | req[46] | req[47], 0);
}

// Each failing row departs from the good answer in one respect, so a failure points at one check,
// named by the row's text.
TEST(PravoSntp, OnlyAnAnswerThatPassesEveryCheckCounts) {
  uint8_t req[48];
  pravo_sntp_build_request(req, 1700000000, 123456);
  struct Case {
    const char *what;
    void (*spoil)(uint8_t *ans);
    // The length told to the checker, not the size of the buffer.
    uint32_t length;
    bool counts;
  } const cases[] = {
      {"good", [](uint8_t *) {}, 48, true},
      {"version 3", [](uint8_t *a) { a[0] = (3 << 3) | 4; }, 48, true},
      {"longer than 48", [](uint8_t *) {}, 60, true},
      {"40 bytes", [](uint8_t *) {}, 40, false},
      {"mode 3", [](uint8_t *a) { a[0] = (4 << 3) | 3; }, 48, false},
      {"mode 5", [](uint8_t *a) { a[0] = (4 << 3) | 5; }, 48, false},
      {"version 2", [](uint8_t *a) { a[0] = (2 << 3) | 4; }, 48, false},
      {"leap 3", [](uint8_t *a) { a[0] |= 0xC0; }, 48, false},
      {"stratum 0", [](uint8_t *a) { a[1] = 0; }, 48, false},
      {"stratum 16", [](uint8_t *a) { a[1] = 16; }, 48, false},
      {"another originate", [](uint8_t *a) { a[31] ^= 1; }, 48, false},
      {"no transmit time", [](uint8_t *a) { std::memset(a + 40, 0, 8); }, 48, false},
  };
  for (const Case &c : cases) {
    // 64 bytes keep the 60-byte case inside the array.
    uint8_t ans[64] = {};
    good_answer(req, ans);
    // Spoiling has to follow good_answer, whose memset would wipe the change out.
    c.spoil(ans);
    EXPECT_EQ(pravo_sntp_answer_valid(ans, c.length, req), c.counts ? 1 : 0) << c.what;
  }
  EXPECT_EQ(pravo_sntp_answer_valid(nullptr, 48, req), 0);
}

TEST(PravoSntp, OffsetAndUncertainty) {
  // Sent at 1,000 ms local, answered after 200 ms; the server held it 2 ms
  // and its clock is 10 s ahead.
  const PravoSntpResult r = pravo_sntp_compute(1000, 200, 1000, 11099, 11101, 1200);
  // The 200 ms round trip less the 2 ms held by the server is 198 ms, and half of that is 99.
  EXPECT_EQ(r.uncertaintyMs, 99);
  // The two clock differences, 11099 - 1000 = 10099 and 11101 - 1200 = 9901, average 10000; added
  // to the local 1200 that gives 11200.
  EXPECT_EQ(r.timeMs, 11200);
  EXPECT_EQ(r.referenceMs, 1200);
}

// Methods that return d hand the builder's own default back, while the fixed values carry
// characters that need encoding.
class FixedPlatform : public PravoPlatform {
 public:
  std::string release(const std::string &) override { return "65536"; }
  // The slash separates fields in the user agent, so one inside a value has to come out as %2F.
  std::string manufacturer(const std::string &) override { return "Maker/One"; }
  std::string model(const std::string &d) override { return d; }
  std::string carrier(const std::string &d) override { return d; }
  std::string board(const std::string &) override { return "Vexa Tarka+|%"; }
  std::string brand(const std::string &d) override { return d; }
  std::string field7(const std::string &d) override { return d; }
  std::string field8(const std::string &d) override { return d; }
  // The text shows whole seconds, 1800000000, and next to it the 1000 seconds since bootTimeSec.
  uint64_t timeMs() override { return 1800000000123ull; }
};

TEST(PravoUserAgent, FieldsEncodedSpacesMarkedAndTheVersionSentOnce) {
  ktest::run_in_kernel([] {
    FixedPlatform p;
    PravoUserAgentInputs in;
    in.clientId = 1234567890123ull;
    in.bootTimeSec = 1799999000;
    in.requestType = 2;
    in.throttleEnabled = false;
    EXPECT_EQ(pravo_user_agent_build(p, in),
              "KX/65536/Maker%2FOne/-/Vexa#Tarka%2B%7C%25/-/VXP3/l1234567890123/-/-/-/-/1800000000/1000/NOV.KX/2.5/0/"
              "M/1");
    // With the stored version equal to the current one, the version field turns from NOV.KX into a
    // dash.
    in.storedImageVersion = PRAVO_IMAGE_VERSION;
    in.testIdentity = true;
    // This name replaces the platform's Maker/One in the second text, its space written as #.
    in.manufacturer = "Test Maker";
    in.requestType = 7;
    in.throttleEnabled = true;
    EXPECT_EQ(pravo_user_agent_build(p, in),
              "KX/65536/Test#Maker/-/Vexa#Tarka%2B%7C%25/-/VXP3/l1234567890123/-/-/-/-/1800000000/1000/-/2.5/0/NA/0");
  });
}

TEST(PravoUserAgent, RequestTypeNames) {
  const char *const want[] = {"B", "W", "M", "A", "NA"};
  for (uint32_t t = 0; t < 5; t++) EXPECT_STREQ(pravo_ua_request_type_name(t), want[t]) << t;
  // A value far past the named types must give NA too.
  EXPECT_STREQ(pravo_ua_request_type_name(0xFFFF), "NA");
}

}  // namespace
