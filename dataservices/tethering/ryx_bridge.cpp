// Serial data bridge: records, start-up, the task and its commands.
//
// Ownership: the five records are static; their watermark queues are made
// when a side opens and destroyed when its open fails. A packet carried by
// a command belongs to the command until it is transmitted (then to the
// serial driver) or freed. Commands come from the default heap and are
// freed by the task after they ran. The virtual devices' receive pool is
// static, made at the first init and kept for the run.
//
// Locking: all record work runs on the bridge task, so the records need no
// lock of their own. g_lock guards the command queue, the chain of a data
// command while it is queued (received chains join it under g_lock) and the
// task's signal bits (set and cleared under it). Serial and queue callbacks
// only post.
#include "ryx_bridge.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crash_dump.h"
#include "ds_mux.h"
#include "dsm.h"
#include "err.h"
#include "hw/hw.h"
#include "file_seam.h"
#include "m2m_vsd.h"
#include "memheap.h"
#include "msg.h"
#include "rcinit.h"
#include "rdevmap.h"
#include "ryx_bridge_internal.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace ryx {
namespace {

constexpr const char *kErrFile = "ryx_bridge.c";
constexpr uint16_t kModemPorts[RYX_BRIDGE_RECORDS] = {0x0401, 0x0415, 0x040B, 0x040C, 0x040D};
constexpr uint32_t kCmdsPerNap = 30;
constexpr uint64_t kNapTicks = hw::kCounterTicksPerMs / 1000 * 200;  // 200 microseconds of the counter
constexpr uint32_t kDneReadBytes = 256;
constexpr uint16_t kUart1 = SIO_PORT_UART_MAIN, kUart2 = SIO_PORT_UART_AUX, kUsb1 = SIO_PORT_USB_MDM, kUsb2 = SIO_PORT_USB_MDM2;
constexpr uint16_t kLogicalFirst = 0x0901, kLogicalLast = 0x0903;

ryx_bridge_port g_rec[RYX_BRIDGE_RECORDS];
zelt_mutex_t g_lock;
zelt_signal_t g_sig;
q_type g_cmdq;
uint32_t g_dne = RYX_BRIDGE_DNE_DEFAULT;
bool g_started;
bool g_variant_inert;  // the platform variant that has no data bridge
// The lock, the signal and the pool are made once per boot (the kernel
// frees its objects at the end of a run).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_started = false; });

dsm_pool_mgmt_table_type g_vsd_pool;
dsm_pool_mgmt_table_type *g_vsd_pool_ref = &g_vsd_pool;  // what a virtual device's open names
alignas(DSM_POOL_ALIGN) uint8_t g_vsd_pool_mem[DSM_POOL_MEM_SIZE(RYX_BRIDGE_VSD_ITEMS, RYX_BRIDGE_VSD_ITEM_BYTES, DSM_DEFAULT_PAD_SIZE)];

// The platform's five identification bytes (the boot loader's flag in the
// always-on memory, as the diagnostic service reads it): 04 06 24 19 and one
// of the listed fifth bytes name the boot that has no data bridge (the file
// programming boot, which keeps UART2 for its log).
bool variant_without_bridge() {
  constexpr uint8_t kId[4] = {0x04, 0x06, 0x24, 0x19};
  constexpr uint8_t kFifth[] = {0x10, 0x20, 0x21, 0x31, 0x41, 0x51};
  uint8_t b[BOOT_XFP_FLAG_BYTES];
  for (uint32_t i = 0; i < BOOT_XFP_FLAG_BYTES; i++) {
    const uint32_t pa = BOOT_XFP_FLAG_PA + i;
    b[i] = static_cast<uint8_t>(hw_read32(pa & ~3u) >> ((pa & 3u) * 8));
  }
  if (std::memcmp(b, kId, sizeof kId) != 0) return false;
  for (uint8_t f : kFifth)
    if (b[4] == f) return true;
  return false;
}

// What an inert bridge does with a command: nothing, but the port map is
// told that its opens failed and its closes are done, so that it is not
// left waiting for an answer that never comes.
void discard(ryx_bridge_cmd *c) {
  if (c->id == RYX_BRIDGE_CMD_OPEN) rdm_notify(RDM_DUN_SRVC, -1);
  else if (c->id == RYX_BRIDGE_CMD_CLOSE) rdm_notify(RDM_DUN_SRVC, 0);
  DSM_FREE_PACKET(&c->packet);
}

bool is_vsd(uint16_t port) { return SIO_PORT_MAJOR(port) == SIO_MAJOR_VSD && SIO_PORT_MINOR(port) < RYX_BRIDGE_RECORDS; }

// ---- callbacks bound to a record index -------------------------------------

template <uint32_t I>
void phys_rx(dsm_item_type **chain) {
  post_data(RYX_BRIDGE_CMD_PHYS_RX, I, *chain);
  *chain = nullptr;
}
template <uint32_t I>
void phys_dtr() {
  post(RYX_BRIDGE_CMD_PHYS_DTR, I);
}

struct RecordCbs {
  sio_rx_func_ptr_type phys_rx;
  sio_ioctl_callback_type phys_dtr;
};
template <uint32_t I>
constexpr RecordCbs cbs() {
  return {phys_rx<I>, phys_dtr<I>};
}
constexpr RecordCbs kCbs[RYX_BRIDGE_RECORDS] = {cbs<0>(), cbs<1>(), cbs<2>(), cbs<3>(), cbs<4>()};

dsm_item_type *hold_pop(ryx_bridge_hold *h) {
  dsm_item_type *p = h->head;
  if (p == nullptr) return nullptr;
  h->head = reinterpret_cast<dsm_item_type *>(p->link.next_ptr);
  if (h->head == nullptr) h->tail = nullptr;
  p->link.next_ptr = nullptr;
  h->bytes -= dsm_length_packet(p);
  h->packets--;
  return p;
}
// Past the bound the packet is held all the same (inbound flow is off
// already): counted, never dropped.
void hold_push(ryx_bridge_hold *h, dsm_item_type *p) {
  const uint32_t len = dsm_length_packet(p);
  if (h->bytes + len > RYX_BRIDGE_HOLD_LIMIT_BYTES || h->packets >= RYX_BRIDGE_HOLD_LIMIT_PACKETS) {
    if (h->over_limit++ == 0)
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_bridge: %u octets held after flow off", h->bytes);
  }
  h->bytes += len;
  h->packets++;
  p->link.next_ptr = nullptr;
  if (h->tail != nullptr) h->tail->link.next_ptr = reinterpret_cast<q_link_type *>(p);
  else h->head = p;
  h->tail = p;
}
void free_held(ryx_bridge_hold *h) {
  while (dsm_item_type *p = hold_pop(h)) DSM_FREE_PACKET(&p);
}

// ---- commands --------------------------------------------------------------------

void cmd_open(uint16_t port) {
  int first;
  if (is_vsd(port)) first = static_cast<int>(SIO_PORT_MINOR(port));
  else if (port == kUart1 || port == kUart2) first = 0;
  else if (port == kUsb1 || port == kUsb2) first = 1;
  else if (port >= kLogicalFirst && port <= kLogicalLast) {
    // The port map's offer of a multiplexer port (data service): the
    // channel part joins it to its channel.
    rdm_notify(RDM_DATA_SRVC, mux_port_assigned(port) ? 0 : -1);
    return;
  } else {
    rdm_notify(RDM_DUN_SRVC, -1);
    return;
  }
  int i = -1;
  for (int k = first; k < static_cast<int>(RYX_BRIDGE_RECORDS); k++)
    if (g_rec[k].phys_port == 0) {
      i = k;
      break;
    }
  if (i < 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_bridge: no free record for port 0x%04x", port);
    rdm_notify(RDM_DUN_SRVC, -1);
    return;
  }
  ryx_bridge_port &r = g_rec[i];
  r.phys_port = port;
  r.modem_port = kModemPorts[i];
  r.control_mode = 0;
  r.open_param = 0;
  if (r.phys_stream == RYX_BRIDGE_NO_STREAM) {
    init_wm(&r.phys_tx_wm, &r.phys_tx_q, RYX_BRIDGE_CMD_PHYS_TX_LOW, RYX_BRIDGE_CMD_PHYS_TX_HIGH, i, false);
    // A do-not-exceed setting too low for a few large items would have the
    // modem side's queue drop them: the device keeps its own small items.
    const bool own_pool = is_vsd(port) && g_dne >= RYX_BRIDGE_PACKET_BYTES;
    r.phys_stream = open_stream(port, &r.phys_tx_wm, kCbs[i].phys_rx, false, own_pool ? &g_vsd_pool_ref : nullptr);
    if (r.phys_stream == RYX_BRIDGE_NO_STREAM) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_bridge: open of port 0x%04x failed", port);
      DSM_QUEUE_DESTROY(&r.phys_tx_wm);
      q_destroy(&r.phys_tx_q);
      r.phys_port = 0;
      r.modem_port = 0;
      rdm_notify(RDM_DUN_SRVC, -1);
      return;
    }
  }
  const bool modem_ok = open_modem_side(static_cast<uint32_t>(i));
  if (modem_ok) {
    sio_ioctl_param_type p{};
    p.callback = kCbs[i].phys_dtr;
    ioctl(r, sid(r.phys_stream), SIO_IOCTL_DTR_CB_ON, &p);
    register_modem_lines(static_cast<uint32_t>(i));
    rts_register(static_cast<uint32_t>(i));
    enable_inbound(r, r.phys_stream);
    enable_inbound(r, r.modem_stream);
    // The physical side may have raised DTR between its open and the
    // callback above (the forwarding attaches as soon as the device is
    // open): the modem gets the level as it is now.
    post(RYX_BRIDGE_CMD_PHYS_DTR, static_cast<uint32_t>(i));
  }
  if (port == kUart1) rts_client_init();
  // A virtual serial device is answered too: the port map counts every
  // open it asked for, and one never answered would keep it busy for good.
  rdm_notify(RDM_DUN_SRVC, 0);
}

