// The module requests of the device-information service (0x1032C to
// 0x10335). Every request but Init first checks that the handle is the
// calling module's; records are copied from and to the module's own memory
// with the checked copies, into firmware buffers of the sizes the
// operation expects. A module's callback and its dispatcher must lie in
// its code; the dispatcher runs behind a trampoline on the module's
// callback thread.
//
// Deliveries: a module registers, with its callback, a delivery area in
// its own memory (DEVINFO_MODULE_RING records); each delivery writes the
// next record of the ring and hands its address to the callback, so a
// record stays valid until the ring comes round again. (The kernel keeps
// no memory pool per module to allocate a record in.)
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "devinfo_internal.h"
#include "devinfo_module.h"
#include "plix.h"
#include "zelt.h"
#include "zelt_txm.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kFirst = 0x1032C, kCount = 10;
constexpr uint32_t kCallbackId = DEVINFO_MODULE_CALLBACK_ID;

struct Area {
  rtos_module_instance *owner;
  uintptr_t base;
  uint32_t next;
};
zelt_lazy_pimutex g_area_lock;  // leaf: the delivery areas
Area g_areas[DEVINFO_MAX_HANDLES] = {};
// The areas name the last boot's module instances.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (Area &a : g_areas) a = {};
});

template <typename T>
int in(T &v, uintptr_t from) {
  return from && zelt_copy_from_user(&v, sizeof v, reinterpret_cast<const void *>(from), sizeof v) == 0 ? 0 : -1;
}
int out(uintptr_t to, const void *v, size_t n) {
  return to && zelt_copy_to_user(reinterpret_cast<void *>(to), n, v, n) == 0 ? 0 : -1;
}

bool owned(uint32_t h) {
  uint32_t a = 0;
  uintptr_t b = 0;
  return device_info_validate_and_get_module_info(h, &a, &b) == 0;
}

int32_t get(uint32_t h, uint16_t item, uintptr_t rec_addr) {
  plix_Device_Info_Record rec{};
  if (in(rec, rec_addr) != 0) return -1;
  const bool scan = item == DEVINFO_GSM_SCAN || item == DEVINFO_LTE_M_SCAN || item == DEVINFO_NB_SCAN;
  const bool summary = item == DEVINFO_SCAN_SUMMARY;
  const uintptr_t user_buf = rec.value.addr;
  uint8_t buf[648] = {};
  if (scan || summary) {
    if (!user_buf) return -2;
    rec.value.addr = reinterpret_cast<uintptr_t>(buf);
  }
  const int rc = plix_Device_Info_Get_v2(h, item, &rec);
  if (scan || summary) {
    if (rc == 0 && out(user_buf, buf, summary ? sizeof(devinfo_scan_summary) : sizeof buf) != 0) return -1;
    rec.value.addr = user_buf;
  }
  if (out(rec_addr, &rec, sizeof rec) != 0) return -1;
  return rc;
}

int32_t set_callback(uint32_t h, uint16_t item, uintptr_t code, uintptr_t handler, uintptr_t area, uintptr_t user) {
  if (!zelt_module_code_contains(handler) || !user || !zelt_module_code_contains(user)) return -1;
  if (!area || !zelt_module_addr_in_range(area, DEVINFO_MODULE_RING * sizeof(devinfo_delivery)).in_range)
    return -1;
  uintptr_t tramp = 0;
  const int rc = plix_callback_register(kCallbackId, 0, 0, code, handler, &tramp);
  if (rc != 0) return rc;
  rtos_module_instance *m = nullptr;
  uint32_t id = 0;
  if (caller_module_info_get(&id, &m) != 0) return -1;
  {
    zelt_pimutex_guard l(g_area_lock.get());
    Area *free_slot = nullptr, *mine = nullptr;
    for (Area &a : g_areas) {
      if (a.owner == m) mine = &a;
      if (!a.owner && !free_slot) free_slot = &a;
    }
    Area *a = mine ? mine : free_slot;
    if (!a) return -1;
    *a = {m, area, a == mine ? a->next : 0};
  }
  return devinfo_module_set_callback(h, item, tramp, user);
}

