// The HTTP client's module requests (0x102DB to 0x102EE) and the
// deliveries to sessions of application modules.
//
// A request on an existing session first checks that the session is the
// calling module's (httpc_get_owner); every pointer argument is copied
// into a firmware buffer with the checked copies (texts byte by byte up to
// their NUL, so nothing outside the module's memory is read), the entry
// point runs on the copies, and every copy is freed before the httpc_module_request_handler
// returns. Calls from firmware threads pass their arguments through.
//
// Deliveries: a module names, with each new session, a delivery ring in
// its own memory (YMRA_HTTPC_RING records, shared by its sessions); each
// delivery writes the next record with the header and data it names, hands
// its address to the module's dispatcher behind the trampoline and pauses
// 100 ms, so the module's callback thread keeps up with the reads. (The
// kernel keeps no memory pool per module to allocate a record in.)
//
// Lock: g_ring_lock guards g_rings, a leaf taken inside a session's slot
// lock (the delivery runs on the task "httpc" with both client locks held).
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "httpc_internal.h"
#include "net_port.h"
#include "plix.h"
#include "ymra_httpc_api.h"
#include "zelt_boot.h"
#include "zelt_txm.h"

static_assert(YMRA_HTTPC_DELIVERY_BYTES >= HTTPC_RESPONSE_BUFFER, "a delivery holds the response buffer");

namespace httpc {
namespace {

constexpr uint32_t kPauseMs = 100;
// The module's 96-byte secure configuration record (ymra_ssl_api.h):
// protocol at 0, suites at 2, policy at 18, fragment length at 86,
// negotiation off at 88, server name length at 90 and its 32-bit address
// at 92.
constexpr uint32_t kTlsRecordBytes = 96;
constexpr uint32_t kTlsSuitesAt = 2, kTlsPolicyAt = 18, kTlsFragmentAt = 86, kTlsNegotiationAt = 88,
                   kTlsNameLengthAt = 90, kTlsNameAt = 92;

struct Ring {
  const rtos_module_instance *owner;
  uintptr_t base;
  uint32_t next;
};
zelt_lazy_pimutex g_ring_lock;
Ring g_rings[HTTPC_MAX_SESSIONS] = {};
// The module requests' handlers are registered once a boot: each boot's
// start clears the request table.
bool g_requests_registered = false;
// The rings belong to the boot's modules.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (Ring &r : g_rings) r = Ring{};
  g_requests_registered = false;
});

// Takes a ring for the module (one per module, the one it named last).
bool ring_set(const rtos_module_instance *m, uintptr_t base) {
  zelt_pimutex_guard l(g_ring_lock.get());
  Ring *mine = nullptr, *free_ring = nullptr;
  for (Ring &r : g_rings) {
    if (r.owner == m) mine = &r;
    if (!r.owner && !free_ring) free_ring = &r;
  }
  Ring *r = mine ? mine : free_ring;
  if (!r) return false;
  if (r->base != base || !mine) *r = {m, base, 0};
  return true;
}

uintptr_t ring_take(const rtos_module_instance *m) {
  zelt_pimutex_guard l(g_ring_lock.get());
  for (Ring &r : g_rings) {
    if (r.owner != m) continue;
    const uintptr_t at = r.base + (r.next % YMRA_HTTPC_RING) * sizeof(ymra_httpc_delivery);
    r.next++;
    return at;
  }
  return 0;
}

void module_stopped(rtos_module_instance *m) {
  free_module_sessions(m);
  zelt_pimutex_guard l(g_ring_lock.get());
  for (Ring &r : g_rings)
    if (r.owner == m) r = {};
}