void cmd_close(uint16_t port) {
  if (port >= kLogicalFirst && port <= kLogicalLast) {
    // A multiplexer port leaves the data service: its stream is the
    // channel part's, closed when the multiplexer goes down.
    rdm_notify(RDM_DATA_SRVC, 0);
    return;
  }
  bool any_open = false;
  for (const auto &r : g_rec) any_open |= r.phys_stream != RYX_BRIDGE_NO_STREAM;
  if (!any_open) {
    rdm_notify(RDM_DUN_SRVC, 0);
    return;
  }
  for (uint32_t i = 0; i < RYX_BRIDGE_RECORDS; i++) {
    ryx_bridge_port &r = g_rec[i];
    if (r.phys_port != port || port == 0) continue;
    ioctl(r, sid(r.phys_stream), SIO_IOCTL_DSR_OFF);
    sio_close(sid(r.phys_stream), nullptr);
    if (r.modem_stream != RYX_BRIDGE_NO_STREAM) close_modem_side(i);
    free_held(&r.modem_hold);
    free_held(&r.phys_hold);
    r.phys_stream = r.modem_stream = r.vsd_stream = RYX_BRIDGE_NO_STREAM;
    r.phys_port = 0;
    r.modem_port = 0;
    rdm_notify(RDM_DUN_SRVC, 0);
    return;
  }
  // No record holds the port: nothing to close, which is done.
  rdm_notify(RDM_DUN_SRVC, 0);
}

