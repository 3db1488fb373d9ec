/*
 * GP properties: the current client's, the current TA's (then its custom
 * properties) and the TEE implementation's, looked up by name or walked
 * with enumerators, each stored value converted to the type asked for.
 * The TA's values come from the library's copy of its property block;
 * the TEE's version values are fetched from the trusted OS at each
 * lookup into the property state's buffers.
 *
 * The pseudo-handles TEE_PROPSET_* select a set; any other handle is an
 * enumerator (a VENM record on the TA's heap).
 */
#include <stdio.h>
#include <stdlib.h>

#include "farrow_internal.h"

namespace {

// Starts at 1 so that an unset Value, with type 0, matches no case in the converters.
enum Type : uint32_t { kString = 1, kBool, kU32, kU32Ref, kBinary, kUuid, kIdentity };

constexpr size_t kVersionBytes = 128;
// Holds the text form of numbers, UUIDs and identities. A 32-bit number needs at most 10 digits
// and the terminator, and a UUID 36 characters and the terminator.
constexpr size_t kScratchBytes = 64;
constexpr const char kVendor[] = "Brisca Technologies, Inc.";

/* A property's value at lookup time. */
struct Value {
  // Getters fill in just the fields their type uses and rely on these defaults for the rest. The
  // pointers are borrowed, so what they refer to must outlive the conversion.
  uint32_t type = 0;
  const char *str = nullptr;
  uint8_t flag = 0;
  uint32_t u32 = 0;
  const uint8_t *bytes = nullptr;
  size_t len = 0;
  TEE_UUID uuid = {};
  uint32_t login = 0;
};

// Pairs a name with the function that produces its value. Nothing is computed until a lookup calls
// get, so values such as the current client's identity are those of that moment.
struct Entry {
  const char *name;
  void (*get)(Value *v);
};

}  // namespace

// Values point into these buffers after the getter has returned, which is why they are not locals.
// Text and binary forms have separate buffers, and each fetch overwrites the previous one of its
// kind.
struct GPPropertyState {
  char os_version[kVersionBytes];
  uint8_t os_binary[kVersionBytes];
  char fw_version[kVersionBytes];
  uint8_t fw_binary[kVersionBytes];
};

/* What TEE_PropSetHandle points at when it is an enumerator. */
struct GPPropertyEnumerator {
  // Tested by gp_check_enumerator_handle to tell a live enumerator from another pointer.
  uint32_t magic;
  uint32_t index;
  uint32_t count;
  const Entry *table; /* null until started */
  // Set once stepping runs off the end. The index then stays on the last property, so this flag is
  // what makes later calls fail.
  uint8_t ended;
};

