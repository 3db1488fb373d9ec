// The Ethernet adaptation layer's control side: the instance's lifecycle
// (the function driver's init, enabled, disabled and uninit callbacks), the
// serial I/O ports it serves (control open and close, data close, control
// transmit of encapsulated responses, the ioctls), the encapsulated
// commands going to the control port's owner, the two CDC notifications,
// the bus-mode reaction and the MAC string rule.
//
// States: 0 unallocated, 1 allocated by the init callback, 2 one side open,
// 3 both sides open. The enabled flag is the host's: set while the host
// has selected the function's data setting, independent of the state.
//
// Lock: every entry takes the stack lock (the function driver's callbacks
// arrive with it held); packets are handed to the control port's owner on
// "hsu_al_task".
#include <cstdio>
#include <cstring>

#include "err.h"
#include "hsu_al_ecm_internal.h"
#include "hsu_conf_sel.h"
#include "hsu_power.h"
#include "hsusb_shared.h"
#include "hw/hw.h"
#include "rtos/rtos.h"
#include "zelt_boot.h"

namespace hsu_al_ecm {
namespace {

// Stack mode is marked by bit 8. Neither the IP stack's packets nor the
// multiplexer's buffers are in the controller's DMA window, so in both
// modes the function driver's own DMA buffers carry the frames (bit 0,
// buffers used in place, stays clear): one copy each way. DMUX mode is the
// vendor single interface with no class descriptors and one setting.
constexpr uint32_t kStackFlags = 1u << 8;
constexpr uint32_t kDmuxFlags = 0x1E;
constexpr uint32_t kBothModesFlag = 0x800;
constexpr uint32_t kNoBulkKinds[] = {0x18, 0x19};
constexpr uint32_t kInOnlyKind = 0x1B;
constexpr uint16_t kMinSegmentBytes = 2048;
constexpr uint8_t kStackSubclass = 6;
constexpr uint8_t kVendor = 0xFF;
constexpr uint32_t kChipSerialPa = 0x000A6134u;
constexpr uint8_t kDmuxMacPrefix[3] = {0x02, 0x50, 0xF3};
constexpr uint16_t kUnfilteredPort = 0x316;
constexpr uint16_t kOpenFlowSetting = 0x7FFE;
constexpr uint32_t kCtlItemBytes = 1024;

enum : uint32_t { kOpenOk = 0, kOpenBadRecord = 1, kOpenNoInstance = 2, kOpenNotSupported = 3 };

// The USB network port ids the serial I/O service routes here.
constexpr uint16_t kNetPorts[] = {0x307, 0x308, 0x309, 0x30D, 0x30E, 0x311, 0x312, 0x313, 0x316, 0x318, 0x319};

// The interface strings of the layer's functions (communication, data) by
// instance index; one instance is built.
struct Names {
  const char *comm;
  const char *data;
};
constexpr Names kNames[8] = {{"ECM", "ECM"}};

Instance g_in{};
hsu_al_ecm_link_cbs g_link{};  // set once by the IP stack's registration
bool g_made = false;
bool g_bus_mode_registered = false;
char g_oui[7] = HSU_AL_ECM_OUI_PLACEHOLDER;

const char *const kName = "ECM";

void count(Instance &in, uint32_t stat) { in.stats[stat]++; }

bool ecm_supported() {
  return hsu_conf_sel_stack_started() && hsu_conf_sel_get_cur_comp() != nullptr &&
         hsu_conf_sel_get_cur_comp()->num_ecm != 0;
}

void reset_records() {
  Instance &in = g_in;
  std::memset(&in, 0, sizeof in);
  in.ctl_stream = kClosedStream;
  in.data_stream = kClosedStream;
  q_init(&in.ctl_pending);
}

// The instance holds one boot's function driver, streams and buffers, and
// the link callbacks are the IP stack's registration of that boot: with
// the last boot's instance a later boot's init took its function for a
// second one and left it out of the configuration.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  reset_records();
  g_link = hsu_al_ecm_link_cbs{};
  g_made = false;
  g_bus_mode_registered = false;
  reset_receive();
});

void call_dtr(Instance &in) {
  if (in.dtr_cb != nullptr) in.dtr_cb();
}

// ---- encapsulated responses ------------------------------------------------