// Copies of a request's pointer arguments, freed when it goes.
class Copies {
 public:
  explicit Copies(rtos_module_instance *m) : m_(m) {}
  ~Copies() {
    for (uint32_t i = 0; i < n_; i++) std::free(p_[i]);
  }
  Copies(const Copies &) = delete;
  Copies &operator=(const Copies &) = delete;
  // A text up to its NUL (at most YMRA_HTTPC_TEXT_MAX bytes); null when
  // it is not in the module's memory or has no end.
  char *text(uintptr_t from) {
    if (!from) return nullptr;
    char *t = static_cast<char *>(keep(std::malloc(YMRA_HTTPC_TEXT_MAX)));
    if (!t) return nullptr;
    for (uint32_t i = 0; i < YMRA_HTTPC_TEXT_MAX; i++) {
      if (zelt_copy_from_user_ext(m_, t + i, 1, reinterpret_cast<const void *>(from + i), 1) != 0) return nullptr;
      if (t[i] == 0) return t;
    }
    return nullptr;
  }
  // The address in the module's memory that a record's 32-bit field
  // names, for n bytes; 0 when there is none.
  uintptr_t address32(uint32_t low, size_t n) const { return zelt_module_address32(m_, low, n); }
  // n bytes; null when they are not all in the module's memory.
  void *bytes(uintptr_t from, size_t n) {
    if (!from || !n) return nullptr;
    void *b = keep(std::malloc(n));
    if (!b || zelt_copy_from_user_ext(m_, b, n, reinterpret_cast<const void *>(from), n) != 0) return nullptr;
    return b;
  }

 private:
  void *keep(void *p) {
    if (p && n_ < kMax) return p_[n_++] = p;
    std::free(p);
    return nullptr;
  }
  static constexpr uint32_t kMax = 40;  // a configuration's options and their values
  rtos_module_instance *m_;
  void *p_[kMax] = {};
  uint32_t n_ = 0;
};

int32_t new_session(rtos_module_instance *m, uint32_t id, uintptr_t timeout, uintptr_t tls, uintptr_t cb,
                    uintptr_t arg, uintptr_t body_cap, uintptr_t hdr_cap, uintptr_t dispatcher, uintptr_t ring) {
  if (!zelt_module_code_contains(cb) || !zelt_module_code_contains(dispatcher)) return -1;
  // A secure session only on a context of the module's own.
  if (tls && !plix_ssl_handle_owned_by(0, static_cast<uint32_t>(tls), id)) return 0;
  if (!ring || !zelt_module_addr_in_range(ring, YMRA_HTTPC_RING * sizeof(ymra_httpc_delivery)).in_range) return -1;
  uintptr_t tramp = 0;
  if (plix_callback_register(YMRA_HTTPC_CALLBACK_ID, cb, 0, 0, dispatcher, &tramp) != 0) return -1;
  if (!ring_set(m, ring)) return -1;
  // The firmware-side callback is never called for a module's session:
  // its deliveries go through module_deliver.
  const uint32_t h = plix_Net_HTTPc_New_Session(static_cast<uint32_t>(timeout), static_cast<uint32_t>(tls),
                                                [](void *, int32_t, const httpc_response *) {}, nullptr,
                                                static_cast<uint32_t>(body_cap), static_cast<uint32_t>(hdr_cap));
  if (!h) return 0;
  if (adopt(h, m, id, tramp, cb, arg) != 0) {
    plix_Net_HTTPc_Free_Session(h);
    return 0;
  }
  return static_cast<int32_t>(h);
}