namespace {

const TAProperties *ta() { return farrow_ctx()->props; }
GPPropertyState *state() { return farrow_ctx()->prop_state; }

// The 16-bit fields are read low byte first: bytes 4 and 5 holding 34 12 give timeMid 0x1234. The
// last eight bytes are copied in order.
void uuid_from_bytes(TEE_UUID *u, const uint8_t *b) {
  u->timeLow = farrow_rd32(b);
  u->timeMid = (uint16_t)(b[4] | b[5] << 8);
  u->timeHiAndVersion = (uint16_t)(b[6] | b[7] << 8);
  memcpy(u->clockSeqAndNode, b + 8, 8);
}

void set_bool(Value *v, bool b) {
  v->type = kBool;
  v->flag = b;
}
void set_u32(Value *v, uint32_t x, bool by_ref = false) {
  v->type = by_ref ? kU32Ref : kU32;
  v->u32 = x;
}
void set_str(Value *v, const char *s) {
  v->type = kString;
  v->str = s;
}

// With no current session the defaults stand, giving login 0 and a UUID of zeros rather than an
// error.
void client_identity(Value *v) {
  v->type = kIdentity;
  const GPAppLibState *st = gp_state();
  if (st && st->current) {
    v->login = st->current->client_login;
    uuid_from_bytes(&v->uuid, st->current->client_id);
  }
}
void ta_app_id(Value *v) {
  v->type = kUuid;
  if (ta()->identifier) uuid_from_bytes(&v->uuid, ta()->identifier);
}
void ta_single(Value *v) { set_bool(v, true); }
void ta_multi(Value *v) { set_bool(v, ta()->multi_session != 0); }
void ta_keep_alive(Value *v) { set_bool(v, false); }
void ta_data_size(Value *v) { set_u32(v, ta()->heap_size); }
void ta_stack_size(Value *v) { set_u32(v, ta()->stack_size); }
void ta_version(Value *v) { set_str(v, ta()->version); }
void ta_description(Value *v) { set_str(v, ta()->description); }

void tee_api(Value *v) { set_str(v, "1.1"); }
void tee_description(Value *v) { set_str(v, "Brisca Secure Execution Environment"); }
void tee_device_id(Value *v) {
  v->type = kUuid;
  uint8_t b[16] = {};
  uint32_t n = sizeof b;
  // A failed call or a short answer is turned into a UUID of zeros, so a partly filled id is not
  // reported.
  if (vesk_get_device_uuid(b, &n) != 0 || n < sizeof b) memset(b, 0, sizeof b);
  uuid_from_bytes(&v->uuid, b);
}
void level_100(Value *v) { set_u32(v, 100, true); }
void max_bigint(Value *v) { set_u32(v, 130944, true); }
void yes(Value *v) { set_bool(v, true); }
void no(Value *v) { set_bool(v, false); }
void rollback_level(Value *v) { set_u32(v, 1000, true); }
void vendor(Value *v) { set_str(v, kVendor); }
void seapi_version(Value *v) { set_u32(v, 0x01010100); }

/* A component version text (binary: its bytes without the terminator). */
void component(Value *v, bool os, bool binary) {
  GPPropertyState *s = state();
  char *text = os ? s->os_version : s->fw_version;
  uint8_t *bin = os ? s->os_binary : s->fw_binary;
  uint8_t *buf = binary ? bin : (uint8_t *)text;
  uint32_t n = kVersionBytes;
  // Cleared before each fetch so that no tail of an earlier, longer version text remains.
  memset(buf, 0, kVersionBytes);
  const int32_t r = os ? vesk_get_trusted_os_component_version(buf, &n) : vesk_get_fw_component_version(buf, &n);
  if (binary) {
    v->type = kBinary;
    v->bytes = bin;
    // The reported length counts the terminator, so 9 bytes give a value of 8. A failure or a
    // length outside the buffer gives 0, which the string and binary converters report as not
    // found.
    v->len = r == 0 && n >= 1 && n <= kVersionBytes ? n - 1 : 0;
  } else {
    // Forces a terminator in the last byte, since the text is later measured with strlen. A failed
    // fetch gives a null string, again reported as not found.
    text[kVersionBytes - 1] = 0;
    set_str(v, r == 0 ? text : nullptr);
  }
}
void os_text(Value *v) { component(v, true, false); }
void os_binary(Value *v) { component(v, true, true); }
void fw_text(Value *v) { component(v, false, false); }
void fw_binary(Value *v) { component(v, false, true); }

const Entry kClient[] = {{"gpd.client.identity", client_identity}};
// The order is the order of enumeration. The address of this table also serves as a mark: lookup
// and enumerated compare against it to know that custom properties follow.
const Entry kTa[] = {{"gpd.ta.appID", ta_app_id},
                     {"gpd.ta.singleInstance", ta_single},
                     {"gpd.ta.multiSession", ta_multi},
                     {"gpd.ta.instanceKeepAlive", ta_keep_alive},
                     {"gpd.ta.dataSize", ta_data_size},
                     {"gpd.ta.stackSize", ta_stack_size},
                     {"gpd.ta.version", ta_version},
                     {"gpd.ta.description", ta_description}};
const Entry kTee[] = {{"gpd.tee.apiversion", tee_api},
                      {"gpd.tee.description", tee_description},
                      {"gpd.tee.deviceID", tee_device_id},
                      {"gpd.tee.systemTime.protectionLevel", level_100},
                      {"gpd.tee.TAPersistentTime.protectionLevel", level_100},
                      {"gpd.tee.arith.maxBigIntSize", max_bigint},
                      {"gpd.tee.cryptography.ecc", yes},
                      {"gpd.tee.trustedStorage.antiRollback.protectionLevel", rollback_level},
                      {"gpd.tee.trustedos.implementation.version", os_text},
                      {"gpd.tee.trustedos.implementation.binaryversion", os_binary},
                      {"gpd.tee.trustedos.manufacturer", vendor},
                      {"gpd.tee.firmware.implementation.version", fw_text},
                      {"gpd.tee.firmware.implementation.binaryversion", fw_binary},
                      {"gpd.tee.firmware.manufacturer", vendor},
                      {"gpd.tee.seapi.service.discovery", no},
                      {"gpd.tee.seapi.service.securechannel", yes},
                      {"gpd.tee.seapi.version", seapi_version}};
constexpr uint32_t kTaBuiltIn = sizeof kTa / sizeof kTa[0];

// The set handles are constants, not pointers to records, so this test has to come before a handle
// is dereferenced as an enumerator.
bool is_set(TEE_PropSetHandle h) {
  return h == TEE_PROPSET_CURRENT_CLIENT || h == TEE_PROPSET_CURRENT_TA || h == TEE_PROPSET_TEE_IMPLEMENTATION;
}

const Entry *set_table(TEE_PropSetHandle h, uint32_t *count) {
  if (h == TEE_PROPSET_CURRENT_CLIENT) {
    *count = 1;
    return kClient;
  }
  // For the TA's set the count goes past the end of kTa: with 8 built-in and 3 custom properties
  // it is 11. Indexes from kTaBuiltIn up must go through custom() instead of the table.
  if (h == TEE_PROPSET_CURRENT_TA) {
    *count = kTaBuiltIn + ta()->custom_count;
    return kTa;
  }
  *count = sizeof kTee / sizeof kTee[0];
  return kTee;
}

// Takes an index that starts at 0 for the first custom property. Returns null past the end or when
// the TA has no custom array.
const TACustomProperty *custom(uint32_t i) {
  const TAProperties *p = ta();
  return p->custom_properties && i < p->custom_count ? &p->custom_properties[i] : nullptr;
}

/* The entry at an enumerator's index: its name and value. */
bool enumerated(const GPPropertyEnumerator *e, const char **name, Value *v) {
  if (e->index >= e->count) {
    vesk_log(VESK_LOG_FATAL, "[%s] Invalid enumerator counter", "GPProperty_getEntry");
    return false;
  }
  // Index 9 with 8 built-in entries becomes custom property 1. Custom values are strings whatever
  // they describe, so the converters parse them on demand.
  if (e->table == kTa && e->index >= kTaBuiltIn) {
    const TACustomProperty *cp = custom(e->index - kTaBuiltIn);
    if (!cp) return false;
    vesk_log(VESK_LOG_TRACE, "[%s] Custom TA property: **%s**", "GPProperty_getEntry", cp->name);
    *name = cp->name;
    if (v) set_str(v, cp->value);
    return true;
  }
  *name = e->table[e->index].name;
  // Skipped when the caller wants just the name, which spares a call to the trusted OS for the
  // version properties.
  if (v) e->table[e->index].get(v);
  return true;
}

// Finds a property and fills in its value; the TEE_GetPropertyAs functions then convert it. A set
// is searched by name, while an enumerator yields the property it stands on and the name is
// ignored.
uint32_t lookup(TEE_PropSetHandle h, const char *name, Value *v) {
  const char *who = "GPProperty_getPropertyAsXXX";
  if (!h) {
    vesk_log(VESK_LOG_FATAL, "[%s] NULL propsetOrEnumerator", who);
    return TEE_ERROR_ITEM_NOT_FOUND;
  }
  if (!is_set(h)) {
    const GPPropertyEnumerator *e = (const GPPropertyEnumerator *)h;
    if (gp_check_enumerator_handle(e) != 0) {
      vesk_log(VESK_LOG_FATAL, "[%s] Invalid propSet", who);
      return TEE_ERROR_ITEM_NOT_FOUND;
    }
    const char *n;
    // Refuses an enumerator that was not started, was reset or has run off the end.
    if (!e->table || e->ended || !enumerated(e, &n, v)) {
      vesk_log(VESK_LOG_FATAL, "[%s] Invalid enumerator", who);
      return TEE_ERROR_ITEM_NOT_FOUND;
    }
    return TEE_SUCCESS;
  }
  if (!name) {
    vesk_log(VESK_LOG_FATAL, "[%s] Expected a name with a propSet", who);
    return TEE_ERROR_ITEM_NOT_FOUND;
  }
  uint32_t count;
  const Entry *t = set_table(h, &count);
  // Limits the table search to real entries, as count may include custom ones. Built-in names are
  // searched first, so a custom property with the same name is not reached in a lookup by name.
  const uint32_t built_in = t == kTa ? kTaBuiltIn : count;
  for (uint32_t i = 0; i < built_in; i++)
    if (strcmp(t[i].name, name) == 0) {
      t[i].get(v);
      return TEE_SUCCESS;
    }
  if (t == kTa)
    for (uint32_t i = 0; i < ta()->custom_count; i++) {
      const TACustomProperty *cp = custom(i);
      if (cp && cp->name && strcmp(cp->name, name) == 0) {
        set_str(v, cp->value);
        return TEE_SUCCESS;
      }
    }
  vesk_log(VESK_LOG_FATAL, "[%s] Cannot find property **%s**", who, name);
  return TEE_ERROR_ITEM_NOT_FOUND;
}

/* Copies n bytes (a string: with its terminator) into the caller's buffer. */
uint32_t give_bytes(const void *src, size_t n, void *out, uint32_t *len) {
  // The needed size goes back through len, so a caller can retry with a larger buffer. Nothing is
  // copied in that case, and src is not touched, which as_string relies on when it passes null.
  if (*len < n) {
    vesk_log(VESK_LOG_FATAL, "[%s] Buffer too small: %u vs %u needed", "GPProperty_getPropertyAsXXX_helper",
             (unsigned)*len, (unsigned)n);
    *len = (uint32_t)n;
    return TEE_ERROR_SHORT_BUFFER;
  }
  memcpy(out, src, n);
  *len = (uint32_t)n;
  return TEE_SUCCESS;
}

uint32_t not_found() {
  vesk_log(VESK_LOG_FATAL, "[%s] Property is not found", "GPProperty_getPropertyAsXXX_helper");
  return TEE_ERROR_ITEM_NOT_FOUND;
}

uint32_t as_string(const Value &v, char *out, uint32_t *len) {
  char scratch[kScratchBytes];
  switch (v.type) {
    case kString:
      // An empty string counts as a missing property here and in the binary conversion.
      if (!v.str || !*v.str) return not_found();
      return give_bytes(v.str, strlen(v.str) + 1, out, len);
    case kBool: {
      const char *s = v.flag ? "true" : "false";
      return give_bytes(s, strlen(s) + 1, out, len);
    }
    case kU32:
    case kU32Ref: snprintf(scratch, sizeof scratch, "%u", (unsigned)v.u32); break;
    case kBinary: {
      if (v.len == 0) return not_found();
      // Base64 makes 4 characters of each 3 bytes or part of them, plus the terminator: 8 bytes
      // need 4 * 3 + 1 = 13.
      const size_t need = 4 * ((v.len + 2) / 3) + 1;
      // The size is already known to be too small, so this call just logs, stores the needed
      // length and returns the short-buffer error; the null source is not read.
      if (*len < need) return give_bytes(nullptr, need, out, len);
      GPByteString in = {v.bytes, v.len};
      GPTextBuf o = {out, *len};
      const uint32_t r = GPUtils_byteStringToBase64Encode(&in, &o);
      if (r == 0) *len = (uint32_t)need;
      return r;
    }
    case kUuid: GPUtils_uuidToString(&v.uuid, scratch, sizeof scratch); break;
    case kIdentity: {
      TEE_Identity id = {v.login, v.uuid};
      GPTextBuf o = {scratch, sizeof scratch};
      GPUtils_identityToString(&id, &o);
      break;
    }
    default:
      vesk_log(VESK_LOG_FATAL, "[%s] Unknown property type: %u", "GPProperty_getPropertyAsXXX_helper",
               (unsigned)v.type);
      // A panic does not return, so the unset scratch buffer is not read below.
      TEE_Panic(TEE_ERROR_GENERIC);
  }
  return give_bytes(scratch, strlen(scratch) + 1, out, len);
}

// Parses the text form of a UUID, with a login number and a colon in front if with_login is set.
// The UUID is written after a full match only; login can be set on a partial one, and fields tells
// the caller how far the match got.
bool parse_uuid(const char *s, TEE_UUID *u, uint32_t *login, bool with_login, int *fields) {
  unsigned tl;
  unsigned short tm, th;
  unsigned char c[8];
  int lg = 0;
  if (with_login) {
    *fields = sscanf(s, "%i:%08x-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", &lg, &tl, &tm, &th,
                     &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]);
    // Stored before the full match is tested because TEE_GetPropertyAsIdentity also takes a login
    // with no UUID. %i accepts decimal, octal and 0x forms.
    if (*fields >= 1) *login = (uint32_t)lg;
    // One login, three leading UUID fields and eight single bytes make 12; without the login it is
    // 11.
    if (*fields != 12) return false;
  } else {
    *fields = sscanf(s, "%08x-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", &tl, &tm, &th, &c[0],
                     &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]);
    if (*fields != 11) return false;
  }
  u->timeLow = tl;
  u->timeMid = tm;
  u->timeHiAndVersion = th;
  memcpy(u->clockSeqAndNode, c, 8);
  return true;
}