// Flattens the packet into the staging buffer and offers it to the host.
void send_one_response(Instance &in, dsm_item_type *pkt) {
  const uint32_t len = dsm_length_packet(pkt);
  if (len == 0 || len > kResponseBytes) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, response_dropped, len %u", kName, len);
    DSM_FREE_PACKET(&pkt);
    count(in, HSU_AL_ECM_STAT_TX_DROP);
    return;
  }
  hsu_al_dsm_utils_copy_chain_to_buf(pkt, len, in.resp_buf + 4, kResponseBytes);
  in.resp_app_field = pkt->user_word;
  std::memcpy(in.resp_buf, &in.resp_app_field, 4);
  in.resp_len = len;
  in.resp_item = pkt;
  if (!in.enabled) {
    in.resp_resend = 1;
    count(in, HSU_AL_ECM_STAT_RESP_DEFERRED);
    return;
  }
  const int rc = cdc_send_encap_response(in.fd, in.resp_buf, len);
  if (rc == 0) return;
  if (rc == HSU_ESUSPENDED) {
    // The host cannot take responses now: the queued ones are stale.
    while (auto *q = static_cast<dsm_item_type *>(q_get(&in.ctl_pending))) DSM_FREE_PACKET(&q);
    DSM_FREE_PACKET(&in.resp_item);
    in.resp_len = 0;
    in.resp_resend = 0;
    count(in, HSU_AL_ECM_STAT_RESP_DROPPED);
    return;
  }
  fatal(__LINE__, static_cast<uintptr_t>(rc));
}

// Responses the host has not fetched wait here; a host that sends commands
// without ever fetching the answers would otherwise take every memory item.
constexpr uint32_t kMaxPendingResponses = 16;
void queue_response(Instance &in, dsm_item_type *pkt) {
  if (static_cast<uint32_t>(q_cnt(&in.ctl_pending)) >= kMaxPendingResponses) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, response_queue_full", kName);
    DSM_FREE_PACKET(&pkt);
    count(in, HSU_AL_ECM_STAT_TX_DROP);
    return;
  }
  q_put(&in.ctl_pending, q_link(pkt, &pkt->link));
}

void transmit_pending_control(uintptr_t) {
  Instance &in = g_in;
  if (in.fd == nullptr) return;
  if (in.fd->encap.state != CDC_ENCAP_READY) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, cdc_not_ready", kName);
    count(in, HSU_AL_ECM_STAT_PENDING_BUSY);
    return;
  }
  dsm_item_type *pkt = nullptr;
  if (in.resp_resend && in.resp_item != nullptr) {
    in.resp_resend = 0;
    pkt = in.resp_item;
    in.resp_item = nullptr;
  } else {
    pkt = static_cast<dsm_item_type *>(q_get(&in.ctl_pending));
  }
  if (pkt == nullptr) {
    in.resp_len = 0;
    return;
  }
  hsu_ulog_2(HSU_LOG_DATA, "%s, app_field %u", kName, pkt->user_word);
  send_one_response(in, pkt);
}

void post_pending_control() { hsu_al_task_enqueue_cmd(transmit_pending_control, 0); }

// ---- the IP stack's link state (stack mode) ----------------------------------

// Run on "hsu_al_task" without the stack lock: the IP stack takes its own
// lock, which its send path holds while it calls into this layer.
void report_link(uintptr_t up) {
  auto *fn = up ? g_link.link_up : g_link.link_down;
  if (fn != nullptr) fn();
}

void report_mac(uintptr_t) {
  uint8_t mac[6];
  HSU_LOCK();
  std::memcpy(mac, g_in.reported_mac, sizeof mac);
  HSU_UNLOCK();
  if (g_link.set_mac != nullptr) g_link.set_mac(mac);
}

void post_link(Instance &in, bool up) {
  if (in.stack_mode) hsu_al_task_enqueue_cmd_ex(report_link, up ? 1 : 0, 0);
}

// ---- notifications ----------------------------------------------------------

void resend_pending_speed(Instance &in) {
  if (!in.speed_pending) return;
  in.speed_pending = 0;
  in.speed[0] = in.pending_speed[0];
  in.speed[1] = in.pending_speed[1];
  const int rc = ecm_notify_conn_speed_change(in.fd, in.speed);
  if (rc == HSU_ESUSPENDED) {
    in.speed_pending = 1;
    return;
  }
  if (rc != 0) hsu_ulog_2(HSU_LOG_ERR, "%s, speed_notification_failed, rc %d", kName, static_cast<uint32_t>(rc));
}

