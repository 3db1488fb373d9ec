// RTS forwarding of the serial data bridge and its peripheral thread.
//
// The serial driver calls a record's RTS callback in its deferred context:
// the callback only sets the peripheral thread's signal. The thread turns
// the bits into commands 26/27 for the bridge task, which does the work.
// The thread lives for the run; its signal is its own.
#include <atomic>

#include "m2m_vsd.h"
#include "msg.h"
#include "ryx_bridge.h"
#include "ryx_bridge_internal.h"
#include "sio.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace ryx {
namespace {

constexpr uint32_t kAllRtsBits = 0x3FF;
constexpr sio_port_id_type kUart1 = SIO_PORT_UART_MAIN;

zelt_signal_t g_sig;
std::atomic<bool> g_sig_made{false};
zelt_thread_t g_thread = nullptr;
std::atomic<ryx_bridge_rts_forward_fn> g_forwarder{nullptr};
std::atomic<ryx_bridge_rts_client_init_fn> g_client_init{nullptr};
std::atomic<uint32_t> g_forwarded{0};

// The task and its signal are objects of one boot's kernel; the installed
// forwarder and client start-up are kept.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_sig_made = false;
  g_thread = nullptr;
  g_forwarded = 0;
});

template <uint32_t I>
void rts_cb(uint32_t level) {
  ryx_bridge_rts_changed(I, level);
}
constexpr sio_ioctl_event_callback_type kRtsCb[RYX_BRIDGE_RTS_RECORDS] = {rts_cb<0>, rts_cb<1>, rts_cb<2>};

void post(uint8_t id, uint32_t index) {
  ryx_bridge_cmd *c = ryx_bridge_cmd_alloc();
  if (!c) return;  // traced by the allocation; the next change posts again
  c->id = id;
  c->index = index;
  ryx_bridge_cmd_put(c);
}

void peripheral_main(void *) {
  for (;;) {
    zelt_signal_wait(&g_sig, kAllRtsBits, ZELT_SIGNAL_ANY);
    const uint32_t bits = zelt_signal_get(&g_sig) & kAllRtsBits;
    for (uint32_t i = 0; i < RYX_BRIDGE_RECORDS; i++) {
      const uint32_t on = 1u << (2 * i), off = 1u << (2 * i + 1);
      if (!(bits & (on | off))) continue;
      post((bits & on) ? RYX_BRIDGE_CMD_RTS_ON : RYX_BRIDGE_CMD_RTS_OFF, i);
    }
    zelt_signal_clear(&g_sig, bits);
  }
}

// The physical stream that carries UART1 for record i: its own when the
// record holds UART1, the device's when it is a virtual device linked to
// UART1 (its line commands reach the UART); none otherwise.
bool uart1_stream(const ryx_bridge_port &r, sio_stream_id_type *stream) {
  if (r.phys_stream == RYX_BRIDGE_NO_STREAM) return false;
  sio_port_id_type linked = r.phys_port;
  if (SIO_PORT_MAJOR(r.phys_port) == SIO_MAJOR_VSD) {
    uint32_t word = 0;
    if (!m2m_vsd_get_linked_phy_dev(static_cast<uint8_t>(SIO_PORT_MINOR(r.phys_port)), &linked, &word))
      return false;
  }
  if (linked != kUart1) return false;
  *stream = static_cast<sio_stream_id_type>(r.phys_stream);
  return true;
}

}  // namespace

void rts_start_peripheral() {
  if (g_thread) return;
  zelt_signal_init(&g_sig);
  g_sig_made = true;
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "RYX_BRIDGE_PERIPHERAL_THREAD");
  zelt_thread_attr_set_priority(&a, RYX_BRIDGE_PERIPHERAL_PRIORITY);
  zelt_thread_attr_set_stack_size(&a, RYX_BRIDGE_PERIPHERAL_STACK);
  if (zelt_thread_create(&g_thread, &a, peripheral_main, nullptr) != ZELT_EOK) {
    g_thread = nullptr;
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_bridge: peripheral thread not created");
  }
}

void rts_register(uint32_t i) {
  ryx_bridge_port *r = ryx_bridge_record(i);
  if (i >= RYX_BRIDGE_RTS_RECORDS || !r || r->phys_stream == RYX_BRIDGE_NO_STREAM) return;
  sio_ioctl_param_type p{};
  p.event_cb = kRtsCb[i];
  sio_ioctl(static_cast<sio_stream_id_type>(r->phys_stream), SIO_IOCTL_UART_CTS_EVENT_CB, &p);
}

void rts_client_init() {
  if (const ryx_bridge_rts_client_init_fn fn = g_client_init.load()) fn();
}

void rts_command(uint8_t id, uint32_t i) {
  ryx_bridge_port *r = ryx_bridge_record(i);
  sio_stream_id_type stream = SIO_NO_STREAM_ID;
  if (!r || !uart1_stream(*r, &stream)) return;
  sio_ioctl_param_type p{};
  sio_ioctl(stream, SIO_IOCTL_UART_POWER_UP, &p);
  const ryx_bridge_rts_forward_fn fn = g_forwarder.load();
  if (!fn) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "ryx_bridge: no UART forwarding client for RTS %u", id);
    return;
  }
  fn(i, id == RYX_BRIDGE_CMD_RTS_ON ? 1 : 0);
  g_forwarded++;
}

}  // namespace ryx

extern "C" {

void ryx_bridge_set_rts_forwarder(ryx_bridge_rts_forward_fn fn) { ryx::g_forwarder.store(fn); }
void ryx_bridge_set_rts_client_init(ryx_bridge_rts_client_init_fn fn) { ryx::g_client_init.store(fn); }

void ryx_bridge_rts_changed(uint32_t record, uint32_t asserted) {
  if (record >= RYX_BRIDGE_RECORDS || !ryx::g_sig_made) return;
  zelt_signal_set(&ryx::g_sig, 1u << (2 * record + (asserted ? 0 : 1)));
}

uint32_t ryx_bridge_rts_forwarded(void) { return ryx::g_forwarded.load(); }

}  // extern "C"
