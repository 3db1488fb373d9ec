// The G-Link log filter, for debugging: which lines of "G-LINK ULOG" are
// written at all.
//
// Off (the default), every channel event is logged. On, channel events are
// logged only for the one channel it matched: the first channel of the
// filter's name on the filter's host that is added successfully is
// recorded with its ids, and when that channel is freed the filter forgets
// it and its host index goes back to -1, so no later channel matches until
// the filter is set again. Events that name no channel (transport
// registration, link up) are always logged.
//
// Transport-internal events ("GLINK_EVENT_XPORT_INTERNAL") are logged only
// when their transport's bit is in the mask (bit 0 "RPM", bit 1 "SMEM"; a
// transport without a bit is not logged) and, with the filter on, when the
// transport's remote host is the filter's host. The default mask logs the
// shared-memory transport's events and leaves out the RPM transport's,
// which would otherwise fill the ring with every request of the power
// processor.
//
// Locking: the record is guarded by its own leaf mutex, taken only while
// the filter is on or a channel is matched; the flags are read without it.
#include <atomic>
#include <cstring>

#include "glink_internal.h"

namespace {

constexpr uint32_t kDefaultXportMask = GLINK_LOG_FILTER_XPORT_DEFAULT;
constexpr int32_t kNoHost = -1;
constexpr uint32_t kXportBitRpm = 0x1u, kXportBitSmem = 0x2u;

struct glink_log_filter_type {
  std::atomic<uint8_t> enabled{0};
  char name[GLINK_CH_NAME_LEN] = {};
  uint32_t lcid = 0, rcid = 0;
  int32_t host = kNoHost;
  const glink_channel_ctx *matched = nullptr;
  std::atomic<uint32_t> xport_mask{kDefaultXportMask};
};
glink_log_filter_type glink_log_filter;
zelt_lazy_pimutex g_filter_lock;

uint32_t xport_bit(const char *xport) {
  if (xport == nullptr) return 0;
  if (std::strcmp(xport, "RPM") == 0) return kXportBitRpm;
  if (std::strcmp(xport, "SMEM") == 0) return kXportBitSmem;
  return 0;
}

int32_t host_of(const glink_channel_ctx *ch) {
  if (ch == nullptr || ch->if_ptr == nullptr) return kNoHost;
  return static_cast<int32_t>(glink_host_index(ch->if_ptr->glink_core_priv->remote));
}

}  // namespace

bool glink_log_filter_pass(const char *event, const char *channel, const char *xport, const char *host) {
  glink_log_filter_type &f = glink_log_filter;
  const bool on = f.enabled.load(std::memory_order_acquire) != 0;
  if (event != nullptr && std::strcmp(event, "GLINK_EVENT_XPORT_INTERNAL") == 0) {
    if ((f.xport_mask.load(std::memory_order_relaxed) & xport_bit(xport)) == 0) return false;
    if (!on) return true;
    zelt_pimutex_guard g(g_filter_lock.get());
    return f.host != kNoHost && static_cast<int32_t>(glink_host_index(host)) == f.host;
  }
  if (!on || channel == nullptr || channel[0] == 0) return true;
  zelt_pimutex_guard g(g_filter_lock.get());
  return f.matched != nullptr && std::strcmp(channel, f.name) == 0 &&
         static_cast<int32_t>(glink_host_index(host)) == f.host;
}

void glink_log_filter_added(const glink_channel_ctx *ch) {
  glink_log_filter_type &f = glink_log_filter;
  if (!f.enabled.load(std::memory_order_acquire)) return;
  zelt_pimutex_guard g(g_filter_lock.get());
  if (f.host == kNoHost || std::strcmp(ch->name, f.name) != 0 || host_of(ch) != f.host) return;
  f.matched = ch;
  f.lcid = ch->lcid;
  f.rcid = ch->rcid;
}

void glink_log_filter_freed(const glink_channel_ctx *ch) {
  glink_log_filter_type &f = glink_log_filter;
  if (!f.enabled.load(std::memory_order_acquire)) return;
  zelt_pimutex_guard g(g_filter_lock.get());
  if (f.matched != ch) return;
  f.matched = nullptr;
  f.host = kNoHost;
}

extern "C" int glink_log_filter_set(const char *channel, const char *remote_ss, uint32_t xport_mask) {
  glink_log_filter_type &f = glink_log_filter;
  if (channel != nullptr) {
    const uint32_t host = glink_host_index(remote_ss);
    if (host >= GLINK_NUM_HOSTS || std::strlen(channel) >= GLINK_CH_NAME_LEN) return -1;
    zelt_pimutex_guard g(g_filter_lock.get());
    std::strcpy(f.name, channel);
    f.host = static_cast<int32_t>(host);
    f.matched = nullptr;
    f.lcid = f.rcid = 0;
    f.enabled.store(1, std::memory_order_release);
  } else {
    zelt_pimutex_guard g(g_filter_lock.get());
    f.enabled.store(0, std::memory_order_release);
    f.name[0] = 0;
    f.host = kNoHost;
    f.matched = nullptr;
    f.lcid = f.rcid = 0;
  }
  f.xport_mask.store(xport_mask, std::memory_order_relaxed);
  return 0;
}
