// The serial carrier of the tool's data connection (diagcomm_sio): the
// diagnostic service's port is a serial port of the serial I/O service,
// the one the port map assigns to RDM_DIAG_SRVC. The task's transport seam
// (diagcomm_port_ops) runs over it: frames are packed into items of the
// tool transmit pool and handed to sio_transmit as chains; received chains
// are copied into the task's receive ring and freed.
//
// Flow control is the transmit pool's: when its free count falls to 3 the
// flow is disallowed (the drain stops after the current record), when it
// rises to 5 again the flow is allowed and the task is told to drain.
//
// Ownership: g_cur (the item being filled) belongs to the diagnostic task
// until it is transmitted; a transmitted chain belongs to the driver. The
// port id and the connection flags are written by the task, read anywhere.
#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "err.h"
#include "msg.h"
#include "queue.h"
#include "rdevmap.h"
#include "sio.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kTxItems = 13;
constexpr uint16_t kTxItemBytes = 8192;
constexpr uint32_t kFlowOffFree = 3;   // free count at which flow stops
constexpr uint32_t kFlowOnFree = 5;    // free count at which it resumes
constexpr uint32_t kFlowOffLevel = 0;  // level ids of the pool's two thresholds
constexpr uint32_t kFlowOnLevel = 1;
constexpr uint32_t kTxChainMaxItems = 3;
constexpr uint16_t kFlowEvent = 0xA3A;
constexpr uint8_t kTailChar = 0x7E;
constexpr uint32_t kRxCopyBytes = 2048;

alignas(DSM_POOL_ALIGN) uint8_t g_tx_mem[DSM_POOL_MEM_SIZE(kTxItems, kTxItemBytes, DSM_DEFAULT_PAD_SIZE)];
dsm_pool_mgmt_table_type g_tx_pool;
dsm_watermark_type g_tx_wm;
q_type g_tx_q;
bool g_ready = false;

std::atomic<uint16_t> g_port_id{0};
std::atomic<sio_stream_id_type> g_stream{SIO_NO_STREAM_ID};
std::atomic<int> g_dtr{0};
std::atomic<int> g_flow_allowed{1};
std::atomic<uint32_t> g_flow_off_count[2] = {0, 0};  // index 0 modem side and sockets, 1 tool
std::atomic<uint32_t> g_tx_drops{0};
diagcomm_rx_cb g_rx = nullptr;
dsm_item_type *g_cur = nullptr;

// The carrier belongs to one boot: the port map, the pool (its lock) and
// the queue of the next boot are new, so its init registers and lays them
// out again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_tx_wm = dsm_watermark_type{};
  g_tx_q = q_type{};
  g_ready = false;
  g_port_id = 0;
  g_stream = SIO_NO_STREAM_ID;
  g_dtr = 0;
  g_flow_allowed = 1;
  g_rx = nullptr;
  g_cur = nullptr;
});

void flow_report(uint32_t index) {
  uint32_t v = g_flow_off_count[index].load();
  if (v != 0xFFFFFFFFu) g_flow_off_count[index] = v + 1;
  uint32_t c[4];
  diagbuf_counters(c);
  uint8_t p[36] = {};
  auto put32 = [&](uint32_t off, uint32_t x) {
    for (int i = 0; i < 4; i++) p[off + i] = (uint8_t)(x >> (8 * i));
  };
  // log drops, log allocations, message drops, message allocations
  put32(0, c[0]);
  put32(4, c[2]);
  put32(8, c[1]);
  put32(12, c[3]);
  put32(16, g_flow_off_count[0]);
  put32(20, g_flow_off_count[1]);
  p[28] = diag_internal::drop_percentage();
  p[29] = 1;  // u16 1 at 29, u32 0 at 31
  p[35] = 2;
  event_report_payload(kFlowEvent, sizeof p, p);
}

void pool_level(dsm_pool_mgmt_table_type *, int32_t level, int32_t op) {
  if (level == (int32_t)kFlowOffLevel && op == DSM_MEM_OP_NEW) {
    if (g_flow_allowed.exchange(0)) flow_report(1);
  } else if (level == (int32_t)kFlowOnLevel && op == DSM_MEM_OP_FREE) {
    if (!g_flow_allowed.exchange(1)) diag_set_sigs(DIAG_TX_SIG | DIAG_RSP_SIG | DIAG_EVENT_TIMER_SIG);
  }
}