// One direction of a record: the stream written, its transmit queue, the
// packets held for it and the stream whose inbound flow feeds it.
struct Way {
  uint16_t out;
  dsm_watermark_type *wm;
  ryx_bridge_hold *hold;
  uint16_t in;
};
Way towards_modem(ryx_bridge_port &r) { return {r.modem_stream, &r.modem_tx_wm, &r.modem_hold, r.phys_stream}; }
Way towards_phys(ryx_bridge_port &r) { return {r.phys_stream, &r.phys_tx_wm, &r.phys_hold, r.modem_stream}; }

// The transmit queue would drop a further packet of len bytes.
bool at_limit(const dsm_watermark_type &wm, uint32_t len) {
  return static_cast<uint32_t>(q_cnt(wm.backing_queue)) >= wm.limit_packets ||
         wm.byte_count + len > wm.limit_bytes;
}

// Takes the next packet off the front of *chain: whole items, in order, up
// to max_bytes (at least one item, whatever its size). Empty items are
// freed on the way; nullptr once the chain is used up.
dsm_item_type *take_packet(dsm_item_type **chain, uint32_t max_bytes) {
  dsm_item_type *head = nullptr, *tail = nullptr;
  uint32_t total = 0;
  while (dsm_item_type *it = *chain) {
    if (it->length == 0) {
      *chain = DSM_FREE_BUFFER(it);
      continue;
    }
    if (head != nullptr && total + it->length > max_bytes) break;
    *chain = it->next_in_packet;
    it->next_in_packet = nullptr;
    if (head != nullptr) tail->next_in_packet = it;
    else head = it;
    tail = it;
    total += it->length;
  }
  return head;
}