// Request 6 for a module: the APDU bytes come from its memory, the answer
// goes into the buffer its output record names.
int32_t module_apdu(uint32_t h, uintptr_t in_rec, uintptr_t out_rec) {
  devinfo_apdu_in a{};
  devinfo_apdu_out o{};
  if (in(a, in_rec) != 0 || in(o, out_rec) != 0) return -1;
  uint8_t apdu[255] = {};
  if (!a.apdu || !a.len || !o.data) return -2;
  if (zelt_copy_from_user(apdu, sizeof apdu, a.apdu, a.len) != 0) return -1;
  const uintptr_t user_buf = reinterpret_cast<uintptr_t>(o.data);
  devinfo_apdu_in k{a.len, apdu};
  devinfo_apdu_out ko{};
  void *ip = &k, *op = &ko;
  int rc = plix_Device_Info_Request(h, 6, &ip, &op);
  std::memset(apdu, 0, sizeof apdu);  // a VERIFY carries a PIN
  if (rc == 0) {
    if (ko.len && out(user_buf, ko.data, ko.len) != 0) rc = -1;
    o.len = ko.len;
    std::free(ko.data);
    if (rc == 0 && out(out_rec, &o, sizeof o) != 0) rc = -1;
  }
  return rc;
}

// Request 7 for a module: the list goes into the array its output record
// names, linked in file order with the module's own addresses.
int32_t module_plmn_read(uint32_t h, uintptr_t in_rec, uintptr_t out_rec) {
  uint8_t kind = 0;
  devinfo_plmn_list_out o{};
  if (in(kind, in_rec) != 0 || in(o, out_rec) != 0) return -1;
  if (!o.list) return -2;
  const uintptr_t arr = reinterpret_cast<uintptr_t>(o.list);
  devinfo_plmn_list_out ko{};
  void *ip = &kind, *op = &ko;
  int rc = plix_Device_Info_Request(h, 7, &ip, &op);
  uint32_t n = 0;
  for (devinfo_plmn_entry *p = ko.list; p;) {
    devinfo_plmn_entry *next = p->next;
    if (rc == 0 && n < DEVINFO_PLMN_MAX) {
      devinfo_plmn_entry e = *p;
      e.next = next && n + 1 < DEVINFO_PLMN_MAX ? reinterpret_cast<devinfo_plmn_entry *>(arr + (n + 1) * sizeof e)
                                                : nullptr;
      if (out(arr + n * sizeof e, &e, sizeof e) != 0) rc = -1;
      n++;
    }
    std::free(p);
    p = next;
  }
  if (rc == 0) {
    o.entries = ko.entries;
    o.used = (uint8_t)n;
    o.list = n ? reinterpret_cast<devinfo_plmn_entry *>(arr) : nullptr;
    if (out(out_rec, &o, sizeof o) != 0) rc = -1;
  }
  return rc;
}

// Request 37 for a module: the message and its three texts are copied in.
int32_t module_sms_send(uint32_t h, uintptr_t in_rec) {
  devinfo_module_message m{};
  if (devinfo_module_message_in(in_rec, &m) != 0) return -1;
  void *ip = &m.msg;
  return plix_Device_Info_Request(h, 37, &ip, nullptr);
}

// Request 8 for a module: its chain is copied node by node (at most
// DEVINFO_PLMN_MAX, so a looped chain ends).
int32_t module_plmn_write(uint32_t h, uintptr_t in_rec, uintptr_t out_rec) {
  devinfo_plmn_write_in w{};
  if (in(w, in_rec) != 0 || !out_rec) return -1;
  devinfo_plmn_entry nodes[DEVINFO_PLMN_MAX] = {};
  nodes[0] = w.first;
  uint32_t n = 1;
  for (; nodes[n - 1].next && n < DEVINFO_PLMN_MAX; n++)
    if (in(nodes[n], reinterpret_cast<uintptr_t>(nodes[n - 1].next)) != 0) return -1;
  if (nodes[n - 1].next) return -2;
  for (uint32_t i = 0; i < n; i++) nodes[i].next = i + 1 < n ? &nodes[i + 1] : nullptr;
  w.first = nodes[0];
  w.first.next = n > 1 ? &nodes[1] : nullptr;
  devinfo_pin_result res{};
  void *ip = &w, *op = &res;
  const int rc = plix_Device_Info_Request(h, 8, &ip, &op);
  if (out(out_rec, &res, sizeof res) != 0) return -1;
  return rc;
}