void rx_chain(dsm_item_type **chain) {
  if (!chain) return;
  uint8_t buf[kRxCopyBytes];
  for (dsm_item_type *it = *chain; it; it = it->next_in_packet) {
    for (uint32_t off = 0; off < it->length;) {
      const uint32_t n = it->length - off < sizeof buf ? it->length - off : (uint32_t)sizeof buf;
      std::memcpy(buf, it->data + off, n);
      if (g_rx) g_rx(buf, n);
      off += n;
    }
  }
  DSM_FREE_PACKET(chain);
}

void diagcomm_sio_dtr_cb() {
  const sio_stream_id_type s = g_stream;
  if (s == SIO_NO_STREAM_ID) return;
  uint8_t on = 0;
  sio_ioctl_param_type p{};
  p.out_byte = &on;
  sio_ioctl(s, SIO_IOCTL_GET_DTR, &p);
  if (!on) diag_internal::framing_reset();
  g_dtr = on;
  diag_internal::connection_changed(on);
}

void diagcomm_sio_tx_pkt(dsm_item_type *chain) {
  const sio_stream_id_type s = g_stream;
  if (s == SIO_NO_STREAM_ID) {
    DSM_FREE_PACKET(&chain);
    return;
  }
  sio_transmit(s, chain);
}

void flush_cur() {
  if (!g_cur) return;
  dsm_item_type *c = g_cur;
  g_cur = nullptr;
  if (c->length == 0) {
    DSM_FREE_BUFFER(c);
    return;
  }
  diagcomm_sio_tx_pkt(c);
}

// ---- the transport seam over the serial port -------------------------------
// The tool's data record on its serial carrier: open (0 when open, -1
// without a port id or when the port does not open), transmit, connected
// (open and DTR on) and close.
// The USB diagnostic port takes the pool it receives into from the open's
// parameter block.
dsm_pool_mgmt_table_type *g_rx_pool_param = nullptr;

int diagcomm_io_open(diagcomm_rx_cb rx) {
  g_rx = rx;
  const uint16_t port = g_port_id;
  if (!g_ready || port == 0) return -1;
  sio_open_type o{};
  o.stream_mode = SIO_DM_MODE;
  o.rx_func_ptr = rx_chain;
  o.tx_queue = &g_tx_wm;
  o.rx_bitrate = SIO_BITRATE_115200;
  o.tx_bitrate = SIO_BITRATE_115200;
  o.port_id = port;
  o.tail_char_used = 1;  // the driver hands up a packet at every frame end
  o.tail_char = kTailChar;
  o.tx_flow = SIO_FCTL_OFF;
  o.rx_flow = SIO_FCTL_OFF;
  g_rx_pool_param = DSM_LARGE_ITEM_POOL;
  o.open_param = &g_rx_pool_param;
  const sio_stream_id_type s = sio_open(&o);
  if (s == SIO_NO_STREAM_ID) return -1;
  g_stream = s;
  sio_ioctl_open_lines(s, diagcomm_sio_dtr_cb);
  diagcomm_sio_dtr_cb();  // the line as it is now
  return 0;
}

uint32_t sio_ops_room() {
  if (!g_flow_allowed) return 0;
  const uint32_t free_items = g_tx_pool.free_count;
  const uint32_t spare = free_items > kFlowOffFree ? free_items - kFlowOffFree : 0;
  const uint32_t cur = g_cur ? (uint32_t)(g_cur->capacity - g_cur->length) : 0;
  uint32_t room = cur + spare * kTxItemBytes;
  const uint32_t cap = kTxChainMaxItems * kTxItemBytes;
  return room < cap ? room : cap;
}

uint32_t diagcomm_io_transmit(const uint8_t *data, uint32_t len) {
  if (g_stream == SIO_NO_STREAM_ID) return len;  // no port: consumed
  // Records are packed into the current item while they fit; a record that
  // does not fit starts a fresh item (and a long one a chain of them).
  if (g_cur && (uint32_t)(g_cur->capacity - g_cur->length) < len) flush_cur();
  uint32_t done = 0;
  if (g_cur) {
    std::memcpy(g_cur->data + g_cur->length, data, len);
    g_cur->length = (uint16_t)(g_cur->length + len);
    return len;
  }
  dsm_item_type *head = nullptr, *tail = nullptr;
  uint32_t items = 0;
  while (done < len) {
    if (++items > kTxChainMaxItems) ERR_FATAL_AT("diagcomm_sio", __LINE__, len, 0, 0);
    dsm_item_type *it = DSM_NEW_BUFFER(&g_tx_pool);
    if (!it) {
      g_tx_drops++;
      if (head) DSM_FREE_PACKET(&head);
      return 0;  // the caller tries again once items come back
    }
    const uint32_t n = len - done < it->capacity ? len - done : it->capacity;
    std::memcpy(it->data, data + done, n);
    it->length = (uint16_t)n;
    done += n;
    if (tail) tail->next_in_packet = it;
    else head = it;
    tail = it;
  }
  if (head == tail) {
    g_cur = head;  // more records may follow into the same item
  } else {
    diagcomm_sio_tx_pkt(head);
  }
  return len;
}