// A null output pointer is a programming error in the TA and ends it with a panic, not an error
// code.
void need_output(const void *p) {
  if (!p) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
}

}  // namespace

// Must succeed before a version property is looked up, since component() writes into this state
// without testing for null. Hint 0 asks TEE_Malloc for zeroed memory.
uint32_t GPProperty_init(void) {
  LibraryContext *c = farrow_ctx();
  c->prop_state = (GPPropertyState *)TEE_Malloc(sizeof(GPPropertyState), 0);
  return c->prop_state ? TEE_SUCCESS : TEE_ERROR_OUT_OF_MEMORY;
}

void GPProperty_shutdown(void) {
  LibraryContext *c = farrow_ctx();
  TEE_Free(c->prop_state);
  c->prop_state = nullptr;
}

TEE_Result TEE_GetPropertyAsString(TEE_PropSetHandle set, const char *name, char *value, uint32_t *valueBufferLen) {
  Value v;
  // The lookup comes before the pointer checks, so a missing property returns its error even if
  // the output pointers are null.
  const uint32_t r = lookup(set, name, &v);
  if (r != 0) return r;
  need_output(value);
  need_output(valueBufferLen);
  return as_string(v, value, valueBufferLen);
}

TEE_Result TEE_GetPropertyAsBool(TEE_PropSetHandle set, const char *name, uint8_t *value) {
  need_output(value);
  *value = 0;
  Value v;
  const uint32_t r = lookup(set, name, &v);
  if (r != 0) return r;
  switch (v.type) {
    case kString:
      // The match is exact: "True" or "1" as a string is a format error, although a numeric
      // property of 1 converts to true.
      if (v.str && strcmp(v.str, "true") == 0) *value = 1;
      else if (!v.str || strcmp(v.str, "false") != 0) return TEE_ERROR_BAD_FORMAT;
      return TEE_SUCCESS;
    case kBool: *value = v.flag; return TEE_SUCCESS;
    case kU32:
    case kU32Ref: *value = v.u32 != 0; return TEE_SUCCESS;
    default: return TEE_ERROR_BAD_FORMAT;
  }
}

