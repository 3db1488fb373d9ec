// A diagnostic port held in memory, for whatever boots the image in-process
// (image tests, the diagnostic fuzz target): installed before the boot (the
// diagnostic task opens it at start-up), it keeps everything the service
// sends in g_out and hands the service's receive callback to g_rx.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "diag.h"

namespace testsupport::diagcap {

inline std::mutex g_out_lock;
inline std::vector<uint8_t> g_out;
inline diagcomm_rx_cb g_rx = nullptr;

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

}  // namespace testsupport::diagcap
