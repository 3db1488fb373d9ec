// Entry points, convenience operations and small platform operations kept
// with the secure-socket service (plix_ssl_services.h).
#include <cstdlib>
#include <cstring>

#include "net_filter.h"
#include "net_ssl.h"
#include "net_utils.h"
#include "pkt_buf.h"
#include "plix.h"
#include "plix_ssl_services.h"
#include "ssl_internal.h"
#include "timetick.h"

namespace {

// A heap send buffer remembers its size in front of the caller's bytes,
// so a copy past its end is refused.
struct HeapBlock {
  uint32_t size;
  uint32_t pad;  // keeps the caller's bytes 8-aligned
};

HeapBlock *block_of(void *buf) { return static_cast<HeapBlock *>(buf) - 1; }

// A nonzero action of a filter kind: allow (0, 1) or deny (3, 4).
int filter_action(uint32_t kind) { return kind == 0 || kind == 1 ? FILTER_ALLOW : FILTER_DENY; }

}  // namespace

extern "C" {

int32_t SSL_cert_store_data(const char *name, uint32_t type, const uint8_t *data, uint32_t len) {
  if (!data || !len) return -2;
  return SSL_cert_store(name, type, data, len);
}

int32_t SSL_cert_delete(const char *name, uint32_t type) { return SSL_cert_store(name, type, nullptr, 0); }

int plix_ssl_obj_owned_by(uint32_t obj, uint32_t module_id) { return plix_ssl_handle_owned_by(0, obj, module_id); }

int32_t plix_sock_owned_by(int32_t socket, uint32_t module_id) { return net::sock_owner_match(socket, module_id); }

int32_t plix_ssl_check_caller(uint32_t kind, uint32_t handle, uint32_t *module_id, void **module) {
  uint32_t id = 0;
  rtos_module_instance *inst = nullptr;
  if (caller_module_info_get(&id, &inst) != 0 || !plix_ssl_handle_owned_by(kind, handle, id)) return -1;
  if (module_id) *module_id = id;
  if (module) *module = inst;
  return 0;
}

int32_t plix_ssl_obj_with_cert(uint32_t *handle, const char *cert_name, uint32_t role) {
  const bool named = cert_name && cert_name[0];
  if (!handle || (role != PLIX_SSL_ROLE_SERVER && role != PLIX_SSL_ROLE_CLIENT) ||
      (role == PLIX_SSL_ROLE_SERVER && !named))
    return -1;
  const uint32_t obj = plix_Net_SSL_Obj_New(role);
  if (!obj) return -1;
  if (named && SSL_cert_load(obj, SSL_CERT_TYPE_CERT, cert_name) != 0) {
    plix_Net_SSL_Obj_Free(obj);
    return -1;
  }
  *handle = obj;
  return 0;
}

int32_t plix_ssl_con_on_socket(uint32_t obj, int32_t socket, uint32_t *handle) {
  if (!handle) return -1;
  const uint32_t con = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_TLS);
  if (!con) return -1;
  if (plix_Net_SSL_Fd_Set(con, socket) != 0) {
    plix_Net_SSL_Shutdown(con);
    return -1;
  }
  *handle = con;
  return 0;
}

int32_t plix_ssl_connect_socket(uint32_t obj, int32_t socket, uint32_t *handle) {
  uint32_t con = 0;
  if (!handle || plix_ssl_con_on_socket(obj, socket, &con) != 0) return -1;
  if (plix_Net_SSL_Connect(con) != -20007) {
    plix_Net_SSL_Shutdown(con);
    return -1;
  }
  *handle = con;
  return 0;
}

int32_t plix_ssl_accept_check(uint32_t con) { return plix_Net_SSL_Accept(con) == -20007 ? 0 : -1; }

int32_t plix_ssl_signal_wait_all(zelt_signal_t *sig, uint32_t bits) {
  if (!sig) return -1;
  zelt_signal_wait(sig, bits, ZELT_SIGNAL_ALL);
  return 0;
}

int32_t plix_ssl_signal_set(zelt_signal_t *sig, uint32_t bits) {
  if (!sig) return -1;
  zelt_signal_set(sig, bits);
  return 0;
}

int32_t plix_ssl_signal_clear(zelt_signal_t *sig, uint32_t bits) {
  if (!sig) return -1;
  zelt_signal_clear(sig, bits);
  return 0;
}

