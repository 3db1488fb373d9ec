// A module's service descriptor, copied whole into the firmware before the
// messaging client reads any of it: the service object, its message tables,
// its type tables (with their types, messages and referenced tables) and
// every element stream, each checked against the module's memory and
// measured by the codec's own stream walker (bxp_idl_stream_length), and the
// parent chain. The copy is one owner of a list of heap blocks; it never
// points back into the module. Value checks (p_ranges) are module code and
// are dropped: an element that asks for one fails in the codec.
//
// Bounds keep a hostile descriptor from costing more than a real one:
// counts per table, tables per descriptor, parent depth, stream length and
// the bytes of the whole copy.
#include <cstring>

#include "bxp_cci_shim.h"
#include "bxp_internal.h"

namespace {

constexpr uint32_t kMaxMsgsPerType = 1024;
constexpr uint32_t kMaxTypes = 1024;
constexpr uint32_t kMaxMessages = 4096;
constexpr uint32_t kMaxReferenced = 16;
constexpr uint32_t kMaxTables = 32;
constexpr uint32_t kMaxParents = 4;
constexpr uint32_t kMaxStream = 4096;
constexpr uint32_t kMaxBytes = 256 * 1024;
constexpr int32_t kBad = BXP_CLIENT_PARAM_ERR, kNoMem = BXP_CLIENT_ALLOC_FAILURE;

struct Block {
  Block *next;
  // the bytes follow
};

}  // namespace

struct bxp_cci_shim_desc {
  rtos_module_instance *inst;
  Block *blocks;
  uint32_t bytes;
  const bxp_idl_service_object *svc;
  // Type tables copied so far: module address -> copy (tables refer to
  // themselves and to each other).
  uintptr_t table_from[kMaxTables];
  bxp_idl_type_table_object *table_to[kMaxTables];
  uint32_t tables;
};