// The chain goes out as packets of up to RYX_BRIDGE_PACKET_BYTES, never more
// than the transmit queue can take at all. A transmit queue at its limit is
// flow control, not a drop point: the packets wait on the record's hold
// queue, in order, and inbound flow on the feeding side goes off until the
// queue drains (release_held).
void forward(ryx_bridge_port &r, const Way &w, dsm_item_type *chain) {
  const uint32_t max_bytes = w.wm->limit_bytes < RYX_BRIDGE_PACKET_BYTES ? w.wm->limit_bytes : RYX_BRIDGE_PACKET_BYTES;
  while (dsm_item_type *p = take_packet(&chain, max_bytes)) {
    if (w.hold->head != nullptr || at_limit(*w.wm, dsm_length_packet(p))) {
      if (w.hold->head == nullptr) set_inbound(r, w.in, false);
      hold_push(w.hold, p);
    } else {
      sio_transmit(sid(w.out), p);
    }
  }
}

// The transmit queue fell to its low mark or ran empty: held packets go on
// while they fit; inbound flow comes back on once none are held.
void release_held(ryx_bridge_port &r, const Way &w) {
  while (w.hold->head != nullptr) {
    if (at_limit(*w.wm, dsm_length_packet(w.hold->head))) return;
    sio_transmit(sid(w.out), hold_pop(w.hold));
  }
  set_inbound(r, w.in, true);
}

