// The element-table codec: walks a message's TLV list and its element
// descriptors to encode a C structure into TLVs and decode TLVs back.
//
// Every write into the caller's C structure (and, when encoding, every
// read from it) is checked against the structure's bounds; every read from
// the wire is checked against the bytes that remain. Nothing is allocated:
// the decoder's seen-table lives on the stack.
#include "bxp_idl.h"

#include <cstring>

namespace {

struct Elem {
  uint32_t flags = 0;
  uint32_t offset = 0;
  uint32_t max_count = 0;
  uint32_t count_dist = 0;
  uint32_t check_idx = 0;
  uint32_t type_idx = 0;
  uint32_t ref_idx = 0;
  uint32_t type() const { return flags & BXP_IDL_TYPE_MASK; }
  bool is(uint32_t f) const { return (flags & f) != 0; }
  bool has_count_field() const {
    return is(BXP_IDL_FLAGS_VARIABLE_LEN) && type() != BXP_IDL_STRING && !is(BXP_IDL_FLAGS_UTF16_STRING);
  }
};

// Reads one element descriptor at p (the stream is trusted table data).
const uint8_t *parse_elem(const uint8_t *p, Elem &e) {
  e = Elem{};
  e.flags = *p++;
  if (e.flags & BXP_IDL_FLAGS_SECOND_BYTE) e.flags |= (uint32_t)*p++ << 8;
  if (e.flags & BXP_IDL_FLAGS_THIRD_BYTE) e.flags |= (uint32_t)*p++ << 16;
  e.offset = *p++;
  if (e.flags & BXP_IDL_FLAGS_OFFSET_IS_16) {
    e.offset |= (uint32_t)*p++ << 8;
  } else if (e.flags & BXP_IDL_FLAGS_OFFSET_IS_24) {
    e.offset |= (uint32_t)*p++ << 8;
    e.offset |= (uint32_t)*p++ << 16;
  }
  if (e.flags & BXP_IDL_FLAGS_IS_ARRAY) {
    e.max_count = *p++;
    if (e.flags & (BXP_IDL_FLAGS_SZ_IS_16 | BXP_IDL_FLAGS_SZ_IS_32)) e.max_count |= (uint32_t)*p++ << 8;
    if (e.flags & BXP_IDL_FLAGS_SZ_IS_32) p += 2;
  }
  if (e.has_count_field()) e.count_dist = *p++;
  if (e.flags & BXP_IDL_FLAGS_RANGE_CHECKED) {
    e.check_idx = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    p += 4;
  }
  if (e.type() == BXP_IDL_AGGREGATE) {
    const uint32_t v = (uint32_t)p[0] | ((uint32_t)p[1] << 8);
    p += 2;
    e.ref_idx = (v >> 8) & 0xFu;
    e.type_idx = (v & 0xFFu) | (((v >> 12) & 0xFu) << 8);
  }
  return p;
}

uint32_t raw_size(uint32_t type) {
  switch (type) {
    case BXP_IDL_1_BYTE: return 1;
    case BXP_IDL_2_BYTE: return 2;
    case BXP_IDL_4_BYTE: return 4;
    case BXP_IDL_8_BYTE: return 8;
    case BXP_IDL_1_BYTE_ENUM: return 1;
    case BXP_IDL_2_BYTE_ENUM: return 2;
    default: return 1;
  }
}
uint32_t c_size(uint32_t type) {
  return (type == BXP_IDL_1_BYTE_ENUM || type == BXP_IDL_2_BYTE_ENUM) ? 4u : raw_size(type);
}
uint32_t prefix_size(const Elem &e) {
  if (e.is(BXP_IDL_FLAGS_SZ_IS_32)) return 4;
  if (e.is(BXP_IDL_FLAGS_SZ_IS_16)) return 2;
  return 1;
}

int lib_version_ok(const bxp_idl_service_object *s) {
  return s->library_version >= 1 && s->library_version <= BXP_IDL_LIB_VERSION;
}

// Finds the message; gives its table entry, its referenced type table and
// the message descriptor.
int32_t find_message(const bxp_idl_service_object *svc, uint32_t type, uint16_t id,
                     const bxp_idl_service_message_table_entry **entry, const bxp_idl_type_table_object **table,
                     const bxp_idl_message_table_entry **msg) {
  for (const bxp_idl_service_object *s = svc; s;) {
    if (!lib_version_ok(s)) return BXP_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION;
    const bxp_idl_service_message_table_entry *t = s->msgid_to_msg[type];
    int lo = 0, hi = (int)s->n_msgs[type] - 1;
    while (t && lo <= hi) {
      const int mid = (lo + hi) / 2;
      if (t[mid].message_id == id) {
        const uint32_t ref = t[mid].message_table_message_id;
        const bxp_idl_type_table_object *tt = s->p_type_table;
        if (!tt) return BXP_IDL_LIB_PARAMETER_ERROR;
        if (tt->p_referenced_tables) tt = tt->p_referenced_tables[ref >> 12];
        if (!tt || !tt->p_messages) return BXP_IDL_LIB_PARAMETER_ERROR;
        if (entry) *entry = &t[mid];
        if (table) *table = tt;
        if (msg) *msg = &tt->p_messages[ref & 0xFFFu];
        return 0;
      }
      if (t[mid].message_id < id) lo = mid + 1;
      else hi = mid - 1;
    }
    s = (s->library_version >= 5) ? s->parent_service_obj : nullptr;
  }
  return BXP_IDL_LIB_MESSAGE_ID_NOT_FOUND;
}

const bxp_idl_type_table_object *ref_table(const bxp_idl_type_table_object *t, uint32_t idx) {
  if (!t->p_referenced_tables) return idx == 0 ? t : nullptr;
  return t->p_referenced_tables[idx];
}

// ---- encoding --------------------------------------------------------------

struct Enc {
  const uint8_t *c_lo, *c_hi;  // the caller's C structure
  uint8_t *out;
  uint32_t len, pos;
};

bool c_readable(const Enc &x, const uint8_t *p, size_t n) { return p >= x.c_lo && p + n <= x.c_hi; }

int put(Enc &x, const void *src, uint32_t n) {
  if (x.len - x.pos < n) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
  if (n) std::memcpy(x.out + x.pos, src, n);
  x.pos += n;
  return 0;
}
int put_le(Enc &x, uint32_t v, uint32_t n) {
  uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  return put(x, b, n);
}

int check_value(const bxp_idl_type_table_object *t, const Elem &e, const void *v, uint32_t n) {
  if (!t->p_ranges || !t->p_ranges[e.check_idx]) return BXP_IDL_LIB_PARAMETER_ERROR;
  uint8_t scratch[8] = {};
  std::memcpy(scratch, v, n);
  return t->p_ranges[e.check_idx](scratch, n);
}

int encode_elem(Enc &x, const bxp_idl_type_table_object *t, const Elem &e, const uint8_t *base, bool nested);

int encode_members(Enc &x, const bxp_idl_type_table_object *t, const uint8_t *stream, const uint8_t *base) {
  const uint8_t *p = stream;
  while (*p != BXP_IDL_AGGREGATE_END) {
    Elem m;
    p = parse_elem(p, m);
    if (int rc = encode_elem(x, t, m, base, true)) return rc;
  }
  return 0;
}

int encode_elem(Enc &x, const bxp_idl_type_table_object *t, const Elem &e, const uint8_t *base, bool nested) {
  const uint8_t *field = base + e.offset;
  const uint32_t type = e.type();
  uint32_t count = 1;
  const bool is_string = type == BXP_IDL_STRING;
  const bool utf16 = e.is(BXP_IDL_FLAGS_UTF16_STRING);
  if (is_string) {
    const uint32_t lim = e.max_count + 1;
    if (!c_readable(x, field, 1)) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
    const size_t room = (size_t)(x.c_hi - field);
    count = (uint32_t)strnlen(reinterpret_cast<const char *>(field), room < lim ? room : lim);
  } else if (utf16) {
    count = 0;
    while (count <= e.max_count && c_readable(x, field + 2 * count, 2) &&
           (field[2 * count] | field[2 * count + 1]))
      count++;
  } else if (e.has_count_field() || (e.is(BXP_IDL_FLAGS_VARIABLE_LEN) && e.is(BXP_IDL_FLAGS_ARRAY_NO_PREFIX))) {
    const uint8_t *cf = field - e.count_dist;
    if (!c_readable(x, cf, 4)) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
    count = (uint32_t)cf[0] | ((uint32_t)cf[1] << 8) | ((uint32_t)cf[2] << 16) | ((uint32_t)cf[3] << 24);
  } else if (e.is(BXP_IDL_FLAGS_IS_ARRAY)) {
    count = e.max_count;
  }
  if ((e.is(BXP_IDL_FLAGS_IS_ARRAY) || is_string || utf16) && count > e.max_count) return BXP_IDL_LIB_ARRAY_TOO_BIG;
  bool prefix = false;
  if (is_string) prefix = nested && !e.is(BXP_IDL_FLAGS_ARRAY_NO_PREFIX);
  else if (e.is(BXP_IDL_FLAGS_VARIABLE_LEN))
    prefix = !e.is(BXP_IDL_FLAGS_ARRAY_DATA_ONLY) && !e.is(BXP_IDL_FLAGS_ARRAY_NO_PREFIX);
  if (prefix) {
    const uint32_t n = prefix_size(e);
    if (int rc = put_le(x, count, n)) return rc;
  }
  if (e.is(BXP_IDL_FLAGS_ARRAY_LEN_ONLY)) return 0;
  if (type == BXP_IDL_AGGREGATE) {
    const bxp_idl_type_table_object *rt = ref_table(t, e.ref_idx);
    if (!rt || !rt->p_types) return BXP_IDL_LIB_PARAMETER_ERROR;
    const bxp_idl_type_table_entry &ty = rt->p_types[e.type_idx];
    for (uint32_t i = 0; i < count; i++)
      if (int rc = encode_members(x, rt, ty.p_encoded_type_data, field + (size_t)i * ty.c_struct_sz)) return rc;
    return 0;
  }
  const uint32_t cs = is_string ? 1 : c_size(type);
  const uint32_t ws = is_string ? 1 : raw_size(type);
  if (!c_readable(x, field, (size_t)count * cs)) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
  if (x.len - x.pos < count * ws) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *v = field + (size_t)i * cs;
    if (e.is(BXP_IDL_FLAGS_RANGE_CHECKED) && check_value(t, e, v, cs) != 0) return BXP_IDL_LIB_RANGE_FAILURE;
  }
  if (cs == ws) return put(x, field, count * ws);
  for (uint32_t i = 0; i < count; i++)
    if (int rc = put(x, field + (size_t)i * cs, ws)) return rc;  // low bytes of the 32-bit value
  return 0;
}

