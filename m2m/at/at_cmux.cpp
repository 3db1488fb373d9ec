// The AT engine and the 27.010 multiplexer bound together, and the +CMUX
// command.
//
// The multiplexer and the port layer never call each other by name: each
// side gets the other's calls as a table. This file fills both tables:
// - the port layer's channel operations (atport_cmux_register) from the
//   multiplexer's CMUX_* calls, for AT ports whose device is a channel
//   (port codes 10..13);
// - the multiplexer's lower port (CMUX_SetLowerPortOps) from the serial
//   layer's HW_ASC_* calls, on the serial port the +CMUX arrived on, and the
//   close-down's restore of the port configuration.
// The channels themselves are bound to AT ports by the port switch (vsd.h)
// when the host opens DLCIs 1..4: DLCIs 1..3 carry AT ports 1..3 (AT
// instances 0..2), DLCI 4 carries AT port 6. Close-down gives every AT port
// back the device the port configuration gave it, and the lower port is
// plain AT again.
//
// The two sides disagree on types (the port layer counts in uint32_t and
// its callbacks return nothing; the multiplexer uses int and int-returning
// callbacks): the trampolines below convert, clamping counts that do not fit.
#include <climits>
#include <cstdint>

#include "at_cmux.h"
#include "at_internal.h"
#include "at_port.h"
#include "cmux.h"
#include "msg.h"
#include "ymra_atp.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kDlcis = CMUX_DLC_COUNT;
constexpr uint8_t kFlowUnknown = 5;  // flow-control setting when the instance has none
constexpr int kCmeNotAllowed = 3;

int to_int(uint32_t v) { return v > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }
uint32_t to_u32(int v) { return v < 0 ? 0u : static_cast<uint32_t>(v); }
bool good_dlci(uint32_t dlci) { return dlci < kDlcis; }

// ---- the port layer's channel operations -----------------------------------
cmux_event_cb g_event_cb[kDlcis];
cmux_open_cb g_open_cb[kDlcis];

template <uint32_t D>
int channel_event(int event, int value) {
  const cmux_event_cb cb = g_event_cb[D];
  if (cb) cb(to_u32(event), to_u32(value));
  return 0;
}
template <uint32_t D>
void channel_open(int instance, int at_port, int port_type) {
  const cmux_open_cb cb = g_open_cb[D];
  if (cb) cb(to_u32(instance), to_u32(at_port), to_u32(port_type));
}
constexpr cmux_event_cb_type kChannelEvent[kDlcis] = {channel_event<0>, channel_event<1>, channel_event<2>,
                                                      channel_event<3>, channel_event<4>};
constexpr cmux_open_cb_type kChannelOpen[kDlcis] = {channel_open<0>, channel_open<1>, channel_open<2>,
                                                    channel_open<3>, channel_open<4>};

int32_t ch_write(uint32_t dlci, const uint8_t *data, uint32_t len, uint32_t drained_wanted) {
  return CMUX_Write(to_int(dlci), data, to_int(len), drained_wanted ? 1 : 0);
}
int32_t ch_tx_free(uint32_t dlci) { return CMUX_TxFree(to_int(dlci)); }
int32_t ch_tx_count(uint32_t dlci) { return CMUX_TxQueueCount(to_int(dlci)); }
int32_t ch_queue_out(uint32_t dlci, uint8_t *buf, uint32_t max) {
  return CMUX_QueueOut(to_int(dlci), buf, to_int(max));
}
int32_t ch_rx_count(uint32_t dlci) { return CMUX_RxQueueCount(to_int(dlci)); }
int32_t ch_ioctl(uint32_t dlci, uint32_t request, uint32_t argc, uintptr_t *args) {
  return CMux_Ioctl(to_int(dlci), to_int(request), to_int(argc), args);
}
int32_t ch_set_data_callback(uint32_t dlci, cmux_event_cb cb) {
  if (!good_dlci(dlci)) return -1;
  g_event_cb[dlci] = cb;
  return CMUX_SetDataCallback(static_cast<int>(dlci), cb ? kChannelEvent[dlci] : nullptr);
}
int32_t ch_set_open_callback(uint32_t dlci, cmux_open_cb cb) {
  if (!good_dlci(dlci)) return -1;
  g_open_cb[dlci] = cb;
  return CMUX_SetOpenCallback(static_cast<int>(dlci), cb ? kChannelOpen[dlci] : nullptr);
}

