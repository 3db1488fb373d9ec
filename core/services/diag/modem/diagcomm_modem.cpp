// The modem-side records in the image (diagcomm_modem.h).
#include "diagcomm_modem.h"

#include <atomic>
#include <cstring>

#include "diag.h"
#include "diagcomm_ctrl.h"
#include "diagcomm_socket.h"
#include "msg.h"

namespace {

constexpr uint8_t kFlag = 0x7E, kVersion = 0x01;
constexpr uint32_t kFrameOverhead = 5;  // flag, version, u16 length ... flag

diagcomm_io_conn_type g_data, g_ctrl, g_cmd;
diagcomm_ctrl_port g_ctrl_port;
bool g_ctrl_peer = false;  // the modem has spoken on the control record (diagnostic task)
std::atomic<uint32_t> g_forwarded{0}, g_malformed{0}, g_requests{0};
bool g_started = false;

void wake_task(diagcomm_io_conn_type *) { diag_set_sigs(DIAG_TX_SIG); }

// One packet to the tool, through the response queue (diagnostic task).
void to_tool(const uint8_t *p, uint32_t n) {
  if (n == 0) return;
  auto *r = static_cast<uint8_t *>(diagpkt_alloc(p[0], n));
  if (!r) return;  // refused or no memory: counted by the response queue
  std::memcpy(r, p, n);
  diagpkt_rsp_commit(r);
  g_forwarded++;
}

// Splits a datagram of header-framed records; a bad frame drops the rest.
void forward_records(const uint8_t *p, uint32_t n) {
  uint32_t off = 0;
  while (off < n) {
    if (n - off < kFrameOverhead || p[off] != kFlag || p[off + 1] != kVersion) break;
    const uint32_t len = p[off + 2] | (uint32_t)p[off + 3] << 8;
    if (len == 0 || len > n - off - kFrameOverhead || p[off + 4 + len] != kFlag) break;
    to_tool(p + off + 4, len);
    off += kFrameOverhead + len;
  }
  if (off < n) {
    g_malformed++;
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagcomm: malformed modem record, %u bytes dropped",
                (unsigned)(n - off));
  }
}

// Idle step of the diagnostic task: takes what the records received.
void drain_records(void *) {
  static uint8_t buf[DIAGCOMM_MODEM_RX_SIZE];
  uint32_t n;
  if ((n = diagcomm_io_socket_take(&g_cmd, buf, sizeof buf)) != 0) to_tool(buf, n);
  if ((n = diagcomm_io_socket_take(&g_data, buf, sizeof buf)) != 0) forward_records(buf, n);
  // Control messages from the modem (its feature mask) are read and left
  // unused until the control channel applies them. The first one names the
  // peer: what was kept for it until then goes now.
  if (diagcomm_io_socket_take(&g_ctrl, buf, sizeof buf) != 0) g_ctrl_peer = true;
  if (g_ctrl_peer && diagcomm_ctrl_retry_count(&g_ctrl_port) && g_ctrl.flow_on) diagcomm_ctrl_resend(&g_ctrl_port);
}

int32_t ctrl_tx(void *, const uint8_t *data, uint32_t len) { return diagcomm_io_socket_send(&g_ctrl, data, len); }

// The tool changed a mask: the event mask goes to the modem at once, so it
// filters at the source. A refused send waits in the channel's retry queue.
void push_mask(uint8_t kind) {
  if (kind != 0) return;  // log and message masks are not pushed yet
  const uint8_t *m = event_mask_current();
  diagcomm_ctrl_send_event_mask(&g_ctrl_port, 1, 1, DIAG_CTRL_MASK_VALID, m, EVENT_MASK_BYTES, 1);
}

}  // namespace

extern "C" {

void diagcomm_modem_init(void) {
  // Each kernel start has a new router: the records of the last one are
  // forgotten, not closed.
  diagcomm_io_socket_reset();
  diagcomm_io_conn_type *const rows[] = {&g_ctrl, &g_data, &g_cmd};
  const diagcomm_channel_type channels[] = {DIAGCOMM_CHANNEL_CTRL, DIAGCOMM_CHANNEL_DATA, DIAGCOMM_CHANNEL_CMD};
  for (int i = 0; i < 3; i++) {
    diagcomm_io_socket_conn_init(rows[i], channels[i], DIAGCOMM_MODEM_RX_SIZE);
    rows[i]->data_ready = wake_task;
  }
  g_forwarded = g_malformed = g_requests = 0;
  diagcomm_ctrl_init(&g_ctrl_port, ctrl_tx, nullptr);
  g_ctrl_peer = false;
  if (!g_started) diag_idle_processing_register(drain_records, nullptr);
  g_started = true;
  for (diagcomm_io_conn_type *c : rows) diagcomm_io_socket_open(c);  // the command record may be pending
  diagcomm_io_socket_start(&g_ctrl);
  diagpkt_forward_set(diagcomm_cmd_send);
  diag_mask_listener_set(push_mask);
}

int diagcomm_cmd_channel_open(void) { return g_cmd.open; }

int diagcomm_cmd_send(const void *req, uint16_t len) {
  if (!g_cmd.open) return -1;
  if (diagcomm_io_socket_send(&g_cmd, req, len) != (int32_t)len) return -1;
  g_requests++;
  return 0;
}

void diagcomm_modem_counters(uint32_t out[3]) {
  out[0] = g_forwarded;
  out[1] = g_malformed;
  out[2] = g_requests;
}

}  // extern "C"
