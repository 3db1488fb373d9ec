// A diagnostic port held in memory, for whatever boots the image in-process
// (image tests, the diagnostic fuzz target): installed before the boot (the
// diagnostic task opens it at start-up), it keeps everything the service
// sends in g_out and hands the service's receive callback to g_rx.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "diag.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace testsupport::diagcap {

inline std::mutex g_out_lock;
inline std::vector<uint8_t> g_out;
inline diagcomm_rx_cb g_rx = nullptr;
// The receive callback is handed over by one boot's open: until the next
// boot opens the port, a request has nowhere to go.
[[maybe_unused]] inline const int g_boot_reset = zelt_boot_reset_add([] { g_rx = nullptr; });

inline int cap_open(diagcomm_rx_cb rx) {
  g_rx = rx;
  return 0;
}
inline uint32_t cap_tx(const uint8_t *d, uint32_t n) {
  std::lock_guard<std::mutex> g(g_out_lock);
  g_out.insert(g_out.end(), d, d + n);
  return n;
}
inline uint32_t cap_room() { return 1u << 20; }
inline int cap_connected() { return 1; }
inline void cap_close() {}
inline const diagcomm_port_ops kCapture = {cap_open, cap_tx, cap_room, cap_connected, cap_close};

// Registered before the image boots.
struct InstallPort {
  InstallPort() { diagcomm_port_set(&kCapture); }
};
inline const InstallPort g_install;

// The framed form of one request.
inline std::vector<uint8_t> frame(const std::vector<uint8_t> &p) {
  std::vector<uint8_t> out(diag_hdlc_bound((uint32_t)p.size()));
  out.resize(diag_hdlc_encode(p.data(), (uint32_t)p.size(), out.data(), (uint32_t)out.size()));
  return out;
}

// Decodes every whole frame captured so far (and forgets them).
inline std::vector<std::vector<uint8_t>> take_packets() {
  std::vector<uint8_t> raw;
  {
    std::lock_guard<std::mutex> g(g_out_lock);
    raw.swap(g_out);
  }
  std::vector<std::vector<uint8_t>> pkts;
  uint8_t buf[DIAG_RX_BUF_SIZE];
  diag_hdlc_decode_type d{};
  d.src_ptr = raw.data();
  d.src_size = (uint32_t)raw.size();
  d.dest_ptr = buf;
  d.dest_size = sizeof buf;
  while (d.src_idx < d.src_size)
    if (diag_unframe_pkt(&d)) {
      pkts.emplace_back(buf, buf + d.dest_idx);
      d.dest_idx = 0;
    }
  return pkts;
}

// Sends a request and collects what comes out in the next 20 ms (on a
// kernel thread of the booted image).
inline std::vector<std::vector<uint8_t>> exchange(const std::vector<uint8_t> &req) {
  // The port opens once the port map has assigned it.
  for (int i = 0; i < 1000 && !g_rx; i++) zelt_sleep(1);
  take_packets();
  std::vector<uint8_t> f = frame(req);
  g_rx(f.data(), (uint32_t)f.size());
  zelt_sleep(20);
  return take_packets();
}

}  // namespace testsupport::diagcap
