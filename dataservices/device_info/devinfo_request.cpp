// The device-information requests: the dispatcher, its null checks and the
// card-file operations that live here (the APDU copy, the PLMN selector
// lists). Records an operation allocates for its output come from the
// firmware heap; the caller releases them.
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "devinfo_internal.h"
#include "uim_service_v01.h"

namespace {

constexpr uint64_t bits(std::initializer_list<int> ids) {
  uint64_t m = 0;
  for (int i : ids) m |= 1ull << i;
  return m;
}
constexpr uint64_t kNoInput = bits({5, 9, 13, 23, 25, 27, 29, 31, 43});
constexpr uint64_t kNoOutput = bits({4, 5, 10, 24, 25, 26, 28, 30, 32, 34, 35, 37, 40, 42, 46});
// Network-access settings the modem takes only in low-power mode.
constexpr uint64_t kGuarded = bits({24, 25, 27, 28, 31, 32});

template <typename T>
T *record(void *desc) {
  return desc ? *static_cast<T **>(desc) : nullptr;
}

int pin_request(uint16_t req, void *in, void *out) {
  auto *res = record<devinfo_pin_result>(out);
  if (!res) return DEVINFO_BAD_ARG;
  switch (req) {
    case 0: {
      auto *v = record<devinfo_pin_verify_in>(in);
      return v ? devinfo::card_pin_verify(v->pin_id, v->pin, res) : DEVINFO_BAD_ARG;
    }
    case 1:
    case 2: {
      auto *v = record<devinfo_pin_change_in>(in);
      if (!v) return DEVINFO_BAD_ARG;
      return devinfo::card_pin_change(req == 1 ? UIM_CHANGE_PIN_REQ_V01 : UIM_UNBLOCK_PIN_REQ_V01, v->pin_id,
                                      v->old_pin, v->new_pin, res);
    }
    default: {
      auto *v = record<devinfo_pin_protect_in>(in);
      return v ? devinfo::card_pin_protect(v->pin_id, v->pin, v->enable, res) : DEVINFO_BAD_ARG;
    }
  }
}

int apdu_request(void *in, void *out) {
  auto *a = record<devinfo_apdu_in>(in);
  auto *o = record<devinfo_apdu_out>(out);
  if (!a || !o || !a->apdu) return DEVINFO_BAD_ARG;
  uint8_t *resp = nullptr;
  uint16_t len = 0;
  const int rc = devinfo::card_apdu(a->apdu, a->len, &resp, &len);
  if (rc != 0) return rc;
  o->len = (uint8_t)(len > 255 ? 255 : len);
  o->data = resp;
  return DEVINFO_OK;
}

// Request 7: the whole file cut into 5-byte entries; FF FF FF is an empty
// entry, counted but not listed.
int plmn_read(void *in, void *out) {
  auto *kind = record<uint8_t>(in);
  auto *o = record<devinfo_plmn_list_out>(out);
  if (!kind || !o) return DEVINFO_BAD_ARG;
  if (*kind > 2) return DEVINFO_BAD_ARG;
  uint8_t *f = nullptr;
  uint32_t n = 0;
  if (const int rc = devinfo::card_plmn_read(*kind, &f, &n)) return rc;
  o->entries = o->used = 0;
  o->list = nullptr;
  devinfo_plmn_entry **tail = &o->list;
  int rc = DEVINFO_OK;
  for (uint32_t i = 0; i + 5 <= n && i / 5 < 255; i += 5) {
    o->entries++;
    const uint8_t *e = f + i;
    if (e[0] == 0xFF && e[1] == 0xFF && e[2] == 0xFF) continue;
    auto *node = static_cast<devinfo_plmn_entry *>(std::calloc(1, sizeof(devinfo_plmn_entry)));
    if (!node) {
      rc = DEVINFO_NO_MEMORY;
      break;
    }
    node->index = (uint8_t)(i / 5);
    std::memcpy(node->plmn, e, 3);
    node->act = (uint8_t)((e[3] & 0x80 ? DEVINFO_ACT_EUTRAN : 0) | (e[3] & 0x40 ? DEVINFO_ACT_UTRAN : 0) |
                          (e[4] & 0x80 ? DEVINFO_ACT_GSM : 0) | (e[4] & 0x40 ? DEVINFO_ACT_GSM_COMPACT : 0));
    *tail = node;
    tail = &node->next;
    o->used++;
  }
  std::free(f);
  if (rc != 0) {
    for (devinfo_plmn_entry *p = o->list; p;) {
      devinfo_plmn_entry *next = p->next;
      std::free(p);
      p = next;
    }
    o->list = nullptr;
    o->used = 0;
  }
  return rc;
}

// Request 8: each node written back at 5 x its index; the first failure ends it.
int plmn_write(void *in, void *out) {
  auto *w = record<devinfo_plmn_write_in>(in);
  auto *res = record<devinfo_pin_result>(out);
  if (!w || !res) return DEVINFO_BAD_ARG;
  if (w->kind > 2) return DEVINFO_BAD_ARG;
  std::memset(res, 0, sizeof *res);
  for (const devinfo_plmn_entry *p = &w->first; p; p = p->next) {
    const uint8_t e[5] = {p->plmn[0], p->plmn[1], p->plmn[2],
                          (uint8_t)((p->act & DEVINFO_ACT_EUTRAN ? 0x80 : 0) | (p->act & DEVINFO_ACT_UTRAN ? 0x40 : 0)),
                          (uint8_t)((p->act & DEVINFO_ACT_GSM ? 0x80 : 0) | (p->act & DEVINFO_ACT_GSM_COMPACT ? 0x40 : 0))};
    if (const int rc = devinfo::card_plmn_write(w->kind, p->index, e)) {
      res->status = 5;
      return rc;
    }
  }
  return DEVINFO_OK;
}

}  // namespace

