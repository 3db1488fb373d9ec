// The core of the acknowledged remote transport: one record joining the
// one client (the debug agent) to the one byte transport; framing, the
// receive parser, acknowledgements and the no-acknowledgement mode.
//
// Ownership and locks: the core record is allocated at start-up and never
// freed. The core mutex guards registration; the transmit mutex makes an
// acknowledgement and the packet after it one unit on the wire; the receive
// mutex guards the parser and the receive buffer, and is held while the
// client's receive callback runs (the transport's deferred-work context).
// Order: the receive mutex, then the transmit mutex (a client may reply from
// inside its receive callback); the core mutex alone. The receive buffer
// lives from a connect to the next disconnect.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efs.h"
#include "err.h"
#include "rspcom.h"
#include "rspcom_internal.h"
#include "zelt.h"

struct rspcom_core_info;

struct rspcom_xport_handle {
  rspcom_core_info *core;
  const char *name;
  void *ctx;
  rspcom_xport_ops ops;
  uint8_t conn_state;
};

struct rspcom_client_handle {
  rspcom_core_info *core;
  rspcom_client_cfg cfg;
};

enum class Rx : uint8_t { Idle, First, Payload, Sum1, Sum2 };

struct rspcom_core_info {
  zelt_mutex_t core_mutex;
  uint8_t valid;
  rspcom_xport_handle xport;
  bool have_xport;
  rspcom_client_handle client;
  bool have_client;
  zelt_mutex_t tx_mutex;
  uint8_t no_ack;
  uint8_t ack_owed;  // a good packet came in and its '+' has not gone out yet
  zelt_mutex_t rx_mutex;
  Rx state;
  uint8_t *rx_buf;
  uint32_t rx_size;
  uint32_t rx_len;
  uint32_t sum;
  uint8_t binary;
  uint8_t escape;
  char rx_sum[3];
};


