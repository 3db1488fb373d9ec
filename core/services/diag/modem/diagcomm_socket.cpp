// Socket transport of the modem-side diagnostic connections
// (diagcomm_socket.h): open, send, close, and the receive thread
// "diagcomm_udp" that polls the table of open records and a control socket
// that tells it when a client's server appears.
//
// The poll table holds at most DIAGCOMM_SOCKET_MAX records; the pending
// list holds clients waiting for their server (at most as many). Both are
// changed under g_table; the thread copies the table before polling so
// that no lock is held across a socket call.
#include "diagcomm_socket.h"

#include <cstring>

#include "diag_osal.h"
#include "ipc_router.h"
#include "memheap.h"
#include "msg.h"

namespace {

using Lock = zelt_pimutex_guard;

constexpr uint32_t kThreadStackBytes = 4096;
constexpr uint32_t kThreadPriority = 5;
constexpr int32_t kPollTimeoutMs = 100;

zelt_mutex_t g_table;
bool g_inited = false;
diagcomm_io_conn *g_rows[DIAGCOMM_SOCKET_MAX];
uint32_t g_row_count = 0;
diagcomm_io_conn *g_pending[DIAGCOMM_SOCKET_MAX];
uint32_t g_pending_count = 0;
int32_t g_watch = -1;  // control socket: server notifications of the modem service
bool g_thread_started = false;
osal_tcb_t g_thread;  // "diagcomm_udp" on the diagnostic OS layer

void ensure_inited() {
  if (g_inited) return;
  zelt_pimutex_init(&g_table);
  g_inited = true;
}

// Finds the server of a client's {service, instance}; fills its peer.
bool look_up(diagcomm_io_conn *c) {
  uint8_t addrs[DIAGCOMM_SOCKET_MAX * IPCR_ADDR_SIZE];
  uint32_t instances[DIAGCOMM_SOCKET_MAX];
  uint32_t n = DIAGCOMM_SOCKET_MAX;
  if (ipcr_lookup(c->service, addrs, instances, &n, 0) < 0) return false;
  for (uint32_t i = 0; i < n; i++)
    if (instances[i] == c->instance) {
      std::memcpy(c->peer, addrs + i * IPCR_ADDR_SIZE, IPCR_ADDR_SIZE);
      uint32_t node = 0, port = 0;
      ipcr_addr_decode(c->peer, IPCR_ADDR_SIZE, nullptr, nullptr, &node, &port);
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "diagcomm: server %u of 0x%x at node %u port %u",
                  (unsigned)c->instance, (unsigned)c->service, (unsigned)node, (unsigned)port);
      return true;
    }
  return false;
}

// The control socket that announces servers of the modem service; made
// before the first lookup, so that a server appearing in between is seen.
bool ensure_watch() {
  {
    Lock g(g_table);
    if (g_watch >= 0) return true;
  }
  const int32_t s = ipcr_socket(IPCR_AF, IPCR_SOCK_DGRAM, 0);
  const uint32_t on = 1, service = DIAG_MODEM_SERVICE;
  if (s < 0 || ipcr_setsockopt(s, IPCR_SOL_ROUTER, IPCR_SO_CONTROL_PORT, &on, 4) != 0 ||
      ipcr_setsockopt(s, IPCR_SOL_ROUTER, IPCR_SO_SERVICE_FILTER, &service, 4) != 0) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagcomm: control socket failed (%d)", (int)s);
    if (s >= 0) ipcr_close(s);
    return false;
  }
  Lock g(g_table);
  if (g_watch >= 0) {
    ipcr_close(s);  // another caller made it first
    return true;
  }
  g_watch = s;
  return true;
}

void drop_pending(diagcomm_io_conn *c) {
  for (uint32_t i = 0; i < g_pending_count; i++)
    if (g_pending[i] == c) {
      g_pending[i] = g_pending[--g_pending_count];
      return;
    }
}