int32_t ch_set_online(uint32_t dlci, uint32_t on, uint32_t esc_char, uint32_t guard_20ms) {
  if (!good_dlci(dlci)) return -1;
  const int d = static_cast<int>(dlci);
  if (on) {
    // Character 255 and above: no escape character, detection off.
    const int mode = esc_char < 255 ? 0 : 1;
    if (CMUX_EscapeSetup(d, 1) != 0) return -1;
    CMUX_EscapeConfig(d, to_int(esc_char), to_int(guard_20ms), mode);
  }
  return CMUX_SetOnlineData(d, on ? 1 : 0);
}

// ---- the multiplexer's lower port -----------------------------------------
int (*volatile g_lower_cb)(int, int) = nullptr;

void lower_event(uint32_t event, uint32_t value) {
  int (*cb)(int, int) = g_lower_cb;
  if (cb) cb(to_int(event), to_int(value));
}

int lp_at_port_type(int at_port) {
  if (at_port < 1 || at_port > static_cast<int>(AT_PORT_COUNT)) return 0;
  return AT_PORT_TABLE[at_port].port_type;
}
int lp_read(int port, uint8_t *buf, int max) {
  return max <= 0 ? 0 : HW_ASC_Read(to_u32(port), buf, static_cast<uint32_t>(max));
}
int lp_write(int port, const uint8_t *data, int count) {
  return count <= 0 ? 0 : HW_ASC_Tx(to_u32(port), data, static_cast<uint32_t>(count));
}
int lp_tx_free(int port) { return HW_ASC_TxFree(to_u32(port)); }
int lp_tx_pending(int port) { return HW_ASC_TxPending(to_u32(port)); }
void lp_tx_kick(int port) { HW_ASC_Kick(to_u32(port), 1); }
// Reports what still waits in the lower port's receive ring to the event
// callback (the multiplexer reads at most its buffer per message).
void lp_rx_resume(int port) { HW_ASC_Kick(to_u32(port), 0); }
int lp_set_event_cb(int port, int (*cb)(int event, int value)) {
  if (cb) g_lower_cb = cb;
  const int32_t rc = HW_ASC_SetEventCallback(to_u32(port), cb ? lower_event : nullptr);
  if (!cb) g_lower_cb = nullptr;
  return rc;
}
int lp_line_control(int port, int line_a, int line_b, int dcd, int ring) {
  return HW_ASC_LineControl(to_u32(port), to_u32(line_a), to_u32(line_b), to_u32(dcd), to_u32(ring));
}
int lp_set_flow(int port, int flow) { return HW_ASC_SetFlow(to_u32(port), to_u32(flow)); }
int lp_set_params(int port, int a, int b) { return HW_ASC_SetParam(to_u32(port), to_u32(a), to_u32(b)); }
int lp_port_ioctl(int port_type, int request, int argc, uintptr_t *args) {
  return HW_ASC_Ioctl(to_u32(port_type), to_u32(request), to_u32(argc), args);
}
int lp_restore_portcfg(int count, int flow) { return ymra_atp_restore_portcfg(to_u32(count), to_u32(flow)); }

// ---- +CMUX -----------------------------------------------------------------
// The AT port index of the instance (0 when it has none).
uint8_t atcmux_get_at_port(uint8_t instance) {
  uint8_t at_port = 0;
  (void)ymra_atp_get_instance(instance, &at_port, nullptr);
  return at_port;
}

