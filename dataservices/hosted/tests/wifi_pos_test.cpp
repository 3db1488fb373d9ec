// The Wi-Fi positioning link's frame handlers and expiries on the link
// state, the hexadecimal reader they use, and the SHA-1 rotations.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hosted.h"

namespace {

struct Event {
  uintptr_t ctx;
  uint32_t error, on;
  bool has_addr;
};
struct Scan {
  uintptr_t id;
  uint32_t error, count;
  std::vector<uint8_t> header, entries;
};
std::vector<Event> g_events;
std::vector<Scan> g_scans;
int g_power_offs;

void on_event(uintptr_t ctx, uint32_t error, uint32_t on, const uint8_t *addr) {
  g_events.push_back({ctx, error, on, addr != nullptr});
}
void on_scan(uintptr_t id, uint32_t error, const uint8_t *header, uint32_t count, const uint8_t *entries) {
  Scan s{id, error, count, {}, {}};
  if (header) s.header.assign(header, header + WIFI_POS_SCAN_HEADER_BYTES);
  if (entries) s.entries.assign(entries, entries + count * WIFI_POS_SCAN_ENTRY_BYTES);
  g_scans.push_back(s);
}
const wifi_pos_callbacks kCallbacks = {on_event, on_scan};

class WifiPosLink : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_scans.clear();
    g_power_offs = 0;
    wifi_pos_link = {};
    wifi_pos_link.cb = &kCallbacks;
    wifi_pos_link.context = 0x77;
    wifi_pos_link.power_off = [] { g_power_offs++; };
  }
};

TEST_F(WifiPosLink, TheAddressFrameEndsAPendingSwitchOn) {
  wifi_pos_link.state = WIFI_POS_SWITCHING;
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  wifi_pos_on_mac(mac, 5);
  EXPECT_EQ(wifi_pos_link.state, WIFI_POS_SWITCHING);
  EXPECT_TRUE(g_events.empty());
  wifi_pos_on_mac(mac, 6);
  EXPECT_EQ(wifi_pos_link.state, WIFI_POS_ON);
  EXPECT_EQ(std::memcmp(wifi_pos_link.address, mac, 6), 0);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].ctx, 0x77u);
  EXPECT_EQ(g_events[0].error, 0u);
  EXPECT_EQ(g_events[0].on, 1u);
  EXPECT_TRUE(g_events[0].has_addr);
  // The switch-on timer running out afterwards reports no failure.
  wifi_pos_on_timeout();
  EXPECT_EQ(wifi_pos_link.state, WIFI_POS_ON);
  EXPECT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_power_offs, 0);
}

TEST_F(WifiPosLink, ExpiriesReportFailuresAndTheSwitchOff) {
  wifi_pos_link.state = WIFI_POS_SWITCHING;
  wifi_pos_on_timeout();
  EXPECT_EQ(wifi_pos_link.state, WIFI_POS_OFF);
  EXPECT_EQ(g_power_offs, 1);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].error, 1u);
  EXPECT_EQ(g_events[0].on, 0u);
  wifi_pos_link.state = WIFI_POS_ON;
  wifi_pos_off_timeout();
  EXPECT_EQ(wifi_pos_link.state, WIFI_POS_OFF);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[1].error, 0u);
  EXPECT_FALSE(g_events[1].has_addr);
  // A scan timer: a failure only while a scan is pending.
  wifi_pos_scan_timeout();
  EXPECT_TRUE(g_scans.empty());
  wifi_pos_link.scan_pending = 1;
  wifi_pos_scan_timeout();
  ASSERT_EQ(g_scans.size(), 1u);
  EXPECT_EQ(g_scans[0].id, 0x77u);
  EXPECT_EQ(g_scans[0].error, 1u);
  EXPECT_EQ(wifi_pos_link.scan_pending, 0);
  // No callbacks set: nothing is called.
  wifi_pos_link.cb = nullptr;
  wifi_pos_link.state = WIFI_POS_SWITCHING;
  wifi_pos_on_timeout();
  EXPECT_EQ(g_events.size(), 2u);
}

std::vector<uint8_t> aps(const char *id, uint8_t count, size_t entry_bytes) {
  std::vector<uint8_t> p(id, id + 8);
  for (uint8_t b : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}) p.push_back(b);
  p.push_back(count);
  for (size_t i = 0; i < entry_bytes; i++) p.push_back((uint8_t)(i % WIFI_POS_SCAN_ENTRY_BYTES == 1 ? 100 : i));
  return p;
}

TEST_F(WifiPosLink, AScanFrameIsDeliveredOnlyWhenItsLengthAddsUp) {
  wifi_pos_link.scan_pending = 1;
  for (size_t bytes : {81, 83}) {
    const std::vector<uint8_t> bad = aps("0000001f", 2, bytes);
    wifi_pos_on_aps(bad.data(), (uint16_t)bad.size());
  }
  const uint8_t shorty[] = {'1', '2'};
  wifi_pos_on_aps(shorty, sizeof shorty);
  EXPECT_TRUE(g_scans.empty());
  EXPECT_EQ(wifi_pos_link.scan_pending, 1);
  const std::vector<uint8_t> good = aps("0000001f", 2, 82);
  wifi_pos_on_aps(good.data(), (uint16_t)good.size());
  ASSERT_EQ(g_scans.size(), 1u);
  const Scan &s = g_scans[0];
  EXPECT_EQ(s.id, 31u);
  EXPECT_EQ(s.error, 0u);
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.header, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // Each entry's second byte comes lowered by 96, the rest as sent.
  EXPECT_EQ(s.entries[1], 4);
  EXPECT_EQ(s.entries[41 + 1], 4);
  EXPECT_EQ(s.entries[0], good[15]);
  EXPECT_EQ(s.entries[81], good[15 + 81]);
  EXPECT_EQ(wifi_pos_link.scan_pending, 0);
}

TEST(Hex8, DigitsAndWhatIsNoDigit) {
  const struct {
    const char *text;
    uint32_t want;
  } cases[] = {
      {"0000001f", 31},        {"1G000000", 0x11000000u}, {"ABCDEF01", 0xABCDEF01u},
      {"abcdef01", 0xABCDEF01u}, {"zz000000", 0},          {"7-------", 0x77777777u},
  };
  for (const auto &c : cases) EXPECT_EQ(hex8_to_u32(c.text), c.want) << c.text;
  const char nine[] = "123456789";  // only eight are read
  EXPECT_EQ(hex8_to_u32(nine), 0x12345678u);
}

TEST(Sha1Rotations, ByThirtyAndFive) {
  EXPECT_EQ(sha1_rol30(0x80000001u), 0x60000000u);
  EXPECT_EQ(sha1_rol5(0x80000001u), 0x00000030u);
  EXPECT_EQ(sha1_rol30(0x12345678u), 0x048D159Eu);
  EXPECT_EQ(sha1_rol5(0x12345678u), 0x468ACF02u);
}

}  // namespace
