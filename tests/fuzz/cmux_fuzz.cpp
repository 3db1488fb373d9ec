// The 27.010 frame receiver: each input is what the host sends on the lower
// port of a started multiplexer (in memory, as the multiplexer's own tests
// hold it), delivered through the lower port's receive event; channels 1
// to 3 answer "AT\r" as the AT engine would. After each input the
// multiplexer is closed down by DISC on the control channel and started
// afresh, so every input meets the same state.
#include <cstring>
#include <deque>
#include <string>

#include "cmux.h"
#include "dsr.h"
#include "fuzz_kernel.h"
#include "initiator.h"
#include "vsd.h"
#include "zelt.h"

namespace {

std::deque<uint8_t> g_in;
size_t g_out_bytes;

int at_port_type(int at_port) { return at_port == 1 ? 1 : 0; }
int lp_read(int, uint8_t *buf, int max) {
  int n = 0;
  while (n < max && !g_in.empty()) {
    buf[n++] = g_in.front();
    g_in.pop_front();
  }
  return n;
}
int lp_write(int, const uint8_t *, int n) {
  g_out_bytes += static_cast<size_t>(n);
  return n;
}
int lp_tx_free(int) { return 1 << 20; }
void lp_rx_resume(int) {
  if (!g_in.empty()) CMUX_LowerPortEvent(0, static_cast<int>(g_in.size()));
}
int lp_tx_pending(int) { return 0; }
int lp_set_event_cb(int, int (*)(int, int)) { return 0; }
int lp_lines(int, int, int, int, int) { return 0; }
int lp_ioctl(int, int, int, uintptr_t *) { return 0; }
int restore(int, int) { return 1; }

template <int Dlci>
int channel_event(int event, int) {
  if (event != CMUX_EV_RX_DATA) return 0;
  static std::string text;
  char buf[512];
  int n;
  while ((n = CMUX_QueueOut(Dlci, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  size_t pos;
  while ((pos = text.find("AT\r")) != std::string::npos) {
    text.erase(0, pos + 3);
    static const char ok[] = "\r\nOK\r\n";
    CMUX_Write(Dlci, ok, sizeof ok - 1, 0);
  }
  if (text.size() > 4096) text.clear();
  return 0;
}

void send(const uint8_t *data, size_t size) {
  g_in.insert(g_in.end(), data, data + size);
  CMUX_LowerPortEvent(0, static_cast<int>(size));
  fuzz_settle(50);
}

}  // namespace

void fuzz_setup() {
  dsr_init();
  cmux_lower_port_ops ops{};
  ops.at_port_type = at_port_type;
  ops.read = lp_read;
  ops.write = lp_write;
  ops.tx_free = lp_tx_free;
  ops.tx_pending = lp_tx_pending;
  ops.set_event_cb = lp_set_event_cb;
  ops.rx_resume = lp_rx_resume;
  ops.line_control = lp_lines;
  ops.port_ioctl = lp_ioctl;
  ops.restore_portcfg = restore;
  CMUX_SetLowerPortOps(&ops);
  VSD_Set_Data_Handler(1, channel_event<1>);
  VSD_Set_Data_Handler(2, channel_event<2>);
  VSD_Set_Data_Handler(3, channel_event<3>);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!CMUX_IsActive() && CMUX_Start(0, 0, 1) != 1) return 0;
  send(data, size);
  // Close down whatever the input left open: DISC on the control channel
  // (after a SABM, so that the control channel is surely open).
  const initiator::Bytes sabm = initiator::frame(0, initiator::SABM);
  const initiator::Bytes disc = initiator::frame(0, initiator::DISC);
  send(sabm.data(), sabm.size());
  send(disc.data(), disc.size());
  g_in.clear();
  return 0;
}