TEE_Result TEE_GetPropertyAsU32(TEE_PropSetHandle set, const char *name, uint32_t *value) {
  need_output(value);
  *value = 0;
  Value v;
  const uint32_t r = lookup(set, name, &v);
  if (r != 0) return r;
  switch (v.type) {
    case kString: {
      if (!v.str || !*v.str) return TEE_ERROR_BAD_FORMAT;
      char *end = nullptr;
      // Base 0 lets the prefix choose: "16", "0x10" and "020" all give 16.
      const unsigned long x = strtoul(v.str, &end, 0);
      // Refuses trailing characters, values beyond 32 bits and a leading minus, which strtoul
      // would otherwise accept and negate.
      if (!end || *end || x > UINT32_MAX || v.str[0] == '-') return TEE_ERROR_BAD_FORMAT;
      *value = (uint32_t)x;
      return TEE_SUCCESS;
    }
    case kBool: *value = v.flag ? 1 : 0; return TEE_SUCCESS;
    case kU32:
    case kU32Ref: *value = v.u32; return TEE_SUCCESS;
    case kBinary: {
      // Up to four bytes are read as a number, lowest byte first: 01 02 gives 0x0201, or 513.
      if (v.len > 4) return TEE_ERROR_BAD_FORMAT;
      uint32_t x = 0;
      for (size_t i = 0; i < v.len; i++) x |= (uint32_t)v.bytes[i] << (8 * i);
      *value = x;
      return TEE_SUCCESS;
    }
    default: return TEE_ERROR_BAD_FORMAT;
  }
}

