// Raw IP sockets of the module API over the platform socket API, and the
// task that reports waiting data.
#include "ymra_ipraw.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "hw/hw.h"
#include "plix_socket.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

struct ymra_ipraw_handle_s {
  ymra_ipraw_cb cb;
  void *user_data;
  uint8_t family;
  int32_t socket;
  uint16_t timeout_ms;
  uint8_t cid;
};

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

constexpr int32_t kOwnHeaderOption = 2;  // socket level: the caller supplies the IP header
constexpr int32_t kIp4HeaderBytes = 20, kIp4DestinationAt = 16;
constexpr int32_t kIp6HeaderBytes = 40, kIp6DestinationAt = 24;

struct Raw {
  zelt_mutex_t m;  // the handle list; held by the task while it calls callbacks
  std::vector<ymra_ipraw_handle> list;
  bool task = false;
  Raw() { zelt_pimutex_init(&m); }
};

// Made at the boot's first use: its mutex (and signal) are objects of the
// boot's kernel and its lists hold the boot's handles, so a later boot makes
// its own.
Raw *g_raw = nullptr;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  delete g_raw;
  g_raw = nullptr;
});

Raw &R() {
  if (!g_raw) g_raw = new Raw();
  return *g_raw;
}

bool listed(ymra_ipraw_handle h) { return std::find(R().list.begin(), R().list.end(), h) != R().list.end(); }

void ymra_ipraw_task(void *) {
  for (;;) {
    zelt_sleep_timetick(hw::ms_to_ticks(1000));
    zelt_lock_guard g(R().m);
    for (ymra_ipraw_handle h : R().list) {
      if (h->socket == -1) continue;
      plix_fd_set_t rd{};
      plix_fd_set(h->socket, &rd);
      if (plix_select(&rd, nullptr, nullptr, 1) <= 0) continue;
      int32_t waiting = 0, wl = 4;
      if (plix_getsockopt(h->socket, -1, 0x1011, &waiting, &wl) == 0 && waiting > 0 && h->cb)
        h->cb(h, 0, (uint16_t)waiting, h->user_data);
    }
  }
}

bool start_task() {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "IPRawTask");
  zelt_thread_attr_set_priority(&a, 229);
  zelt_thread_attr_set_stack_size(&a, 16384);
  zelt_thread_t t;
  const int rc = zelt_thread_create(&t, &a, ymra_ipraw_task, nullptr);
  if (rc != ZELT_EOK) TRACE_ERR("IPRAW : Thread creation failed; error %d", rc);
  return rc == ZELT_EOK;
}

// The raw socket of an open handle, bound to the context's address of its
// family: 1, or 0 when a step failed (the socket then stays in the handle).
int32_t ymra_ipraw_socket_open(ymra_ipraw_handle h, uint8_t family, uint16_t timeout_ms, uint8_t cid) {
  const int32_t s = plix_socket(family == 1 ? PLIX_AF_INET6 : PLIX_AF_INET, PLIX_SOCK_RAW, 0);
  if (s == 1) return 0;  // refused by the stack: no socket
  h->socket = s;
  h->family = family;
  h->timeout_ms = timeout_ms;
  h->cid = cid;
  if (s < 0) return 0;
  // The handle moves whole IP packets: the stack neither puts a header of
  // its own in front of what is sent nor takes the header off what is read.
  const int32_t own_header = 1;
  if (plix_setsockopt(s, -1, kOwnHeaderOption, &own_header, sizeof own_header) != 0) return 0;
  int32_t bound;
  if (family == 1) {
    plix_sockaddr_in6 a{};
    a.family = PLIX_AF_INET6;
    if (ymra_pdp_get_addresses(nullptr, cid, 1, a.addr) != 1) return 0;
    bound = plix_bind(s, &a, 28);
  } else {
    plix_sockaddr_in a{};
    a.family = PLIX_AF_INET;
    if (ymra_pdp_get_addresses(nullptr, cid, 0, &a.addr) != 1) return 0;
    bound = plix_bind(s, &a, 16);
  }
  if (bound != 0) return 0;
  // The stack takes its receive time-out as a time value.
  const plix_timeval to{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return plix_setsockopt(s, -1, 0x1006, &to, sizeof to) == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int32_t ymra_ipraw_init(ymra_ipraw_handle *out, ymra_ipraw_cb cb, void *user_data) {
  if (out == nullptr) return 0;
  auto *h = static_cast<ymra_ipraw_handle>(ymra_os_calloc(sizeof(ymra_ipraw_handle_s)));
  *out = h;
  if (h == nullptr) return 0;
  h->cb = cb;
  h->user_data = user_data;
  h->socket = -1;
  zelt_lock_guard g(R().m);
  if (!R().task) {
    if (!start_task()) return 0;
    R().task = true;
  }
  R().list.push_back(h);
  return 1;
}

int32_t ymra_ipraw_deinit(ymra_ipraw_handle h) {
  if (h == nullptr) return 0;
  zelt_lock_guard g(R().m);
  if (!listed(h)) return 0;
  if (h->socket != -1) plix_socketclose(h->socket);
  h->socket = -1;
  R().list.erase(std::find(R().list.begin(), R().list.end(), h));
  ymra_os_free(h);
  return 1;
}

int32_t ymra_ipraw_open(ymra_ipraw_handle h, uint8_t family, uint16_t timeout_ms, uint8_t cid) {
  if (h == nullptr || cid == 0 || family > 1 || h->socket != -1) return -1;
  return ymra_ipraw_socket_open(h, family, timeout_ms, cid);
}

int32_t ymra_ipraw_info_get(ymra_ipraw_handle h, uint8_t *family, uint16_t *timeout_ms, uint8_t *cid) {
  if (h == nullptr || h->socket == -1) return -1;
  if (family) *family = h->family;
  if (timeout_ms) *timeout_ms = h->timeout_ms;
  if (cid) *cid = h->cid;
  return 1;
}

int32_t ymra_ipraw_send(ymra_ipraw_handle h, const void *buf, int32_t len) {
  if (h == nullptr) return -1;
  // The socket is bound, never connected: each packet goes to the
  // destination its own header names. A packet of the other family, or
  // shorter than its header, names none.
  const auto *p = static_cast<const uint8_t *>(buf);
  if (h->family == 1) {
    if (p == nullptr || len < kIp6HeaderBytes || (p[0] >> 4) != 6) return -1;
    plix_sockaddr_in6 to{};
    to.family = PLIX_AF_INET6;
    std::memcpy(to.addr, p + kIp6DestinationAt, sizeof to.addr);
    return plix_sendto(h->socket, buf, len, 0, &to, sizeof to);
  }
  if (p == nullptr || len < kIp4HeaderBytes || (p[0] >> 4) != 4) return -1;
  plix_sockaddr_in to{};
  to.family = PLIX_AF_INET;
  std::memcpy(&to.addr, p + kIp4DestinationAt, sizeof to.addr);
  return plix_sendto(h->socket, buf, len, 0, &to, sizeof to);
}

int32_t ymra_ipraw_recv(ymra_ipraw_handle h, void *buf, int32_t len) {
  if (h == nullptr) return -1;
  return plix_recv(h->socket, buf, len, 0);
}

int32_t ymra_ipraw_socket(ymra_ipraw_handle h) { return h ? h->socket : -1; }

}  // extern "C"