// ---- the function driver's callbacks ---------------------------------------

int hsu_al_ecm_enabled_cb(void *app) {
  Instance &in = *static_cast<Instance *>(app);
  if (in.enabled) return 0;
  hsu_ulog_2(HSU_LOG_DATA, "%s, context_ptr 0x%08X", kName, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in.fd)));
  if (in.fd->intr_pipe && in.fd->out_pipe && in.fd->in_pipe)
    hsu_ulog_3(HSU_LOG_DATA, "%s, out_addr 0x%X, in_addr 0x%X", kName, in.fd->out_pipe->address,
               in.fd->in_pipe->address);
  in.enabled = 1;
  in.dte_ready = 0;
  in.last_bus_mode = HSU_BUS_MODE_RESUME_COMPLETED;
  resend_pending_speed(in);
  if (in.stack_mode) {
    in.dte_ready = 1;
    in.rx_flow = 1;
  }
  post_link(in, true);
  call_dtr(in);
  if (in.rx_flow) setup_read(in);
  resend_deferred(in);
  if (in.state == 3) post_pending_control();
  return 0;
}

void hsu_al_ecm_disabled_cb(void *app) {
  Instance &in = *static_cast<Instance *>(app);
  hsu_ulog_2(HSU_LOG_DATA, "%s, context_ptr 0x%08X", kName, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in.fd)));
  if (in.resp_item != nullptr) DSM_FREE_PACKET(&in.resp_item);
  in.resp_resend = 0;
  in.resp_len = 0;
  if (!in.enabled) return;
  while (auto *q = static_cast<dsm_item_type *>(q_get(&in.ctl_pending))) DSM_FREE_PACKET(&q);
  in.enabled = 0;
  post_link(in, false);
  release_all_buffers(in, false);
  stop_tx_timer(in);
  in.dte_ready = 0;
  call_dtr(in);
}

void bus_mode_cb(uint8_t mode, void *arg) {
  Instance &in = *static_cast<Instance *>(arg);
  if (mode == in.last_bus_mode) return;
  in.last_bus_mode = mode;
  if (mode != HSU_BUS_MODE_RESUME_COMPLETED || in.fd == nullptr || !in.enabled || !in.data_open) return;
  if (in.rx_flow) setup_read(in);
  resend_deferred(in);
  resend_pending_speed(in);
  post_pending_control();
}

void hsu_al_ecm_uninit_cb(void *app) {
  Instance &in = *static_cast<Instance *>(app);
  hsu_ulog_2(HSU_LOG_DATA, "%s, app_ctx_ptr 0x%08X", kName, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(app)));
  if (in.enabled) fatal(__LINE__);
  in.fd = nullptr;
  if (in.state == 1) in.state = 0;
  hsu_bus_mode_unregister(0, bus_mode_cb, &in);
  g_bus_mode_registered = false;
}

void forward_control_rx(uintptr_t arg) {
  auto *pkt = reinterpret_cast<dsm_item_type *>(arg);
  HSU_LOCK();
  Instance &in = g_in;
  sio_rx_func_ptr_type cb = in.ctl_rx_cb;
  dsm_watermark_type *q = in.ctl_rxq;
  if (cb != nullptr || q != nullptr) count(in, HSU_AL_ECM_STAT_CTL_RX);
  HSU_UNLOCK();
  if (cb != nullptr) {
    cb(&pkt);
  } else if (q != nullptr) {
    DSM_ENQUEUE(q, &pkt);
  } else {
    DSM_FREE_PACKET(&pkt);
  }
}