TEE_Result TEE_GetPropertyAsBinaryBlock(TEE_PropSetHandle set, const char *name, void *value,
                                        uint32_t *valueBufferLen) {
  Value v;
  const uint32_t r = lookup(set, name, &v);
  if (r != 0) return r;
  need_output(value);
  need_output(valueBufferLen);
  // Sized for the largest value built here, an identity: 4 bytes of login and 16 of UUID.
  uint8_t tmp[20];
  switch (v.type) {
    case kString:
      if (!v.str || !*v.str) return not_found();
      // Copied without the terminator, unlike TEE_GetPropertyAsString: "1.1" gives 3 bytes here
      // and 4 there.
      return give_bytes(v.str, strlen(v.str), value, valueBufferLen);
    case kU32:
    case kU32Ref: farrow_wr32(tmp, v.u32); return give_bytes(tmp, 4, value, valueBufferLen);
    case kBinary:
      if (v.len == 0) return not_found();
      return give_bytes(v.bytes, v.len, value, valueBufferLen);
    case kUuid: return give_bytes(&v.uuid, 16, value, valueBufferLen);
    case kIdentity:
      farrow_wr32(tmp, v.login);
      memcpy(tmp + 4, &v.uuid, 16);
      return give_bytes(tmp, 20, value, valueBufferLen);
    // Booleans end up here, as they have no binary form.
    default: return TEE_ERROR_BAD_FORMAT;
  }
}