int diagcomm_io_is_connected() { return g_stream != SIO_NO_STREAM_ID && g_dtr; }

void close_done() {}

void diagcomm_io_close() {
  const sio_stream_id_type s = g_stream;
  if (s == SIO_NO_STREAM_ID) return;
  flush_cur();
  sio_ioctl_param_type p{};
  sio_ioctl(s, SIO_IOCTL_DTR_CB_OFF, &p);
  g_stream = SIO_NO_STREAM_ID;
  g_dtr = 0;
  sio_close(s, close_done);
}

void sio_ops_flush() { flush_cur(); }

void tx_flushed() { diag_set_sigs(DIAG_TX_FLUSHED_SIG); }

// Asks the driver to send what it holds and waits for its completion at
// most ms (a driver without a flush never completes: the wait times out).
void diagcomm_sio_flush_tx(uint32_t ms) {
  const sio_stream_id_type s = g_stream;
  if (s == SIO_NO_STREAM_ID) return;
  diag_internal::task_wait(DIAG_TX_FLUSHED_SIG, 0);  // forgets a stale completion
  sio_flush_tx(s, tx_flushed);
  if (!diag_internal::task_wait(DIAG_TX_FLUSHED_SIG, ms))
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "diag: port flush not done in %u ms", (unsigned)ms);
}

const diagcomm_port_ops kSioOps = {diagcomm_io_open,  diagcomm_io_transmit, sio_ops_room,         diagcomm_io_is_connected,
                                   diagcomm_io_close, sio_ops_flush,        diagcomm_sio_flush_tx};

// ---- port map ---------------------------------------------------------------
void port_assigned(uint16_t port) { diagcomm_sio_port_assigned(port); }
void close_request() { diagcomm_sio_close_request(); }

}  // namespace

namespace diag_internal {

const diagcomm_port_ops *sio_ops() { return &kSioOps; }

void diagcomm_sio_init() {
  if (g_ready) return;
  if (DSM_INIT_POOL(&g_tx_pool, g_tx_mem, sizeof g_tx_mem, kTxItemBytes, 0, nullptr) == 0)
    ERR_FATAL_AT("diagcomm_sio", __LINE__, 0, 0, 0);
  // Level entries are kept in ascending threshold order: flow-off's
  // threshold is one above the free count that stops the flow.
  dsm_reg_mem_event_level(&g_tx_pool, kFlowOffLevel, kFlowOffFree + 1);
  dsm_reg_mem_event_level(&g_tx_pool, kFlowOnLevel, kFlowOnFree);
  dsm_reg_mem_event_cb(&g_tx_pool, kFlowOffLevel, DSM_MEM_OP_NEW, pool_level);
  dsm_reg_mem_event_cb(&g_tx_pool, kFlowOnLevel, DSM_MEM_OP_FREE, pool_level);
  q_init(&g_tx_q);
  dsm_queue_init(&g_tx_wm, kTxItems * kTxItemBytes, &g_tx_q);
  g_ready = true;
  rdm_register_open_func(RDM_DIAG_SRVC, port_assigned);
  rdm_register_close_func(RDM_DIAG_SRVC, close_request);
}

uint16_t sio_port_id() { return g_port_id; }

void transport_counters(uint32_t out[2]) {
  out[0] = g_flow_off_count[0];
  out[1] = g_flow_off_count[1];
}
void transport_counters_reset() {
  g_flow_off_count[0] = 0;
  g_flow_off_count[1] = 0;
}

}  // namespace diag_internal

extern "C" {

void diagcomm_sio_port_assigned(uint16_t port_id) {
  g_port_id = port_id;
  diag_set_sigs(DIAG_PORT_OPEN_SIG);
}

void diagcomm_sio_close_request(void) { diag_set_sigs(DIAG_PORT_CLOSE_SIG); }

int diagcomm_sio_flow_allowed(void) { return g_flow_allowed; }

void diagcomm_smd_flow_off_report(void) { flow_report(0); }

}  // extern "C"
