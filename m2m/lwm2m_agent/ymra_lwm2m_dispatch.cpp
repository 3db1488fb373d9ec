// Router module 25: the LWM2M API for application modules
// (sdk/include/ymra_lwm2m_api.h). Each module handle is a binding in the
// router's registry, owned by the calling module, around one API handle.
//
// The agent never sees module memory: every argument record is copied in
// with the router's checked copies, and a call that names an output
// buffer gets a firmware buffer of the same size (filled from the
// module's, for the lists whose untouched bytes stay the caller's) that
// the binding keeps as pending. When the answer event comes (on the agent
// task), the forwarder copies the firmware buffer into the module's
// buffer with the checked copy, puts the module's address into the
// record, and hands the event to the module as an indication of module 25.
// A binding whose module stopped is closed: its API handle is closed at
// once (no further event), and the binding with its pending buffers goes
// when the API releases the handle (its last request retired).
//
// Lock: g_lock guards the bindings' pending lists and live flags; no call
// into the API, the router or a delivery is made under it.
#include <cstring>

#include "memheap.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_lwm2m.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "zelt.h"

namespace {

constexpr char kLwm2mSrc[] = "ymra_lwm2m_dispatch";
constexpr uint32_t kModule = YMRA_LWM2M_MODULE_ID;
constexpr uint32_t kBufferMax = 4096;
constexpr uint32_t kTextMax = 4096;

struct Pending {
  void *firmware;
  uintptr_t module;
  uint32_t size;
  bool type_word;  // the resource type's output word
  Pending *next;
};

struct Binding {
  ymra_lwm2m_handle *h;
  uintptr_t side;
  uint32_t caller;
  bool live;         // g_lock
  Pending *pending;  // g_lock
};

zelt_lazy_pimutex g_lock;
ymra_rm_svc::Handles g_handles{0x4C570001};  // "LW" and a count

void add_pending(Binding *b, Pending *p) {
  zelt_pimutex_guard g(g_lock.get());
  p->next = b->pending;
  b->pending = p;
}

// The pending buffer whose firmware address the record names, taken off
// the list; null when none.
Pending *take_pending(Binding *b, uintptr_t firmware) {
  if (!firmware) return nullptr;
  zelt_pimutex_guard g(g_lock.get());
  for (Pending **pp = &b->pending; *pp; pp = &(*pp)->next)
    if (reinterpret_cast<uintptr_t>((*pp)->firmware) == firmware) {
      Pending *p = *pp;
      *pp = p->next;
      return p;
    }
  return nullptr;
}

void free_pending(Pending *p) {
  if (!p) return;
  zelt_free(p->firmware);
  zelt_free(p);
}

// The record's buffer field: the module's copy made and its address put
// in; 0 when the buffer is not this binding's (or the copy fails).
uintptr_t deliver_buffer(Binding *b, uintptr_t firmware) {
  Pending *p = take_pending(b, firmware);
  if (!p) return 0;
  const uintptr_t at = ymra_rm_copy_to_caller(b->caller, reinterpret_cast<void *>(p->module), p->firmware, p->size) == 0
                           ? p->module
                           : 0;
  free_pending(p);
  return at;
}

// Where a record of the event names a caller's buffer: its offset, or -1.
int32_t buffer_field(uint32_t event) {
  switch (event) {
    case YMRA_LWM2M_READ_RES: return offsetof(YMRA_LWM2M_READ_RES_T, data);
    case YMRA_LWM2M_GET_RES: return offsetof(YMRA_LWM2M_GET_RES_T, data);
    case YMRA_LWM2M_NFYACK_LIST_RES: return offsetof(YMRA_LWM2M_NFYACK_RES_T, list);
    case YMRA_LWM2M_CIPHER_CFG_READ_RES:
    case YMRA_LWM2M_FOTA_CFG_READ_RES:
    case YMRA_LWM2M_FOTA_STATUS_RES: return offsetof(YMRA_LWM2M_CFG_ENTRY_RES_T, array);
    case YMRA_LWM2M_LIST_RES: return offsetof(YMRA_LWM2M_LIST_RES_T, list);
    case YMRA_LWM2M_REG_RES: return offsetof(YMRA_LWM2M_REG_RES_T, entries);
    case YMRA_LWM2M_OBJGET_RES: return offsetof(YMRA_LWM2M_OBJGET_RES_T, buffer);
    default: return -1;
  }
}

// An event to the module: the record rewritten for it (buffers copied out
// and named by the module's addresses, firmware pointers cleared, data
// that a pointer names placed after the record) and sent as an
// indication of module 25.
void deliver(Binding *b, void *handle, uint32_t event, uint32_t size, void *record);

// The monitored objects' list of a monitoring answer is the application's:
// for a module it is copied after the record, and freed here either way.
void forward(void *handle, uint32_t event, uint32_t size, void *record, uintptr_t user) {
  auto *b = reinterpret_cast<Binding *>(user);
  if (b && record && size) deliver(b, handle, event, size, record);
  if (event == YMRA_LWM2M_MON_RES && record && size >= sizeof(YMRA_LWM2M_MON_RES_T))
    ymra_os_free(reinterpret_cast<void *>(static_cast<YMRA_LWM2M_MON_RES_T *>(record)->list));
}

void deliver(Binding *b, void *handle, uint32_t event, uint32_t size, void *record) {
  {
    zelt_pimutex_guard g(g_lock.get());
    if (!b->live) return;
  }
  // A copy of the record (and what follows it for the module) to rewrite.
  uint8_t out[sizeof(YMRA_LWM2M_ENABLE_RES_T) + YMRA_LWM2M_MON_LIST_BYTES + 64] = {};
  if (size > sizeof out) return;
  std::memcpy(out, record, size);
  uint32_t n = size;
  if (const int32_t at = buffer_field(event); at >= 0 && uint32_t(at) + sizeof(uintptr_t) <= size) {
    uintptr_t firmware = 0;
    std::memcpy(&firmware, out + at, sizeof firmware);
    const uintptr_t module = deliver_buffer(b, firmware);
    std::memcpy(out + at, &module, sizeof module);
  }
  switch (event) {
    case YMRA_LWM2M_GET_TYPE_RES: {
      // The type is in the record; the module's output word gets it too.
      // The agent answers in order: the oldest word asked (the list's
      // last) is this answer's.
      Pending *p = nullptr;
      {
        zelt_pimutex_guard g(g_lock.get());
        Pending **oldest = nullptr;
        for (Pending **pp = &b->pending; *pp; pp = &(*pp)->next)
          if ((*pp)->type_word) oldest = pp;
        if (oldest) {
          p = *oldest;
          *oldest = p->next;
        }
      }
      if (p) {
        const uint16_t type = static_cast<const YMRA_LWM2M_GET_TYPE_RES_T *>(record)->type;
        std::memcpy(p->firmware, &type, 2);
        ymra_rm_copy_to_caller(b->caller, reinterpret_cast<void *>(p->module), p->firmware, 2);
        free_pending(p);
      }
      break;
    }
    case YMRA_LWM2M_WRITE_RES: std::memset(out + offsetof(YMRA_LWM2M_WRITE_RES_T, data), 0, sizeof(uintptr_t)); break;
    case YMRA_LWM2M_SET_RES: std::memset(out + offsetof(YMRA_LWM2M_SET_RES_T, data), 0, sizeof(uintptr_t)); break;
    case YMRA_LWM2M_MON_RES: {
      // The list follows the record.
      auto *r = static_cast<YMRA_LWM2M_MON_RES_T *>(record);
      std::memset(out + offsetof(YMRA_LWM2M_MON_RES_T, list), 0, sizeof(uintptr_t));
      if (r->list) {
        std::memcpy(out + size, reinterpret_cast<const void *>(r->list), YMRA_LWM2M_MON_LIST_BYTES);
        n = size + YMRA_LWM2M_MON_LIST_BYTES;
      }
      break;
    }
    case YMRA_LWM2M_MON_INFO_IND: {
      // Only the handle that asked hears of its object's writes, by its
      // own number.
      auto *m = reinterpret_cast<YMRA_LWM2M_MON_INFO *>(out);
      if (m->owner != reinterpret_cast<uintptr_t>(handle)) return;
      m->owner = b->side;
      break;
    }
    case YMRA_LWM2M_INFO_EV: {
      // {code, data, length, agent}: the data follows the record.
      const auto *info = static_cast<const YmraLwm2mInfoRecord *>(record);
      std::memset(out + offsetof(YmraLwm2mInfoRecord, data), 0, sizeof(uintptr_t));
      if (info->data && info->length && size + info->length <= sizeof out) {
        std::memcpy(out + size, info->data, info->length);
        n = size + info->length;
      }
      break;
    }
    default: break;
  }
  const int32_t rc = ymra_rm_forward_event(b->caller, kModule, reinterpret_cast<uintptr_t>(b),
                                           static_cast<uint16_t>(event), out, static_cast<uint16_t>(n));
  if (rc != YMRA_RM_OK) LWM2M_ERROR("Event %u to module handle %u not delivered. RES %d", (unsigned)event, (unsigned)b->side, (int)rc);
}

void on_release(void *, uintptr_t user) {
  auto *b = reinterpret_cast<Binding *>(user);
  if (!b) return;
  Pending *p = b->pending;
  while (p) {
    Pending *next = p->next;
    free_pending(p);
    p = next;
  }
  zelt_free(b);
}

// A closed binding: no further event; freed with its handle.
void close(Binding *b) {
  {
    zelt_pimutex_guard g(g_lock.get());
    b->live = false;
  }
  ymra_lwm2m_deinit(b->h);
}

int32_t release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  auto *b = reinterpret_cast<Binding *>(internal);
  if (!b) return YMRA_RM_MISSING_RECORD;
  LWM2M_INFO("LWM2M handle %u of a stopped module released", (unsigned)b->side);
  close(b);
  return 0;
}