// Opens the socket of a record whose peer (client) is known. Called with
// no lock held.
int open_socket(diagcomm_io_conn *c) {
  {
    Lock g(g_table);
    if (g_row_count >= DIAGCOMM_SOCKET_MAX) {
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagcomm: %u sockets open, no room", (unsigned)g_row_count);
      return DIAGCOMM_SOCKET_FULL;
    }
  }
  const int32_t s = ipcr_socket(IPCR_AF, IPCR_SOCK_DGRAM, 0);
  if (s < 0) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagcomm: socket failed (%d)", (int)s);
    return DIAGCOMM_SOCKET_FAILED;
  }
  const char *step = nullptr;
  int32_t rc = 0;
  const int32_t timeout = DIAGCOMM_SOCKET_SEND_TIMEOUT_MS;
  if (!c->no_rx_timeout && (rc = ipcr_setsockopt(s, IPCR_SOL_SOCKET, IPCR_SO_SNDTIMEO, &timeout, 4)) != 0) {
    step = "option";
  } else if (c->is_server) {
    uint8_t name[IPCR_ADDR_SIZE];
    ipcr_addr_name(name, c->service, c->instance);
    if ((rc = ipcr_bind(s, name, IPCR_ADDR_SIZE)) != 0) step = "bind";
  } else if ((rc = ipcr_connect(s, c->peer, IPCR_ADDR_SIZE)) != 0) {
    step = "connect";
  }
  if (step) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagcomm: %s failed (%d)", step, (int)rc);
    ipcr_close(s);
    return DIAGCOMM_SOCKET_FAILED;
  }
  if (!c->buf) {
    c->buf = static_cast<uint8_t *>(zelt_malloc(c->buf_size ? c->buf_size : 1));
    if (!c->buf) {
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagcomm: no receive buffer");
      ipcr_close(s);
      return DIAGCOMM_SOCKET_FAILED;
    }
    c->owns_buf = 1;
  }
  {
    Lock g(g_table);
    if (g_row_count >= DIAGCOMM_SOCKET_MAX) {  // filled while we opened
      ipcr_close(s);
      return DIAGCOMM_SOCKET_FULL;
    }
    c->sock = s;
    c->open = 1;
    c->connected = 1;
    c->flow_on = 1;
    c->blocked = 0;
    g_rows[g_row_count++] = c;
  }
  return DIAGCOMM_SOCKET_OK;
}

void remove_row(diagcomm_io_conn *c) {
  Lock g(g_table);
  for (uint32_t i = 0; i < g_row_count; i++)
    if (g_rows[i] == c) {
      g_rows[i] = g_rows[--g_row_count];
      break;
    }
  drop_pending(c);
}

// A server announced on the control socket: opens the pending clients it
// serves.
void on_notification() {
  uint8_t n[IPCR_NOTIFY_SIZE];
  while (ipcr_recv(g_watch, n, sizeof n, IPCR_MSG_DONTWAIT) == (int32_t)IPCR_NOTIFY_SIZE) {
    if (ipcr_le32(n) != IPC_ROUTER_EVENT_NEW_SERVER) continue;
    const uint32_t service = ipcr_le32(n + 4), instance = ipcr_le32(n + 8);
    diagcomm_io_conn *ready[DIAGCOMM_SOCKET_MAX];
    uint32_t k = 0;
    {
      Lock g(g_table);
      for (uint32_t i = 0; i < g_pending_count;)
        if (g_pending[i]->service == service && g_pending[i]->instance == instance) {
          ready[k++] = g_pending[i];
          g_pending[i] = g_pending[--g_pending_count];
        } else {
          i++;
        }
    }
    for (uint32_t i = 0; i < k; i++) {
      diagcomm_io_conn *c = ready[i];
      ipcr_addr_port(c->peer, ipcr_le32(n + 12), ipcr_le32(n + 16));
      if (open_socket(c) == DIAGCOMM_SOCKET_OK) {
        if (c->opened) c->opened(c);
      }
    }
  }
}

