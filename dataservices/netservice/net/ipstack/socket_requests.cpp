// Module requests 0x10277 to 0x10294: the platform socket API for
// application modules and for firmware callers of the kernel-call layer.
//
// A firmware caller's words go to the platform call unchanged. For an
// application module every record the call reads is copied from the
// module's memory into a kernel buffer first and every record it writes is
// copied back after, with the checked user copies, so the platform call
// only ever sees kernel memory; a copy that fails answers -1 (after the
// call, when its result cannot be copied back). Which sockets a module may
// name is the platform API's own check (its own module's only).
//
// Decisions:
//  - An address is copied as at most 36 bytes and never more than the
//    length the module gives, so a short record at the end of the module's
//    memory is not refused for the bytes after it.
//  - Option values and lengths: the value is copied as the length says,
//    at most 64 bytes; getsockopt's fifth word points to the length (in and
//    out), as for a firmware caller.
//  - One call moves at most 65,535 bytes of data (a kernel buffer of that
//    size at most); more is cut to that, as a short send or receive.
//  - A module may not hand a packet buffer (send flag 0x1000): its word
//    would be taken for a kernel pointer. Such a send answers -1.
//  - Requests 0x10291 to 0x10294 are not served and answer -1.
#include <cstring>
#include <memory>
#include <new>

#include "ipstack_internal.h"
#include "plix.h"
#include "plix_socket.h"
#include "zelt_txm.h"