// An argument record copied in from the module: false when it is not all
// the caller's.
template <class T>
bool take(uint32_t caller, uintptr_t at, T &out) {
  return at && ymra_rm_copy_from_caller(caller, &out, reinterpret_cast<const void *>(at), sizeof out) == 0;
}

// A firmware buffer for the module's output buffer of size bytes (filled
// from it), kept as pending: null when the buffer is not the caller's.
void *out_buffer(Binding *b, uintptr_t at, uint32_t size, bool type_word = false) {
  if (!at || size == 0 || size > kBufferMax || !ymra_rm_caller_owns(b->caller, reinterpret_cast<void *>(at), size))
    return nullptr;
  auto *p = static_cast<Pending *>(zelt_calloc(1, sizeof(Pending)));
  void *fw = zelt_calloc(1, size);
  if (!p || !fw || ymra_rm_copy_from_caller(b->caller, fw, reinterpret_cast<const void *>(at), size) != 0) {
    zelt_free(p);
    zelt_free(fw);
    return nullptr;
  }
  *p = {fw, at, size, type_word, nullptr};
  add_pending(b, p);
  return fw;
}

// The call did not post: its pending buffer goes.
int32_t settle(Binding *b, void *fw, int32_t rc) {
  if (fw && rc != 1) free_pending(take_pending(b, reinterpret_cast<uintptr_t>(fw)));
  return rc;
}