int hsu_al_ecm_encap_command_cb(void *buf, uint16_t len, void *app) {
  Instance &in = *static_cast<Instance *>(app);
  if (in.state != 3) return 0;
  dsm_item_type *pkt = hsu_al_dsm_utils_alloc_chain(DSM_LARGE_ITEM_POOL, len ? len : 1);
  if (pkt == nullptr) pkt = hsu_al_dsm_utils_alloc_chain(DSM_SMALL_ITEM_POOL, len ? len : 1);
  if (pkt == nullptr) {
    count(in, HSU_AL_ECM_STAT_CTL_RX_NOMEM);
    return HSU_ENOMEM;
  }
  if (len != 0 && hsu_al_dsm_utils_copy_buf_to_chain(buf, len, pkt) == 0) {
    DSM_FREE_PACKET(&pkt);
    count(in, HSU_AL_ECM_STAT_CTL_RX_NOMEM);
    return HSU_EINVAL;
  }
  hsu_ulog_3(HSU_LOG_DATA, "%s, enqueu_dsm_chain_to_CTRL_RX_WRMQ, dsm_chain 0x%08X, len %u", kName,
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pkt)), len);
  if (in.ctl_rx_cb == nullptr && in.ctl_rxq == nullptr) fatal(__LINE__);
  hsu_al_task_enqueue_cmd_ex(forward_control_rx, reinterpret_cast<uintptr_t>(pkt), 0);
  return 0;
}

void hsu_al_ecm_encap_resp_comp_cb(int status, uint32_t, void *app) {
  Instance &in = *static_cast<Instance *>(app);
  if (status == CDC_IO_FAILED) {
    count(in, HSU_AL_ECM_STAT_RESP_ERR);
    in.resp_resend = 1;
    return;
  }
  if (status == CDC_IO_CANCELLED) {
    in.resp_resend = 1;
    return;
  }
  if (status != CDC_IO_OK) fatal(__LINE__, static_cast<uintptr_t>(status));
  if (in.resp_item != nullptr) DSM_FREE_PACKET(&in.resp_item);
  in.resp_len = 0;
  if (auto *next = static_cast<dsm_item_type *>(q_get(&in.ctl_pending))) send_one_response(in, next);
}

int set_packet_filter_cb(uint16_t bits, void *app) {
  Instance &in = *static_cast<Instance *>(app);
  if (!in.stack_mode) return HSU_ENOTSUP;
  if (in.filter_cb != nullptr) in.filter_cb(bits, in.filter_arg);
  return 0;
}

int set_control_line_state_cb(uint16_t value, void *app) {
  Instance &in = *static_cast<Instance *>(app);
  if (in.stack_mode) return HSU_ENOTSUP;
  if ((value & 1u) != in.dte_ready) {
    in.dte_ready = static_cast<uint8_t>(value & 1u);
    call_dtr(in);
  }
  return 0;
}

void notification_sent_cb(int, void *) {}

// ---- ports ------------------------------------------------------------------

uint32_t hsu_al_ecm_control_open(sio_open_type *o) {
  hsu_ulog_1(HSU_LOG_DATA, "%s, Enter", kName);
  if (!ecm_supported()) return kOpenNotSupported;
  if (o == nullptr) return kOpenBadRecord;
  if (static_cast<uint16_t>(o->stream_id) == kClosedStream || o->tx_queue == nullptr ||
      (o->rx_queue == nullptr && o->rx_func_ptr == nullptr) || o->stream_mode != SIO_GENERIC_MODE ||
      o->rx_bitrate != kOpenFlowSetting || o->tx_bitrate != kOpenFlowSetting || o->tail_char_used != 0 ||
      o->tail_char != 0 || o->rx_flow != 0)
    return kOpenBadRecord;
  HSU_LOCK();
  Instance &in = g_in;
  if (in.state != 1 && in.state != 2) {
    HSU_UNLOCK();
    return kOpenNoInstance;
  }
  // The control side opens once per data side: a second open is a client's
  // slip, refused rather than a stop.
  if (in.ctl_stream != kClosedStream) {
    HSU_UNLOCK();
    return kOpenNoInstance;
  }
  in.ctl_stream = static_cast<uint16_t>(o->stream_id);
  in.port = o->port_id;
  in.ctl_txq = o->tx_queue;
  in.ctl_rxq = o->rx_queue;
  in.ctl_rx_cb = o->rx_func_ptr;
  in.state++;
  in.data_stream = static_cast<uint16_t>(o->stream_id);
  if (!in.data_open) open_data(in);
  HSU_UNLOCK();
  return kOpenOk;
}