TEE_Result TEE_GetPropertyAsUUID(TEE_PropSetHandle set, const char *name, TEE_UUID *value) {
  need_output(value);
  Value v;
  const uint32_t r = lookup(set, name, &v);
  if (r != 0) return r;
  if (v.type == kUuid) {
    *value = v.uuid;
    return TEE_SUCCESS;
  }
  int fields;
  uint32_t login;
  // A string property is parsed as a UUID without a login. An identity is not cut down to its
  // UUID; it gives a format error.
  if (v.type == kString && v.str && parse_uuid(v.str, value, &login, false, &fields)) return TEE_SUCCESS;
  return TEE_ERROR_BAD_FORMAT;
}

TEE_Result TEE_GetPropertyAsIdentity(TEE_PropSetHandle set, const char *name, TEE_Identity *value) {
  need_output(value);
  Value v;
  const uint32_t r = lookup(set, name, &v);
  if (r != 0) return r;
  if (v.type == kIdentity) {
    value->login = v.login;
    value->uuid = v.uuid;
    return TEE_SUCCESS;
  }
  if (v.type != kString || !v.str) return TEE_ERROR_BAD_FORMAT;
  int fields = 0;
  TEE_UUID u = {};
  uint32_t login = 0;
  // A count of 1 means that just the login was read: the string "5" gives login 5 with a UUID of
  // zeros. Counts between 1 and 12 are refused, and value is left untouched.
  if (parse_uuid(v.str, &u, &login, true, &fields) || fields == 1) {
    value->login = login;
    value->uuid = fields == 1 ? TEE_UUID{} : u;
    return TEE_SUCCESS;
  }
  return TEE_ERROR_BAD_FORMAT;
}

TEE_Result TEE_AllocatePropertyEnumerator(TEE_PropSetHandle *enumerator) {
  if (!enumerator) return TEE_ERROR_BAD_PARAMETERS;
  // Zeroed memory leaves table null, so the new enumerator is refused by the lookups until
  // TEE_StartPropertyEnumerator has run.
  GPPropertyEnumerator *e = (GPPropertyEnumerator *)TEE_Malloc(sizeof *e, 0);
  if (!e) return TEE_ERROR_OUT_OF_MEMORY;
  e->magic = GP_MAGIC_ENUMERATOR;
  *enumerator = e;
  return TEE_SUCCESS;
}