namespace devinfo {

int run_request(uint32_t hndl, uint16_t req, void *in, void *out) {
  if (req >= DEVINFO_REQUEST_COUNT) {
    DEVINFO_LOG(DEVINFO_ERR, "plix_Device_Info_Request : request %u not supported", req);
    return DEVINFO_UNSUPPORTED;
  }
  if ((!(kNoInput >> req & 1) && !in) || (!(kNoOutput >> req & 1) && !out)) return DEVINFO_BAD_ARG;
  if (kGuarded >> req & 1)
    if (const int rc = mode_guard(req)) return rc;
  if (is_sms_request(req)) return sms_request(req, record<void>(in), record<void>(out));
  switch (req) {
    case 0:
    case 1:
    case 2:
    case 3: return pin_request(req, in, out);
    case 6: return apdu_request(in, out);
    case 7: return plmn_read(in, out);
    case 8: return plmn_write(in, out);
    case 10: {
      auto *e = record<devinfo_edrx_set_in>(in);
      return e ? nas_edrx_set(*e) : DEVINFO_BAD_ARG;
    }
    case 11: {
      auto *mode = record<uint8_t>(in);
      auto *o = record<uint8_t>(out);
      return mode && o ? nas_edrx_get(*mode, o) : DEVINFO_BAD_ARG;
    }
    case 15:
    case 16:
    case 17:
    case 18: {
      auto *res = record<int8_t>(out);
      return res ? apn_store(req - 14, record<uint8_t>(in), res) : DEVINFO_BAD_ARG;
    }
    case 19:
    case 20:
    case 21:
    case 22: return apn_list(req - 18, record<devinfo_apn_list_out>(out));
    case 37: return sms_send(hndl, record<devinfo_sms_message>(in));
    case 29: {
      auto *o = record<uint8_t>(out);
      return o ? nas_request29(o) : DEVINFO_BAD_ARG;
    }
    case 12:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
    case 28:
    case 30:
    case 31:
    case 32:
    case 33:
    case 35:
    case 36: return nas_request(req, record<void>(in), record<void>(out));
    default:
      DEVINFO_LOG(DEVINFO_ERR, "plix_Device_Info_Request : request %u not supported", req);
      return DEVINFO_UNSUPPORTED;
  }
}

}  // namespace devinfo