namespace rspcom_internal {
ULogHandle g_info_log = nullptr;
ULogHandle g_dbg_log = nullptr;

void logs_init() {
  if (g_info_log && g_dbg_log) return;
  constexpr uint32_t kLogBytes = 16384;
  ULogFront_RealTimeInit(&g_info_log, "RSPCOM_INFO", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  ULogFront_RealTimeInit(&g_dbg_log, "RSPCOM_DBG", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  RSPCOM_LOG(0, "LOG:%d:0x%X: RSPCOM Log is initialized.");
}
}  // namespace rspcom_internal

namespace {

constexpr uint8_t kEscape = 0x7D;
using CoreInfo = rspcom_core_info;
CoreInfo *g_core = nullptr;
uint8_t g_enabled = 0;

bool reserved(uint8_t b) { return b == '$' || b == '#' || b == '}' || b == '*'; }

int send_ack_locked(CoreInfo &c, uint8_t ch) {
  if (ch == '+') {
    if (!c.ack_owed) return 0;
    c.ack_owed = 0;
  }
  if (c.no_ack || !c.xport.conn_state) return 0;
  if (ch == '+') RSPCOM_DBG(0, "CORE:%d:0x%X: Sending ACK.");
  else RSPCOM_LOG(0, "ERR:CORE:%d:0x%X: Sending NACK.");
  return c.xport.ops.send_one(c.xport.ctx, &ch, 1);
}

int send_framed(rspcom_client_handle *h, uint8_t prefix, const uint8_t *payload, uint32_t len) {
  if (!h || !h->core || h->core != g_core) {
    if (g_core)
      RSPCOM_LOG(1, "ERR:CORE:%d:0x%X: Invalid Client handle is NULL or Core is NULL (handle=0x%X).",
                 (uint32_t)(uintptr_t)h);
    return RSPCOM_EARG;
  }
  if (!payload && len) return RSPCOM_EARG;
  CoreInfo &c = *h->core;
  if (!c.have_xport) return RSPCOM_ENOTCONN;
  uint32_t sum = 0, escapes = 0;
  for (uint32_t i = 0; i < len; i++) {
    if (reserved(payload[i])) {
      sum += kEscape + (payload[i] ^ 0x20u);
      escapes++;
    } else {
      sum += payload[i];
    }
  }
  zelt_lock_guard g(c.tx_mutex);
  send_ack_locked(c, '+');
  char trailer[4];
  std::snprintf(trailer, sizeof trailer, "%c%02x", '#', sum & 0xFFu);
  if (!escapes)
    return c.xport.ops.send_three(c.xport.ctx, &prefix, 1, payload, len, reinterpret_cast<uint8_t *>(trailer), 3);
  auto *enc = static_cast<uint8_t *>(std::malloc(len + escapes));
  if (!enc) {
    RSPCOM_LOG(1, "ERR:CORE:%d:0x%X: TX Enc buf allocation failed. size=%d", len + escapes);
    return RSPCOM_ENOMEM;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < len; i++) {
    if (reserved(payload[i])) {
      enc[n++] = kEscape;
      enc[n++] = payload[i] ^ 0x20u;
    } else {
      enc[n++] = payload[i];
    }
  }
  const int rc = c.xport.ops.send_three(c.xport.ctx, &prefix, 1, enc, n, reinterpret_cast<uint8_t *>(trailer), 3);
  std::free(enc);
  return rc;
}

// The error path: '-', back to idle; the caller drops the rest of its bytes.
void rx_error(CoreInfo &c) {
  {
    zelt_lock_guard g(c.tx_mutex);
    send_ack_locked(c, '-');
  }
  c.state = Rx::Idle;
  c.rx_len = 0;
}

bool store(CoreInfo &c, uint8_t b) {
  if (c.rx_len >= c.rx_size) {
    RSPCOM_LOG(2, "ERR:CORE:%d:0x%X: RX packet size(%d) is more then core RX buf size(%d), idx", c.rx_len + 1,
               c.rx_size);
    return false;
  }
  c.rx_buf[c.rx_len++] = b;
  return true;
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// One byte through the parser; false takes the error path.
bool rx_byte(CoreInfo &c, uint8_t b) {
  switch (c.state) {
    case Rx::Idle:
      if (b == '$') {
        c.rx_len = 0;
        c.state = Rx::First;
      } else if (b == '+') {
        RSPCOM_DBG(0, "CORE:%d:0x%X: ACK received.");
      } else if (b == '-') {
        RSPCOM_LOG(0, "ERR:CORE:%d:0x%X: NACK received.");
      } else {
        RSPCOM_LOG(1, "ERR:CORE:%d:0x%X: Unexpected start character received(0x%02X).", b);
        return false;
      }
      return true;
    case Rx::First:
      if (!store(c, b)) return false;
      c.sum = b;
      c.binary = b == 'X';
      c.escape = 0;
      c.state = Rx::Payload;
      return true;
    case Rx::Payload:
      if (c.binary && c.escape) {
        if (b != 0x03 && b != 0x04 && b != 0x0A && b != 0x5D) {
          RSPCOM_LOG(1, "ERR:CORE:%d:0x%X: Unexpected character received(0x%02X) after escape char", b);
          return false;
        }
        c.sum += b;
        c.escape = 0;
        return store(c, b | 0x20u);
      }
      if (c.binary && b == kEscape) {
        c.escape = 1;
        c.sum += kEscape;
        return true;
      }
      if (b == '#') {
        c.state = Rx::Sum1;
        return true;
      }
      c.sum += b;
      return store(c, b);
    case Rx::Sum1:
      c.rx_sum[0] = (char)b;
      c.state = Rx::Sum2;
      return true;
    case Rx::Sum2: {
      c.rx_sum[1] = (char)b;
      c.rx_sum[2] = 0;
      c.state = Rx::Idle;
      const int hi = hex_digit(c.rx_sum[0]), lo = hex_digit(c.rx_sum[1]);
      const uint32_t want = c.sum & 0xFFu;
      if (hi < 0 || lo < 0 || (uint32_t)(hi * 16 + lo) != want) {
        RSPCOM_LOG(2, "ERR:CORE:%d:0x%X: RX chksum mismatch error. calculated=0x%X, received=0x%x.", want,
                   (uint32_t)(hi < 0 || lo < 0 ? 0xFFFFu : (uint32_t)(hi * 16 + lo)));
        return false;
      }
      {
        zelt_lock_guard tx(c.tx_mutex);
        c.ack_owed = 1;
      }
      if (c.have_client && c.client.cfg.rx_cb)
        c.client.cfg.rx_cb(&c.client, c.client.cfg.ctx, c.rx_buf, c.rx_len);
      c.rx_len = 0;
      return true;
    }
  }
  return false;
}

void xport_receive(rspcom_xport_handle *x, const uint8_t *bytes, uint32_t len) {
  if (!x || !x->core) {
    RSPCOM_LOG(1, "FATAL:CORE:%d:0x%X: xport(0x%X) or xport->core_info is NULL.", (uint32_t)(uintptr_t)x);
    ERR_FATAL_AT("rspcom_core", __LINE__, 0, 0, 0);
  }
  CoreInfo &c = *x->core;
  if (!bytes || len == 0) {
    RSPCOM_LOG(0, "ERR:CORE:%d:0x%X: Zero size RX packet received.");
    return;
  }
  zelt_lock_guard g(c.rx_mutex);
  if (!c.xport.conn_state) {
    RSPCOM_LOG(1, "ERR:CORE:%d:0x%X: RX packet received before xport connected, conn_state=%d.",
               c.xport.conn_state);
    return;
  }
  if (!c.rx_buf) {
    c.rx_buf = static_cast<uint8_t *>(std::malloc(c.rx_size));
    if (!c.rx_buf) return;
  }
  for (uint32_t i = 0; i < len; i++)
    if (!rx_byte(c, bytes[i])) {
      rx_error(c);
      return;
    }
}

void xport_conn_state(rspcom_xport_handle *x, uint8_t state) {
  if (!x || !x->core) return;
  CoreInfo &c = *x->core;
  state = state ? 1 : 0;
  if (c.xport.conn_state == state) {
    RSPCOM_LOG(1, "ERR:CORE:%d:0x%X: Same connection state(%d) is notified again.", state);
    return;
  }
  {
    zelt_lock_guard g(c.rx_mutex);
    c.xport.conn_state = state;
    c.state = Rx::Idle;
    c.rx_len = 0;
    if (c.rx_buf && state) RSPCOM_LOG(1, "ERR:CORE:%d:0x%X: RX buffer should be NULL, but it is 0x%X.",
                                      (uint32_t)(uintptr_t)c.rx_buf);
    std::free(c.rx_buf);
    c.rx_buf = nullptr;
    if (state) {
      c.rx_buf = static_cast<uint8_t *>(std::malloc(c.rx_size));
      if (!c.rx_buf) RSPCOM_LOG(1, "ERR:CORE:%d:0x%X: RX buffer allocation failed. size=%d", c.rx_size);
    }
  }
  RSPCOM_LOG(1, "INFO:CORE:%d:0x%X: Connection state = %d.", state);
  if (c.have_client && c.client.cfg.state_cb) c.client.cfg.state_cb(&c.client, c.client.cfg.ctx, state);
}

int check_core() {
  if (!g_enabled) return RSPCOM_EREFUSED;
  if (!g_core || !g_core->valid) return RSPCOM_ENOCORE;
  return RSPCOM_OK;
}

}  // namespace

extern "C" {

int debug_agent_is_enabled(void) {
  const int fd = efs_open(RSPCOM_AGENT_ENABLE_FILE, EFS_O_RDONLY, 0);
  if (fd < 0) return 0;
  uint8_t v = 0;
  const bool on = efs_read(fd, &v, 1) == 1 && (v == '1' || v == 1);
  efs_close(fd);
  return on ? 1 : 0;
}

void rspcom_init(void) {
  // The setting lives in the file system, which is not up yet at this
  // point of the start-up: the core is built regardless (it carries no
  // traffic by itself) and the serial transport checks the setting when
  // the port map opens its port.
  if (g_core) return;
  g_enabled = 1;
  rspcom_internal::logs_init();
  g_core = static_cast<CoreInfo *>(std::calloc(1, sizeof(CoreInfo)));
  if (!g_core) {
    RSPCOM_LOG(1, "FATAL:CORE:%d:0x%X: Core info allocation failed. size=%d", (uint32_t)sizeof(CoreInfo));
    ERR_FATAL_AT("rspcom_core", __LINE__, 0, 0, 0);
  }
  if (zelt_pimutex_init(&g_core->core_mutex) != 0 || zelt_pimutex_init(&g_core->tx_mutex) != 0 ||
      zelt_pimutex_init(&g_core->rx_mutex) != 0)
    ERR_FATAL_AT("rspcom_core", __LINE__, 0, 0, 0);
  g_core->rx_size = RSPCOM_RX_BUF_DEFAULT;
  g_core->valid = 1;
}

int rspcom_xport_register(const char *name, void *ctx, const rspcom_xport_ops *ops, rspcom_xport_handle **out,
                          rspcom_xport_callbacks *cbs) {
  if (int rc = check_core()) return rc;
  if (!name || !ops || !ops->send_three || !ops->send_one || !out || !cbs) return RSPCOM_EARG;
  CoreInfo &c = *g_core;
  zelt_lock_guard g(c.core_mutex);
  if (c.have_xport) {
    RSPCOM_LOG(2, "ERR:CORE:%d:0x%X: Already a xport(%s) registered, multiple xports(new=%s) are not supported.",
               c.xport.name, name);
    return RSPCOM_EREFUSED;
  }
  c.xport = rspcom_xport_handle{&c, name, ctx, *ops, 0};
  c.have_xport = true;
  if (!c.rx_size) c.rx_size = RSPCOM_RX_BUF_DEFAULT;
  cbs->conn_state = xport_conn_state;
  cbs->receive = xport_receive;
  *out = &c.xport;
  return RSPCOM_OK;
}

int rspcom_client_register(const rspcom_client_cfg *cfg, rspcom_client_handle **out) {
  if (int rc = check_core()) return rc;
  if (!cfg || !cfg->name || !cfg->rx_cb || !out) return RSPCOM_EARG;
  CoreInfo &c = *g_core;
  bool connected = false;
  {
    zelt_lock_guard g(c.core_mutex);
    if (c.have_client) {
      RSPCOM_LOG(2,
                 "ERR:CORE:%d:0x%X: Already a client(%s) registered, multiple clients(new=%s) are not supported.",
                 c.client.cfg.name, cfg->name);
      return RSPCOM_EREFUSED;
    }
    const uint32_t want = cfg->rx_buf_size ? cfg->rx_buf_size : RSPCOM_RX_BUF_DEFAULT;
    {
      zelt_lock_guard rx(c.rx_mutex);
      if (c.rx_buf && c.rx_size != want) {
        auto *nb = static_cast<uint8_t *>(std::malloc(want));
        if (!nb) return RSPCOM_ENOMEM;
        std::free(c.rx_buf);
        c.rx_buf = nb;
        c.state = Rx::Idle;
        c.rx_len = 0;
      }
      // The client's size is the longest packet taken: anything longer is
      // answered with '-' rather than cut.
      c.rx_size = want;
    }
    c.client = rspcom_client_handle{&c, *cfg};
    c.have_client = true;
    connected = c.have_xport && c.xport.conn_state;
  }
  *out = &c.client;
  if (connected && cfg->state_cb) cfg->state_cb(&c.client, cfg->ctx, 1);
  return RSPCOM_OK;
}

int rspcom_send_packet(rspcom_client_handle *h, const uint8_t *payload, uint32_t len) {
  return send_framed(h, '$', payload, len);
}

int rspcom_send_notification(rspcom_client_handle *h, const uint8_t *payload, uint32_t len) {
  return send_framed(h, '%', payload, len);
}

int rspcom_send_ack(rspcom_client_handle *h) {
  if (!h || h->core != g_core || !g_core) return RSPCOM_EARG;
  if (!g_core->have_xport) return RSPCOM_ENOTCONN;
  zelt_lock_guard g(g_core->tx_mutex);
  return send_ack_locked(*g_core, '+');
}

int rspcom_client_config(rspcom_client_handle *h, uint32_t option) {
  if (!h || h->core != g_core || !g_core) return RSPCOM_EARG;
  if (option != RSPCOM_CFG_NO_ACK) {
    RSPCOM_LOG(1, "ERR:CORE:%d:0x%X: Unsupported cfg=%d.", option);
    return RSPCOM_EREFUSED;
  }
  zelt_lock_guard g(g_core->tx_mutex);
  g_core->no_ack = 1;
  return RSPCOM_OK;
}

uint32_t rspcom_log_read(char *buf, uint32_t size) {
  if (!buf || size == 0) return 0;
  buf[0] = 0;
  size_t n = rspcom_internal::g_info_log ? ulog_text_snapshot(rspcom_internal::g_info_log, buf, size) : 0;
  if (n + 1 < size && rspcom_internal::g_dbg_log) n += ulog_text_snapshot(rspcom_internal::g_dbg_log, buf + n, size - n);
  return (uint32_t)n;
}

}  // extern "C"