// 0x102E6: the 96-byte record, and the server name it names (its length
// at byte 90, its address at 92), copied into the service's configuration.
int32_t configure_tls(Copies &c, uint32_t h, uintptr_t rec) {
  if (!rec) return -2;
  const auto *r = static_cast<const uint8_t *>(c.bytes(rec, kTlsRecordBytes));
  if (!r) return -1;
  auto u16 = [r](uint32_t at) { return static_cast<uint16_t>(r[at] | r[at + 1] << 8); };
  plix_ssl_config cfg{};
  cfg.protocol = u16(0);
  for (uint32_t i = 0; i < 8; i++) cfg.suites[i] = u16(kTlsSuitesAt + 2 * i);
  std::memcpy(cfg.policy, r + kTlsPolicyAt, sizeof cfg.policy);
  cfg.max_fragment_length = u16(kTlsFragmentAt);
  cfg.fragment_negotiation_off = u16(kTlsNegotiationAt);
  const uint16_t name_len = u16(kTlsNameLengthAt);
  if (name_len) {
    uint32_t at = 0;
    std::memcpy(&at, r + kTlsNameAt, 4);
    const auto *name = static_cast<const char *>(c.bytes(c.address32(at, name_len), name_len));
    if (!name) return -1;
    cfg.server_name = name;
    cfg.server_name_len = name_len;
  }
  return plix_Net_HTTPc_Configure_SSL(h, &cfg);
}

// 0x102E8: the record, its option array and each option's value, all
// copied or the configuration is left as it was.
int32_t configure(Copies &c, uint32_t h, uintptr_t rec) {
  if (!rec) return -2;
  auto *k = static_cast<httpc_config *>(c.bytes(rec, sizeof(httpc_config)));
  if (!k) return -1;
  if (k->option_count && k->options) {
    if (k->option_count > 32) return -1;
    auto *opts = static_cast<httpc_sock_option *>(
        c.bytes(reinterpret_cast<uintptr_t>(k->options), k->option_count * sizeof(httpc_sock_option)));
    if (!opts) return -1;
    for (uint32_t i = 0; i < k->option_count; i++) {
      if (!opts[i].value || opts[i].length <= 0) return -1;
      const void *v = c.bytes(reinterpret_cast<uintptr_t>(opts[i].value), static_cast<size_t>(opts[i].length));
      if (!v) return -1;
      opts[i].value = v;
    }
    k->options = opts;
  } else {
    k->option_count = 0;
    k->options = nullptr;
  }
  return plix_Net_HTTPc_Configure(h, k);
}

int32_t module_request(rtos_module_instance *m, uint32_t id, uint32_t req, uintptr_t p0, uintptr_t p1,
                       const uintptr_t *a) {
  const auto h = static_cast<uint32_t>(p0);
  if (req >= YMRA_HTTPC_REQ_FREE && req <= YMRA_HTTPC_REQ_EXTENDED) {
    uint32_t oid = 0;
    uintptr_t oh = 0;
    if (httpc_get_owner(h, &oid, &oh) != 0 || oid != id || oh != reinterpret_cast<uintptr_t>(m)) return -1;
  }
  Copies c(m);
  switch (req) {
    case YMRA_HTTPC_REQ_START: return plix_Net_HTTPc_Start();
    case YMRA_HTTPC_REQ_STOP: return plix_Net_HTTPc_Stop();
    case YMRA_HTTPC_REQ_NEW: return new_session(m, id, p0, p1, a[0], a[1], a[2], a[3], a[5], a[6]);
    case YMRA_HTTPC_REQ_FREE: return plix_Net_HTTPc_Free_Session(h);
    case YMRA_HTTPC_REQ_CONNECT: {
      const char *server = c.text(p1);
      return server ? plix_Net_HTTPc_Connect(h, server, static_cast<uint16_t>(a[0])) : -1;
    }
    case YMRA_HTTPC_REQ_DISCONNECT: return plix_Net_HTTPc_Disconnect(h);
    case YMRA_HTTPC_REQ_REQUEST: {
      const char *url = c.text(a[0]);
      return url ? plix_Net_HTTPc_Request(h, static_cast<uint8_t>(p1), url) : -1;
    }
    case YMRA_HTTPC_REQ_BODY: {
      if (a[0] == 0) return plix_Net_HTTPc_Set_Body(h, nullptr, 0);
      const void *b = c.bytes(p1, a[0] > 0xFFFFFFFFu ? 0 : a[0]);
      return b ? plix_Net_HTTPc_Set_Body(h, b, static_cast<uint32_t>(a[0])) : -1;
    }
    case YMRA_HTTPC_REQ_PARAM:
    case YMRA_HTTPC_REQ_HEADER: {
      const char *k = c.text(p1), *v = c.text(a[0]);
      if (!k || !v) return -1;
      return req == YMRA_HTTPC_REQ_PARAM ? plix_Net_HTTPc_Set_Param(h, k, v) : plix_Net_HTTPc_Add_Header_Field(h, k, v);
    }
    case YMRA_HTTPC_REQ_CLEAR_HEADER: return plix_Net_HTTPc_Clear_Header(h);
    case YMRA_HTTPC_REQ_TLS: return configure_tls(c, h, p1);
    case YMRA_HTTPC_REQ_PROXY: {
      const char *host = c.text(p1);
      return host ? plix_Net_HTTPc_Proxy_Connect(h, host, static_cast<uint16_t>(a[0]), static_cast<uint8_t>(a[1]))
                  : -1;
    }
    case YMRA_HTTPC_REQ_CONFIGURE: return configure(c, h, p1);
    case YMRA_HTTPC_REQ_EXTENDED: {
      const auto kind = static_cast<uint8_t>(p1);
      if (!a[0] || !a[1]) return -2;
      if (kind != HTTPC_EXT_DNS_IF && kind != HTTPC_EXT_BIND_ADDR) return -8;
      if (a[1] > 64) return -1;
      const void *v = c.bytes(a[0], a[1]);
      return v ? plix_Net_HTTPc_Set_Extended_Config(h, kind, v, static_cast<uint32_t>(a[1])) : -1;
    }
    default: return -1;
  }
}