// ---- decoding ------------------------------------------------------------

struct Dec {
  uint8_t *c_lo, *c_hi;
  const uint8_t *in;
  uint32_t len, pos;
  bool drop = false;  // a value check asked to drop the enclosing TLV
};

bool c_writable(const Dec &d, const uint8_t *p, size_t n) { return p >= d.c_lo && p + n <= d.c_hi; }

int get_le(Dec &d, uint32_t n, uint32_t *v) {
  if (d.len - d.pos < n) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
  uint32_t r = 0;
  for (uint32_t i = 0; i < n; i++) r |= (uint32_t)d.in[d.pos + i] << (8 * i);
  d.pos += n;
  *v = r;
  return 0;
}

int decode_elem(Dec &d, const bxp_idl_type_table_object *t, const Elem &e, uint8_t *base, bool nested);

int decode_members(Dec &d, const bxp_idl_type_table_object *t, const uint8_t *stream, uint8_t *base) {
  const uint8_t *p = stream;
  while (*p != BXP_IDL_AGGREGATE_END) {
    Elem m;
    p = parse_elem(p, m);
    if (int rc = decode_elem(d, t, m, base, true)) return rc;
  }
  return 0;
}

int run_check(Dec &d, const bxp_idl_type_table_object *t, const Elem &e, uint8_t *v, uint32_t n) {
  if (!t->p_ranges || !t->p_ranges[e.check_idx]) return BXP_IDL_LIB_PARAMETER_ERROR;
  uint8_t scratch[8] = {};
  std::memcpy(scratch, v, n);
  const int rc = t->p_ranges[e.check_idx](scratch, n);
  if (rc == -1) std::memcpy(v, scratch, n);
  else if (rc == -2) d.drop = true;
  else if (rc > 0) return rc;
  return 0;
}

