// The secure-socket request family (0x102B3 to 0x102C6): a module caller's
// object or connection handle is checked against the module first (and a
// socket it attaches must be its own), every argument is copied in and
// every result out through kernel buffers, and the secure-socket
// service's entry point is called with them. The records of 0x102B5 and
// 0x102C1 keep the chip's layout, addresses in 32-bit fields: the kernel
// takes the address in the caller's memory with those low bits, and
// copies what it names in too. Kernel callers pass their pointers (and
// the service's own records) through unchanged.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "plix_net_internal.h"
#include "rtos/rtos_module.h"

namespace plix_net {
namespace {

std::atomic<const plix_net_ssl_calls *> g_ssl{nullptr};
constexpr uint32_t kPasswordMax = 256;  // a key's password text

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

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// n bytes at a module record's 32-bit address into a fresh kernel buffer
// (one byte more, zero, so texts end); null when refused.
std::unique_ptr<uint8_t[]> copy_field_in(const rtos_module_instance *m, uint32_t low, uint32_t n) {
  const uintptr_t at = zelt_module_address32(m, low, n);
  std::unique_ptr<uint8_t[]> k(at ? new (std::nothrow) uint8_t[n + 1u]() : nullptr);
  if (k && !copy_in(k.get(), n, at)) k.reset();
  return k;
}

// 0x102B5. A module's record is the chip's 96 bytes (server name length at
// 90, its 32-bit address at 92): the record and the name are copied in. A
// kernel caller hands the service's own configuration.
int32_t configure(const plix_net_ssl_calls &c, const rtos_module_instance *m, uintptr_t con, uintptr_t rec_at) {
  if (!m) return rec_at ? c.configure_record(uint32_t(con), ptr<const void>(rec_at)) : -2;
  uint8_t rec[PLIX_NET_SSL_CONFIG_BYTES];
  if (!copy_in(rec, sizeof rec, rec_at)) return -1;
  uint16_t suites[8];
  for (int i = 0; i < 8; i++) suites[i] = le16(rec + 2 + 2 * i);
  const uint16_t name_len = le16(rec + 90);
  const uint32_t name_at = le32(rec + 92);
  std::unique_ptr<uint8_t[]> name;
  if (name_len && name_at) {
    if (name_len > PLIX_NET_SSL_SNI_MAX) return -2;
    name = copy_field_in(m, name_at, name_len);
    if (!name) return -1;
  }
  const auto *text = reinterpret_cast<const char *>(name.get());
  return c.configure(uint32_t(con), le16(rec), suites, rec + 18, le16(rec + 86), le16(rec + 88), text,
                     name ? name_len : 0);
}

// 0x102C1's record from a module, deep-copied: the record, then every part
// it names, into kernel buffers (keys and passwords wiped when freed).
struct CertCopy;
void plix_ssl_cert_info_free(CertCopy &copy);

struct CertCopy {
  plix_net_ssl_cert cert{};
  std::unique_ptr<uint8_t[]> own[PLIX_NET_SSL_CERT_PARTS];
  ~CertCopy() { plix_ssl_cert_info_free(*this); }
  // One part of n bytes at a 32-bit address (0 or length 0: left absent):
  // false when the copy is refused.
  bool part(const rtos_module_instance *m, uint32_t i, uint32_t at, uint32_t n) {
    if (i >= cert.count) cert.count = i + 1;
    if (!at || !n) return true;
    own[i] = copy_field_in(m, at, n);
    cert.part[i] = {own[i].get(), n};
    return own[i] != nullptr;
  }
};

// Wipes and frees every part a copy holds (the certificates of a list, a
// certificate with its key and password, a data block) and clears the
// record. A second call finds nothing to free.
void plix_ssl_cert_info_free(CertCopy &copy) {
  for (uint32_t i = 0; i < PLIX_NET_SSL_CERT_PARTS; i++) {
    if (copy.own[i]) {
      volatile uint8_t *p = copy.own[i].get();
      for (uint32_t k = 0; k < copy.cert.part[i].len; k++) p[k] = 0;
      copy.own[i].reset();
    }
  }
  copy.cert = {};
}

// 0, -1 a copy refused, -2 a part too long or too many, -8 an unknown type.
int32_t plix_ssl_cert_info_copy_in(const rtos_module_instance *m, uintptr_t rec_at, CertCopy &out) {
  uint8_t rec[PLIX_NET_SSL_CERT_BYTES];
  if (!copy_in(rec, sizeof rec, rec_at)) return -1;
  const uint8_t type = rec[0];
  out.cert.type = type;
  auto word = [&rec](size_t at) { return le32(rec + at); };
  auto too_long = [](uint32_t n) { return n > PLIX_NET_SSL_PART_MAX; };
  switch (type) {
    case 1:
    case 5:
      if (too_long(word(8)) || too_long(word(16)) || word(24) > kPasswordMax) return -2;
      return out.part(m, 0, word(4), word(8)) && out.part(m, 1, word(12), word(16)) &&
                     out.part(m, 2, word(20), word(24))
                 ? 0
                 : -1;
    case 2: {
      const uint32_t count = word(4);
      if (count > PLIX_NET_SSL_CERT_PARTS) return -2;
      uint8_t pairs[PLIX_NET_SSL_CERT_PARTS * 8];
      if (count && !copy_in(pairs, count * 8u, zelt_module_address32(m, word(8), count * 8u))) return -1;
      for (uint32_t i = 0; i < count; i++) {
        if (too_long(le32(pairs + 8 * i + 4))) return -2;
        if (!out.part(m, i, le32(pairs + 8 * i), le32(pairs + 8 * i + 4))) return -1;
      }
      return 0;
    }
    case 3:
    case 4:
      if (too_long(word(4))) return -2;
      return out.part(m, 0, word(8), word(4)) ? 0 : -1;
    default:
      return -8;
  }
}

int32_t convert(const plix_net_ssl_calls &c, const rtos_module_instance *m, uintptr_t rec_at, uintptr_t name_at) {
  char name[PLIX_NET_SSL_NAME_MAX];
  if (!m) return rec_at && name_at ? c.cert_convert_record(ptr<const void>(rec_at), ptr<const char>(name_at)) : -2;
  if (!copy_text_in(name, name_at, sizeof name)) return -1;
  CertCopy copy;
  int32_t rc = plix_ssl_cert_info_copy_in(m, rec_at, copy);
  if (rc == 0) rc = c.cert_convert(&copy.cert, name);
  plix_ssl_cert_info_free(copy);
  return rc;
}

}  // namespace

int32_t ssl_requests(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t, uintptr_t,
                     uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  const plix_net_ssl_calls *cp = g_ssl.load(std::memory_order_acquire);
  if (!cp) return -1;
  const plix_net_ssl_calls &c = *cp;
  const bool module = from_module();
  const auto h = uint32_t(p0);
  rtos_module_instance *inst = nullptr;
  uint32_t id = 0;
  if (module) {
    if (caller_module_info_get(&id, &inst) != 0 || !inst) return -1;
    const Check k = check_of(request);
    if ((k == kObject && !c.owned_by(0, h, id)) || (k == kConnection && !c.owned_by(1, h, id))) return -1;
  }
  char buf[PLIX_NET_SSL_NAME_MAX];
  const char *name = nullptr;
  switch (request) {
    case 0x102B3: return int32_t(c.obj_new(uint8_t(p0)));
    case 0x102B4: return int32_t(c.con_new(h, uint8_t(p1)));
    case 0x102B5: return configure(c, inst, p0, p1);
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
    case 0x102BA:  // attach: connection p0, socket p1 (a module's own)
      if (module && c.sock_owned_by(int32_t(p1), id) != 0) return -1;
      return c.fd_set(h, int32_t(p1));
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
    case 0x102C1: return convert(c, inst, p0, p1);  // record p0, name p1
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
    default: return -1;  // the unserved numbers
  }
}

}  // namespace plix_net

extern "C" {
void plix_net_ssl_calls_set(const plix_net_ssl_calls *calls) { plix_net::g_ssl.store(calls, std::memory_order_release); }
void plix_net_ssl_register(void) { plix_register_handlers(PLIX_NET_SSL_FIRST, PLIX_NET_SSL_COUNT, plix_net::ssl_requests); }
}
