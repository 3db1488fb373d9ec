// A descriptor with every element kind (integers, enumerations, fixed and
// variable arrays, strings, nested aggregates, optional TLVs), for the
// codec's tests and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bxp_idl.h"

namespace bxp_every_kind {

using Bytes = std::vector<uint8_t>;

// The structures are the C side of the messages, and Tables builds the byte streams that tell the
// codec where each field lies and how it is written. Offsets come from offsetof, so the streams
// follow the compiler's layout, while element ids, array maxima and type indexes are written by
// hand and must be changed together with the structures. Offsets above 255 need two bytes and a
// flag saying so, which two small helpers supply as a pair. The constructor fills the streams
// first and then links them into type, message and service tables.
struct Inner {
  uint16_t x;
  int32_t e;  // 1-byte signed enumeration
};
struct Agg {
  uint8_t a;
  // The descriptor's maximum is 8; the ninth byte is for the terminator.
  char name[8 + 1];
  Inner inner;
  uint32_t list_len;
  Inner list[2];
};
// Each valid flag must stand shortly before its field, and each count before its array, because
// the streams store the distance back from the field in a single byte. For opt that distance is 3,
// from offset 1 to offset 4.
struct Msg {
  uint8_t u8;                           // 0x01 mandatory
  uint8_t opt_valid;
  uint32_t opt;                         // 0x10
  uint8_t fixed_valid;
  uint16_t fixed[3];                    // 0x11 fixed array
  uint8_t var_valid;
  uint32_t var_len;
  uint8_t var[300];                     // 0x12 variable array, 16-bit count
  uint8_t str_valid;
  char str[150 + 1];                    // 0x13 string directly in the TLV
  uint8_t agg_valid;
  Agg agg;                              // 0x14 nested structures
  uint8_t u64_valid;
  uint64_t u64;                         // 0x15
  uint8_t e2_valid;
  int32_t e2;                           // 0x16 2-byte unsigned enumeration
};
struct Resp {
  uint16_t result[2];  // 0x02 result
  uint8_t value;       // 0x03 mandatory
};

// Writes the low byte first and the high byte only when needed: offset 325 of str becomes 0x45
// 0x01. The type byte before it must carry the flag from big for the same offset, or the reader
// takes the wrong number of bytes.
inline void off(Bytes &b, size_t o) {
  b.push_back((uint8_t)o);
  if (o > 0xFF) b.push_back((uint8_t)(o >> 8));
}
inline uint8_t big(size_t o) { return o > 0xFF ? BXP_IDL_FLAGS_OFFSET_IS_16 : 0; }
// The distance shares its byte with the two flags, so it must be small enough to stay clear of
// their bits.
inline void optional(Bytes &b, uint8_t type, size_t field, size_t valid, bool last = false) {
  b.push_back((uint8_t)((last ? BXP_IDL_TLV_LAST : 0) | BXP_IDL_TLV_OPTIONAL | (field - valid)));
  b.push_back(type);
}

// The tables point into the object's own vectors and arrays, so a copy would still refer to the
// object it was taken from. Build it in place, and do not resize the vectors afterwards.
struct Tables {
  Bytes inner, agg, msg, resp, result;
  bxp_idl_type_table_entry types[3];
  bxp_idl_message_table_entry msgs[2];
  const bxp_idl_type_table_object *refs[1];
  bxp_idl_type_table_object table;
  bxp_idl_service_message_table_entry req_tab[1], resp_tab[1];
  bxp_idl_service_object svc;