// A text of the module (its bytes, then a NUL here).
char *take_text(uint32_t caller, uintptr_t at, uint32_t length) {
  if (!at || length == 0 || length > kTextMax) return nullptr;
  char *t = static_cast<char *>(zelt_calloc(1, length + 1));
  if (t && ymra_rm_copy_from_caller(caller, t, reinterpret_cast<const void *>(at), length) != 0) {
    zelt_free(t);
    return nullptr;
  }
  return t;
}

int32_t open(const YMRA_LWM2M_REQ &q, YMRA_LWM2M_RSP &r, uint32_t caller) {
  const uintptr_t handler = q.arg[0];
  auto *area = reinterpret_cast<void *>(q.arg[1]);
  const uint32_t shape = static_cast<uint32_t>(q.arg[2]);
  if (!handler || ymra_rm_set_indication_handler(caller, kModule, handler, area, shape >> 16, shape & 0xFFFF) != 0) {
    r.result = -1;
    return YMRA_RM_OK;
  }
  auto *b = static_cast<Binding *>(zelt_calloc(1, sizeof(Binding)));
  if (!b) return YMRA_RM_OK;
  b->caller = caller;
  b->live = true;
  if (ymra_lwm2m_init_ex(&b->h, forward, reinterpret_cast<uintptr_t>(b), on_release) != 1) {
    zelt_free(b);
    return YMRA_RM_OK;
  }
  b->side = g_handles.next();
  if (!ymra_rm_bind_handle(caller, kModule, reinterpret_cast<uintptr_t>(b), b->side)) {
    close(b);
    return YMRA_RM_OK;
  }
  r.result = 1;
  r.value = static_cast<uint32_t>(b->side);
  return YMRA_RM_OK;
}