int32_t httpc_module_request_handler(uint32_t req, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                uintptr_t a4, uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8, uintptr_t a9) {
  const uintptr_t a[10] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
  rtos_module_instance *m = nullptr;
  uint32_t id = 0;
  const bool module = caller_module_info_get(&id, &m) == 0 && m && m != ZELT_KERNEL_MODULE;
  if (module) return module_request(m, id, req, p0, p1, a);
  // A firmware thread: the words are its own pointers.
  const auto h = static_cast<uint32_t>(p0);
  switch (req) {
    case YMRA_HTTPC_REQ_START: return plix_Net_HTTPc_Start();
    case YMRA_HTTPC_REQ_STOP: return plix_Net_HTTPc_Stop();
    case YMRA_HTTPC_REQ_NEW:
      return static_cast<int32_t>(plix_Net_HTTPc_New_Session(static_cast<uint32_t>(p0), static_cast<uint32_t>(p1),
                                                             reinterpret_cast<httpc_callback>(a0),
                                                             reinterpret_cast<void *>(a1), static_cast<uint32_t>(a2),
                                                             static_cast<uint32_t>(a3)));
    case YMRA_HTTPC_REQ_FREE: return plix_Net_HTTPc_Free_Session(h);
    case YMRA_HTTPC_REQ_CONNECT:
      return plix_Net_HTTPc_Connect(h, reinterpret_cast<const char *>(p1), static_cast<uint16_t>(a0));
    case YMRA_HTTPC_REQ_DISCONNECT: return plix_Net_HTTPc_Disconnect(h);
    case YMRA_HTTPC_REQ_REQUEST:
      return plix_Net_HTTPc_Request(h, static_cast<uint8_t>(p1), reinterpret_cast<const char *>(a0));
    case YMRA_HTTPC_REQ_BODY:
      return plix_Net_HTTPc_Set_Body(h, a0 ? reinterpret_cast<const void *>(p1) : nullptr, static_cast<uint32_t>(a0));
    case YMRA_HTTPC_REQ_PARAM:
      return plix_Net_HTTPc_Set_Param(h, reinterpret_cast<const char *>(p1), reinterpret_cast<const char *>(a0));
    case YMRA_HTTPC_REQ_HEADER:
      return plix_Net_HTTPc_Add_Header_Field(h, reinterpret_cast<const char *>(p1), reinterpret_cast<const char *>(a0));
    case YMRA_HTTPC_REQ_CLEAR_HEADER: return plix_Net_HTTPc_Clear_Header(h);
    case YMRA_HTTPC_REQ_TLS: return plix_Net_HTTPc_Configure_SSL(h, reinterpret_cast<const plix_ssl_config *>(p1));
    case YMRA_HTTPC_REQ_PROXY:
      return plix_Net_HTTPc_Proxy_Connect(h, reinterpret_cast<const char *>(p1), static_cast<uint16_t>(a0),
                                          static_cast<uint8_t>(a1));
    case YMRA_HTTPC_REQ_CONFIGURE: return plix_Net_HTTPc_Configure(h, reinterpret_cast<const httpc_config *>(p1));
    case YMRA_HTTPC_REQ_EXTENDED:
      return plix_Net_HTTPc_Set_Extended_Config(h, static_cast<uint8_t>(p1), reinterpret_cast<const void *>(a0),
                                                static_cast<uint32_t>(a1));
    default: return -1;
  }
}

}  // namespace

