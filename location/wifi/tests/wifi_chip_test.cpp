// The Wi-Fi chip driver's lines and reply frames: request lines and their
// bound, the scan payload, the tag comparison, and frames cut anywhere,
// run together, preceded by noise or malformed, as the chip's UART may
// deliver them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wifi_chip.h"

namespace {

// Checks the chip driver's pure formatting helpers and then its reply parser, with no UART or
// thread involved. Byte streams built by frame, aps and cat go straight into
// wifi_reply_frame_parse. The parser answers through the callbacks in wifi_pos_link.cb, which turn
// each event into one line of text in g_seen. A case passes when those lines match its expected
// list exactly, so a lost, extra or reordered event fails it.
struct Seen {
  std::vector<std::string> events;
};
Seen g_seen;

// The last address byte is added only when an address came, so "mode 0 0 1 6" reads context 0,
// error 0, on 1, and an address ending in 6.
void on_event(uintptr_t ctx, uint32_t error, uint32_t on, const uint8_t *addr) {
  g_seen.events.push_back("mode " + std::to_string(ctx) + " " + std::to_string(error) + " " + std::to_string(on) +
                          (addr ? " " + std::to_string(addr[5]) : ""));
}
void on_scan(uintptr_t id, uint32_t error, const uint8_t *, uint32_t count, const uint8_t *entries) {
  std::string s = "scan " + std::to_string(id) + " " + std::to_string(error) + " " + std::to_string(count);
  // Entries are 41 bytes apart with the signal strength in byte 1. The cast to int8_t is needed
  // for negative values: 0xD8 prints as -40, not 216.
  for (uint32_t i = 0; i < count; i++) s += " " + std::to_string((int8_t)entries[i * 41 + 1]);
  g_seen.events.push_back(s);
}
const wifi_pos_callbacks kCb = {on_event, on_scan};

// Wraps a payload as start byte, four tag bytes, length with the low byte first, payload and end
// byte. A 6-byte MAC payload gives a frame of 14 bytes.
std::vector<uint8_t> frame(const char *tag, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> f = {WIFI_CHIP_STX};
  f.insert(f.end(), tag, tag + 4);
  f.push_back((uint8_t)payload.size());
  f.push_back((uint8_t)(payload.size() >> 8));
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(WIFI_CHIP_ETX);
  return f;
}

// The count byte and the number of entries really appended are separate arguments, so a frame can
// claim more entries than it carries.
std::vector<uint8_t> aps(uint32_t id, uint8_t count, uint32_t entries_sent, int8_t rssi) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", id);
  std::vector<uint8_t> p(hex, hex + 8);
  p.insert(p.end(), 6, 0);
  p.push_back(count);
  for (uint32_t i = 0; i < entries_sent; i++) {
    std::vector<uint8_t> e(41, 0);
    e[0] = 6;
    // The strength goes on the wire raised by 96: -40 is sent as 56, and the cases expect the
    // callback to see -40 again.
    e[1] = (uint8_t)(rssi + 96);
    p.insert(p.end(), e.begin(), e.end());
  }
  return frame("APS=", p);
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(WifiChip, RequestLinesAndTheScanPayload) {
  uint8_t line[WIFI_CHIP_LINE_BYTES];
  std::vector<uint8_t> payload(123, 'x');
  // The framing takes 6 bytes, so a payload of 122 just fills the 128-byte line, and one more byte
  // is refused with 0 rather than cut.
  EXPECT_EQ(wifi_chip_format_line(payload.data(), 123, line), 0u);
  EXPECT_EQ(wifi_chip_format_line(payload.data(), 122, line), 128u);
  EXPECT_EQ(line[0], 0x0A);
  EXPECT_EQ(std::memcmp(line + 1, "ATM=", 4), 0);
  EXPECT_EQ(line[127], 0x0A);
  char scan[14];
  wifi_chip_scan_payload(171, scan);
  EXPECT_EQ(std::string(scan, 14), "SCAN,000000AB,");
  EXPECT_EQ(wifi_chip_format_line(reinterpret_cast<uint8_t *>(scan), 14, line), 20u);
  wifi_chip_scan_payload(0xDEADBEEF, scan);
  EXPECT_EQ(std::string(scan, 14), "SCAN,DEADBEEF,");
  EXPECT_EQ(wifi_chip_strncasecmp("aps=", "APS=", 4), 0);
  EXPECT_LT(wifi_chip_strncasecmp("APR=", "APS=", 4), 0);
  EXPECT_EQ(wifi_chip_strncasecmp("abc", "xyz", 0), 0);
  // The lookup gives the tag's index whatever its case, and -1 for an unknown tag or one shorter
  // than four characters.
  EXPECT_EQ(wifi_reply_tag_lookup("mac=", 4), 0);
  EXPECT_EQ(wifi_reply_tag_lookup("APS=", 4), 1);
  EXPECT_EQ(wifi_reply_tag_lookup("APS", 3), -1);
  EXPECT_EQ(wifi_reply_tag_lookup("XYZ=", 4), -1);
}

TEST(WifiChip, ReplyFramesInAnyCutsAndBadFramesCostNothingBehindThem) {
  wifi_pos_link.cb = &kCb;
  const std::vector<uint8_t> mac = frame("MAC=", {1, 2, 3, 4, 5, 6});
  const std::vector<uint8_t> good = aps(171, 2, 2, -40);
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    // A cut that doesn't divide the stream leaves a shorter last piece: 28 bytes cut by 5 arrive
    // as five pieces of 5 and one of 3.
    size_t cut;  // delivered in pieces of this size (0: whole)
    std::vector<std::string> expect;
  } const cases[] = {
      {"a MAC frame", mac, 0, {"mode 0 0 1 6"}},
      {"byte by byte", good, 1, {"scan 171 0 2 -40 -40"}},
      {"two frames in one delivery", cat({mac, good}), 0, {"mode 0 0 1 6", "scan 171 0 2 -40 -40"}},
      {"noise before a frame", cat({{'g', 'a', 0x03, 0xFF}, mac}), 3, {"mode 0 0 1 6"}},
      {"an unknown tag, then a frame", cat({frame("XYZ=", {1, 2}), mac}), 0, {"mode 0 0 1 6"}},
      {"a wrong end byte, then a frame", cat({{0x02, 'M', 'A', 'C', '=', 6, 0, 1, 2, 3, 4, 5, 6, 0x55}, mac}), 5,
       {"mode 0 0 1 6"}},
      {"a length beyond the bound, then a frame", cat({{0x02, 'A', 'P', 'S', '=', 0xFF, 0xFF}, mac}), 0,
       {"mode 0 0 1 6"}},
      {"an APS count beyond its payload is ignored", cat({aps(1, 5, 2, -50), good}), 7, {"scan 171 0 2 -40 -40"}},
      {"a short APS payload is ignored", cat({frame("APS=", {'0', '0'}), mac}), 0, {"mode 0 0 1 6"}},
      {"a MAC of 5 bytes is ignored", cat({frame("MAC=", {1, 2, 3, 4, 5}), mac}), 0, {"mode 0 0 1 6"}},
  };
  // Each bad frame is followed by a good one, so a case also shows that the parser finds its way
  // back to the next frame start.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The parser keeps partial frames between calls, so without this reset the remains of one case
    // could spill into the next.
    wifi_reply_frame_reset();
    g_seen.events.clear();
    const size_t step = c.cut ? c.cut : c.bytes.size();
    for (size_t at = 0; at < c.bytes.size(); at += step)
      wifi_reply_frame_parse((uint32_t)std::min(step, c.bytes.size() - at), c.bytes.data() + at);
    EXPECT_EQ(g_seen.events, c.expect);
  }
  wifi_pos_link.cb = nullptr;
}

}  // namespace
