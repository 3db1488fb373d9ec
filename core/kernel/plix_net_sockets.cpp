// The socket family, requests 0x10277 to 0x10294 (plix_net.h): the
// platform socket API for application modules and kernel callers.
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
//  - Options 0x1017 (stream upcall) and 0x1019 (datagram callback) take a
//    function the stack would call in its own context. A module's value is
//    never handed on: the stack is called without it and answers -1 with
//    the socket's error 16 (an option it does not know for modules).
#include <cstring>
#include <memory>
#include <new>

#include "plix_net_internal.h"

namespace plix_net {
namespace {

constexpr size_t kAddrBytes = 36;
constexpr size_t kOptBytes = 64;
constexpr int32_t kDataMax = 65535;
constexpr int32_t kZeroCopyFlag = 0x1000;
constexpr int32_t kOptionNeverFromModules = 0x11;
constexpr int32_t kOptionStreamUpcall = 0x1017;
constexpr int32_t kOptionDatagramCallback = 0x1019;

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

// A socket set of `Bytes` copied in and back.
template <size_t Bytes>
struct SetCopy {
  alignas(8) uint8_t set[Bytes] = {};
  uintptr_t user;
  bool ok;
  explicit SetCopy(uintptr_t u) : user(u), ok(!u || copy_in(set, Bytes, u)) {}
  void *get() { return user ? set : nullptr; }
  bool back() const { return copy_out(user, set, Bytes); }
};

// The five set requests of one kind for a module: `op` 0 select, 1 zero
// (the set in p0), 2 clear, 3 set, 4 test (a handle in p0, the set in p1).
template <size_t Bytes>
int32_t set_request(const plix_net_set_calls &c, uint32_t op, uintptr_t p0, uintptr_t p1, uintptr_t a0,
                    uintptr_t a1) {
  if (op == 0) {
    SetCopy<Bytes> r(p0), w(p1), e(a0);
    if (!r.ok || !w.ok || !e.ok) return -1;
    const int32_t rc = c.select(r.get(), w.get(), e.get(), static_cast<int32_t>(a1));
    return r.back() && w.back() && e.back() ? rc : -1;
  }
  const uintptr_t user = op == 1 ? p0 : p1;
  SetCopy<Bytes> s(user);
  if (!s.ok || !user) return -1;
  const auto h = static_cast<int32_t>(p0);
  const int32_t rc = op == 1   ? c.zero(s.get())
                     : op == 2 ? c.clr(h, s.get())
                     : op == 3 ? c.set(h, s.get())
                               : c.isset(h, s.get());
  return s.back() ? rc : -1;
}

// The same for a kernel caller, its pointers passed on.
int32_t set_passed_on(const plix_net_set_calls &c, uint32_t op, uintptr_t p0, uintptr_t p1, uintptr_t a0,
                      uintptr_t a1) {
  const auto h = static_cast<int32_t>(p0);
  switch (op) {
    case 0: return c.select(ptr<void>(p0), ptr<void>(p1), ptr<void>(a0), static_cast<int32_t>(a1));
    case 1: return c.zero(ptr<void>(p0));
    case 2: return c.clr(h, ptr<void>(p1));
    case 3: return c.set(h, ptr<void>(p1));
    default: return c.isset(h, ptr<void>(p1));
  }
}

int32_t firmware_call(const plix_net_calls &c, uint32_t req, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                      uintptr_t a2, uintptr_t a3) {
  const auto h = static_cast<int32_t>(p0);
  if (req >= 0x10284 && req <= 0x10288) return set_passed_on(c.fd_sets, req - 0x10284, p0, p1, a0, a1);
  if (req >= 0x1028C && req <= 0x10290) return set_passed_on(c.ws_sets, req - 0x1028C, p0, p1, a0, a1);
  switch (req) {
    case 0x10277: return a0 == 255 ? -1 : c.socket(h, static_cast<int32_t>(p1), static_cast<int32_t>(a0));
    case 0x10278: return c.bind(h, ptr<const void>(p1), static_cast<int32_t>(a0));
    case 0x10279: return c.listen(h, static_cast<int32_t>(p1));
    case 0x1027A: return c.accept(h, ptr<void>(p1), ptr<int32_t>(a0));
    case 0x1027B: return c.connect(h, ptr<const void>(p1), static_cast<int32_t>(a0));
    case 0x1027C:
      return a0 == kOptionNeverFromModules ? -1
                                           : c.setsockopt(h, static_cast<int32_t>(p1), static_cast<int32_t>(a0),
                                                          ptr<const void>(a1), static_cast<int32_t>(a2));
    case 0x1027D:
      return a0 == kOptionNeverFromModules ? -1
                                           : c.getsockopt(h, static_cast<int32_t>(p1), static_cast<int32_t>(a0),
                                                          ptr<void>(a1), ptr<int32_t>(a2));
    case 0x1027E: return c.close(h);
    case 0x1027F: return c.error(h);
    case 0x10280:
      return c.recvfrom(h, ptr<void>(p1), static_cast<int32_t>(a0), static_cast<int32_t>(a1), ptr<void>(a2),
                        ptr<int32_t>(a3));
    case 0x10281: return c.recv(h, ptr<void>(p1), static_cast<int32_t>(a0), static_cast<int32_t>(a1));
    case 0x10282:
      return c.sendto(h, ptr<const void>(p1), static_cast<int32_t>(a0), static_cast<int32_t>(a1),
                      ptr<const void>(a2), static_cast<int32_t>(a3));
    case 0x10283: return c.send(h, ptr<const void>(p1), static_cast<int32_t>(a0), static_cast<int32_t>(a1));
    case 0x10289: return c.getsockname(h, ptr<void>(p1), ptr<int32_t>(a0));
    case 0x1028A: return c.getpeername(h, ptr<void>(p1), ptr<int32_t>(a0));
    case 0x1028B: return c.shutdown(h, static_cast<int32_t>(p1));
    default: return -1;
  }
}

int32_t module_call(const plix_net_calls &c, uint32_t req, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                    uintptr_t a2, uintptr_t a3) {
  if (req >= 0x10284 && req <= 0x10288)
    return set_request<PLIX_NET_FD_SET_BYTES>(c.fd_sets, req - 0x10284, p0, p1, a0, a1);
  if (req >= 0x1028C && req <= 0x10290)
    return set_request<PLIX_NET_WS_SET_BYTES>(c.ws_sets, req - 0x1028C, p0, p1, a0, a1);
  const auto h = static_cast<int32_t>(p0);
  switch (req) {
    case 0x10278:
    case 0x1027B: {
      AddrIn a(p1, a0);
      if (!a.ok) return -1;
      return req == 0x10278 ? c.bind(h, a.rec, a.len) : c.connect(h, a.rec, a.len);
    }
    case 0x1027A:
    case 0x10289:
    case 0x1028A: {
      AddrOut a(p1, a0);
      if (!a.ok) return -1;
      const int32_t rc = req == 0x1027A   ? c.accept(h, a.addr(), a.length())
                         : req == 0x10289 ? c.getsockname(h, a.addr(), a.length())
                                          : c.getpeername(h, a.addr(), a.length());
      return a.back() ? rc : -1;
    }
    case 0x1027C: {
      if (a0 == kOptionNeverFromModules) return -1;
      const auto level = static_cast<int32_t>(p1), name = static_cast<int32_t>(a0);
      // These options' value word is a value, not a record.
      if (name == 0x1014 || name == 0x1015 || name == 0x1018)
        return c.setsockopt(h, level, name, ptr<const void>(a1), static_cast<int32_t>(a2));
      // A function for the stack to call: no address of the module's (nor
      // the kernel copy's) is handed on; the stack refuses the option and
      // keeps its error.
      if (name == kOptionStreamUpcall || name == kOptionDatagramCallback)
        return c.setsockopt(h, level, name, nullptr, 0);
      uint8_t v[kOptBytes] = {};
      const auto len = static_cast<int32_t>(a2);
      if (len < 0 || len > static_cast<int32_t>(kOptBytes) || !copy_in(v, static_cast<size_t>(len), a1)) return -1;
      return c.setsockopt(h, level, name, a1 ? v : nullptr, len);
    }
    case 0x1027D: {
      if (a0 == kOptionNeverFromModules) return -1;
      int32_t len = 0;
      uint8_t v[kOptBytes] = {};
      if (!a2 || !copy_in(&len, sizeof len, a2) || len < 0 || len > static_cast<int32_t>(kOptBytes)) return -1;
      const int32_t rc = c.getsockopt(h, static_cast<int32_t>(p1), static_cast<int32_t>(a0), a1 ? v : nullptr, &len);
      if (rc != 0) return rc;
      return copy_out(a1, v, static_cast<size_t>(len)) && copy_out(a2, &len, sizeof len) ? rc : -1;
    }
    case 0x10280:
    case 0x10281: {
      Data d(static_cast<int32_t>(a0));
      if (!d.ok() || !p1) return d.ok() ? c.recv(h, nullptr, 0, 0) : -1;
      AddrOut from(req == 0x10280 ? a2 : 0, req == 0x10280 ? a3 : 0);
      if (!from.ok) return -1;
      const int32_t rc = req == 0x10280 ? c.recvfrom(h, d.bytes.get(), d.len, static_cast<int32_t>(a1), from.addr(),
                                                        from.length())
                                        : c.recv(h, d.bytes.get(), d.len, static_cast<int32_t>(a1));
      if (rc > 0 && !copy_out(p1, d.bytes.get(), static_cast<size_t>(rc))) return -1;
      return from.back() ? rc : -1;
    }
    case 0x10282:
    case 0x10283: {
      if (static_cast<int32_t>(a1) & kZeroCopyFlag) return -1;
      Data d(static_cast<int32_t>(a0));
      if (!d.ok() || !p1) return d.ok() ? c.send(h, nullptr, 0, 0) : -1;
      if (!copy_in(d.bytes.get(), static_cast<size_t>(d.len), p1)) return -1;
      if (req == 0x10283) return c.send(h, d.bytes.get(), d.len, static_cast<int32_t>(a1));
      AddrIn to(a2, a3);
      return c.sendto(h, d.bytes.get(), d.len, static_cast<int32_t>(a1), a2 ? to.rec : nullptr, a2 ? to.len : 0);
    }
    default:
      // The rest take no records.
      return firmware_call(c, req, p0, p1, a0, a1, a2, a3);
  }
}

}  // namespace

int32_t socket_requests(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t a2,
                        uintptr_t a3, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  const plix_net_calls *c = calls();
  if (!c || request < PLIX_NET_SOCKET_FIRST || request >= PLIX_NET_SOCKET_FIRST + PLIX_NET_SOCKET_COUNT) return -1;
  return from_module() ? module_call(*c, request, p0, p1, a0, a1, a2, a3)
                       : firmware_call(*c, request, p0, p1, a0, a1, a2, a3);
}

}  // namespace plix_net
