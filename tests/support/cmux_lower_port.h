// The multiplexer's lower port held in memory, and AT channels that answer
// as the AT engine would: what the multiplexer's unit tests and its fuzz
// target run it over. The host's bytes wait in host_to_module until the
// multiplexer reads them (send() raises the lower port's receive event);
// what the module writes collects in module_to_host.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "cmux.h"
#include "vsd.h"

namespace cmux_lower {

struct State {
  std::deque<uint8_t> host_to_module;
  std::vector<uint8_t> module_to_host;
  int tx_free = 1 << 20;
  int line_dcd = -1, line_ring = -1;  // last levels set (2 keeps a line)
  int restore_calls = 0, restore_count = 0, restore_flow = -1;
  std::map<int, std::string> rx_text;     // per DLCI, what the AT side read
  std::map<int, std::vector<int>> events;  // per DLCI, events seen
};
inline State g;

inline int at_port_type(int at_port) { return at_port == 1 ? 1 : 0; }
inline int read(int, uint8_t *buf, int max) {
  int n = 0;
  while (n < max && !g.host_to_module.empty()) {
    buf[n++] = g.host_to_module.front();
    g.host_to_module.pop_front();
  }
  return n;
}
inline int write(int, const uint8_t *d, int n) {
  g.module_to_host.insert(g.module_to_host.end(), d, d + n);
  return n;
}
inline int tx_free(int) { return g.tx_free; }
// The serial layer reports what is still waiting once reception resumes.
inline void rx_resume(int) {
  if (!g.host_to_module.empty()) CMUX_LowerPortEvent(0, static_cast<int>(g.host_to_module.size()));
}
inline int tx_pending(int) { return 0; }
inline int set_event_cb(int, int (*)(int, int)) { return 0; }
inline int line_control(int, int, int, int dcd, int ring) {
  if (dcd != 2) g.line_dcd = dcd;
  if (ring != 2) g.line_ring = ring;
  return 0;
}
inline int port_ioctl(int port_type, int request, int, uintptr_t *) { return port_type * 1000 + request; }
inline int restore(int count, int flow) {
  g.restore_calls++;
  g.restore_count = count;
  g.restore_flow = flow;
  return 1;
}

// The AT side of a channel: reads what arrives and answers each "AT\r".
template <int Dlci>
int answering_channel(int event, int) {
  g.events[Dlci].push_back(event);
  if (event != CMUX_EV_RX_DATA) return 0;
  std::string &text = g.rx_text[Dlci];
  char buf[512];
  int n;
  while ((n = CMUX_QueueOut(Dlci, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  size_t pos;
  while ((pos = text.find("AT\r")) != std::string::npos) {
    text.erase(pos, 3);
    static const char ok[] = "\r\nOK\r\n";
    CMUX_Write(Dlci, ok, sizeof ok - 1, 0);
  }
  if (text.size() > 4096) text.clear();  // no line end in sight: nothing to answer
  return 0;
}
// A channel that only counts (the test reads the ring itself).
template <int Dlci>
int passive_channel(int event, int) {
  g.events[Dlci].push_back(event);
  return 0;
}

// Fresh state; the lower port's operations and AT channels 1 to 3
// (answering, or only counting) given to the multiplexer.
inline void install(bool answering = true) {
  g = State{};
  cmux_lower_port_ops ops{};
  ops.at_port_type = at_port_type;
  ops.read = read;
  ops.write = write;
  ops.tx_free = tx_free;
  ops.tx_pending = tx_pending;
  ops.set_event_cb = set_event_cb;
  ops.rx_resume = rx_resume;
  ops.line_control = line_control;
  ops.port_ioctl = port_ioctl;
  ops.restore_portcfg = restore;
  CMUX_SetLowerPortOps(&ops);
  if (answering) {
    VSD_Set_Data_Handler(1, answering_channel<1>);
    VSD_Set_Data_Handler(2, answering_channel<2>);
    VSD_Set_Data_Handler(3, answering_channel<3>);
  } else {
    VSD_Set_Data_Handler(1, passive_channel<1>);
    VSD_Set_Data_Handler(2, passive_channel<2>);
    VSD_Set_Data_Handler(3, passive_channel<3>);
  }
}

// The host sends bytes: they wait for the multiplexer's read.
inline void send(const uint8_t *data, size_t size) {
  g.host_to_module.insert(g.host_to_module.end(), data, data + size);
  CMUX_LowerPortEvent(0, static_cast<int>(size));
}

}  // namespace cmux_lower