void run(ryx_bridge_cmd *c) {
  const uint32_t i = c->index;
  if (c->id != RYX_BRIDGE_CMD_OPEN && c->id != RYX_BRIDGE_CMD_CLOSE && i >= RYX_BRIDGE_RECORDS) {
    DSM_FREE_PACKET(&c->packet);
    return;
  }
  ryx_bridge_port *r = i < RYX_BRIDGE_RECORDS ? &g_rec[i] : nullptr;
  switch (c->id) {
    case RYX_BRIDGE_CMD_OPEN: cmd_open(c->port); break;
    case RYX_BRIDGE_CMD_CLOSE: cmd_close(c->port); break;
    case RYX_BRIDGE_CMD_MODEM_RX:
      if (mux_takes_modem_rx(i, &c->packet)) break;
      if (r->phys_stream != RYX_BRIDGE_NO_STREAM) forward(*r, towards_phys(*r), c->packet);
      else DSM_FREE_PACKET(&c->packet);
      c->packet = nullptr;
      break;
    case RYX_BRIDGE_CMD_PHYS_RX:
      if (mux_takes_phys_rx(i, &c->packet)) break;
      if (r->modem_stream != RYX_BRIDGE_NO_STREAM) forward(*r, towards_modem(*r), c->packet);
      else DSM_FREE_PACKET(&c->packet);
      c->packet = nullptr;
      break;
    case RYX_BRIDGE_CMD_MODEM_DTR: mirror(i, SIO_IOCTL_GET_DTR, SIO_IOCTL_DSR_ON, SIO_IOCTL_DSR_OFF); break;
    case RYX_BRIDGE_CMD_MODEM_CD: mirror(i, SIO_IOCTL_GET_DCD, SIO_IOCTL_DCD_ON, SIO_IOCTL_DCD_OFF); break;
    case RYX_BRIDGE_CMD_MODEM_RI: mirror(i, SIO_IOCTL_GET_RI, SIO_IOCTL_RI_ON, SIO_IOCTL_RI_OFF); break;
    case RYX_BRIDGE_CMD_PHYS_DTR:
      if (mux_takes_phys_dtr(i)) break;
      if (r->phys_stream != RYX_BRIDGE_NO_STREAM && r->modem_stream != RYX_BRIDGE_NO_STREAM) {
        // DTR itself on every port: a UART's line state (ioctl 49) tells
        // break, not DTR.
        const bool level = read_line(*r, r->phys_stream, SIO_IOCTL_GET_DTR);
        ioctl(*r, sid(r->modem_stream), level ? SIO_IOCTL_DSR_ON : SIO_IOCTL_DSR_OFF);
      }
      break;
    case RYX_BRIDGE_CMD_MODEM_TX_LOW:
      if (r->modem_stream != RYX_BRIDGE_NO_STREAM) release_held(*r, towards_modem(*r));
      break;
    case RYX_BRIDGE_CMD_MODEM_TX_HIGH: set_inbound(*r, r->phys_stream, false); break;
    case RYX_BRIDGE_CMD_PHYS_TX_LOW:
      if (r->phys_stream != RYX_BRIDGE_NO_STREAM) release_held(*r, towards_phys(*r));
      break;
    case RYX_BRIDGE_CMD_PHYS_TX_HIGH: set_inbound(*r, r->modem_stream, false); break;
    case RYX_BRIDGE_CMD_RTS_OFF:
    case RYX_BRIDGE_CMD_RTS_ON: rts_command(c->id, i); break;
    case RYX_BRIDGE_CMD_MUX_APP_RX:
    case RYX_BRIDGE_CMD_MUX_APP_LOW:
    case RYX_BRIDGE_CMD_MUX_APP_HIGH:
    case RYX_BRIDGE_CMD_MUX_APP_DTR:
    case RYX_BRIDGE_CMD_MUX_APP_CD:
    case RYX_BRIDGE_CMD_MUX_APP_RI:
    case RYX_BRIDGE_CMD_MUX_LOG_DTR:
    case RYX_BRIDGE_CMD_MUX_LOG_CD:
    case RYX_BRIDGE_CMD_MUX_LOG_RI:
    case RYX_BRIDGE_CMD_MUX_CLOSED:
    case RYX_BRIDGE_CMD_MUX_REGISTER:
      mux_command(c->id, i, c->packet);
      c->packet = nullptr;
      break;
    default:
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ryx_bridge: command %u dropped", c->id);
      DSM_FREE_PACKET(&c->packet);
      break;
  }
}

void drain() {
  uint32_t handled = 0;
  for (;;) {
    ryx_bridge_cmd *c;
    {
      zelt_pimutex_guard g(&g_lock);
      c = static_cast<ryx_bridge_cmd *>(q_get(&g_cmdq));
    }
    if (c == nullptr) return;
    if (g_variant_inert) discard(c);
    else run(c);
    zelt_free(c);
    if (++handled % kCmdsPerNap == 0) zelt_sleep_timetick(kNapTicks);
  }
}