int decode_elem(Dec &d, const bxp_idl_type_table_object *t, const Elem &e, uint8_t *base, bool nested) {
  uint8_t *field = base + e.offset;
  const uint32_t type = e.type();
  const bool is_string = type == BXP_IDL_STRING;
  const bool utf16 = e.is(BXP_IDL_FLAGS_UTF16_STRING);
  uint32_t count = 1;
  const uint32_t remaining = d.len - d.pos;
  if (is_string && !nested) {
    count = remaining;
  } else if (e.is(BXP_IDL_FLAGS_VARIABLE_LEN) || is_string) {
    if (e.is(BXP_IDL_FLAGS_ARRAY_DATA_ONLY)) {
      const uint32_t ws = (type == BXP_IDL_STRING || type == BXP_IDL_AGGREGATE) ? 1 : raw_size(type);
      count = remaining / ws;
    } else if (e.is(BXP_IDL_FLAGS_ARRAY_NO_PREFIX)) {
      const uint8_t *cf = field - e.count_dist;
      if (!c_writable(d, cf, 4)) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
      count = (uint32_t)cf[0] | ((uint32_t)cf[1] << 8) | ((uint32_t)cf[2] << 16) | ((uint32_t)cf[3] << 24);
    } else {
      if (int rc = get_le(d, prefix_size(e), &count)) return rc;
      if (e.is(BXP_IDL_FLAGS_SZ_IS_32)) count &= 0xFFFFu;
    }
  } else if (e.is(BXP_IDL_FLAGS_IS_ARRAY)) {
    count = e.max_count;
  }
  if (e.has_count_field() && !e.is(BXP_IDL_FLAGS_ARRAY_NO_PREFIX)) {
    uint8_t *cf = field - e.count_dist;
    if (!c_writable(d, cf, 4)) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
    const uint8_t b[4] = {(uint8_t)count, (uint8_t)(count >> 8), (uint8_t)(count >> 16), (uint8_t)(count >> 24)};
    std::memcpy(cf, b, 4);
  }
  if ((e.is(BXP_IDL_FLAGS_IS_ARRAY) || is_string || utf16) && count > e.max_count) return BXP_IDL_LIB_ARRAY_TOO_BIG;
  if (e.is(BXP_IDL_FLAGS_ARRAY_LEN_ONLY)) return 0;
  if (type == BXP_IDL_AGGREGATE) {
    const bxp_idl_type_table_object *rt = ref_table(t, e.ref_idx);
    if (!rt || !rt->p_types) return BXP_IDL_LIB_PARAMETER_ERROR;
    const bxp_idl_type_table_entry &ty = rt->p_types[e.type_idx];
    for (uint32_t i = 0; i < count; i++)
      if (int rc = decode_members(d, rt, ty.p_encoded_type_data, field + (size_t)i * ty.c_struct_sz)) return rc;
    return 0;
  }
  const uint32_t cs = is_string ? 1 : c_size(type);
  const uint32_t ws = is_string ? 1 : raw_size(type);
  if (d.len - d.pos < count * ws) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
  const uint32_t tail = (is_string || utf16) ? 1 : 0;
  if (!c_writable(d, field, (size_t)count * cs + tail)) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
  const uint8_t *src = d.in + d.pos;
  for (uint32_t i = 0; i < count; i++) {
    uint8_t *dst = field + (size_t)i * cs;
    if (type == BXP_IDL_1_BYTE_ENUM || type == BXP_IDL_2_BYTE_ENUM) {
      uint32_t v = src[i * ws];
      if (ws == 2) v |= (uint32_t)src[i * ws + 1] << 8;
      if (!e.is(BXP_IDL_FLAGS_ENUM_UNSIGNED)) {
        const uint32_t sign = 1u << (8 * ws - 1);
        if (v & sign) v |= ~((sign << 1) - 1);
      }
      const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
      std::memcpy(dst, b, 4);
    } else {
      std::memcpy(dst, src + (size_t)i * ws, ws);
    }
    if (e.is(BXP_IDL_FLAGS_RANGE_CHECKED))
      if (int rc = run_check(d, t, e, dst, cs)) return rc;
  }
  d.pos += count * ws;
  if (tail) field[(size_t)count * cs] = 0;
  return 0;
}