// Requests 15-18 for a module: its record is copied in (the password
// wiped after), the result byte out.
int32_t module_apn_store(uint32_t h, uint16_t req, uintptr_t in_rec, uintptr_t out_rec) {
  uint8_t rec[sizeof(devinfo_apn_kind1_store)] = {};
  const size_t n = devinfo::apn_record_bytes(req - 14, true);
  if (zelt_copy_from_user(rec, sizeof rec, reinterpret_cast<const void *>(in_rec), n) != 0) return -1;
  int8_t byte = 0;
  void *ip = rec, *op = &byte;
  int rc = plix_Device_Info_Request(h, req, &ip, &op);
  std::memset(rec, 0, sizeof rec);
  if (out(out_rec, &byte, sizeof byte) != 0) rc = -1;
  return rc;
}

// Requests 19-22 for a module: the records go into the array its output
// record names, at most as many as its count says; the count written back
// is the modem's.
int32_t module_apn_list(uint32_t h, uint16_t req, uintptr_t out_rec) {
  devinfo_apn_list_out o{};
  if (in(o, out_rec) != 0) return -1;
  const size_t size = devinfo::apn_record_bytes(req - 18, false);
  const uintptr_t arr = reinterpret_cast<uintptr_t>(o.records);
  const uint8_t cap = arr ? o.count : 0;
  devinfo_apn_list_out ko{};
  uint8_t none = 0;
  void *ip = &none, *op = &ko;
  int rc = plix_Device_Info_Request(h, req, &ip, &op);
  const uint8_t n = ko.count < cap ? ko.count : cap;
  if (n && out(arr, ko.records, n * size) != 0) rc = -1;
  std::free(ko.records);
  o.result = ko.result;
  o.count = ko.count;
  if (out(out_rec, &o, sizeof o) != 0) rc = -1;
  return rc;
}

// The network requests whose records are plain bytes: their sizes in and
// out (0: none).
struct Plain {
  uint16_t req;
  uint16_t in, out;
};
constexpr Plain kPlain[] = {
    {12, 1, sizeof(devinfo_cell_mode)},
    {23, 0, sizeof(devinfo_nas_status)},
    {24, DEVINFO_NAS_BLOCK24_BYTES, 0},
    {25, 0, 0},
    {26, DEVINFO_NAS_BLOCK26_BYTES, 0},
    {27, 0, sizeof(devinfo_nas_record10)},
    {28, DEVINFO_NAS_BLOCK28_BYTES, 0},
    {30, DEVINFO_NAS_BLOCK30_BYTES, 0},
    {31, 0, DEVINFO_NAS_RECORD31_BYTES},
    {32, DEVINFO_NAS_BLOCK32_BYTES, 0},
    {33, 1, sizeof(devinfo_nas_mode_record)},
    {36, 1, sizeof(devinfo_cell_lists)},
};

int32_t plain_request(uint32_t h, const Plain &p, uintptr_t in_rec, uintptr_t out_rec) {
  uint8_t ib[DEVINFO_NAS_BLOCK30_BYTES] = {}, ob[sizeof(devinfo_cell_lists)] = {};
  if ((p.in && !in_rec) || (p.out && !out_rec)) return -2;
  if (p.in && zelt_copy_from_user(ib, sizeof ib, reinterpret_cast<const void *>(in_rec), p.in) != 0) return -1;
  void *ip = ib, *op = ob;
  const int rc = plix_Device_Info_Request(h, p.req, p.in ? &ip : nullptr, p.out ? &op : nullptr);
  if (rc == 0 && p.out && out(out_rec, ob, p.out) != 0) return -1;
  return rc;
}

