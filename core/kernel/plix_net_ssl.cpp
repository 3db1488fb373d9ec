// The secure-socket request family (0x102B3 to 0x102C6): a module caller's
// object or connection handle is checked against the module first, every
// argument is copied in and every result out through kernel buffers, and
// the secure-socket service's entry point is called with them. Kernel
// callers pass their pointers through unchanged.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "plix_net_internal.h"

namespace plix_net {
namespace {

std::atomic<const plix_net_ssl_calls *> g_ssl{nullptr};

enum Check { kNone, kObject, kConnection, kModule };

Check check_of(uint32_t request) {
  switch (request) {
    case 0x102B4: case 0x102B8: case 0x102BE: case 0x102C2: return kObject;
    case 0x102B5: case 0x102BA: case 0x102BB: case 0x102BC: case 0x102BD:
    case 0x102BF: case 0x102C0: case 0x102C4: return kConnection;
    case 0x102B6: case 0x102B7: case 0x102B9: case 0x102C1: case 0x102C3: return kModule;
    default: return kNone;
  }
}

// A name argument: copied in from a module, else taken as it stands.
bool name_in(bool module, uintptr_t p, char (&out)[PLIX_NET_SSL_NAME_MAX], const char **name) {
  if (!module) {
    *name = ptr<const char>(p);
    return *name != nullptr;
  }
  *name = out;
  return copy_text_in(out, p, sizeof out);
}

// A byte buffer of n from a module (heap), else the caller's own.
struct In {
  std::unique_ptr<uint8_t[]> own;
  const uint8_t *p = nullptr;
  bool take(bool module, uintptr_t user, uint32_t n) {
    if (!module) {
      p = ptr<const uint8_t>(user);
      return true;
    }
    own.reset(new (std::nothrow) uint8_t[n ? n : 1]);
    p = own.get();
    return own && copy_in(own.get(), n, user);
  }
};

int32_t configure(const plix_net_ssl_calls &c, bool module, uintptr_t con, uintptr_t rec_at) {
  uint8_t rec[PLIX_NET_SSL_CONFIG_BYTES];
  if (!module) {
    // A kernel caller's record is the service's own configuration type.
    return -1;
  }
  if (!copy_in(rec, sizeof rec, rec_at)) return -1;
  auto u16 = [&rec](size_t at) { return uint16_t(rec[at] | rec[at + 1] << 8); };
  uint16_t suites[8];
  for (int i = 0; i < 8; i++) suites[i] = u16(2 + 2 * i);
  const uint16_t name_len = u16(90);
  uint32_t name_ptr = 0;
  std::memcpy(&name_ptr, rec + 92, 4);
  std::unique_ptr<char[]> name;
  if (name_len && name_ptr) {
    name.reset(new (std::nothrow) char[name_len + 1u]());
    if (!name || !copy_in(name.get(), name_len, name_ptr)) return -1;
  }
  return c.configure(uint32_t(con), u16(0), suites, rec + 18, u16(86), u16(88), name.get(), name ? name_len : 0);
}

}  // namespace

int32_t ssl_requests(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t, uintptr_t,
                     uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  const plix_net_ssl_calls *cp = g_ssl.load(std::memory_order_acquire);
  if (!cp) return -1;
  const plix_net_ssl_calls &c = *cp;
  const bool module = from_module();
  const auto h = uint32_t(p0);
  if (module) {
    uint32_t id = 0;
    rtos_module_instance *inst = nullptr;
    if (caller_module_info_get(&id, &inst) != 0) return -1;
    const Check k = check_of(request);
    if ((k == kObject && !c.owned_by(0, h, id)) || (k == kConnection && !c.owned_by(1, h, id))) return -1;
  }
  char buf[PLIX_NET_SSL_NAME_MAX];
  const char *name = nullptr;
  switch (request) {
    case 0x102B3: return int32_t(c.obj_new(uint8_t(p0)));
    case 0x102B4: return int32_t(c.con_new(h, uint8_t(p1)));
    case 0x102B5: return configure(c, module, p0, p1);
    case 0x102B6:  // delete: name p0, type p1
      if (!name_in(module, p0, buf, &name)) return -1;
      return c.cert_store(name, uint8_t(p1), nullptr, 0);
    case 0x102B7: {  // store: name p0, type p1, data a0 of length a1
      const auto len = uint32_t(a1);
      if (!a0 || !len) return -2;
      if (len > PLIX_NET_SSL_IO_MAX || !name_in(module, p0, buf, &name)) return -1;
      In in;
      if (!in.take(module, a0, len)) return -1;
      return c.cert_store(name, uint8_t(p1), in.p, len);
    }
    case 0x102B8:  // load: object p0, type p1, name a0
      if (!name_in(module, a0, buf, &name)) return -1;
      return c.cert_load(h, uint8_t(p1), name);
    case 0x102B9: {  // list: type p0 into the caller's 10 x 64 bytes at p1
      char names[10][PLIX_NET_SSL_NAME_MAX] = {};
      const int32_t rc = c.cert_list(uint8_t(p0), names);
      if (rc > 0 && module && !copy_out(p1, names, sizeof names)) return -1;
      if (rc > 0 && !module && p1) std::memcpy(ptr<void>(p1), names, sizeof names);
      return rc;
    }
    case 0x102BA: return c.fd_set(h, int32_t(p1));
    case 0x102BB: return c.accept(h);
    case 0x102BC: return c.connect(h);
    case 0x102BD: return c.shutdown(h);
    case 0x102BE: return c.obj_free(h);
    case 0x102BF: {  // read: connection p0, buffer p1, length a0
      const auto n = int32_t(a0);
      if (!module) return c.read(h, ptr<void>(p1), n);
      if (n <= 0 || uint32_t(n) > PLIX_NET_SSL_IO_MAX) return n <= 0 ? -2 : -1;
      std::unique_ptr<uint8_t[]> k(new (std::nothrow) uint8_t[uint32_t(n)]);
      if (!k) return -1;
      const int32_t rc = c.read(h, k.get(), n);
      return rc > 0 && !copy_out(p1, k.get(), uint32_t(rc)) ? -1 : rc;
    }
    case 0x102C0: {  // write: connection p0, data p1, length a0
      const auto n = int32_t(a0);
      if (!module) return c.write(h, ptr<const void>(p1), n);
      if (n <= 0 || uint32_t(n) > PLIX_NET_SSL_IO_MAX) return n <= 0 ? -2 : -1;
      In in;
      if (!in.take(true, p1, uint32_t(n))) return -1;
      return c.write(h, in.p, n);
    }
    case 0x102C2: {  // identifier: object p0, out p1, name a0
      char id[68] = {};
      if (!name_in(module, a0, buf, &name)) return -1;
      const int32_t rc = c.cert_identifier(h, id, name);
      if (rc == 0 && module && !copy_out(p1, id, PLIX_NET_SSL_ID_BYTES)) return -1;
      if (rc == 0 && !module && p1) std::memcpy(ptr<void>(p1), id, PLIX_NET_SSL_ID_BYTES);
      return rc;
    }
    case 0x102C3:  // exists: name p0, type p1
      if (!name_in(module, p0, buf, &name)) return -1;
      return c.cert_exists(name, uint8_t(p1));
    case 0x102C4: {  // option: connection p0, id p1, value a0 of length a1
      const auto len = uint32_t(a1);
      if (len > 256) return -2;
      In in;
      if (!in.take(module, a0, len)) return -1;
      return c.option_set(h, uint8_t(p1), a0 ? in.p : nullptr, len);
    }
    default: return -1;  // 0x102C1 (records of module pointers) and the unserved numbers
  }
}

}  // namespace plix_net

extern "C" {
void plix_net_ssl_calls_set(const plix_net_ssl_calls *calls) { plix_net::g_ssl.store(calls, std::memory_order_release); }
void plix_net_ssl_register(void) { plix_register_handlers(PLIX_NET_SSL_FIRST, PLIX_NET_SSL_COUNT, plix_net::ssl_requests); }
}