// Finds a TLV type in a message's list: the element descriptor and, for an
// optional TLV, the valid-flag distance.
const uint8_t *find_tlv(const uint8_t *list, uint8_t type, bool *optional, uint32_t *dist) {
  const uint8_t *p = list;
  for (;;) {
    const uint8_t h = *p++;
    const bool opt = (h & BXP_IDL_TLV_OPTIONAL) != 0;
    const uint8_t tt = opt ? *p++ : (uint8_t)(h & 0x0Fu);
    if (tt == type) {
      *optional = opt;
      *dist = opt ? (h & 0x0Fu) : 0;
      return p;
    }
    Elem skip;
    p = parse_elem(p, skip);
    if (h & BXP_IDL_TLV_LAST) return nullptr;
  }
}

int32_t check_common(const bxp_idl_service_object *svc, uint32_t type) {
  if (!svc || type >= BXP_IDL_NUM_MSG_TYPES) return BXP_IDL_LIB_PARAMETER_ERROR;
  if (!lib_version_ok(svc)) return BXP_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION;
  return 0;
}

}  // namespace

extern "C" {

int32_t bxp_idl_message_encode(const bxp_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                               const void *c_struct, uint32_t c_struct_len, void *buf, uint32_t buf_len,
                               uint32_t *encoded_len) {
  if (int32_t rc = check_common(svc, msg_type)) return rc;
  if ((!c_struct && c_struct_len) || (!buf && buf_len) || !encoded_len) return BXP_IDL_LIB_PARAMETER_ERROR;
  *encoded_len = 0;
  const bxp_idl_type_table_object *t = nullptr;
  const bxp_idl_message_table_entry *m = nullptr;
  if (int32_t rc = find_message(svc, msg_type, msg_id, nullptr, &t, &m)) return rc;
  if (m->c_struct_sz > c_struct_len) return BXP_IDL_LIB_ARRAY_LEN_ERR;
  if (m->c_struct_sz == 0 || !buf || buf_len == 0 || !m->p_encoded_tlv_data) return 0;
  const auto *c = static_cast<const uint8_t *>(c_struct);
  Enc x{c, c + c_struct_len, static_cast<uint8_t *>(buf), buf_len, 0};
  const uint8_t *p = m->p_encoded_tlv_data;
  for (;;) {
    const uint8_t h = *p++;
    const bool opt = (h & BXP_IDL_TLV_OPTIONAL) != 0;
    const uint8_t tt = opt ? *p++ : (uint8_t)(h & 0x0Fu);
    Elem e;
    p = parse_elem(p, e);
    bool present = true;
    if (opt) {
      const uint8_t *valid = c + e.offset - (h & 0x0Fu);
      if (!c_readable(x, valid, 1)) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
      present = *valid != 0;
    }
    if (present) {
      if (x.len - x.pos < BXP_TLV_HEADER_SIZE) return BXP_IDL_LIB_ARRAY_LEN_ERR;
      const uint32_t hdr = x.pos;
      x.pos += BXP_TLV_HEADER_SIZE;
      if (int rc = encode_elem(x, t, e, c, false)) return rc;
      const uint32_t vlen = x.pos - hdr - BXP_TLV_HEADER_SIZE;
      x.out[hdr] = tt;
      x.out[hdr + 1] = (uint8_t)vlen;
      x.out[hdr + 2] = (uint8_t)(vlen >> 8);
    }
    if (h & BXP_IDL_TLV_LAST) break;
  }
  *encoded_len = x.pos;
  return 0;
}

int32_t bxp_idl_message_decode(const bxp_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                               const void *buf, uint32_t buf_len, void *c_struct, uint32_t c_struct_len) {
  if (int32_t rc = check_common(svc, msg_type)) return rc;
  if ((!c_struct && c_struct_len) || (!buf && buf_len)) return BXP_IDL_LIB_PARAMETER_ERROR;
  const bxp_idl_type_table_object *t = nullptr;
  const bxp_idl_message_table_entry *m = nullptr;
  if (int32_t rc = find_message(svc, msg_type, msg_id, nullptr, &t, &m)) return rc;
  if (m->c_struct_sz > c_struct_len) return BXP_IDL_LIB_ARRAY_LEN_ERR;
  auto *c = static_cast<uint8_t *>(c_struct);
  if (m->c_struct_sz) std::memset(c, 0, m->c_struct_sz);
  if (!m->p_encoded_tlv_data) return buf_len ? BXP_IDL_LIB_UNKNOWN_MANDATORY_TLV : 0;
  bool seen[256] = {};
  bool failed_response = false;
  const auto *in = static_cast<const uint8_t *>(buf);
  uint32_t pos = 0;
  while (pos < buf_len) {
    if (buf_len - pos < BXP_TLV_HEADER_SIZE) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
    const uint8_t type = in[pos];
    const uint32_t len = (uint32_t)in[pos + 1] | ((uint32_t)in[pos + 2] << 8);
    pos += BXP_TLV_HEADER_SIZE;
    if (len > buf_len - pos) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
    bool opt = false;
    uint32_t dist = 0;
    const uint8_t *ed = find_tlv(m->p_encoded_tlv_data, type, &opt, &dist);
    if (!ed) {
      if (type < 16) return BXP_IDL_LIB_UNKNOWN_MANDATORY_TLV;
      pos += len;
      continue;
    }
    if (seen[type]) return BXP_IDL_LIB_TLV_DUPLICATED;
    seen[type] = true;
    Elem e;
    parse_elem(ed, e);
    // The TLV decodes against the whole C structure, within its own bytes.
    Dec d{c, c + c_struct_len, in + pos, len, 0};
    uint8_t *valid = nullptr;
    if (opt) {
      valid = c + e.offset - dist;
      if (!c_writable(d, valid, 1)) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
      *valid = 1;
    }
    if (int rc = decode_elem(d, t, e, c, false)) return rc;
    if (d.pos != d.len) return BXP_IDL_LIB_LENGTH_INCONSISTENCY;
    if (d.drop && valid) *valid = 0;
    if (msg_type == BXP_IDL_RESP && type == BXP_RESULT_TLV && len >= 1 && in[pos] != 0) failed_response = true;
    pos += len;
  }
  if (failed_response) return 0;
  const uint8_t *p = m->p_encoded_tlv_data;
  for (;;) {
    const uint8_t h = *p++;
    if (h & BXP_IDL_TLV_OPTIONAL) break;
    if (!seen[h & 0x0Fu]) return BXP_IDL_LIB_MISSING_TLV;
    Elem e;
    p = parse_elem(p, e);
    if (h & BXP_IDL_TLV_LAST) break;
  }
  return 0;
}

int32_t bxp_idl_get_max_message_len(const bxp_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                                    uint32_t *len) {
  if (int32_t rc = check_common(svc, msg_type)) return rc;
  if (!len) return BXP_IDL_LIB_PARAMETER_ERROR;
  for (const bxp_idl_service_object *s = svc; s; s = s->library_version >= 5 ? s->parent_service_obj : nullptr) {
    if (!lib_version_ok(s)) return BXP_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION;
    for (uint32_t i = 0; i < s->n_msgs[msg_type]; i++)
      if (s->msgid_to_msg[msg_type][i].message_id == msg_id) {
        *len = s->msgid_to_msg[msg_type][i].max_msg_len;
        return 0;
      }
  }
  return BXP_IDL_LIB_MESSAGE_ID_NOT_FOUND;
}

int32_t bxp_idl_get_message_c_struct_len(const bxp_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                                         uint32_t *size) {
  if (int32_t rc = check_common(svc, msg_type)) return rc;
  if (!size) return BXP_IDL_LIB_PARAMETER_ERROR;
  const bxp_idl_message_table_entry *m = nullptr;
  if (int32_t rc = find_message(svc, msg_type, msg_id, nullptr, nullptr, &m)) return rc;
  *size = m->c_struct_sz;
  return 0;
}

static int32_t service_field(const bxp_idl_service_object *svc, uint32_t *out, uint32_t v) {
  if (!svc || !out) return BXP_IDL_LIB_PARAMETER_ERROR;
  if (!lib_version_ok(svc)) return BXP_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION;
  *out = v;
  return 0;
}
int32_t bxp_idl_get_service_id(const bxp_idl_service_object *svc, uint32_t *id) {
  return service_field(svc, id, svc ? svc->service_id : 0);
}
int32_t bxp_idl_get_idl_version(const bxp_idl_service_object *svc, uint32_t *v) {
  return service_field(svc, v, svc ? svc->idl_version : 0);
}
int32_t bxp_idl_get_max_service_len(const bxp_idl_service_object *svc, uint32_t *len) {
  return service_field(svc, len, svc ? svc->max_msg_len : 0);
}

}  // extern "C"