// Request 35 for a module: its entries are copied in (at most
// DEVINFO_SIG_ENTRIES_MAX).
int32_t module_sig_report(uint32_t h, uintptr_t in_rec) {
  devinfo_sig_report_in r{};
  if (in(r, in_rec) != 0) return -1;
  if (r.count > DEVINFO_SIG_ENTRIES_MAX) return -2;
  devinfo_sig_report_entry e[DEVINFO_SIG_ENTRIES_MAX] = {};
  if (r.count && (!r.entries || zelt_copy_from_user(e, sizeof e, r.entries, r.count * sizeof e[0]) != 0)) return -1;
  r.entries = e;
  void *ip = &r;
  return plix_Device_Info_Request(h, 35, &ip, nullptr);
}

int32_t request(uint32_t h, uint16_t req, uintptr_t in_desc, uintptr_t out_desc) {
  if (req >= DEVINFO_REQUEST_COUNT) return -1;
  uintptr_t in_rec = 0, out_rec = 0;
  if (in_desc && in(in_rec, in_desc) != 0) return -1;
  if (out_desc && in(out_rec, out_desc) != 0) return -1;
  if (devinfo::is_sms_request(req)) return devinfo_module_sms_request(h, req, in_rec, out_rec);
  switch (req) {
    case 0:
    case 1:
    case 2:
    case 3: {
      union {
        devinfo_pin_verify_in v;
        devinfo_pin_change_in c;
        devinfo_pin_protect_in p;
      } pin{};
      const size_t n = req == 0 ? sizeof pin.v : req == 3 ? sizeof pin.p : sizeof pin.c;
      if (!in_rec || !out_rec) return -2;
      if (zelt_copy_from_user(&pin, sizeof pin, reinterpret_cast<const void *>(in_rec), n) != 0) return -1;
      devinfo_pin_result res{};
      void *ip = &pin, *op = &res;
      const int rc = plix_Device_Info_Request(h, req, &ip, &op);
      std::memset(&pin, 0, sizeof pin);  // PINs do not stay on the stack
      if (out(out_rec, &res, sizeof res) != 0) return -1;
      return rc;
    }
    case 29: {
      if (!out_rec) return -2;
      static uint8_t block[DEVINFO_REQ29_BYTES];  // one module request at a time uses it
      static zelt_lazy_pimutex lock;
      zelt_pimutex_guard l(lock.get());
      void *op = block;
      const int rc = plix_Device_Info_Request(h, req, nullptr, &op);
      if (rc == 0 && out(out_rec, block, sizeof block) != 0) return -1;
      return rc;
    }
    case 6:
      if (!in_rec || !out_rec) return -2;
      return module_apdu(h, in_rec, out_rec);
    case 7:
      if (!in_rec || !out_rec) return -2;
      return module_plmn_read(h, in_rec, out_rec);
    case 8:
      if (!in_rec || !out_rec) return -2;
      return module_plmn_write(h, in_rec, out_rec);
    case 37:
      if (!in_rec) return -2;
      return module_sms_send(h, in_rec);
    case 10: {
      devinfo_edrx_set_in e{};
      if (in(e, in_rec) != 0) return -1;
      void *ip = &e;
      return plix_Device_Info_Request(h, req, &ip, nullptr);
    }
    case 11: {
      uint8_t mode = 0, four[4] = {};
      if (in(mode, in_rec) != 0 || !out_rec) return -1;
      void *ip = &mode, *op = four;
      const int rc = plix_Device_Info_Request(h, req, &ip, &op);
      if (rc == 0 && out(out_rec, four, sizeof four) != 0) return -1;
      return rc;
    }
    case 15:
    case 16:
    case 17:
    case 18:
      if (!in_rec || !out_rec) return -2;
      return module_apn_store(h, req, in_rec, out_rec);
    case 19:
    case 20:
    case 21:
    case 22:
      if (!out_rec) return -2;
      return module_apn_list(h, req, out_rec);
    case 35:
      if (!in_rec) return -2;
      return module_sig_report(h, in_rec);
    default:
      for (const Plain &p : kPlain)
        if (p.req == req) return plain_request(h, p, in_rec, out_rec);
      return plix_Device_Info_Request(h, req, nullptr, nullptr) == DEVINFO_NOT_READY ? DEVINFO_NOT_READY : -1;
  }
}