namespace {

using Desc = bxp_cci_shim_desc;

void *alloc(Desc &d, size_t n) {
  if (n > kMaxBytes || d.bytes + n > kMaxBytes) return nullptr;
  auto *b = static_cast<Block *>(zelt_calloc(1, sizeof(Block) + n));
  if (!b) return nullptr;
  b->next = d.blocks;
  d.blocks = b;
  d.bytes += (uint32_t)n;
  return b + 1;
}

// A copy of n module bytes at src (n may be 0: null); rc on failure.
template <typename T>
int32_t copy_array(Desc &d, uintptr_t src, uint32_t n, const T **out) {
  *out = nullptr;
  if (n == 0) return 0;
  if (!src) return kBad;
  auto *p = static_cast<T *>(alloc(d, sizeof(T) * n));
  if (!p) return kNoMem;
  if (!bxp_cci_shim_copy_in(d.inst, p, src, sizeof(T) * n)) return kBad;
  *out = p;
  return 0;
}

// An element stream of unknown length: read in pieces (shorter ones near
// the end of the module's memory) until the codec's walker finds its end.
int32_t copy_stream(Desc &d, uintptr_t src, uint32_t kind, const uint8_t **out) {
  *out = nullptr;
  if (!src) return kBad;
  uint8_t buf[kMaxStream];
  uint32_t have = 0;
  uint32_t piece = 256;
  for (;;) {
    const int32_t len = have ? bxp_idl_stream_length(buf, have, kind) : -1;
    if (len > 0) {
      auto *p = static_cast<uint8_t *>(alloc(d, (size_t)len));
      if (!p) return kNoMem;
      std::memcpy(p, buf, (size_t)len);
      *out = p;
      return 0;
    }
    if (have >= kMaxStream) return kBad;
    uint32_t n = piece < kMaxStream - have ? piece : kMaxStream - have;
    while (n && !bxp_cci_shim_copy_in(d.inst, buf + have, src + have, n)) n /= 2;
    if (n == 0) return kBad;  // the stream runs out of the module's memory
    have += n;
    piece = n;
  }
}

int32_t copy_table(Desc &d, uintptr_t src, uint32_t depth, const bxp_idl_type_table_object **out);

int32_t copy_table_body(Desc &d, bxp_idl_type_table_object *t, uint32_t depth) {
  if (t->n_types > kMaxTypes || t->n_messages > kMaxMessages || t->n_referenced_tables > kMaxReferenced) return kBad;
  t->p_ranges = nullptr;
  const bxp_idl_type_table_entry *types = nullptr;
  if (int32_t rc = copy_array(d, reinterpret_cast<uintptr_t>(t->p_types), t->n_types, &types)) return rc;
  t->p_types = types;
  for (uint32_t i = 0; i < t->n_types; i++) {
    const uint8_t *s = nullptr;
    if (int32_t rc = copy_stream(d, reinterpret_cast<uintptr_t>(types[i].p_encoded_type_data), BXP_IDL_STREAM_TYPE, &s))
      return rc;
    const_cast<bxp_idl_type_table_entry &>(types[i]).p_encoded_type_data = s;
  }
  const bxp_idl_message_table_entry *msgs = nullptr;
  if (int32_t rc = copy_array(d, reinterpret_cast<uintptr_t>(t->p_messages), t->n_messages, &msgs)) return rc;
  t->p_messages = msgs;
  for (uint32_t i = 0; i < t->n_messages; i++) {
    if (!msgs[i].p_encoded_tlv_data) continue;  // a message without TLVs
    const uint8_t *s = nullptr;
    if (int32_t rc = copy_stream(d, reinterpret_cast<uintptr_t>(msgs[i].p_encoded_tlv_data), BXP_IDL_STREAM_TLVS, &s))
      return rc;
    const_cast<bxp_idl_message_table_entry &>(msgs[i]).p_encoded_tlv_data = s;
  }
  const bxp_idl_type_table_object *const *refs = nullptr;
  if (int32_t rc =
          copy_array(d, reinterpret_cast<uintptr_t>(t->p_referenced_tables), t->n_referenced_tables, &refs))
    return rc;
  t->p_referenced_tables = refs;
  for (uint32_t i = 0; i < t->n_referenced_tables; i++) {
    const bxp_idl_type_table_object *r = nullptr;
    if (int32_t rc = copy_table(d, reinterpret_cast<uintptr_t>(refs[i]), depth + 1, &r)) return rc;
    const_cast<const bxp_idl_type_table_object *&>(refs[i]) = r;
  }
  return 0;
}

int32_t copy_table(Desc &d, uintptr_t src, uint32_t depth, const bxp_idl_type_table_object **out) {
  *out = nullptr;
  if (!src) return 0;
  for (uint32_t i = 0; i < d.tables; i++)
    if (d.table_from[i] == src) {
      *out = d.table_to[i];
      return 0;
    }
  if (d.tables >= kMaxTables || depth > kMaxTables) return kBad;
  auto *t = static_cast<bxp_idl_type_table_object *>(alloc(d, sizeof(bxp_idl_type_table_object)));
  if (!t) return kNoMem;
  if (!bxp_cci_shim_copy_in(d.inst, t, src, sizeof *t)) return kBad;
  d.table_from[d.tables] = src;
  d.table_to[d.tables] = t;
  d.tables++;
  *out = t;
  return copy_table_body(d, t, depth);
}

int32_t copy_service(Desc &d, uintptr_t src, uint32_t depth, const bxp_idl_service_object **out) {
  *out = nullptr;
  if (!src || depth > kMaxParents) return kBad;
  auto *s = static_cast<bxp_idl_service_object *>(alloc(d, sizeof(bxp_idl_service_object)));
  if (!s) return kNoMem;
  if (!bxp_cci_shim_copy_in(d.inst, s, src, sizeof *s)) return kBad;
  if (s->library_version < 1 || s->library_version > BXP_IDL_LIB_VERSION) return kBad;
  for (uint32_t k = 0; k < BXP_IDL_NUM_MSG_TYPES; k++) {
    if (s->n_msgs[k] > kMaxMsgsPerType) return kBad;
    const bxp_idl_service_message_table_entry *m = nullptr;
    if (int32_t rc = copy_array(d, reinterpret_cast<uintptr_t>(s->msgid_to_msg[k]), s->n_msgs[k], &m)) return rc;
    s->msgid_to_msg[k] = m;
  }
  const bxp_idl_type_table_object *t = nullptr;
  if (int32_t rc = copy_table(d, reinterpret_cast<uintptr_t>(s->p_type_table), 0, &t)) return rc;
  s->p_type_table = t;
  if (s->library_version >= 5 && s->parent_service_obj) {
    const bxp_idl_service_object *parent = nullptr;
    if (int32_t rc = copy_service(d, reinterpret_cast<uintptr_t>(s->parent_service_obj), depth + 1, &parent))
      return rc;
    s->parent_service_obj = parent;
  } else {
    s->parent_service_obj = nullptr;
  }
  *out = s;
  return 0;
}

}  // namespace

extern "C" {

int32_t bxp_cci_shim_desc_copy(rtos_module_instance *inst, uintptr_t svc, bxp_cci_shim_desc **out) {
  if (!out) return kBad;
  *out = nullptr;
  if (!svc) return kBad;
  auto *d = bxp::make<Desc>();
  if (!d) return kNoMem;
  d->inst = inst;
  const int32_t rc = copy_service(*d, svc, 0, &d->svc);
  if (rc != 0) {
    bxp_cci_shim_desc_free(d);
    return rc;
  }
  *out = d;
  return 0;
}

const bxp_idl_service_object *bxp_cci_shim_desc_service(const bxp_cci_shim_desc *d) { return d ? d->svc : nullptr; }

void bxp_cci_shim_desc_free(bxp_cci_shim_desc *d) {
  if (!d) return;
  while (Block *b = d->blocks) {
    d->blocks = b->next;
    zelt_free(b);
  }
  bxp::destroy(d);
}

}  // extern "C"