uint32_t read_dne() {
  const int fd = file_seam_open(RYX_BRIDGE_DNE_FILE);
  if (fd < 0) return RYX_BRIDGE_DNE_DEFAULT;
  char buf[kDneReadBytes + 1] = {};
  const int32_t n = file_seam_read(fd, buf, kDneReadBytes);
  file_seam_close(fd);
  if (n <= 0) return RYX_BRIDGE_DNE_DEFAULT;
  buf[n] = 0;
  char *end = nullptr;
  const long v = std::strtol(buf, &end, 10);
  if (end == buf || v < 1 || v > 0x7FFFFFFFL) return RYX_BRIDGE_DNE_DEFAULT;
  return static_cast<uint32_t>(v);
}

// What the virtual serial devices ask of the bridge that holds their ports:
// the modem data port of a device's record and back. Records change on the
// bridge task only; a reader elsewhere sees a record before or after an
// open or close, never a torn port id.
sio_port_id_type vsd_to_smd(sio_port_id_type vsd_port) {
  for (const auto &r : g_rec)
    if (r.phys_port == vsd_port && vsd_port != 0) return r.modem_port;
  return SIO_PORT_NULL;
}
sio_port_id_type smd_to_vsd(sio_port_id_type smd_port) {
  for (const auto &r : g_rec)
    if (r.modem_port == smd_port && smd_port != 0 && is_vsd(r.phys_port)) return r.phys_port;
  return SIO_PORT_NULL;
}
const m2m_vsd_bridge_ops kVsdOps = {nullptr, nullptr, nullptr, vsd_to_smd, smd_to_vsd};

void rdm_open_cb(uint16_t port, void *) { post(RYX_BRIDGE_CMD_OPEN, 0xFF, port); }
void rdm_close_cb(uint16_t port, void *) { post(RYX_BRIDGE_CMD_CLOSE, 0xFF, port); }
bool g_serving_data_service;

}  // namespace

namespace {

ryx_bridge_cmd *new_cmd(uint8_t id, uint32_t index) {
  ryx_bridge_cmd *c = ryx_bridge_cmd_alloc();
  if (c == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, id, index, 0);
  c->id = id;
  c->index = index;
  return c;
}

}  // namespace

void post(uint8_t id, uint32_t index, uint16_t port, dsm_item_type *packet) {
  ryx_bridge_cmd *c = new_cmd(id, index);
  c->port = port;
  c->packet = packet;
  ryx_bridge_cmd_put(c);
}

// The command at the tail of the queue has not been taken by the task (it
// takes commands from the head under g_lock), so a chain may join it there.
void post_data(uint8_t id, uint32_t index, dsm_item_type *chain) {
  if (chain == nullptr) return;
  dsm_item_type *tail = chain;
  uint32_t bytes = chain->length;
  while (tail->next_in_packet != nullptr) {
    tail = tail->next_in_packet;
    bytes += tail->length;
  }
  {
    zelt_pimutex_guard g(&g_lock);
    auto *last = static_cast<ryx_bridge_cmd *>(q_last(&g_cmdq));
    if (last != nullptr && last->id == id && last->index == index && last->packet_tail != nullptr &&
        last->bytes < RYX_BRIDGE_BATCH_BYTES) {
      last->packet_tail->next_in_packet = chain;
      last->packet_tail = tail;
      last->bytes += bytes;
      return;
    }
  }
  ryx_bridge_cmd *c = new_cmd(id, index);
  c->packet = chain;
  c->packet_tail = tail;
  c->bytes = bytes;
  ryx_bridge_cmd_put(c);
}

q_type *command_queue() { return &g_cmdq; }