int32_t call(Binding *b, uint32_t sub, const YMRA_LWM2M_REQ &q, uint32_t caller) {
  ymra_lwm2m_handle *h = b->h;
  const uintptr_t a0 = q.arg[0], a1 = q.arg[1], a2 = q.arg[2];
  YMRA_LWM2M_RES_PATH path{};
  const bool has_path = take(caller, a0, path);
  switch (sub) {
    case YMRA_LWM2M_SUB_ENABLE: {
      YMRA_LWM2M_ENABLE_PARAMS p{};
      return take(caller, a0, p) ? ymra_lwm2m_enable(h, &p) : -1;
    }
    case YMRA_LWM2M_SUB_DISABLE: return ymra_lwm2m_disable(h);
    case YMRA_LWM2M_SUB_ACK: return ymra_lwm2m_ack(h, static_cast<uint8_t>(a0));
    case YMRA_LWM2M_SUB_READ:
    case YMRA_LWM2M_SUB_GET: {
      void *fw = has_path ? out_buffer(b, a1, uint32_t(a2)) : nullptr;
      if (!fw) return -1;
      return settle(b, fw, sub == YMRA_LWM2M_SUB_READ ? ymra_lwm2m_read(h, &path, fw, uint32_t(a2))
                                                      : ymra_lwm2m_get(h, &path, fw, uint32_t(a2)));
    }
    case YMRA_LWM2M_SUB_WRITE:
    case YMRA_LWM2M_SUB_SET: {
      if (!has_path || a2 > kTextMax) return -1;
      uint8_t *data = nullptr;
      if (a2) {
        data = reinterpret_cast<uint8_t *>(take_text(caller, a1, uint32_t(a2)));
        if (!data) return -1;
      }
      const int32_t rc = sub == YMRA_LWM2M_SUB_WRITE ? ymra_lwm2m_write(h, &path, data, uint32_t(a2))
                                                     : ymra_lwm2m_set(h, &path, data, uint32_t(a2));
      zelt_free(data);
      return rc;
    }
    case YMRA_LWM2M_SUB_EXEC: return has_path ? ymra_lwm2m_exec(h, &path) : -1;
    case YMRA_LWM2M_SUB_EXIST: return has_path ? ymra_lwm2m_exist(h, &path) : -1;
    case YMRA_LWM2M_SUB_GET_STAT: return ymra_lwm2m_get_stat(h);
    case YMRA_LWM2M_SUB_STS: {
      YMRA_LWM2M_STS_PARAMS p{};
      if (!take(caller, a0, p)) return -1;
      char *uri = nullptr;
      if (p.type == 1 || p.type == 2) {
        uri = take_text(caller, reinterpret_cast<uintptr_t>(p.uri), p.uriLength);
        if (!uri) return -1;
      }
      p.uri = uri;
      const int32_t rc = ymra_lwm2m_sts(h, &p);
      zelt_free(uri);
      return rc;
    }
    case YMRA_LWM2M_SUB_MON:
    case YMRA_LWM2M_SUB_NEWINST: {
      uint16_t v = 0;
      if (!has_path || !take(caller, a1, v)) return -1;
      return sub == YMRA_LWM2M_SUB_MON ? ymra_lwm2m_mon(h, &path, &v) : ymra_lwm2m_newinst(h, &path, &v);
    }
    case YMRA_LWM2M_SUB_NFYACK_STATUS: return ymra_lwm2m_nfyack_status(h, uint8_t(a0), uint8_t(a1));
    case YMRA_LWM2M_SUB_NFYACK_URI: {
      YMRA_LWM2M_RES_PATH p{};
      return take(caller, a1, p) ? ymra_lwm2m_nfyack_uri(h, uint8_t(a0), &p) : -1;
    }
    case YMRA_LWM2M_SUB_NFYACK_LIST: {
      const uint32_t size = uint32_t(a1 & 0xFF) * sizeof(YMRA_LWM2M_RES_PATH);
      void *fw = out_buffer(b, a0, size);
      if (!fw) return -1;
      return settle(b, fw, ymra_lwm2m_nfyack_list(h, static_cast<YMRA_LWM2M_RES_PATH *>(fw), uint8_t(a1)));
    }
    case YMRA_LWM2M_SUB_AGENT_CONFIG: return ymra_lwm2m_agent_config(h, uint16_t(a0 > 0xFFFF ? 0xFFFF : a0));
    case YMRA_LWM2M_SUB_INJKEYS: {
      YMRA_LWM2M_KEYS_T *keys = nullptr;
      if (a1) {
        keys = static_cast<YMRA_LWM2M_KEYS_T *>(zelt_calloc(1, sizeof(YMRA_LWM2M_KEYS_T)));
        if (!keys || !take(caller, a1, *keys)) {
          zelt_free(keys);
          return -1;
        }
      }
      const int32_t rc = ymra_lwm2m_injkeys(h, uint8_t(a0), keys);
      if (keys) {
        ostrel_lwm2m_utils_wipe(keys, sizeof *keys);
        zelt_free(keys);
      }
      return rc;
    }
    case YMRA_LWM2M_SUB_ODIS_RESET: return ymra_lwm2m_odis_reset(h);
    case YMRA_LWM2M_SUB_ODIS_CONFIG: {
      char *text = take_text(caller, a1, uint32_t(a2));
      const int32_t rc = text ? ymra_lwm2m_odis_config(h, int32_t(a0), text) : -1;
      zelt_free(text);
      return rc;
    }
    case YMRA_LWM2M_SUB_ODIS_MANAGE: return ymra_lwm2m_odis_manage(h);
    case YMRA_LWM2M_SUB_ODIS_SET: return ymra_lwm2m_odis_set(h, uint8_t(a0));
    case YMRA_LWM2M_SUB_GET_LIST_ENTRIES: return ymra_lwm2m_get_list_entries(h);
    case YMRA_LWM2M_SUB_LIST: {
      const uint16_t cap = uint16_t(a1 > 0xFFFF ? 0 : a1);
      void *fw = out_buffer(b, a0, uint32_t(cap) * sizeof(YMRA_LWM2M_LIST_ENTRY));
      if (!fw) return -1;
      return settle(b, fw, ymra_lwm2m_list(h, static_cast<YMRA_LWM2M_LIST_ENTRY *>(fw), cap));
    }
    case YMRA_LWM2M_SUB_CUST: {
      YMRA_LWM2M_CUST_PARAMS p{};
      if (!take(caller, a0, p)) return -1;
      char *data = nullptr;
      if (p.action == 0 && p.data && p.length) {
        data = take_text(caller, reinterpret_cast<uintptr_t>(p.data), p.length);
        if (!data) return -1;
      }
      p.data = data;
      const int32_t rc = ymra_lwm2m_cust(h, &p);
      zelt_free(data);
      return rc;
    }
    case YMRA_LWM2M_SUB_FOTA_CFG: return ymra_lwm2m_fota_cfg(h, int32_t(a0), int32_t(a1));
    case YMRA_LWM2M_SUB_FOTA_CFG_READ:
    case YMRA_LWM2M_SUB_CIPHER_CFG_READ: {
      const bool fota = sub == YMRA_LWM2M_SUB_FOTA_CFG_READ;
      const uint16_t count = uint16_t(a1 > 3 ? 0 : a1);
      void *fw = out_buffer(b, a0, count * uint32_t(fota ? sizeof(YMRA_LWM2M_FOTA_CFG_ENTRY) : sizeof(YMRA_LWM2M_CIPHER_CFG_ENTRY)));
      if (!fw) return -1;
      return settle(b, fw, fota ? ymra_lwm2m_fota_cfg_read(h, static_cast<YMRA_LWM2M_FOTA_CFG_ENTRY *>(fw), count)
                                : ymra_lwm2m_cipher_cfg_read(h, static_cast<YMRA_LWM2M_CIPHER_CFG_ENTRY *>(fw), count));
    }
    case YMRA_LWM2M_SUB_FOTA_ACK: {
      uint8_t v = 0;
      return take(caller, a0, v) ? ymra_lwm2m_fota_ack(h, &v) : -1;
    }
    case YMRA_LWM2M_SUB_FOTA_STATUS: {
      void *fw = out_buffer(b, a0, 12);
      if (!fw) return -1;
      return settle(b, fw, ymra_lwm2m_fota_status(h, static_cast<uint32_t *>(fw)));
    }
    case YMRA_LWM2M_SUB_REG: {
      YMRA_LWM2M_REG_PARAMS p{};
      uint16_t server = 0;
      if (!take(caller, a0, p)) return -1;
      if (p.shortServerId) {
        if (!take(caller, reinterpret_cast<uintptr_t>(p.shortServerId), server)) return -1;
        p.shortServerId = &server;
      }
      const uint16_t cap = uint16_t(a2 > 0xFFFF ? 0 : a2);
      void *fw = nullptr;
      if (p.action == 3 && a1) {
        fw = out_buffer(b, a1, uint32_t(cap) * sizeof(YMRA_LWM2M_REG_ENTRY));
        if (!fw) return -1;
      }
      return settle(b, fw, ymra_lwm2m_reg(h, &p, static_cast<YMRA_LWM2M_REG_ENTRY *>(fw), cap));
    }
    case YMRA_LWM2M_SUB_CIPHER_CFG: return ymra_lwm2m_cipher_cfg(h, int32_t(a0));
    case YMRA_LWM2M_SUB_OBJSET: {
      YMRA_LWM2M_OBJSET_PARAMS p{};
      if (!take(caller, a0, p)) return -1;
      char *text = take_text(caller, reinterpret_cast<uintptr_t>(p.text), p.length);
      if (!text) return -1;
      p.text = text;
      const int32_t rc = ymra_lwm2m_objset(h, &p);
      zelt_free(text);
      return rc;
    }
    case YMRA_LWM2M_SUB_CFG: {
      YMRA_LWM2M_CFG_PARAMS p{};
      return take(caller, a0, p) ? ymra_lwm2m_cfg(h, &p) : -1;
    }
    case YMRA_LWM2M_SUB_OBJGET: {
      YMRA_LWM2M_OBJGET_PARAMS p{};
      if (!take(caller, a0, p)) return -1;
      const uint16_t size = uint16_t(a2 > 0xFFFF ? 0 : a2);
      void *fw = out_buffer(b, a1, size);
      if (!fw) return -1;
      return settle(b, fw, ymra_lwm2m_objget(h, &p, static_cast<char *>(fw), size));
    }
    case YMRA_LWM2M_SUB_GET_REG_ENTRIES: return ymra_lwm2m_get_reg_entries(h);
    case YMRA_LWM2M_SUB_GET_RES_TYPE: {
      void *fw = has_path ? out_buffer(b, a1, 2, true) : nullptr;
      if (!fw) return -1;
      return settle(b, fw, ymra_lwm2m_get_res_type(h, &path, static_cast<uint16_t *>(fw)));
    }
    default: return -1;
  }
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  if (!request || !response) {
    LWM2M_ERROR("ymra_lwm2m_dispatcher_req_priv invalid parameter(s): ymra_req %p, ymra_resp %p", request, response);
    return YMRA_RM_MISSING_RECORD;
  }
  const int32_t checked = ymra_rm_check_records(request, sizeof(YMRA_LWM2M_REQ), response, sizeof(YMRA_LWM2M_RSP));
  if (checked != YMRA_RM_OK) return checked;
  if (sub >= YMRA_LWM2M_SUB_COUNT) return YMRA_RM_UNKNOWN_SUB;
  const auto &q = *static_cast<const YMRA_LWM2M_REQ *>(request);
  auto &r = *static_cast<YMRA_LWM2M_RSP *>(response);
  r.result = -1;
  r.value = 0;
  if (sub == YMRA_LWM2M_SUB_INIT) {
    r.result = 0;
    return open(q, r, caller);
  }
  // A handle of another module, or one already closed, finds nothing.
  auto *b = ymra_rm_svc::bound<Binding>(caller, kModule, q.handle);
  if (!b) return YMRA_RM_OK;
  if (sub == YMRA_LWM2M_SUB_DEINIT) {
    if (ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q.handle) == 1) {
      close(b);
      r.result = 1;
    }
    return YMRA_RM_OK;
  }
  r.result = call(b, sub, q, caller);
  return YMRA_RM_OK;
}

}  // namespace

extern "C" int32_t ymra_lwm2m_api_register(void) { return ymra_rm_svc::register_module(kModule, dispatch, release); }
