// The frame handlers and timer expiries of the Wi-Fi positioning link.
// The link driver cuts the chip's frames ("MAC=" its address once it is
// on, "APS=" a scan's results) and calls the handlers on its receive path;
// the expiries run on the kernel-layer timers' deferred thread. Each ends
// the link's one timer. A frame that does not add up is ignored and
// changes nothing.
//
// "APS=" payload: the request id (8 hexadecimal characters), the scan
// header (6 bytes), the entry count (u8), then 41-byte entries whose
// second byte the chip sends raised by 96.
#include <cstdlib>
#include <cstring>

#include "hosted.h"

extern "C" {
wifi_pos_link_state wifi_pos_link = {};
}

namespace {

constexpr size_t kIdChars = 8;
constexpr size_t kApsFixed = kIdChars + WIFI_POS_SCAN_HEADER_BYTES + 1;  // 15
constexpr uint8_t kEntryByteOffset = 96;

wifi_pos_event_cb event_cb() { return wifi_pos_link.cb ? wifi_pos_link.cb->event : nullptr; }
wifi_pos_scan_cb scan_cb() { return wifi_pos_link.cb ? wifi_pos_link.cb->scan : nullptr; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" {

uint32_t hex8_to_u32(const char *text) {
  uint32_t v = 0;
  int digit = 0;
  for (size_t i = 0; i < kIdChars; i++) {
    const int d = hex_digit(text[i]);
    if (d >= 0) digit = d;
    v = v << 4 | (uint32_t)digit;
  }
  return v;
}

void wifi_pos_timer_release(zelt_timer_t *t) {
  if (!t || !*t) return;
  zelt_timer_stop(*t);
  zelt_timer_delete(*t);
  *t = nullptr;
}

void wifi_pos_on_mac(const uint8_t *payload, uint16_t length) {
  if (!payload || length != WIFI_POS_ADDR_BYTES) return;
  wifi_pos_timer_release(&wifi_pos_link.timer);
  wifi_pos_link.state = WIFI_POS_ON;
  std::memcpy(wifi_pos_link.address, payload, WIFI_POS_ADDR_BYTES);
  if (wifi_pos_event_cb cb = event_cb()) cb(wifi_pos_link.context, 0, 1, wifi_pos_link.address);
}

void wifi_pos_on_aps(const uint8_t *payload, uint16_t length) {
  // Nothing is read from a payload shorter than its fixed part.
  if (!payload || length < kApsFixed) return;
  const uint32_t id = hex8_to_u32(reinterpret_cast<const char *>(payload));
  uint8_t header[WIFI_POS_SCAN_HEADER_BYTES];
  std::memcpy(header, payload + kIdChars, sizeof header);
  const uint8_t count = payload[kIdChars + WIFI_POS_SCAN_HEADER_BYTES];
  if ((uint32_t)count * WIFI_POS_SCAN_ENTRY_BYTES != (uint16_t)(length - kApsFixed)) return;
  uint8_t *entries = nullptr;
  if (count) {
    entries = static_cast<uint8_t *>(std::malloc((size_t)count * WIFI_POS_SCAN_ENTRY_BYTES));
    if (!entries) return;  // dropped whole: the scan timer still ends the scan
    std::memcpy(entries, payload + kApsFixed, (size_t)count * WIFI_POS_SCAN_ENTRY_BYTES);
    for (uint32_t i = 0; i < count; i++) entries[i * WIFI_POS_SCAN_ENTRY_BYTES + 1] -= kEntryByteOffset;
  }
  wifi_pos_timer_release(&wifi_pos_link.timer);
  if (wifi_pos_scan_cb cb = scan_cb()) cb(id, 0, header, count, entries);
  wifi_pos_link.scan_pending = 0;
  std::free(entries);
}

void wifi_pos_off_timeout(void) {
  wifi_pos_link.state = WIFI_POS_OFF;
  if (wifi_pos_event_cb cb = event_cb()) cb(wifi_pos_link.context, 0, 0, nullptr);
  wifi_pos_timer_release(&wifi_pos_link.timer);
}

void wifi_pos_on_timeout(void) {
  if (wifi_pos_link.state != WIFI_POS_ON) {
    wifi_pos_link.state = WIFI_POS_OFF;
    if (wifi_pos_link.power_off) wifi_pos_link.power_off();
    if (wifi_pos_event_cb cb = event_cb()) cb(wifi_pos_link.context, 1, 0, nullptr);
  }
  wifi_pos_timer_release(&wifi_pos_link.timer);
}

void wifi_pos_scan_timeout(void) {
  if (wifi_pos_link.scan_pending == 1) {
    if (wifi_pos_scan_cb cb = scan_cb()) cb(wifi_pos_link.context, 1, nullptr, 0, nullptr);
    wifi_pos_link.scan_pending = 0;
  }
  wifi_pos_timer_release(&wifi_pos_link.timer);
}

}  // extern "C"