uint64_t plix_ssl_time_to_ticks(uint64_t value, uint32_t unit) { return zelt_time_to_ticks(value, unit); }

int32_t plix_ssl_fd_zero(plix_fd_set_t *set) { return set && plix_fd_zero(set) >= 0 ? 0 : -1; }
int32_t plix_ssl_fd_remove(int32_t socket, plix_fd_set_t *set) {
  return set && plix_fd_clr(socket, set) >= 0 ? 0 : -1;
}
int32_t plix_ssl_fd_add(int32_t socket, plix_fd_set_t *set) { return set && plix_fd_set(socket, set) >= 0 ? 0 : -1; }
int32_t plix_ssl_fd_test(int32_t socket, plix_fd_set_t *set) { return set ? plix_fd_isset(socket, set) : -1; }
int32_t plix_ssl_select(plix_fd_set_t *read_set, int32_t timeout_ms) {
  return read_set ? plix_select(read_set, nullptr, nullptr, timeout_ms) : -1;
}

int32_t plix_ssl_filter_request(const plix_ssl_filter_req *r) {
  if (!r || r->reserved0 || r->reserved1) return -1;
  switch (r->kind) {
    case 0:
    case 3: {
      char text[sizeof r->address + 1] = {};
      std::memcpy(text, r->address, sizeof r->address);  // ends within the copy
      uint8_t a[16];
      if (r->family == 0 && inet_pton(NET_AF_INET, text, a) == 0) return add_filter_ipv4(a, filter_action(r->kind));
      if (r->family == 1 && inet_pton(NET_AF_INET6, text, a) == 0) return add_filter_ipv6(a, filter_action(r->kind));
      return -1;
    }
    case 1:
    case 4: return add_filter_port(r->first, r->second, filter_action(r->kind));
    default: return -1;
  }
}

void *plix_ssl_buf_alloc(uint32_t len, uint32_t flags) {
  if (flags & PLIX_SSL_BUF_PACKET) {
    if (flags & PLIX_SSL_BUF_NONE) return nullptr;
    pkt_buf *p = pk_alloc(len + PLIX_SSL_BUF_HEADROOM, 1);
    if (!p) return nullptr;
    p->data = p->buffer + PLIX_SSL_BUF_HEADROOM;
    p->len = p->total_len = 0;
    return p;
  }
  const uint32_t size = (len + 3u) & ~3u;
  auto *b = static_cast<HeapBlock *>(std::calloc(1, sizeof(HeapBlock) + size));
  if (!b) return nullptr;
  b->size = size;
  return b + 1;
}

void plix_ssl_buf_free(void *buf, uint32_t flags) {
  if (!buf) return;
  if (flags & PLIX_SSL_BUF_PACKET) pk_free(static_cast<pkt_buf *>(buf));
  else std::free(block_of(buf));
}

int32_t plix_ssl_buf_copy(void *buf, uint32_t offset, const void *data, uint32_t len, uint32_t flags) {
  if (!buf || !data) return -1;
  if (flags & PLIX_SSL_BUF_PACKET) {
    if (flags & PLIX_SSL_BUF_NONE) return -1;
    return pk_copy_in(static_cast<pkt_buf *>(buf), offset, data, len);
  }
  const HeapBlock *b = block_of(buf);
  if (offset > b->size || len > b->size - offset) return -1;
  std::memcpy(static_cast<uint8_t *>(buf) + offset, data, len);
  return int32_t(len);
}

int plix_ssl_hex_digit(char c) { return plix_ssl_hex_value(c) >= 0; }

int plix_ssl_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t plix_ssl_hex_to_bytes(const char *text, uint8_t *out, size_t n) {
  if (!text || !out) return -1;
  for (size_t i = 0; i < n; i++) {
    const int hi = plix_ssl_hex_value(text[2 * i]);
    const int lo = hi < 0 ? -1 : plix_ssl_hex_value(text[2 * i + 1]);
    if (lo < 0) return -1;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return 0;
}

uint32_t plix_ssl_hex_number(const char *text) {
  uint32_t v = 0;
  if (!text) return 0;
  for (const char *p = text; *p; p++) {
    if (*p == ' ' || *p == '\t') continue;
    if (*p == 'x' || *p == 'X') {
      v = 0;
      continue;
    }
    const int d = plix_ssl_hex_value(*p);
    if (d < 0) break;
    v = v << 4 | uint32_t(d);
  }
  return v;
}

}  // extern "C"