namespace {

// Bytes of the element descriptor at p, or 0 when it runs past avail.
uint32_t elem_length(const uint8_t *p, uint32_t avail) {
  uint32_t n = 0;
  if (n >= avail) return 0;
  uint32_t flags = p[n++];
  if (flags & BXP_IDL_FLAGS_SECOND_BYTE) {
    if (n >= avail) return 0;
    flags |= (uint32_t)p[n++] << 8;
  }
  if (flags & BXP_IDL_FLAGS_THIRD_BYTE) {
    if (n >= avail) return 0;
    flags |= (uint32_t)p[n++] << 16;
  }
  Elem e;
  e.flags = flags;
  n += 1;
  if (flags & BXP_IDL_FLAGS_OFFSET_IS_16) n += 1;
  else if (flags & BXP_IDL_FLAGS_OFFSET_IS_24) n += 2;
  if (flags & BXP_IDL_FLAGS_IS_ARRAY) {
    n += 1;
    if (flags & (BXP_IDL_FLAGS_SZ_IS_16 | BXP_IDL_FLAGS_SZ_IS_32)) n += 1;
    if (flags & BXP_IDL_FLAGS_SZ_IS_32) n += 2;
  }
  if (e.has_count_field()) n += 1;
  if (flags & BXP_IDL_FLAGS_RANGE_CHECKED) n += 4;
  if (e.type() == BXP_IDL_AGGREGATE) n += 2;
  return n <= avail ? n : 0;
}

}  // namespace