void module_deliver(httpc_session *s, int32_t result, const void *data, uint32_t length, const void *header,
                    uint32_t header_length) {
  const uintptr_t at = ring_take(s->owner);
  if (!at) {
    HTTPC_DBG("httpc: slot %u module delivery without a ring", s->slot);
    return;
  }
  // The header first, then the data: together they never pass the
  // response buffer's size (both come from it, or the data from a read).
  const uint32_t hlen = header && header_length <= YMRA_HTTPC_DELIVERY_BYTES ? header_length : 0;
  const uint32_t dlen = data && length <= YMRA_HTTPC_DELIVERY_BYTES - hlen ? length : 0;
  const uintptr_t bytes = at + offsetof(ymra_httpc_delivery, bytes);
  ymra_httpc_response rec{};
  rec.length = length;
  rec.code = s->status;
  rec.header = hlen ? reinterpret_cast<const void *>(bytes) : nullptr;
  rec.header_length = hlen;
  rec.data = dlen ? reinterpret_cast<const void *>(bytes + hlen) : nullptr;
  if (data && length && !dlen) HTTPC_DBG("httpc: slot %u delivery of %u bytes does not fit", s->slot, length);
  bool ok = true;
  if (hlen) ok = zelt_copy_to_user_ext(s->owner, reinterpret_cast<void *>(bytes), hlen, header, hlen) == 0;
  if (ok && dlen)
    ok = zelt_copy_to_user_ext(s->owner, reinterpret_cast<void *>(bytes + hlen), dlen, data, dlen) == 0;
  if (ok) ok = zelt_copy_to_user_ext(s->owner, reinterpret_cast<void *>(at), sizeof rec, &rec, sizeof rec) == 0;
  if (!ok) {
    HTTPC_DBG("httpc: slot %u delivery into the module failed", s->slot);
    return;
  }
  reinterpret_cast<plix_trampoline_t>(s->mod_tramp)(s->mod_arg, static_cast<uintptr_t>(static_cast<intptr_t>(result)),
                                                     at, s->mod_cb, 0, 0, 0, 0);
  net_task_sleep(static_cast<uint32_t>(ms_to_ticks(kPauseMs)));
}

void module_requests_register() {
  if (g_requests_registered) return;
  g_requests_registered = true;
  if (zelt_module_stopped_hook_add(module_stopped) != 0) HTTPC_DBG("httpc: no module-stop hook");
  if (plix_register_handlers(YMRA_HTTPC_REQ_FIRST, YMRA_HTTPC_REQ_COUNT, httpc_module_request_handler) != 0)
    HTTPC_DBG("httpc: module requests not registered");
}

}  // namespace httpc