void TEE_FreePropertyEnumerator(TEE_PropSetHandle enumerator) {
  if (!enumerator) return;
  if (is_set(enumerator) || gp_check_enumerator_handle(enumerator) != 0) {
    vesk_log(VESK_LOG_FATAL, "[%s] Enumerator not allocated", __func__);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  // Wipes the magic before the memory goes back, so the freed record no longer carries the mark of
  // a live enumerator.
  vesk_memset(enumerator, 0, sizeof *enumerator);
  TEE_Free(enumerator);
}

// Binds the enumerator to a set and stands it on the first property, so a name or value can be
// read before TEE_GetNextProperty is called. Starting again on the same or another set is allowed.
// Wrong handles panic, as there is no result to return.
void TEE_StartPropertyEnumerator(TEE_PropSetHandle enumerator, TEE_PropSetHandle set) {
  if (!enumerator) {
    vesk_log(VESK_LOG_FATAL, "[%s] Invalid enumerator", __func__);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  if (is_set(enumerator) || gp_check_enumerator_handle(enumerator) != 0) {
    vesk_log(VESK_LOG_FATAL, "[%s] Enumerator not allocated", __func__);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  if (!is_set(set)) {
    vesk_log(VESK_LOG_FATAL, "[%s] Invalid propSet", __func__);
    TEE_Panic(TEE_ERROR_ITEM_NOT_FOUND);
  }
  enumerator->index = 0;
  enumerator->ended = 0;
  enumerator->table = set_table(set, &enumerator->count);
}

// Returns the enumerator to its unstarted state. The magic is kept, so it can be started again
// without a new allocation.
void TEE_ResetPropertyEnumerator(TEE_PropSetHandle enumerator) {
  if (!enumerator) return;
  enumerator->index = 0;
  enumerator->count = 0;
  enumerator->table = nullptr;
  enumerator->ended = 0;
}

TEE_Result TEE_GetPropertyName(TEE_PropSetHandle enumerator, void *nameBuffer, uint32_t *nameBufferLen) {
  if (!enumerator) {
    vesk_log(VESK_LOG_FATAL, "[%s] NULL enumerator", __func__);
    return TEE_ERROR_BAD_PARAMETERS;
  }
  if (is_set(enumerator) || gp_check_enumerator_handle(enumerator) != 0 || !enumerator->table || enumerator->ended) {
    vesk_log(VESK_LOG_FATAL, "[%s] Invalid enumerator", __func__);
    return TEE_ERROR_ITEM_NOT_FOUND;
  }
  const char *name = nullptr;
  // The null value pointer asks for the name alone, so no getter runs.
  if (!enumerated(enumerator, &name, nullptr) || !name) {
    vesk_log(VESK_LOG_FATAL, "[%s] Failed to get property", __func__);
    return TEE_ERROR_ITEM_NOT_FOUND;
  }
  need_output(nameBufferLen);
  const size_t need = strlen(name) + 1;
  // A null buffer is treated as too small, so passing one is a way to ask for the length. That
  // length includes the terminator.
  if (need > *nameBufferLen || !nameBuffer) {
    vesk_log(VESK_LOG_FATAL, "[%s] Buffer too short: %u vs %u needed", __func__, (unsigned)*nameBufferLen,
             (unsigned)need);
    *nameBufferLen = (uint32_t)need;
    return TEE_ERROR_SHORT_BUFFER;
  }
  memcpy(nameBuffer, name, need);
  *nameBufferLen = (uint32_t)need;
  return TEE_SUCCESS;
}

TEE_Result TEE_GetNextProperty(TEE_PropSetHandle enumerator) {
  if (!enumerator) return TEE_ERROR_BAD_PARAMETERS;
  if (is_set(enumerator) || gp_check_enumerator_handle(enumerator) != 0 || !enumerator->table || enumerator->ended)
    return TEE_ERROR_ITEM_NOT_FOUND;
  // Stops before the index leaves the range. In the client's set, which has one property, the
  // first call already ends the walk.
  if (enumerator->index + 1 >= enumerator->count) {
    enumerator->ended = 1;
    return TEE_ERROR_ITEM_NOT_FOUND;
  }
  enumerator->index++;
  return TEE_SUCCESS;
}
