// Modem restarts while the image runs on: after each one the identity
// request answers again, and ten of them leave the modem transport's
// channel records and the heap's use as they were.
#include <algorithm>
#include <cstdint>
#include <string>

#include "glink.h"
#include "memheap.h"
#include "services_fixture.h"
#include "ymra_info.h"

namespace {

// The heap's use once the image is quiet: the least of a few samples
// 50 ms apart, so a message still in flight (freed by its transmit done a
// moment later) does not count.
uint32_t heap_used_settled() {
  uint32_t least = UINT32_MAX;
  for (int i = 0; i < 6; i++) {
    zelt_sleep(5);  // 10 ms kernel ticks
    mem_heap_stats s{};
    mem_heap_stats_get(mem_default_heap(), &s);
    least = std::min(least, s.used_bytes);
  }
  return least;
}

std::string glink_errors() {
  std::string out(2048, '\0');
  out.resize(glink_log_snapshot(1, out.data(), out.size()));
  return out;
}

void expect_identity(const char *when) {
  YMRA_INFO_HANDLE *h = nullptr;
  ASSERT_EQ(1, ymra_info_init(&h)) << when;
  char *text = nullptr;
  EXPECT_EQ(1, ymra_info_get(h, YMRA_INFO_IMEI, &text)) << when;
  EXPECT_STREQ("356938035643809", text ? text : "") << when;
  ymra_info_deinit(h);
}

// The first restart is a warm-up: free lists that are kept for good (the
// transport's command nodes, the channel layer's command buffers) reach
// their size there. A few small records may be there or not at either end
// (the system monitor's client of the modem's subsystem control, looked up
// again after a restart only when its guard time allows; a 324-byte block
// seen either way under load; together 560 bytes once on a loaded
// machine); a leak of one block per restart, the smallest receive buffer
// 184 bytes, moves the figure by ten times that, 1,840 bytes.
constexpr int64_t kOneRecordBytes = 1024;
TEST(ModemRestartImage, IdentityAnswersAgainAndTenRestartsKeepChannelsAndHeap) {
  svctest::in_image([] {
    expect_identity("before");
    ASSERT_NE(std::string::npos, svctest::restart_modem(20).find("\"powerup\":true")) << glink_errors();
    expect_identity("after the first restart");
    const uint32_t channels = xport_smem_channel_count();
    EXPECT_GT(channels, 0u);
    const uint32_t used = heap_used_settled();
    for (int i = 0; i < 10; i++) {
      const std::string r = svctest::restart_modem(20);
      ASSERT_NE(std::string::npos, r.find("\"powerup\":true")) << i << ": " << r << "\n" << glink_errors();
      expect_identity("after a restart");
    }
    EXPECT_EQ(channels, xport_smem_channel_count());
    // Only growth is a leak: a block that was in flight at the first sample
    // (a forwarded diagnostic datagram, a message awaiting its transmit
    // done) can make the second figure the smaller one.
    const int64_t grown = (int64_t)heap_used_settled() - used;
    EXPECT_LE(grown, kOneRecordBytes) << "heap use " << used << " -> " << used + grown;
  });
}

}  // namespace