namespace {

constexpr uint32_t kFirst = 0x10277;
constexpr uint32_t kCount = 30;
constexpr size_t kAddrBytes = 36;
constexpr size_t kOptBytes = 64;
constexpr int32_t kDataMax = 65535;
constexpr int32_t kZeroCopyFlag = 0x1000;
constexpr int32_t kOptionNeverFromModules = 0x11;

bool from_module() {
  rtos_module_instance *inst = nullptr;
  return zelt_thread_get_module(&inst) == 0 && inst && inst != ZELT_KERNEL_MODULE;
}

template <typename T>
T *ptr(uintptr_t w) {
  return reinterpret_cast<T *>(w);
}

bool copy_in(void *k, size_t n, uintptr_t user) {
  return n == 0 || (user && zelt_copy_from_user(k, n, ptr<const void>(user), n) == 0);
}
bool copy_out(uintptr_t user, const void *k, size_t n) {
  return n == 0 || !user || zelt_copy_to_user(ptr<void>(user), n, k, n) == 0;
}

// A kernel buffer for one call's data.
struct Data {
  std::unique_ptr<uint8_t[]> bytes;
  int32_t len = 0;
  explicit Data(int32_t n) : len(n < 0 ? 0 : (n > kDataMax ? kDataMax : n)) {
    if (len > 0) bytes.reset(new (std::nothrow) uint8_t[static_cast<size_t>(len)]);
  }
  bool ok() const { return len == 0 || bytes != nullptr; }
};

// An address record a call reads: at most 36 bytes and the given length.
struct AddrIn {
  uint8_t rec[kAddrBytes] = {};
  int32_t len = 0;
  bool ok = false;
  AddrIn(uintptr_t user, uintptr_t length) {
    const auto l = static_cast<int32_t>(length);
    len = l < 0 ? 0 : (l > static_cast<int32_t>(kAddrBytes) ? static_cast<int32_t>(kAddrBytes) : l);
    ok = user && copy_in(rec, static_cast<size_t>(len), user);
  }
};

// An address and its length a call writes (either may be absent).
struct AddrOut {
  uint8_t rec[kAddrBytes] = {};
  int32_t len = 0;
  uintptr_t user, user_len;
  bool ok = true;
  AddrOut(uintptr_t u, uintptr_t ul) : user(u), user_len(ul) {
    if (ul) ok = copy_in(&len, sizeof len, ul);
    if (len > static_cast<int32_t>(kAddrBytes)) len = static_cast<int32_t>(kAddrBytes);
  }
  void *addr() { return user ? rec : nullptr; }
  int32_t *length() { return user_len ? &len : nullptr; }
  bool back() const {
    return copy_out(user, rec, kAddrBytes) && copy_out(user_len, &len, sizeof len);
  }
};

// A socket set of `n` bytes copied in and back.
template <typename Set>
struct SetCopy {
  Set set{};
  uintptr_t user;
  bool ok;
  explicit SetCopy(uintptr_t u) : user(u), ok(!u || copy_in(&set, sizeof set, u)) {}
  Set *get() { return user ? &set : nullptr; }
  bool back() const { return copy_out(user, &set, sizeof set); }
};

template <typename Set, typename Op>
int32_t set_call(uintptr_t handle, uintptr_t user, Op op) {
  SetCopy<Set> s(user);
  if (!s.ok || !user) return -1;
  const int32_t rc = op(static_cast<int32_t>(handle), s.get());
  return s.back() ? rc : -1;
}

template <typename Set, typename Select>
int32_t select_call(uintptr_t rd, uintptr_t wr, uintptr_t ex, uintptr_t timeout, Select sel) {
  SetCopy<Set> r(rd), w(wr), e(ex);
  if (!r.ok || !w.ok || !e.ok) return -1;
  const int32_t rc = sel(r.get(), w.get(), e.get(), static_cast<int32_t>(timeout));
  return r.back() && w.back() && e.back() ? rc : -1;
}

int32_t firmware_call(uint32_t req, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t a2,
                      uintptr_t a3) {
  const auto h = static_cast<int32_t>(p0);
  switch (req) {
    case 0x10277: return a0 == 255 ? -1 : plix_socket(h, static_cast<int32_t>(p1), static_cast<int32_t>(a0));
    case 0x10278: return plix_bind(h, ptr<const void>(p1), static_cast<int32_t>(a0));
    case 0x10279: return plix_listen(h, static_cast<int32_t>(p1));
    case 0x1027A: return plix_accept(h, ptr<void>(p1), ptr<int32_t>(a0));
    case 0x1027B: return plix_connect(h, ptr<const void>(p1), static_cast<int32_t>(a0));
    case 0x1027C:
      return a0 == kOptionNeverFromModules ? -1
                                           : plix_setsockopt(h, static_cast<int32_t>(p1), static_cast<int32_t>(a0),
                                                             ptr<const void>(a1), static_cast<int32_t>(a2));
    case 0x1027D:
      return a0 == kOptionNeverFromModules ? -1
                                           : plix_getsockopt(h, static_cast<int32_t>(p1), static_cast<int32_t>(a0),
                                                             ptr<void>(a1), ptr<int32_t>(a2));
    case 0x1027E: return plix_socketclose(h);
    case 0x1027F: return plix_errno(h);
    case 0x10280:
      return plix_recvfrom(h, ptr<void>(p1), static_cast<int32_t>(a0), static_cast<int32_t>(a1), ptr<void>(a2),
                           ptr<int32_t>(a3));
    case 0x10281: return plix_recv(h, ptr<void>(p1), static_cast<int32_t>(a0), static_cast<int32_t>(a1));
    case 0x10282:
      return plix_sendto(h, ptr<const void>(p1), static_cast<int32_t>(a0), static_cast<int32_t>(a1),
                         ptr<const void>(a2), static_cast<int32_t>(a3));
    case 0x10283: return plix_send(h, ptr<const void>(p1), static_cast<int32_t>(a0), static_cast<int32_t>(a1));
    case 0x10284:
      return plix_select(ptr<plix_fd_set_t>(p0), ptr<plix_fd_set_t>(p1), ptr<plix_fd_set_t>(a0),
                         static_cast<int32_t>(a1));
    case 0x10285: return plix_fd_zero(ptr<plix_fd_set_t>(p0));
    case 0x10286: return plix_fd_clr(h, ptr<plix_fd_set_t>(p1));
    case 0x10287: return plix_fd_set(h, ptr<plix_fd_set_t>(p1));
    case 0x10288: return plix_fd_isset(h, ptr<plix_fd_set_t>(p1));
    case 0x10289: return plix_getsockname(h, ptr<void>(p1), ptr<int32_t>(a0));
    case 0x1028A: return plix_getpeername(h, ptr<void>(p1), ptr<int32_t>(a0));
    case 0x1028B: return plix_shutdown(h, static_cast<int32_t>(p1));
    case 0x1028C:
      return plix_select_ws(ptr<plix_ws_set_t>(p0), ptr<plix_ws_set_t>(p1), ptr<plix_ws_set_t>(a0),
                            static_cast<int32_t>(a1));
    case 0x1028D: return plix_ws_zero(ptr<plix_ws_set_t>(p0));
    case 0x1028E: return plix_ws_clr(h, ptr<plix_ws_set_t>(p1));
    case 0x1028F: return plix_ws_set(h, ptr<plix_ws_set_t>(p1));
    case 0x10290: return plix_ws_isset(h, ptr<plix_ws_set_t>(p1));
    default: return -1;
  }
}

int32_t module_call(uint32_t req, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t a2,
                    uintptr_t a3) {
  const auto h = static_cast<int32_t>(p0);
  switch (req) {
    case 0x10278:
    case 0x1027B: {
      AddrIn a(p1, a0);
      if (!a.ok) return -1;
      return req == 0x10278 ? plix_bind(h, a.rec, a.len) : plix_connect(h, a.rec, a.len);
    }
    case 0x1027A:
    case 0x10289:
    case 0x1028A: {
      AddrOut a(p1, a0);
      if (!a.ok) return -1;
      const int32_t rc = req == 0x1027A   ? plix_accept(h, a.addr(), a.length())
                         : req == 0x10289 ? plix_getsockname(h, a.addr(), a.length())
                                          : plix_getpeername(h, a.addr(), a.length());
      return a.back() ? rc : -1;
    }
    case 0x1027C: {
      if (a0 == kOptionNeverFromModules) return -1;
      const auto level = static_cast<int32_t>(p1), name = static_cast<int32_t>(a0);
      // These options' value word is a value, not a record.
      if (name == 0x1014 || name == 0x1015 || name == 0x1018)
        return plix_setsockopt(h, level, name, ptr<const void>(a1), static_cast<int32_t>(a2));
      uint8_t v[kOptBytes] = {};
      const auto len = static_cast<int32_t>(a2);
      if (len < 0 || len > static_cast<int32_t>(kOptBytes) || !copy_in(v, static_cast<size_t>(len), a1)) return -1;
      return plix_setsockopt(h, level, name, a1 ? v : nullptr, len);
    }
    case 0x1027D: {
      if (a0 == kOptionNeverFromModules) return -1;
      int32_t len = 0;
      uint8_t v[kOptBytes] = {};
      if (!a2 || !copy_in(&len, sizeof len, a2) || len < 0 || len > static_cast<int32_t>(kOptBytes)) return -1;
      const int32_t rc = plix_getsockopt(h, static_cast<int32_t>(p1), static_cast<int32_t>(a0), a1 ? v : nullptr, &len);
      if (rc != 0) return rc;
      return copy_out(a1, v, static_cast<size_t>(len)) && copy_out(a2, &len, sizeof len) ? rc : -1;
    }
    case 0x10280:
    case 0x10281: {
      Data d(static_cast<int32_t>(a0));
      if (!d.ok() || !p1) return d.ok() ? plix_recv(h, nullptr, 0, 0) : -1;
      AddrOut from(req == 0x10280 ? a2 : 0, req == 0x10280 ? a3 : 0);
      if (!from.ok) return -1;
      const int32_t rc = req == 0x10280 ? plix_recvfrom(h, d.bytes.get(), d.len, static_cast<int32_t>(a1), from.addr(),
                                                        from.length())
                                        : plix_recv(h, d.bytes.get(), d.len, static_cast<int32_t>(a1));
      if (rc > 0 && !copy_out(p1, d.bytes.get(), static_cast<size_t>(rc))) return -1;
      return from.back() ? rc : -1;
    }
    case 0x10282:
    case 0x10283: {
      if (static_cast<int32_t>(a1) & kZeroCopyFlag) return -1;
      Data d(static_cast<int32_t>(a0));
      if (!d.ok() || !p1) return d.ok() ? plix_send(h, nullptr, 0, 0) : -1;
      if (!copy_in(d.bytes.get(), static_cast<size_t>(d.len), p1)) return -1;
      if (req == 0x10283) return plix_send(h, d.bytes.get(), d.len, static_cast<int32_t>(a1));
      AddrIn to(a2, a3);
      return plix_sendto(h, d.bytes.get(), d.len, static_cast<int32_t>(a1), a2 ? to.rec : nullptr, a2 ? to.len : 0);
    }
    case 0x10284:
      return select_call<plix_fd_set_t>(p0, p1, a0, a1, plix_select);
    case 0x10285:
      return set_call<plix_fd_set_t>(0, p0, [](int32_t, plix_fd_set_t *s) { return plix_fd_zero(s); });
    case 0x10286: return set_call<plix_fd_set_t>(p0, p1, plix_fd_clr);
    case 0x10287: return set_call<plix_fd_set_t>(p0, p1, plix_fd_set);
    case 0x10288: return set_call<plix_fd_set_t>(p0, p1, plix_fd_isset);
    case 0x1028C:
      return select_call<plix_ws_set_t>(p0, p1, a0, a1, plix_select_ws);
    case 0x1028D:
      return set_call<plix_ws_set_t>(0, p0, [](int32_t, plix_ws_set_t *s) { return plix_ws_zero(s); });
    case 0x1028E: return set_call<plix_ws_set_t>(p0, p1, plix_ws_clr);
    case 0x1028F: return set_call<plix_ws_set_t>(p0, p1, plix_ws_set);
    case 0x10290: return set_call<plix_ws_set_t>(p0, p1, plix_ws_isset);
    default:
      // The rest take no records.
      return firmware_call(req, p0, p1, a0, a1, a2, a3);
  }
}

int32_t socket_requests(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t a2,
                        uintptr_t a3, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  if (request < kFirst || request >= kFirst + kCount) return -1;
  return from_module() ? module_call(request, p0, p1, a0, a1, a2, a3) : firmware_call(request, p0, p1, a0, a1, a2, a3);
}

}  // namespace

namespace net {
void sock_requests_register() { plix_register_handlers(kFirst, kCount, socket_requests); }
}  // namespace net