  Tables() {
    inner = {BXP_IDL_2_BYTE, offsetof(Inner, x), BXP_IDL_1_BYTE_ENUM, offsetof(Inner, e), BXP_IDL_AGGREGATE_END};
    // An aggregate entry ends with two bytes that select its type: 0x00 0x00 is types[0], which
    // describes Inner. The list also gives its maximum of 2 and the distance back to list_len
    // before them.
    agg = {BXP_IDL_1_BYTE, offsetof(Agg, a),
           BXP_IDL_STRING | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_IS_ARRAY, offsetof(Agg, name), 8,
           BXP_IDL_AGGREGATE, offsetof(Agg, inner), 0x00, 0x00,
           BXP_IDL_AGGREGATE | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_IS_ARRAY, offsetof(Agg, list), 2,
           offsetof(Agg, list) - offsetof(Agg, list_len), 0x00, 0x00,
           BXP_IDL_AGGREGATE_END};
    result = {BXP_IDL_2_BYTE, 0, BXP_IDL_2_BYTE, 2, BXP_IDL_AGGREGATE_END};
    Bytes &m = msg;
    m = {0x01, BXP_IDL_1_BYTE, offsetof(Msg, u8)};
    optional(m, 0x10, offsetof(Msg, opt), offsetof(Msg, opt_valid));
    m.insert(m.end(), {BXP_IDL_4_BYTE, offsetof(Msg, opt)});
    optional(m, 0x11, offsetof(Msg, fixed), offsetof(Msg, fixed_valid));
    m.insert(m.end(), {BXP_IDL_2_BYTE | BXP_IDL_FLAGS_IS_ARRAY, offsetof(Msg, fixed), 3});
    optional(m, 0x12, offsetof(Msg, var), offsetof(Msg, var_valid));
    // The maximum is 300, written as 0x2C 0x01 and announced by the 16-bit size flag, which also
    // makes the count on the wire two bytes wide.
    m.insert(m.end(), {BXP_IDL_1_BYTE | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_SZ_IS_16 | BXP_IDL_FLAGS_IS_ARRAY,
                       offsetof(Msg, var), 0x2C, 0x01, offsetof(Msg, var) - offsetof(Msg, var_len)});
    optional(m, 0x13, offsetof(Msg, str), offsetof(Msg, str_valid));
    m.push_back(BXP_IDL_STRING | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_IS_ARRAY | big(offsetof(Msg, str)));
    off(m, offsetof(Msg, str));
    m.push_back(150);
    optional(m, 0x14, offsetof(Msg, agg), offsetof(Msg, agg_valid));
    m.push_back(BXP_IDL_AGGREGATE | big(offsetof(Msg, agg)));
    off(m, offsetof(Msg, agg));
    m.insert(m.end(), {0x01, 0x00});  // type 1
    optional(m, 0x15, offsetof(Msg, u64), offsetof(Msg, u64_valid));
    m.push_back(BXP_IDL_8_BYTE | big(offsetof(Msg, u64)));
    off(m, offsetof(Msg, u64));
    // The last argument marks the end of the stream; an element added after this one has to take
    // over the mark.
    optional(m, 0x16, offsetof(Msg, e2), offsetof(Msg, e2_valid), true);
    m.push_back(BXP_IDL_2_BYTE_ENUM | BXP_IDL_FLAGS_SECOND_BYTE | big(offsetof(Msg, e2)));
    // The unsigned flag lies in a second flag byte. It makes 0xFFFE decode as 65534, where the
    // enumeration in Inner is sign-extended.
    m.push_back(BXP_IDL_FLAGS_ENUM_UNSIGNED >> 8);
    off(m, offsetof(Msg, e2));
    resp = {0x02, BXP_IDL_AGGREGATE, offsetof(Resp, result), 0x02, 0x00,
            BXP_IDL_TLV_LAST | 0x03, BXP_IDL_1_BYTE, offsetof(Resp, value)};
    // The order here must match the type indexes written into the streams above.
    types[0] = {sizeof(Inner), inner.data()};
    types[1] = {sizeof(Agg), agg.data()};
    types[2] = {4, result.data()};
    msgs[0] = {sizeof(Msg), msg.data()};
    msgs[1] = {sizeof(Resp), resp.data()};
    refs[0] = &table;
    table = {3, 2, 1, types, msgs, refs, nullptr};
    // An entry holds the message id, the index into msgs and the largest length. Request and
    // response share id 1 and differ in the index.
    req_tab[0] = {0x0001, 0x0000, 1024};
    resp_tab[0] = {0x0001, 0x0001, 64};
    svc = {BXP_IDL_LIB_VERSION, 1, 0x7E, 1024, {1, 1, 0}, {req_tab, resp_tab, nullptr}, &table, 0, nullptr};
  }
};

}  // namespace bxp_every_kind