// The peer of a client went away (the modem's service restarted): the
// record waits for the server to come back.
void on_peer_gone(diagcomm_io_conn *c) {
  MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "diagcomm: server %u gone", (unsigned)c->instance);
  const int32_t s = c->sock;
  {
    Lock g(g_table);
    for (uint32_t i = 0; i < g_row_count; i++)
      if (g_rows[i] == c) {
        g_rows[i] = g_rows[--g_row_count];
        break;
      }
    c->sock = -1;
    c->open = c->connected = c->flow_on = 0;
    if (g_pending_count < DIAGCOMM_SOCKET_MAX) g_pending[g_pending_count++] = c;
  }
  ipcr_close(s);
}

void receive_one(diagcomm_io_conn *c) {
  {
    Lock g(c->m);
    if (c->used != 0) return;  // the consumer has not taken the last data
  }
  uint8_t from[IPCR_ADDR_SIZE];
  uint32_t from_len = IPCR_ADDR_SIZE;
  const int32_t n =
      ipcr_recvfrom(c->sock, c->buf, c->buf_size, IPCR_MSG_DONTWAIT | IPCR_MSG_TRUNC, from, &from_len);
  if (n == IPCR_EAGAIN) return;
  if (n == IPCR_EPIPE && !c->is_server) {
    on_peer_gone(c);
    return;
  }
  if (n < 0) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagcomm: receive failed (%d)", (int)n);
    return;
  }
  if (n == 0) {
    // An empty datagram is the peer's resume.
    c->resumes++;
    if (c->blocked) {
      c->blocked = 0;
      c->flow_on = 1;
      if (c->resumed) c->resumed(c);
    }
    return;
  }
  const uint32_t got = (uint32_t)n < c->buf_size ? (uint32_t)n : c->buf_size;
  {
    Lock g(c->m);
    if (c->is_server) std::memcpy(c->peer, from, IPCR_ADDR_SIZE);
    c->used = got;
  }
  diagcomm_io_data_ready(c);
}

void receive_thread(void *) {
  ipcr_pollfd entries[DIAGCOMM_SOCKET_MAX + 1];
  diagcomm_io_conn *rows[DIAGCOMM_SOCKET_MAX];
  for (;;) {
    uint32_t n;
    bool held = false;
    {
      Lock g(g_table);
      entries[0] = {g_watch, IPCR_POLLIN, 0};
      n = g_row_count;
      for (uint32_t i = 0; i < n; i++) {
        rows[i] = g_rows[i];
        Lock r(rows[i]->m);
        // A record still holding data is skipped until its consumer takes it.
        held |= rows[i]->used != 0;
        entries[i + 1] = {rows[i]->used ? -1 : rows[i]->sock, IPCR_POLLIN, 0};
      }
    }
    // Only a held record needs the next round on a timer (to poll it again
    // once taken); otherwise the thread sleeps until a socket is readable,
    // so an idle modem path costs no wake-ups.
    const int32_t ready = ipcr_poll(entries, n + 1, held ? kPollTimeoutMs : -1);
    if (ready < 0) {
      // A socket closed between the copy and the poll: the table no longer
      // lists it; the next round polls the rest.
      continue;
    }
    if (ready == 0) continue;
    if (entries[0].revents & IPCR_POLLIN) on_notification();
    for (uint32_t i = 0; i < n; i++)
      if (entries[i + 1].revents) receive_one(rows[i]);
  }
}

}  // namespace