// The AT-port control request 3: the port's setting, restored at close-down.
int atcmux_save_port_setting(int at_port) {
  uintptr_t arg = 0;
  return atport_ioctl(to_u32(at_port), AT_PORT_REQ_SAVE, 1, &arg);
}

int cmux_form(uint8_t type) {
  switch (type) {
    case YMRA_ATP_CMD_SET:
    case YMRA_ATP_CMD_NOPAR: return CMUX_AT_FORM_SET;  // "AT+CMUX=": a set without parameters
    case YMRA_ATP_CMD_READ: return CMUX_AT_FORM_READ;
    case YMRA_ATP_CMD_TEST: return CMUX_AT_FORM_TEST;
    default: return -1;
  }
}

atptask_handle_t g_cmux_task = nullptr;

// The multiplexer's task and channel callbacks are one boot's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_cmux_task = nullptr;
  for (cmux_event_cb &cb : g_event_cb) cb = nullptr;
  for (cmux_open_cb &cb : g_open_cb) cb = nullptr;
  g_lower_cb = nullptr;
});

}  // namespace

namespace atp {

void cmux_bind_engine() {
  atport_cmux_ops ops{};
  ops.write = ch_write;
  ops.tx_free = ch_tx_free;
  ops.tx_count = ch_tx_count;
  ops.queue_out = ch_queue_out;
  ops.rx_count = ch_rx_count;
  ops.ioctl = ch_ioctl;
  ops.set_data_callback = ch_set_data_callback;
  ops.set_open_callback = ch_set_open_callback;
  ops.set_online = ch_set_online;
  atport_cmux_register(&ops);

  cmux_lower_port_ops lower{};
  lower.at_port_type = lp_at_port_type;
  lower.read = lp_read;
  lower.write = lp_write;
  lower.tx_free = lp_tx_free;
  lower.tx_pending = lp_tx_pending;
  lower.tx_kick = lp_tx_kick;
  lower.rx_resume = lp_rx_resume;
  lower.set_event_cb = lp_set_event_cb;
  lower.line_control = lp_line_control;
  lower.set_flow = lp_set_flow;
  lower.set_params = lp_set_params;
  lower.port_ioctl = lp_port_ioctl;
  lower.restore_portcfg = lp_restore_portcfg;
  CMUX_SetLowerPortOps(&lower);
}

}  // namespace atp

extern "C" {

void atcmux_callback(ymra_atp_handle_t h, uint8_t instance) {
  ymra_atp_request_t *req = nullptr;
  if (ymra_atp_get_input_data(h, instance, &req) != 1 || !req) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s@%d: atpHandle not valid", "atcmux_callback", __LINE__);
    ymra_atp_release(h, instance, YMRA_ATP_RESULT_CME, kCmeNotAllowed, nullptr);
    return;
  }
  const uint8_t at_port = atcmux_get_at_port(instance);
  uint8_t flow = 0;
  if (ymra_atp_get_instance(instance, nullptr, &flow) != 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Flowcntrl [%d]", -1);
    flow = kFlowUnknown;
  }
  cmux_at_result r{};
  cmux_at_execute(cmux_form(req->type), req->count, req->params, flow, at_port, atcmux_save_port_setting, &r);
  if (!r.ok) {
    ymra_atp_release(h, instance, YMRA_ATP_RESULT_CME, r.cme, nullptr);
    return;
  }
  if (r.line[0]) ymra_atp_msgout(h, instance, r.line);
  // The OK still goes out as plain text on the serial port: the host sends
  // frames only after it.
  ymra_atp_release(h, instance, YMRA_ATP_RESULT_OK, -1, nullptr);
}

void atcmux_init(ymra_atp_handle_t h) {
  if (!g_cmux_task && atptask_init(&g_cmux_task, 0, 0) != 1) {
    g_cmux_task = nullptr;
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "+CMUX: no AT task");
    return;
  }
  if (atptask_register(h, "+CMUX", 0, atcmux_callback, nullptr, g_cmux_task) != 1)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "+CMUX: not registered");
}

}  // extern "C"