int32_t handler(uint32_t req, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  rtos_module_instance *m = nullptr;
  const bool kernel = zelt_thread_get_module(&m) != 0 || m == ZELT_KERNEL_MODULE;
  if (req == kFirst) {
    if (kernel) return plix_Device_Info_Init_v2(reinterpret_cast<uint32_t *>(p0));
    uint32_t h = 0;
    const int rc = plix_Device_Info_Init_v2(&h);
    if (rc != 0) return rc;
    if (out(p0, &h, sizeof h) != 0) {
      plix_Device_Info_Release_v2(h);
      return -1;
    }
    return 0;
  }
  const auto h = (uint32_t)p0;
  const auto id = (uint16_t)(p1 & 0xFF);
  if (!kernel && !owned(h)) return -1;
  switch (req) {
    case 0x1032D:
      if (kernel) return plix_Device_Info_Get_v2(h, id, reinterpret_cast<plix_Device_Info_Record *>(a0));
      return get(h, id, a0);
    case 0x1032E: return plix_Device_Info_Release_v2(h);
    case 0x1032F:
      if (kernel) return plix_Device_Info_Set_Callback_v2(h, id, reinterpret_cast<plix_Device_Info_Cb>(a1));
      return set_callback(h, id, a0, a1, a2, a3);
    case 0x10330: return plix_Device_Info_Reset_v2(h);
    case 0x10331: {
      if (kernel) return plix_Device_Info_Set(h, id, (uint32_t)a0, reinterpret_cast<const void *>(a1));
      uint32_t words[8] = {};
      if (a0 > 8) return -2;
      if (a1 && zelt_copy_from_user(words, sizeof words, reinterpret_cast<const void *>(a1), a0 * 4) != 0) return -1;
      return plix_Device_Info_Set(h, id, (uint32_t)a0, a1 ? words : nullptr);
    }
    case 0x10332:
      if (kernel)
        return plix_Device_Info_Request(h, id, reinterpret_cast<void *>(a0), reinterpret_cast<void *>(a1));
      return request(h, id, a0, a1);
    case 0x10333: return plix_Device_Info_Clear_Callback_v2(h, id);
    default: return -1;
  }
}

}  // namespace

extern "C" {

int devinfo_module_deliver(rtos_module_instance *owner, uintptr_t trampoline, uintptr_t user, uint32_t hndl,
                           const plix_Device_Info_Record *rec) {
  uintptr_t dst = 0;
  {
    zelt_pimutex_guard l(g_area_lock.get());
    for (Area &a : g_areas)
      if (a.owner == owner) {
        dst = a.base + (a.next % DEVINFO_MODULE_RING) * sizeof(devinfo_delivery);
        a.next++;
      }
  }
  if (!dst || !trampoline) return -1;
  plix_Device_Info_Record copy = *rec;
  const int32_t block = dev_info_ind_mask(rec->type);
  if (block > 0 && rec->value.addr) {
    const uintptr_t to = dst + offsetof(devinfo_delivery, block);
    if (zelt_copy_to_user_ext(owner, reinterpret_cast<void *>(to), (uint32_t)block,
                              reinterpret_cast<const void *>(rec->value.addr), (uint32_t)block) != 0)
      return -1;
    copy.value.addr = to;
  }
  if (zelt_copy_to_user_ext(owner, reinterpret_cast<void *>(dst), sizeof copy, &copy, sizeof copy) != 0) return -1;
  reinterpret_cast<plix_trampoline_t>(trampoline)(hndl, dst, user, 0, 0, 0, 0, 0);
  return 0;
}

void register_plix_device_info_txm2(void) {
  if (plix_register_handlers(kFirst, kCount, handler) != 0)
    DEVINFO_LOG(DEVINFO_ERR, "device info: module requests not registered");
}

}  // extern "C"

// A stopped module's handles and its delivery area go with it.
extern "C" void devinfo_module_area_drop(rtos_module_instance *m) {
  zelt_pimutex_guard l(g_area_lock.get());
  for (Area &a : g_areas)
    if (a.owner == m) a = {};
}
