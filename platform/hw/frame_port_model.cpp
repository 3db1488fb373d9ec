// Ethernet frame port model (hw/frame_port.h): registers, two rings in
// shared RAM, and a host thread that moves frames between the rings and a
// TAP device.
//
// State: the TAP descriptor and the thread are set once by
// configure_host; the counters and the busy flag are under g_lock, a
// leaf (interrupts are raised and busy changes made after it is dropped).
// The rings need no lock: the firmware is their transmit producer and
// receive consumer, the host thread the other end of each.
#include "hw/frame_port.h"

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "hw/host_thread.h"
#include "hw/host_tun.h"
#include "hw/hw.h"
#include "hw/pkt_ring.h"
#include "run/control.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRegWindow = 0x1000u;
// The USB Ethernet function's MAC address (locally administered).
constexpr uint8_t kMac[6] = {0x02, 0x1A, 0x11, 0x00, 0x00, 0x10};
constexpr int kAnswerGraceMs = 20;
constexpr int kReadsPerWake = 64;
static_assert(HW_FRAME_PORT_RX_RING - HW_FRAME_PORT_TX_RING >=
              HW_PKT_RING_HEADER_BYTES + HW_FRAME_PORT_SLOTS * HW_FRAME_PORT_SLOT_BYTES);
static_assert(HW_FRAME_PORT_PHYS_BASE + HW_FRAME_PORT_AREA_BYTES - HW_FRAME_PORT_RX_RING >=
              HW_PKT_RING_HEADER_BYTES + HW_FRAME_PORT_SLOTS * HW_FRAME_PORT_SLOT_BYTES);

std::mutex g_lock;
hw_frame_port_stats g_stats{};
bool g_busy = false;
Clock::time_point g_grace_until{};
int g_tap = -1;
int g_wake = -1;

uint8_t *ring(uint32_t pa) { return static_cast<uint8_t *>(hw_phys_ptr(pa, HW_PKT_RING_HEADER_BYTES)); }

void power_on() {
  hw_pkt_ring_format(ring(HW_FRAME_PORT_TX_RING), HW_FRAME_PORT_SLOTS, HW_FRAME_PORT_SLOT_BYTES);
  hw_pkt_ring_format(ring(HW_FRAME_PORT_RX_RING), HW_FRAME_PORT_SLOTS, HW_FRAME_PORT_SLOT_BYTES);
}

uint32_t reg_read(void *, uint32_t offset) {
  switch (offset) {
    case HW_FRAME_PORT_PRESENT:
      return g_tap >= 0 ? 1u : 0u;
    case HW_FRAME_PORT_MAC_LO:
      return uint32_t(kMac[0]) | uint32_t(kMac[1]) << 8 | uint32_t(kMac[2]) << 16 | uint32_t(kMac[3]) << 24;
    case HW_FRAME_PORT_MAC_HI:
      return uint32_t(kMac[4]) | uint32_t(kMac[5]) << 8;
    default:
      return 0;
  }
}

void reg_write(void *, uint32_t offset, uint32_t value) {
  if (offset != HW_FRAME_PORT_DOORBELL || value == 0 || g_wake < 0) return;
  bool take = false;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_busy) g_busy = take = true;
  }
  if (take) hw_device_busy(+1);
  const uint64_t one = 1;
  if (write(g_wake, &one, sizeof one) < 0) {
    // The counter is saturated: the thread is awake anyway.
  }
}

