// The Wi-Fi chip's reply frames: cut from the bytes "Brenna Thread" hands
// over (a frame may arrive in several pieces, or several in one) and given
// to the link's handler of their tag. Only "Brenna Thread" calls in, so the
// assembly buffer needs no lock.
#include <cstring>
#include <vector>

#include "wifi_chip.h"

namespace {

struct ReplyTag {
  const char *tag;
  int length;
  void (*handler)(const uint8_t *payload, uint16_t length);
};

constexpr ReplyTag kReplies[] = {
    {"MAC=", 4, wifi_pos_on_mac},
    {"APS=", 4, wifi_pos_on_aps},
    {nullptr, 0, nullptr},
};

constexpr size_t kTagBytes = 4;
constexpr size_t kHeadBytes = 1 + kTagBytes + 2;  // STX, tag, length

std::vector<uint8_t> g_pending;  // bytes of frames not yet complete
uint32_t g_dropped = 0;

// Drops the byte at the front (a bad frame's STX) and everything up to the
// next STX.
void resync() {
  g_dropped++;
  size_t i = 1;
  while (i < g_pending.size() && g_pending[i] != WIFI_CHIP_STX) i++;
  g_pending.erase(g_pending.begin(), g_pending.begin() + (ptrdiff_t)i);
}

}  // namespace

extern "C" {

int wifi_chip_strncasecmp(const char *a, const char *b, int n) {
  for (int i = 0; i < n; i++) {
    int ca = (unsigned char)a[i], cb = (unsigned char)b[i];
    if (ca >= 'a' && ca <= 'z') ca -= 'a' - 'A';
    if (cb >= 'a' && cb <= 'z') cb -= 'a' - 'A';
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

int wifi_reply_tag_lookup(const char *text, int length) {
  for (int i = 0; kReplies[i].tag != nullptr; i++)
    if (length >= kReplies[i].length && wifi_chip_strncasecmp(text, kReplies[i].tag, kReplies[i].length) == 0)
      return i;
  return -1;
}

void wifi_reply_frame_reset(void) { g_pending.clear(); }
uint32_t wifi_reply_frames_dropped(void) { return g_dropped; }

void wifi_reply_frame_parse(uint32_t count, const uint8_t *buffer) {
  if (buffer == nullptr || count == 0) return;
  g_pending.insert(g_pending.end(), buffer, buffer + count);
  for (;;) {
    size_t start = 0;
    while (start < g_pending.size() && g_pending[start] != WIFI_CHIP_STX) start++;
    if (start > 0) {
      g_dropped++;  // noise before a frame
      g_pending.erase(g_pending.begin(), g_pending.begin() + (ptrdiff_t)start);
    }
    if (g_pending.size() < kHeadBytes) return;
    const int entry = wifi_reply_tag_lookup(reinterpret_cast<const char *>(&g_pending[1]), (int)kTagBytes);
    const size_t length = (size_t)g_pending[5] | (size_t)g_pending[6] << 8;
    if (entry < 0 || length > WIFI_CHIP_FRAME_MAX) {
      resync();
      continue;
    }
    if (g_pending.size() < kHeadBytes + length + 1) return;  // the rest is still coming
    if (g_pending[kHeadBytes + length] != WIFI_CHIP_ETX) {
      resync();
      continue;
    }
    // The handler gets its own copy: it may run long, and the pending bytes
    // are the parser's.
    std::vector<uint8_t> payload(g_pending.begin() + kHeadBytes, g_pending.begin() + (ptrdiff_t)(kHeadBytes + length));
    g_pending.erase(g_pending.begin(), g_pending.begin() + (ptrdiff_t)(kHeadBytes + length + 1));
    kReplies[entry].handler(payload.data(), (uint16_t)length);
  }
}

}  // extern "C"
