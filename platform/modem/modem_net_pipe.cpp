// The modem's end of the packet pipe (hw/pkt_pipe.h): the transport that
// carries the data links' packets between the module and the packet
// bridge until the DMA multiplexer path does.
//
// Out: the doorbell listener runs on the ringing kernel thread, so it only
// marks the links, takes the busy count and wakes the pipe's host thread
// ("the modem's DMA"), which empties each rung link's transmit ring, checks
// each frame's 4-byte multiplexing header (pad count, channel = link + 1,
// padded length) and hands the IP packet to the bridge. A frame whose
// header does not describe it is dropped and counted on the link.
// In: the bridge's receiver frames each packet the same way onto the
// link's receive ring (which raises the module's interrupt); a full ring
// drops it. Link state: the bridge's state listener writes the status
// block.
//
// g_lock (a leaf) guards the rung mask and the busy flag.
#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "hw/host_thread.h"
#include "hw/hw.h"
#include "hw/pkt_pipe.h"
#include "modem/modem_net.h"
#include "modem_internal.h"

namespace {

std::mutex g_lock;
uint32_t g_rung = 0;
bool g_busy = false;
int g_wake = -1;
std::atomic<bool> g_started{false};

static_assert(modem_net::kLinkCount == HW_PKT_PIPE_LINKS);
static_assert(HW_PKT_PIPE_MUX_HEADER_BYTES + modem_net::kMaxPacketBytes + 3 <= HW_PKT_PIPE_SLOT_BYTES - 4);

void doorbell(void *, uint32_t link) {
  bool take = false;
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_rung |= 1u << link;
    if (!g_busy) g_busy = take = true;
  }
  if (take) hw_device_busy(+1);
  const uint64_t one = 1;
  if (write(g_wake, &one, sizeof one) < 0) {
    // Saturated: the thread is awake anyway.
  }
}

// The IP packet inside a frame, or false when the header does not fit it.
bool unframe(uint32_t link, const uint8_t *f, int32_t n, const uint8_t *&ip, uint32_t &len) {
  if (n < static_cast<int32_t>(HW_PKT_PIPE_MUX_HEADER_BYTES) + 1) return false;
  const uint32_t pad = f[0] & 0x3Fu, channel = f[1], padded = uint32_t(f[2]) << 8 | f[3];
  if (channel != link + 1 || pad > 3 || padded % 4 != 0 || padded <= pad ||
      padded > static_cast<uint32_t>(n) - HW_PKT_PIPE_MUX_HEADER_BYTES)
    return false;
  ip = f + HW_PKT_PIPE_MUX_HEADER_BYTES;
  len = padded - pad;
  return true;
}

void pipe_loop() {
  hw_host_thread_begin("modem_net_pipe");
  uint8_t buf[HW_PKT_PIPE_SLOT_BYTES];
  for (;;) {
    pollfd p = {g_wake, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    uint64_t v;
    if (read(g_wake, &v, sizeof v) < 0) {
      // Already drained.
    }
    for (;;) {
      uint32_t rung;
      {
        std::lock_guard<std::mutex> g(g_lock);
        rung = g_rung;
        g_rung = 0;
        if (rung == 0) {
          // Every packet is with the bridge now, which holds its own count.
          g_busy = false;
          break;
        }
      }
      for (uint32_t l = 0; l < HW_PKT_PIPE_LINKS; l++) {
        if (!(rung & (1u << l))) continue;
        for (int32_t n; (n = hw_pkt_pipe_far_take(l, buf, sizeof buf)) >= 0;) {
          const uint8_t *ip;
          uint32_t len;
          if (unframe(l, buf, n, ip, len))
            modem_net::from_module(static_cast<int>(l), ip, len);
          else
            modem_net::drop_from_module(static_cast<int>(l));
        }
      }
    }
    hw_device_busy(-1);
  }
}

// Runs on a link's host thread; one buffer per call keeps it reentrant
// across links.
bool to_module(void *, int link, const uint8_t *packet, size_t size) {
  const uint32_t pad = (4 - size % 4) % 4;
  const uint32_t padded = static_cast<uint32_t>(size) + pad;
  const uint8_t header[HW_PKT_PIPE_MUX_HEADER_BYTES] = {static_cast<uint8_t>(pad), static_cast<uint8_t>(link + 1),
                                                        static_cast<uint8_t>(padded >> 8),
                                                        static_cast<uint8_t>(padded)};
  uint8_t body[modem_net::kMaxPacketBytes + 3] = {};
  std::memcpy(body, packet, size);
  return hw_pkt_pipe_far_put(static_cast<uint32_t>(link), header, sizeof header, body, padded) == 0;
}

void state(void *, int link, bool up, const modem_net::AddressPlan &p) {
  hw_pkt_pipe_far_status6(static_cast<uint32_t>(link), p.address6, p.gateway6);
  hw_pkt_pipe_far_status(static_cast<uint32_t>(link), up, p.address, p.netmask, p.gateway, p.mtu);
}

}  // namespace

namespace modem_internal {

void net_pipe_start(bool data) {
  if (g_started.exchange(true)) return;
  hw_pkt_pipe_install();
  g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (data)
    for (int l = 0; l < modem_net::kLinkCount; l++) modem_net::set_receiver(l, to_module, nullptr);
  modem_net::set_state_listener(state, nullptr);
  hw_pkt_pipe_far_listen(doorbell, nullptr);
  // The pipe's thread lives for the process, like the router's.
  std::thread(pipe_loop).detach();
}

}  // namespace modem_internal