void control_close(sio_stream_id_type stream, sio_port_id_type, sio_vv_func_ptr_type done) {
  HSU_LOCK();
  Instance &in = g_in;
  if (in.ctl_stream == static_cast<uint16_t>(stream) && in.state >= 2) {
    in.ctl_stream = kClosedStream;
    in.ctl_txq = nullptr;
    in.ctl_rxq = nullptr;
    in.ctl_rx_cb = nullptr;
    while (auto *q = static_cast<dsm_item_type *>(q_get(&in.ctl_pending))) DSM_FREE_PACKET(&q);
    release_all_buffers(in, false);
    if (--in.state == 1) in.port = 0;
  } else {
    hsu_ulog_2(HSU_LOG_ERR, "%s, control_close_of_unknown_stream %d", kName, static_cast<uint32_t>(stream));
  }
  HSU_UNLOCK();
  if (done != nullptr) done();
}

void data_close(sio_stream_id_type stream, sio_port_id_type, sio_vv_func_ptr_type done) {
  HSU_LOCK();
  Instance &in = g_in;
  if (in.data_stream == static_cast<uint16_t>(stream) && in.state >= 2) {
    in.data_stream = kClosedStream;
    in.data_open = 0;
    if (--in.state == 1) in.port = 0;
  } else {
    hsu_ulog_2(HSU_LOG_ERR, "%s, data_close_of_unknown_stream %d", kName, static_cast<uint32_t>(stream));
  }
  HSU_UNLOCK();
  if (done != nullptr) done();
}

void hsu_al_ecm_control_transmit(sio_stream_id_type, sio_port_id_type, dsm_item_type *pkt) {
  if (rtos_interrupt_nesting() != 0) fatal(__LINE__);
  if (pkt == nullptr) return;
  HSU_LOCK();
  Instance &in = g_in;
  if (in.fd == nullptr || in.state != 3) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, control_transmit_on_closed_port", kName);
    DSM_FREE_PACKET(&pkt);
    HSU_UNLOCK();
    return;
  }
  pkt->user_word = in.ctl_seq++;
  hsu_ulog_2(HSU_LOG_DATA, "%s, app_field %u", kName, pkt->user_word);
  if (in.fd->encap.state != CDC_ENCAP_READY) {
    queue_response(in, pkt);
    if (in.enabled) {
      count(in, HSU_AL_ECM_STAT_RESENDS);
      cdc_resend_response_available(in.fd);
    }
  } else if (!in.enabled) {
    count(in, HSU_AL_ECM_STAT_CTL_QUEUED_DISABLED);
    queue_response(in, pkt);
  } else if (in.resp_len == 0) {
    send_one_response(in, pkt);
  } else {
    queue_response(in, pkt);
    if (in.resp_resend) post_pending_control();
  }
  HSU_UNLOCK();
}

void hsu_al_ecm_ioctl(sio_stream_id_type, sio_port_id_type port, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *p) {
  if (rtos_interrupt_nesting() != 0) fatal(__LINE__);
  HSU_LOCK();
  Instance &in = g_in;
  const bool needs_param = cmd == 6 || cmd == 0x21 || cmd == 12 || cmd == 14 || cmd == 15 || cmd >= 0x34;
  if ((in.state != 2 && in.state != 3) || (needs_param && p == nullptr)) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, ioctl_refused, cmd 0x%X", kName, cmd);
    HSU_UNLOCK();
    return;
  }
  const bool notify = in.stack_mode && in.fd != nullptr;
  switch (cmd) {
    case SIO_IOCTL_DTR_CB_ON:
    case SIO_IOCTL_DTR_EVT_ON:
      in.dtr_cb = p->callback;
      call_dtr(in);
      break;
    case SIO_IOCTL_DTR_CB_OFF:
    case SIO_IOCTL_DTR_EVT_OFF:
      in.dtr_cb = nullptr;
      break;
    case SIO_IOCTL_RX_FLOW_ON:
      if (port != kUnfilteredPort) enable_inbound_flow(in);
      break;
    case SIO_IOCTL_GET_DTR:
      *p->out_byte = in.stack_mode ? in.enabled : in.dte_ready;
      break;
    case SIO_IOCTL_SET_FLOW:
      break;
    case SIO_IOCTL_GET_FLOW:
      p->flow.tx_flow = p->flow.rx_flow = 0;
      break;
    case HSU_AL_ECM_IOCTL_NETWORK_CONNECTION:
      if (notify) ecm_notify_network_connection(in.fd, p->byte != 0);
      break;
    case HSU_AL_ECM_IOCTL_CONNECTION_SPEED:
      if (notify && p->ptr != nullptr) {
        std::memcpy(in.speed, p->ptr, sizeof in.speed);
        if (ecm_notify_conn_speed_change(in.fd, in.speed) == HSU_ESUSPENDED) {
          in.pending_speed[0] = in.speed[0];
          in.pending_speed[1] = in.speed[1];
          in.speed_pending = 1;
        }
      }
      break;
    case HSU_AL_ECM_IOCTL_PACKET_FILTER_CB:
      if (p->ptr != nullptr) {
        const auto *r = static_cast<const hsu_al_ecm_filter_reg *>(p->ptr);
        in.filter_cb = r->cb;
        in.filter_arg = r->arg;
      }
      break;
    case HSU_AL_ECM_IOCTL_SET_MAC:
      if (notify && p->ptr != nullptr) {
        in.mac_changes++;
        std::memcpy(in.mac, p->ptr, sizeof in.mac);
        in.mac[sizeof in.mac - 1] = '\0';
        ecm_notify_network_connection(in.fd, 0);
        if (hsu_al_ecm_module_mac(in.mac, in.reported_mac)) hsu_al_task_enqueue_cmd_ex(report_mac, 0, 0);
      }
      break;
    case HSU_AL_ECM_IOCTL_IS_STACK_MODE:
      *p->out_byte = in.stack_mode;
      break;
    case HSU_AL_ECM_IOCTL_BUFFER_INFO:
      if (p->ptr != nullptr) {
        auto *b = static_cast<uint8_t *>(p->ptr);
        b[0] = 5;
        const uint32_t eight = 8;
        std::memcpy(b + 4, &eight, 4);
      }
      break;
    default:
      break;
  }
  HSU_UNLOCK();
}