extern "C" {

void diagcomm_io_data_ready(diagcomm_io_conn *conn) {
  if (conn->data_ready) conn->data_ready(conn);
}

void diagcomm_io_socket_reset(void) {
  g_inited = false;
  ensure_inited();
  g_row_count = 0;
  g_pending_count = 0;
  g_watch = -1;
  g_thread_started = false;
}

void diagcomm_io_socket_conn_init(diagcomm_io_conn *c, diagcomm_channel_type channel, uint32_t buf_size) {
  std::memset(static_cast<void *>(c), 0, sizeof *c);
  c->channel = channel;
  c->sock = -1;
  c->service = DIAG_MODEM_SERVICE;
  c->is_server = channel != DIAGCOMM_CHANNEL_CMD;
  c->instance = channel == DIAGCOMM_CHANNEL_CTRL   ? DIAG_MODEM_INSTANCE_CTRL
                : channel == DIAGCOMM_CHANNEL_DATA ? DIAG_MODEM_INSTANCE_DATA
                                                   : DIAG_MODEM_INSTANCE_CMD;
  c->no_rx_timeout = 1;
  c->buf_size = buf_size;
  zelt_pimutex_init(&c->m);
}

int diagcomm_io_socket_open(diagcomm_io_conn *c) {
  ensure_inited();
  if (!c->is_server) {
    if (!ensure_watch()) return DIAGCOMM_SOCKET_FAILED;
    if (!look_up(c)) {
      Lock g(g_table);
      bool listed = false;
      for (uint32_t i = 0; i < g_pending_count; i++) listed |= g_pending[i] == c;
      if (!listed) {
        if (g_pending_count >= DIAGCOMM_SOCKET_MAX) return DIAGCOMM_SOCKET_FULL;
        g_pending[g_pending_count++] = c;
      }
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "diagcomm: server %u of 0x%x not there yet",
                  (unsigned)c->instance, (unsigned)c->service);
      return DIAGCOMM_SOCKET_PENDING;
    }
  }
  return open_socket(c);
}

int diagcomm_io_socket_start(diagcomm_io_conn *c) {
  ensure_inited();
  if (c->buf_size == 0) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagcomm: no receive buffer size");
    return DIAGCOMM_SOCKET_FAILED;
  }
  {
    Lock g(g_table);
    if (g_thread_started) return DIAGCOMM_SOCKET_OK;
    g_thread_started = true;
  }
  if (!ensure_watch()) return DIAGCOMM_SOCKET_FAILED;
  const osal_thread_attr_t a = {kThreadStackBytes, receive_thread, nullptr, "diagcomm_udp", kThreadPriority};
  if (osal_create_thread(&g_thread, &a) != 0) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diagcomm: receive thread not created");
    return DIAGCOMM_SOCKET_FAILED;
  }
  return DIAGCOMM_SOCKET_OK;
}

int32_t diagcomm_io_socket_send(diagcomm_io_conn *c, const void *data, uint32_t length) {
  if (length == 0 || !data) return IPCR_EINVAL;
  if (!c->open) return IPCR_EBADF;
  int32_t n;
  if (c->is_server) {
    uint8_t peer[IPCR_ADDR_SIZE];
    {
      Lock g(c->m);
      std::memcpy(peer, c->peer, IPCR_ADDR_SIZE);
    }
    if (ipcr_le16(peer) != IPCR_AF) return IPCR_ENOROUTE;  // no peer has spoken yet
    n = ipcr_sendto(c->sock, data, length, 0, peer, IPCR_ADDR_SIZE);
  } else {
    n = ipcr_send(c->sock, data, length, 0);
  }
  if (n == (int32_t)length) {
    if (c->blocked) {
      c->blocked = 0;
      c->flow_on = 1;
      if (c->resumed) c->resumed(c);
    }
    return n;
  }
  c->short_sends++;
  if (n == IPCR_EAGAIN || n == IPCR_ETIMEDOUT) {
    c->blocked = 1;
    c->flow_on = 0;
  }
  return n;
}

void diagcomm_io_socket_close(diagcomm_io_conn *c) {
  if (!g_inited) return;
  remove_row(c);
  const int32_t s = c->sock;
  c->sock = -1;
  c->open = c->connected = c->flow_on = 0;
  if (s >= 0) ipcr_close(s);
  if (c->owns_buf) {
    zelt_free(c->buf);
    c->buf = nullptr;
    c->owns_buf = 0;
  }
  Lock g(c->m);
  c->used = 0;
}

uint32_t diagcomm_io_socket_take(diagcomm_io_conn *c, void *out, uint32_t cap) {
  Lock g(c->m);
  const uint32_t n = c->used < cap ? c->used : cap;
  if (n) std::memcpy(out, c->buf, n);
  c->used = 0;
  return n;
}

uint32_t diagcomm_io_socket_count(void) {
  if (!g_inited) return 0;
  Lock g(g_table);
  return g_row_count;
}

}  // extern "C"