extern "C" {

int32_t bxp_idl_stream_length(const uint8_t *p, uint32_t avail, uint32_t kind) {
  if (!p) return -1;
  uint32_t pos = 0;
  for (;;) {
    if (pos >= avail || pos > INT32_MAX / 2) return -1;
    if (kind == BXP_IDL_STREAM_TYPE && p[pos] == BXP_IDL_AGGREGATE_END) return (int32_t)pos + 1;
    uint8_t h = 0;
    if (kind == BXP_IDL_STREAM_TLVS) {
      h = p[pos++];
      if (h & BXP_IDL_TLV_OPTIONAL) pos++;
      if (pos >= avail) return -1;
    }
    const uint32_t n = elem_length(p + pos, avail - pos);
    if (n == 0) return -1;
    pos += n;
    if (kind == BXP_IDL_STREAM_TLVS && (h & BXP_IDL_TLV_LAST)) return (int32_t)pos;
  }
}

const bxp_idl_service_object *bxp_idl_service_if_versions(const bxp_idl_service_object *svc, uint32_t major,
                                                          uint32_t minor, uint32_t library) {
  if (!svc || major != svc->idl_version || minor != svc->idl_minor_version || library != BXP_IDL_LIB_VERSION)
    return nullptr;
  return svc;
}

void bxp_header_encode(uint8_t *buf, uint8_t ctl, uint16_t txn, uint16_t msg_id, uint16_t len) {
  buf[0] = ctl;
  buf[1] = (uint8_t)txn;
  buf[2] = (uint8_t)(txn >> 8);
  buf[3] = (uint8_t)msg_id;
  buf[4] = (uint8_t)(msg_id >> 8);
  buf[5] = (uint8_t)len;
  buf[6] = (uint8_t)(len >> 8);
}

uint16_t bxp_idl_decode_error_number(int32_t rc) {
  switch (rc) {
    case BXP_IDL_LIB_MISSING_TLV: return 17;
    case BXP_IDL_LIB_LENGTH_INCONSISTENCY:
    case BXP_IDL_LIB_TLV_DUPLICATED: return 1;
    case BXP_IDL_LIB_MESSAGE_ID_NOT_FOUND: return 57;
    case BXP_IDL_LIB_ARRAY_TOO_BIG: return 19;
    default: return 58;
  }
}

void bxp_error_response_encode(uint8_t *buf, uint16_t txn, uint16_t msg_id, uint16_t err) {
  constexpr uint16_t kBody = BXP_ERROR_RESPONSE_SIZE - BXP_HEADER_SIZE;
  constexpr uint16_t kFailure = 1;
  bxp_header_encode(buf, BXP_CTL_RESPONSE, txn, msg_id, kBody);
  uint8_t *t = buf + BXP_HEADER_SIZE;
  t[0] = BXP_RESULT_TLV;
  t[1] = 4;
  t[2] = 0;
  t[3] = (uint8_t)kFailure;
  t[4] = (uint8_t)(kFailure >> 8);
  t[5] = (uint8_t)err;
  t[6] = (uint8_t)(err >> 8);
}

void bxp_header_decode(const uint8_t *buf, uint8_t *ctl, uint16_t *txn, uint16_t *msg_id, uint16_t *len) {
  if (ctl) *ctl = buf[0];
  if (txn) *txn = (uint16_t)(buf[1] | (buf[2] << 8));
  if (msg_id) *msg_id = (uint16_t)(buf[3] | (buf[4] << 8));
  if (len) *len = (uint16_t)(buf[5] | (buf[6] << 8));
}

}  // extern "C"