uint32_t open_none(sio_open_type *) { return 0; }
void transmit_none(sio_stream_id_type, sio_port_id_type, dsm_item_type *chain) { DSM_FREE_PACKET(&chain); }
// Frames never pass through the serial I/O service, so nothing is flushed.
void flush_none(sio_stream_id_type, sio_port_id_type, sio_vv_func_ptr_type done) {
  if (done != nullptr) done();
}

}  // namespace

Instance &instance() { return g_in; }

[[noreturn]] void fatal(uint32_t line, uintptr_t a) { ERR_FATAL_AT("hsu_al_ecm", line, static_cast<uint32_t>(a), 0, 0); }

}  // namespace hsu_al_ecm

using namespace hsu_al_ecm;

extern "C" {

void hsu_al_ecm_set_link_cbs(const hsu_al_ecm_link_cbs *cbs) { g_link = cbs ? *cbs : hsu_al_ecm_link_cbs{}; }

int hsu_al_ecm_module_mac(const char *s, uint8_t out[6]) {
  if (s == nullptr || out == nullptr) return 0;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  uint8_t b[6];
  for (int i = 0; i < 6; i++) {
    const int hi = digit(s[2 * i]);
    const int lo = hi < 0 ? -1 : digit(s[2 * i + 1]);
    if (lo < 0) return 0;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (s[12] != '\0') return 0;
  b[5] |= 0x01;
  std::memcpy(out, b, sizeof b);
  return 1;
}

void hsu_al_ecm_set_oui(const char *six) {
  if (six == nullptr || std::strlen(six) != 6) return;
  std::memcpy(g_oui, six, 6);
  g_oui[6] = '\0';
}

int hsu_al_ecm_mac_string(int stack_mode, char *out, uint32_t out_size) {
  if (out == nullptr || out_size < 13) return 0;
  if (!stack_mode) {
    std::snprintf(out, out_size, "%02x%02x%02x000000", kDmuxMacPrefix[0], kDmuxMacPrefix[1], kDmuxMacPrefix[2]);
    return 1;
  }
  // Five digits from the low 20 bits of the chip serial, the last digit 0.
  char five[6] = "00000";
  const uint32_t shifted = hw_read32(kChipSerialPa) << 12;
  if (shifted != 0) {
    char word[9];
    std::snprintf(word, sizeof word, "%08X", shifted);
    std::memcpy(five, word, 5);
  }
  std::snprintf(out, out_size, "%s%s0", g_oui, five);
  return 1;
}

int hsu_al_ecm_init(cdc_ctx *ctx, cdc_app_cbs *cbs, cdc_init_info *info, void **app) {
  if (!g_made) {
    reset_records();
    g_made = true;
  }
  Instance &in = g_in;
  const bool stack = hsu_conf_sel_is_standard_ecm() != 0;
  if (in.fd != nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, second_ecm_function_left_out", kName);
    return 1;
  }
  // The first function of the configuration: the shared interrupt
  // endpoint, when the composition shares one, is still free.
  ecm_set_int_ep_sharing(hsu_conf_sel_ecm_int_ep_sharing(), [] { return g_in.fd; });
  in.fd = ctx;
  in.stack_mode = stack ? 1 : 0;
  if (in.state == 0) in.state = 1;
  uint32_t flags = stack ? kStackFlags : kDmuxFlags;
  if (!stack) {
    const uint8_t mine = 0;  // the instance number of the one instance
    for (uint32_t k : kNoBulkKinds)
      if (hsu_conf_sel_iface_instance(k) == mine) flags |= CDC_INIT_ECM_NO_BULK;
    if (hsu_conf_sel_iface_instance(kInOnlyKind) == mine) flags |= CDC_INIT_ECM_IN_ONLY;
  }
  info->flags = flags | kBothModesFlag;
  const uint32_t item = hsu_conf_sel_nv_value(HSU_NV_ECM_RX_DSM_ITEM_SIZE);
  const uint32_t seg = item < kMinSegmentBytes ? kMinSegmentBytes : item;
  info->max_segment_size = static_cast<uint16_t>(seg > 0xFFFF ? 0xFFFF : seg);
  info->zlp_policy = 1;
  info->comm_string = kNames[0].comm;
  info->data_string = kNames[0].data;
  info->subclass = stack ? kStackSubclass : kVendor;
  info->protocol = stack ? 0 : kVendor;
  if (!hsu_al_ecm_mac_string(stack, info->ecm.mac_string, sizeof info->ecm.mac_string)) fatal(__LINE__);
  info->ecm.statistics = 0;
  info->ecm.power_filters = 0;
  info->ecm.mc_filters = 1;
  std::memcpy(in.mac, info->ecm.mac_string, sizeof in.mac);
  *cbs = cdc_app_cbs{};
  cbs->enabled = hsu_al_ecm_enabled_cb;
  cbs->disabled = hsu_al_ecm_disabled_cb;
  cbs->uninit = hsu_al_ecm_uninit_cb;
  cbs->encap_command = hsu_al_ecm_encap_command_cb;
  cbs->encap_response_done = hsu_al_ecm_encap_resp_comp_cb;
  cbs->read_multi_done = read_done;
  cbs->write_multi_done = tx_done;
  cbs->set_packet_filter = set_packet_filter_cb;
  cbs->set_control_line_state = set_control_line_state_cb;
  cbs->network_connection_sent = notification_sent_cb;
  cbs->speed_change_sent = notification_sent_cb;
  *app = &in;
  if (in.stack_mode && in.stack_rx != nullptr) open_data(in);
  if (!g_bus_mode_registered) {
    if (!hsu_bus_mode_register(bus_mode_cb, &in)) fatal(__LINE__);
    g_bus_mode_registered = true;
  }
  return 0;
}

uint32_t sio_usb_net_port_registration(sio_register_device_func_type register_fn) {
  static sio_driver_interface ops{};
  ops.open = open_none;
  ops.close = data_close;
  ops.ioctl = hsu_al_ecm_ioctl;
  ops.transmit = transmit_none;
  ops.flush_tx = flush_none;
  ops.control_open = hsu_al_ecm_control_open;
  ops.control_close = control_close;
  ops.control_ioctl = hsu_al_ecm_ioctl;
  ops.control_transmit = hsu_al_ecm_control_transmit;
  for (uint16_t port : kNetPorts) {
    sio_device_registration_type r{};
    r.port_id = port;
    r.active = 1;
    r.driver_interface = &ops;
    register_fn(&r);
  }
  return 1;
}

void hsu_al_ecm_state_get(hsu_al_ecm_state *out) {
  if (out == nullptr) return;
  const Instance &in = g_in;
  *out = hsu_al_ecm_state{};
  out->state = in.state;
  out->enabled = in.enabled;
  out->stack_mode = in.stack_mode;
  out->flow = in.rx_flow;
  std::memcpy(out->mac, in.mac, sizeof out->mac);
  out->deferred = in.deferred.count;
  std::memcpy(out->stats, in.stats, sizeof out->stats);
}

}  // extern "C"