void host_loop() {
  hw_host_thread_begin("hw_frame_port");
  uint8_t buf[HW_FRAME_PORT_SLOT_BYTES];
  uint8_t *tx = ring(HW_FRAME_PORT_TX_RING), *rx = ring(HW_FRAME_PORT_RX_RING);
  bool tap_gone = false;  // the TAP's interface went away: its descriptor only errs now
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> g(g_lock);
      if (g_busy) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_grace_until - Clock::now());
        timeout = static_cast<int>(std::max<long long>(left.count(), 0) + 1);
      }
    }
    pollfd p[2] = {{tap_gone ? -1 : g_tap, POLLIN, 0}, {g_wake, POLLIN, 0}};
    if (poll(p, 2, timeout) < 0 && errno != EINTR) return;
    if (p[1].revents & POLLIN) {
      uint64_t v;
      if (read(g_wake, &v, sizeof v) < 0) {
        // Already drained.
      }
    }
    // The module's frames out to the TAP.
    for (int32_t n; (n = hw_pkt_ring_take(tx, buf, sizeof buf)) >= 0;) {
      const bool sent = n > 0 && write(g_tap, buf, static_cast<size_t>(n)) == n;
      std::lock_guard<std::mutex> g(g_lock);
      if (sent) {
        g_stats.tx_frames++;
        g_grace_until = Clock::now() + std::chrono::milliseconds(kAnswerGraceMs);
      } else {
        g_stats.tx_drops++;
      }
    }
    // The LAN's frames in.
    bool raise = false;
    for (int i = 0; i < kReadsPerWake && (p[0].revents & POLLIN); i++) {
      const ssize_t n = read(g_tap, buf, sizeof buf);
      if (n <= 0) {
        tap_gone = n == 0 || (errno != EAGAIN && errno != EINTR);
        break;
      }
      const bool put = hw_pkt_ring_put(rx, buf, static_cast<uint32_t>(n)) == 0;
      raise = raise || put;
      std::lock_guard<std::mutex> g(g_lock);
      put ? g_stats.rx_frames++ : g_stats.rx_drops++;
    }
    if (raise) hw_intc_raise(HW_FRAME_PORT_IRQ);
    bool release = false;
    {
      std::lock_guard<std::mutex> g(g_lock);
      if (g_busy && hw_pkt_ring_used(tx) == 0 && Clock::now() >= g_grace_until) {
        g_busy = false;
        release = true;
      }
    }
    if (release) hw_device_busy(-1);
  }
}

}  // namespace

extern "C" {

void hw_frame_port_install(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    hw_phys_add_ram(HW_FRAME_PORT_PHYS_BASE, HW_FRAME_PORT_AREA_BYTES);
    hw_mmio_add(HW_FRAME_PORT_REG_BASE, kRegWindow, reg_read, reg_write, nullptr);
    hw_power_on_hook_add(power_on);
    power_on();
  });
}

int hw_frame_port_configure_host(const char *spec) {
  const std::string s = spec ? spec : "";
  if (s == "none") return 0;
  if (s.rfind("tap:", 0) != 0 || g_tap >= 0) {
    std::fprintf(stderr, "frame port: host side is tap:IFNAME or none, once\n");
    return -1;
  }
  char why[160];
  const int fd = hw_host_tun_open(s.c_str() + 4, 1, why, sizeof why);
  if (fd < 0) {
    std::fprintf(stderr, "frame port: %s\n", why);
    return -1;
  }
  hw_frame_port_install();
  g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  g_tap = fd;
  // The thread lives for the process, as the TAP does.
  std::thread(host_loop).detach();
  return 0;
}

void hw_frame_port_get_stats(hw_frame_port_stats *out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(g_lock);
  *out = g_stats;
}

void hw_frame_port_register_control_commands(void) {
  control::register_command("ecm", "USB Ethernet frame port: ecm stats",
                            [](const std::vector<std::string> &args, std::string &error) -> std::string {
                              if (args.size() != 1 || args[0] != "stats") {
                                error = "usage: ecm stats";
                                return "";
                              }
                              hw_frame_port_stats s;
                              hw_frame_port_get_stats(&s);
                              return "\"present\":" + std::string(g_tap >= 0 ? "true" : "false") +
                                     ",\"tx\":{\"frames\":" + std::to_string(s.tx_frames) + ",\"drops\":" +
                                     std::to_string(s.tx_drops) + "},\"rx\":{\"frames\":" +
                                     std::to_string(s.rx_frames) + ",\"drops\":" + std::to_string(s.rx_drops) +
                                     "}";
                            });
}

}  // extern "C"