// Registered at the multiplexer's first start, not at start-up: the data
// service's start-up mapping (the modem data channels, devices 12..17) is
// not this bridge's to open, and a registered service is asked to open
// every device mapped to it.
void serve_data_service() {
  if (g_serving_data_service) return;
  g_serving_data_service = rdm_register_open_close_funcs(RDM_DATA_SRVC, rdm_open_cb, rdm_close_cb, nullptr) != 0;
}

}  // namespace ryx

using namespace ryx;

extern "C" {

void ryx_bridge_init(void) {
  if (!g_started) {
    zelt_pimutex_init(&g_lock);
    zelt_signal_init(&g_sig);
    dsm_init_pool(&g_vsd_pool, g_vsd_pool_mem, sizeof g_vsd_pool_mem, RYX_BRIDGE_VSD_ITEM_BYTES, 0, nullptr,
                  DSM_FILE_BASE, __LINE__);
    g_started = true;
  }
  g_variant_inert = variant_without_bridge();
  if (g_variant_inert) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ryx_bridge: no data bridge on this variant");
  q_init(&g_cmdq);
  std::memset(g_rec, 0, sizeof g_rec);
  for (auto &r : g_rec) r.modem_stream = r.phys_stream = r.vsd_stream = RYX_BRIDGE_NO_STREAM;
  rdm_register_open_close_funcs(RDM_DUN_SRVC, rdm_open_cb, rdm_close_cb, nullptr);
  g_serving_data_service = false;
  for (rdm_device_enum_type d : {RDM_USB_VEXA_DEV, RDM_USB_VEXA2_DEV, RDM_UART1_DEV, RDM_UART2_DEV})
    rdm_set_srv_compat(RDM_DUN_SRVC, d);
  g_dne = read_dne();
  mux_dispatch_init();
  m2m_vsd_set_bridge(&kVsdOps);
}

void ryx_bridge_task(uintptr_t) {
  rcinit_handshake_startup();
  mux_dispatch_set_task(&g_sig);
  ds_mux_start();
  rts_start_peripheral();
  for (;;) {
    // The multiplexer widens its mask as channels open (and wakes the task
    // with bit 4 to have it read the mask again).
    const uint32_t mask = mux_enabled_mask() | RYX_BRIDGE_CMD_SIGNAL;
    zelt_signal_wait(&g_sig, mask, ZELT_SIGNAL_ANY);
    uint32_t bits;
    {
      zelt_pimutex_guard g(&g_lock);
      bits = zelt_signal_get(&g_sig) & mask;
      zelt_signal_clear(&g_sig, bits);
    }
    if (bits & RYX_BRIDGE_CMD_SIGNAL) drain();
    mux_run_signals(bits & ~RYX_BRIDGE_CMD_SIGNAL);
  }
}

ryx_bridge_cmd *ryx_bridge_cmd_alloc(void) {
  auto *c = static_cast<ryx_bridge_cmd *>(zelt_calloc(1, sizeof(ryx_bridge_cmd)));
  if (c == nullptr) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_bridge: command allocation failed");
  return c;
}

void ryx_bridge_cmd_put(ryx_bridge_cmd *cmd) {
  if (cmd == nullptr) return;
  zelt_pimutex_guard g(&g_lock);
  ryx_bridge_enqueue_prio_cmd(&g_cmdq, cmd);
  zelt_signal_set(&g_sig, RYX_BRIDGE_CMD_SIGNAL);
}

ryx_bridge_port *ryx_bridge_record(uint32_t index) { return index < RYX_BRIDGE_RECORDS ? &g_rec[index] : nullptr; }
uint32_t ryx_bridge_dne_count(void) { return g_dne; }

void ryx_bridge_set_vsd_stream(uint16_t port) {
  for (auto &r : g_rec)
    if (r.phys_port == port && port != 0) r.vsd_stream = r.phys_stream;
}

uint16_t *ryx_bridge_find_phys_stream(uint16_t port) {
  uint16_t *found = nullptr;
  for (auto &r : g_rec)
    if (r.phys_port == port && port != 0) found = &r.phys_stream;
  return found;
}

}  // extern "C"
