// The access-point settings client of the device-information service
// (requests 15-22): typed settings records stored into and listed from the
// modem's list of access-point names over the wireless data service's
// profile messages (list 0xF1, read 0xF0, add 0xED, set 0xEE, delete 0xEF).
//
// A record's settings are each a present byte and a value at the offsets
// of its kind (kFields); each travels in the message element of its
// presence bit, so the elements present are the presence mask. The client
// is bound by the start-up task and never released. Passwords are wiped
// from the messages once sent and never logged. The client's indication
// handler turns the service's counter report into items 37 and 38.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "devinfo_internal.h"
#include "wds_profile_v01.h"
#include "wds_service_v01.h"
#include "zelt_boot.h"

namespace {

using Set = wds_set_profile_settings_req_msg_v01;
using Key = wds_get_profile_settings_req_msg_v01;
using Query = wds_get_profile_settings_resp_msg_v01;
using Result = wds_profile_result_resp_msg_v01;
using List = wds_get_profile_list_resp_msg_v01;

devinfo::device_info_client_t g_wds;
// A client of one boot's messaging layer: a later boot binds its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_wds = {}; });

constexpr size_t kTextBytes = 128;
constexpr size_t kNameOff = offsetof(devinfo_apn_head, name);

// One setting of a kind: its presence bit, the offsets of its present
// byte and value in the record, the value's width (kTextBytes for a text),
// and whether a query returns it.
struct Field {
  uint8_t bit;
  uint16_t present, value;
  uint8_t width;
  bool listed;
};
constexpr Field kKind1[] = {{8, 156, 157, 1, true}, {6, 158, 159, kTextBytes, true}, {7, 287, 288, kTextBytes, false}};
constexpr Field kKind2[] = {{3, 208, 209, 1, true}, {2, 210, 211, 1, true}};
constexpr Field kKind3[] = {{11, 158, 159, 1, true}, {13, 160, 161, 1, true}};
constexpr Field kKind4[] = {{14, 156, 157, 1, true},  {15, 158, 160, 4, true},  {16, 164, 165, 1, true},
                            {17, 166, 168, 8, true},  {21, 176, 178, 2, true},  {23, 180, 182, 2, true},
                            {24, 184, 186, 2, true},  {18, 190, 192, 2, true},  {19, 194, 196, 2, true},
                            {20, 198, 200, 3, true}};
struct Kind {
  const Field *fields;
  size_t count;
  size_t element;  // size of a listed record
  size_t stored;   // bytes a store reads
};
constexpr Kind kKinds[4] = {
    {kKind1, std::size(kKind1), sizeof(devinfo_apn_kind1), sizeof(devinfo_apn_kind1_store)},
    {kKind2, std::size(kKind2), sizeof(devinfo_apn_kind2), sizeof(devinfo_apn_kind2)},
    {kKind3, std::size(kKind3), sizeof(devinfo_apn_kind3), sizeof(devinfo_apn_kind3)},
    {kKind4, std::size(kKind4), sizeof(devinfo_apn_kind4), sizeof(devinfo_apn_kind4)},
};
static_assert(sizeof(devinfo_apn_head) == 156 && sizeof(devinfo_apn_kind1) == 288 &&
              sizeof(devinfo_apn_kind1_store) == 416 && sizeof(devinfo_apn_kind2) == 216 &&
              sizeof(devinfo_apn_kind3) == 164 && sizeof(devinfo_apn_kind4) == 208);
static_assert(offsetof(devinfo_apn_kind1, password_present) == 287 && offsetof(devinfo_apn_kind2, delete_entry) == 214 &&
              offsetof(devinfo_apn_kind3, b13) == 161 && offsetof(devinfo_apn_kind4, b17) == 168 &&
              offsetof(devinfo_apn_kind4, b20_extra) == 202);

// Where a message keeps the setting of a presence bit.
struct MsgField {
  uint8_t *valid = nullptr;
  void *value = nullptr;
  size_t size = 0;  // 0: a text of kTextBytes - 1 characters
};
template <typename M>
MsgField msg_field(M &m, uint8_t bit) {
  switch (bit) {
    case 6: return {&m.user_valid, m.user, 0};
    case 7:
      if constexpr (requires { m.password; }) return {&m.password_valid, m.password, 0};
      return {};
    case 8: return {&m.option_c_valid, &m.option_c, 1};
    case 14: return {&m.option_b_valid, &m.option_b, 1};
    case 16: return {&m.option_a_valid, &m.option_a, 1};
#define FIELD_CASE(name, type, b) \
  case b: return {&m.x.name##_valid, &m.x.name, sizeof(type)};
      WDS_PROFILE_FIELDS_V01(FIELD_CASE)
#undef FIELD_CASE
    default: return {};
  }
}

uint64_t get_le(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}
void put_le(uint8_t *p, size_t n, uint64_t v) {
  for (size_t i = 0; i < n; i++, v >>= 8) p[i] = (uint8_t)v;
}
void put_value(void *to, size_t size, uint64_t v) {
  uint8_t b[8];
  put_le(b, sizeof b, v);
  std::memcpy(to, b, size);  // the host's own order: the message structure is in memory
}
uint64_t get_value(const void *from, size_t size) {
  uint8_t b[8] = {};
  std::memcpy(b, from, size);
  return get_le(b, sizeof b);
}

// The record's settings into the message, each with its element present.
void fields_to_msg(const Kind &k, const uint8_t *rec, Set &m) {
  for (size_t i = 0; i < k.count; i++) {
    const Field &f = k.fields[i];
    if (!rec[f.present]) continue;
    const MsgField mf = msg_field(m, f.bit);
    *mf.valid = 1;
    if (mf.size == 0) {
      const size_t n = strnlen(reinterpret_cast<const char *>(rec + f.value), kTextBytes - 1);
      std::memcpy(mf.value, rec + f.value, n);
      static_cast<char *>(mf.value)[n] = 0;
    } else {
      put_value(mf.value, mf.size, get_le(rec + f.value, f.width));
    }
  }
}

// A query's answer into a listed record; settings it lacks stay zero.
void msg_to_fields(const Kind &k, Query &m, uint8_t *rec) {
  for (size_t i = 0; i < k.count; i++) {
    const Field &f = k.fields[i];
    const MsgField mf = msg_field(m, f.bit);
    if (!f.listed || !mf.valid || !*mf.valid) continue;
    rec[f.present] = 1;
    if (mf.size == 0)
      std::memcpy(rec + f.value, mf.value, strnlen(static_cast<const char *>(mf.value), kTextBytes - 1));
    else
      put_le(rec + f.value, f.width, get_value(mf.value, mf.size));
  }
}

// A failed send, or the modem's result and extended error, as a result.
int device_info_apn_error(int e, const bxp_response_type_v01 &r, uint8_t ext_valid, uint16_t ext, uint32_t msg) {
  if (e != BXP_NO_ERR) {
    DEVINFO_LOG(DEVINFO_ERR, "apn: message 0x%x not sent (%d)", (unsigned)msg, e);
    return DEVINFO_FAILED;
  }
  if (r.result == 0) {
    if (ext_valid) DEVINFO_LOG(DEVINFO_MED, "apn: message 0x%x done, extended error %u", (unsigned)msg, ext);
    return DEVINFO_OK;
  }
  DEVINFO_LOG(DEVINFO_ERR, "apn: message 0x%x failed (%u, ext %u)", (unsigned)msg, r.error, ext_valid ? ext : 0);
  if (!ext_valid) return DEVINFO_FAILED;
  switch (ext) {
    case 6: return -17;
    case 7: return -18;
    case 18: return -19;
    case 14: return -20;
    case 15: return -21;
    case 16: return -22;
    case 20: return -23;
    default: return DEVINFO_APN_ERR_OTHER;
  }
}

template <typename Req, typename Resp>
int send(uint32_t msg, const Req &req, Resp &resp) {
  const int e = bxp_client_send_msg_sync(g_wds.handle, msg, &req, sizeof req, &resp, sizeof resp, devinfo::kTimeoutMs);
  return device_info_apn_error(e, resp.resp, resp.ext_error_valid, resp.ext_error, msg);
}

void put_key(Key &k, uint32_t family, const char *name) {
  k.pdp_type = (uint8_t)family;
  k.apn_valid = 1;
  std::memcpy(k.apn, name, WDS_PROFILE_APN_MAX_V01);
}

int remove_entry(uint32_t family, const char *name) {
  Key k{};
  put_key(k, family, name);
  Result r{};
  return send(WDS_DELETE_PROFILE_SETTINGS_REQ_V01, k, r);
}

// The modem's list, or its code. *out is a heap copy the caller frees.
int list_entries(List **out) {
  *out = nullptr;
  if (!g_wds.handle) return DEVINFO_BAD_ARG;
  auto *l = static_cast<List *>(std::calloc(1, sizeof(List)));
  if (!l) return DEVINFO_NO_MEMORY;
  const uint8_t none = 0;
  const int e = bxp_client_send_msg_sync(g_wds.handle, WDS_GET_PROFILE_LIST_REQ_V01, &none, sizeof none, l,
                                         sizeof *l, devinfo::kTimeoutMs);
  const int rc = device_info_apn_error(e, l->resp, 0, 0, WDS_GET_PROFILE_LIST_REQ_V01);
  if (rc != 0) {
    std::free(l);
    return rc;
  }
  if (!l->list_valid) l->list_len = 0;
  *out = l;
  return DEVINFO_OK;
}

enum class Action { kAdd, kModify, kChange };

// What a listed entry of family e means for a record of family r.
Action decide(uint32_t e, uint32_t r) {
  switch (e) {
    case 0: return r == 0 ? Action::kModify : r == 3 ? Action::kChange : Action::kAdd;
    case 2: return r == 2 ? Action::kModify : r == 3 ? Action::kChange : Action::kAdd;
    case 3: return r == 4 ? Action::kAdd : Action::kModify;
    case 4: return r == 4 ? Action::kModify : Action::kAdd;
    default: return Action::kAdd;
  }
}

// Add, modify or change the family of the entry the name selects.
int store(const Kind &k, const uint8_t *rec, uint32_t family, const char *name) {
  List *l = nullptr;
  if (const int rc = list_entries(&l)) return rc;
  int target = -1, change = -1;
  int rc = DEVINFO_OK;
  for (uint32_t i = 0; i < l->list_len && target < 0 && rc == 0; i++) {
    const wds_profile_entry_v01 &e = l->list[i];
    if (std::strncmp(e.apn, name, DEVINFO_APN_NAME_BYTES) != 0) continue;
    switch (decide(e.pdp_type, family)) {
      case Action::kModify: target = (int)i; break;
      case Action::kChange:
        // Entries of both families ask to become family 3: the earlier goes.
        if (change >= 0 && l->list[change].pdp_type != e.pdp_type) rc = remove_entry(l->list[change].pdp_type, name);
        change = (int)i;
        break;
      case Action::kAdd: break;
    }
  }
  if (rc != 0) {
    std::free(l);
    return rc;
  }
  auto *m = static_cast<Set *>(std::calloc(1, sizeof(Set)));
  if (!m) {
    std::free(l);
    return DEVINFO_NO_MEMORY;
  }
  const int entry = target >= 0 ? target : change;
  uint32_t msg = WDS_ADD_PROFILE_SETTINGS_REQ_V01;
  m->pdp_type = (uint8_t)family;
  if (entry >= 0) {
    msg = WDS_SET_PROFILE_SETTINGS_REQ_V01;
    m->pdp_type = l->list[entry].pdp_type;
    if (target < 0) {
      m->new_pdp_type_valid = 1;
      m->new_pdp_type = 3;
    }
  }
  std::free(l);
  m->apn_valid = 1;
  std::memcpy(m->apn, name, WDS_PROFILE_APN_MAX_V01);
  fields_to_msg(k, rec, *m);
  Result r{};
  rc = send(msg, *m, r);
  std::memset(m->password, 0, sizeof m->password);
  std::free(m);
  return rc;
}

// The record's family and name, or -2.
int head(const uint8_t *rec, uint32_t &family, char (&name)[WDS_PROFILE_APN_MAX_V01 + 1]) {
  if (!rec) return DEVINFO_BAD_ARG;
  family = (uint32_t)get_le(rec, 4);
  if (family >= 5 || !rec[offsetof(devinfo_apn_head, name_present)]) return DEVINFO_BAD_ARG;
  // The name as a text: what follows its end is not compared or sent.
  const auto *text = reinterpret_cast<const char *>(rec + kNameOff);
  const size_t n = strnlen(text, WDS_PROFILE_APN_MAX_V01);
  std::memset(name, 0, sizeof name);
  std::memcpy(name, text, n);
  return DEVINFO_OK;
}

int clamp(int rc) { return rc >= -15 && rc <= 0 ? rc : DEVINFO_FAILED; }

constexpr uint16_t kItemDataTx = 37, kItemDataRx = 38;

// The counter report (message 1): the packets sent as item 37 and those
// received as item 38, each as decimal text, to whoever hears them.
void dev_info_ind_1(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *) {
  if (id != WDS_EVENT_REPORT_IND_V01) return;
  wds_event_report_ind_msg_v01 m{};
  if (bxp_msg_decode(h, BXP_IDL_IND, id, buf, len, &m, sizeof m) != BXP_NO_ERR) {
    DEVINFO_LOG(DEVINFO_ERR, "wds: counter report dropped");
    return;
  }
  if (m.c.tx_ok_count_valid) devinfo::deliver_decimal(kItemDataTx, m.c.tx_ok_count, true);
  if (m.c.rx_ok_count_valid) devinfo::deliver_decimal(kItemDataRx, m.c.rx_ok_count, true);
}

}  // namespace

namespace devinfo {

void wds_client_connect() { client_start(g_wds, wds_get_service_object_v01(), dev_info_ind_1, "wds"); }

size_t apn_record_bytes(int kind, bool stored) {
  if (kind < 1 || kind > 4) return 0;
  return stored ? kKinds[kind - 1].stored : kKinds[kind - 1].element;
}

int apn_store(int kind, const uint8_t *rec, int8_t *result) {
  uint32_t family = 0;
  char name[WDS_PROFILE_APN_MAX_V01 + 1];
  if (kind < 1 || kind > 4 || !result) return DEVINFO_BAD_ARG;
  if (const int rc = head(rec, family, name)) return rc;
  if (!g_wds.handle) return DEVINFO_FAILED;
  const auto *k2 = reinterpret_cast<const devinfo_apn_kind2 *>(rec);
  const int rc = kind == 2 && k2->delete_entry[0] == 1 && k2->delete_entry[1] == 1 ? remove_entry(family, name)
                                                                                  : store(kKinds[kind - 1], rec, family, name);
  *result = (int8_t)rc;
  return clamp(rc);
}

int apn_list(int kind, devinfo_apn_list_out *out) {
  if (kind < 1 || kind > 4 || !out) return DEVINFO_BAD_ARG;
  const Kind &k = kKinds[kind - 1];
  out->count = 0;
  out->records = nullptr;
  List *l = nullptr;
  int rc = list_entries(&l);
  if (rc == 0 && l->list_len) {
    auto *recs = static_cast<uint8_t *>(std::calloc(l->list_len, k.element));
    auto *q = static_cast<Query *>(std::calloc(1, sizeof(Query)));
    if (!recs || !q) {
      std::free(recs);
      rc = DEVINFO_NO_MEMORY;
    } else {
      out->count = (uint8_t)l->list_len;
      out->records = recs;
      for (uint32_t i = 0; i < l->list_len && rc == 0; i++) {
        const wds_profile_entry_v01 &e = l->list[i];
        Key key{};
        put_key(key, e.pdp_type, e.apn);
        std::memset(q, 0, sizeof *q);
        rc = send(WDS_GET_PROFILE_SETTINGS_REQ_V01, key, *q);
        if (rc != 0) break;
        uint8_t *r = recs + i * k.element;
        put_le(r, 4, e.pdp_type);
        r[offsetof(devinfo_apn_head, name_present)] = 1;
        std::memcpy(r + kNameOff, e.apn, WDS_PROFILE_APN_MAX_V01);
        msg_to_fields(k, *q, r);
        if (kind == 2) reinterpret_cast<devinfo_apn_kind2 *>(r)->listed[0] = 1;
      }
    }
    std::free(q);
  }
  std::free(l);
  out->result = (int8_t)rc;
  return clamp(rc);
}

}  // namespace devinfo
