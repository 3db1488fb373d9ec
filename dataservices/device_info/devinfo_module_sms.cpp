// The short-message requests of an application module (37 to 46 through
// 0x10332): each record, and each text or array it points to, is copied
// from the module's memory into firmware buffers before the request runs;
// answers are copied back into the records and arrays the module names,
// never more entries than the module said it has room for. Firmware heap
// arrays the requests make are freed here.
#include <cstdlib>
#include <cstring>

#include "devinfo_internal.h"
#include "devinfo_module.h"
#include "plix.h"

namespace {

template <typename T>
int in(T &v, uintptr_t from) {
  return from && zelt_copy_from_user(&v, sizeof v, reinterpret_cast<const void *>(from), sizeof v) == 0 ? 0 : -1;
}
int out(uintptr_t to, const void *v, size_t n) {
  return to && zelt_copy_to_user(reinterpret_cast<void *>(to), n, v, n) == 0 ? 0 : -1;
}
template <typename T>
int out(uintptr_t to, const T &v) {
  return out(to, &v, sizeof v);
}

int run(uint32_t h, uint16_t req, void *in_rec, void *out_rec) {
  void *ip = in_rec, *op = out_rec;
  return plix_Device_Info_Request(h, req, in_rec ? &ip : nullptr, out_rec ? &op : nullptr);
}

// Request 41: at most the module's count of entries into its array; the
// modem's count goes back.
int32_t list(uint32_t h, uintptr_t in_rec, uintptr_t out_rec) {
  devinfo_sms_list_in q{};
  devinfo_sms_list_out o{};
  if (in(q, in_rec) != 0 || in(o, out_rec) != 0) return -1;
  const uintptr_t arr = reinterpret_cast<uintptr_t>(o.entries);
  const uint32_t cap = arr ? o.count : 0;
  devinfo_sms_list_out ko{};
  int rc = run(h, 41, &q, &ko);
  const uint32_t n = ko.count < cap ? ko.count : cap;
  if (rc == 0 && n && out(arr, ko.entries, n * sizeof(devinfo_sms_list_entry)) != 0) rc = -1;
  std::free(ko.entries);
  if (rc == 0) {
    o.count = ko.count;
    if (out(out_rec, o) != 0) rc = -1;
  }
  return rc;
}

// Request 42: the module's routes copied in (no more than the request holds).
int32_t set_routes(uint32_t h, uintptr_t in_rec) {
  devinfo_sms_routes q{};
  if (in(q, in_rec) != 0) return -1;
  devinfo_sms_route routes[DEVINFO_SMS_ROUTES_MAX] = {};
  if (q.count > DEVINFO_SMS_ROUTES_MAX || (q.count && !q.routes)) return -2;
  if (q.count && zelt_copy_from_user(routes, sizeof routes, q.routes, q.count * sizeof routes[0]) != 0) return -1;
  q.routes = routes;
  return run(h, 42, &q, nullptr);
}

// Request 43: into the module's array of DEVINFO_SMS_ROUTES_MAX.
int32_t read_routes(uint32_t h, uintptr_t out_rec) {
  devinfo_sms_routes o{};
  if (in(o, out_rec) != 0) return -1;
  if (!o.routes) return -2;
  const uintptr_t arr = reinterpret_cast<uintptr_t>(o.routes);
  devinfo_sms_routes ko{};
  int rc = run(h, 43, nullptr, &ko);
  if (rc == 0 && ko.count && out(arr, ko.routes, ko.count * sizeof(devinfo_sms_route)) != 0) rc = -1;
  std::free(ko.routes);
  if (rc == 0) {
    ko.routes = ko.count ? reinterpret_cast<devinfo_sms_route *>(arr) : nullptr;
    if (out(out_rec, ko) != 0) rc = -1;
  }
  return rc;
}

// A request whose records hold no pointers: the input copied in, the
// output copied out when it succeeded.
template <typename In, typename Out>
int32_t plain(uint32_t h, uint16_t req, uintptr_t in_rec, uintptr_t out_rec) {
  In q{};
  Out o{};
  if (in(q, in_rec) != 0) return -1;
  int rc = run(h, req, &q, &o);
  if (rc == 0 && out(out_rec, o) != 0) rc = -1;
  return rc;
}
template <typename In>
int32_t plain_in(uint32_t h, uint16_t req, uintptr_t in_rec) {
  In q{};
  if (in(q, in_rec) != 0) return -1;
  return run(h, req, &q, nullptr);
}

}  // namespace

extern "C" {

int devinfo_module_message_in(uintptr_t rec, devinfo_module_message *m) {
  if (in(m->msg, rec) != 0) return -1;
  auto copy = [](void *to, size_t cap, const void *from, size_t n) {
    return n <= cap && (!n || (from && zelt_copy_from_user(to, cap, from, n) == 0));
  };
  std::memset(m->dest, 0, sizeof m->dest);
  std::memset(m->smsc, 0, sizeof m->smsc);
  std::memset(m->ud, 0, sizeof m->ud);
  if (!copy(m->dest, sizeof m->dest - 1, m->msg.dest, m->msg.dest_len) ||
      !copy(m->ud, sizeof m->ud, m->msg.ud, m->msg.ud_len) ||
      (m->msg.smsc_valid && !copy(m->smsc, sizeof m->smsc - 1, m->msg.smsc, m->msg.smsc_len)))
    return -1;
  m->msg.dest = m->dest;
  m->msg.ud = m->ud;
  m->msg.smsc = m->msg.smsc_valid ? m->smsc : nullptr;
  return 0;
}

int32_t devinfo_module_sms_request(uint32_t h, uint16_t req, uintptr_t in_rec, uintptr_t out_rec) {
  const bool needs_in = req != 43, needs_out = req != 40 && req != 42 && req != 46;
  if ((needs_in && !in_rec) || (needs_out && !out_rec)) return -2;
  switch (req) {
    case 38: {
      devinfo_module_message m{};
      if (devinfo_module_message_in(in_rec, &m) != 0) return -1;
      uint32_t index = 0;
      int rc = run(h, 38, &m.msg, &index);
      if (rc == 0 && out(out_rec, index) != 0) rc = -1;
      return rc;
    }
    case 39: return plain<devinfo_sms_read_in, devinfo_sms_read_out>(h, req, in_rec, out_rec);
    case 40: return plain_in<devinfo_sms_delete_in>(h, req, in_rec);
    case 41: return list(h, in_rec, out_rec);
    case 42: return set_routes(h, in_rec);
    case 43: return read_routes(h, out_rec);
    case 44: return plain<devinfo_sms_setting_in, devinfo_sms_setting_out>(h, req, in_rec, out_rec);
    case 45: return plain<devinfo_smsc_in, devinfo_smsc>(h, req, in_rec, out_rec);
    case 46: return plain_in<devinfo_smsc_set_in>(h, req, in_rec);
    default: return -1;
  }
}

}  // extern "C"
