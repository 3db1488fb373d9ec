// The client described in the CoRE link format (the object list of Register
// and Update, the answers to Discover and to the bootstrap server's
// Discover), and the notification attributes that servers set with
// Write-Attributes: the attribute table, one record per (short server id,
// path) in the context's attribute store, the validation rules, the query
// split. Texts are built in blocks of the port's allocator, links joined by
// "," without spaces; the caller frees them with Lwm2mCore_FreeText. Every
// builder answers a code and leaves the text pointer null on failure.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "lwm2m_internal.h"
#include "lwm2m_request.h"

// Describes objects, instances and resources as links and keeps the attributes that servers attach
// to them. Attributes live in a circular list in the context; lwm2m::write_attributes parses a
// query into a copy of a record, lets Lwm2mCore_UpdateAttributes check and commit it, and then
// passes the record to the port for storing. The builders of Discover answers gather their links
// in a Text, whose first failure sticks, and give its block away through hand_over. The functions
// for the whole object list write into the caller's buffer instead and pass a first-entry flag
// along to place the commas.
#define LWM2M_SOURCE "lwm2m_link_format"

namespace {

// Rows are searched by code or by query key, not by position, so their order is free. The value
// type decides whether a text is parsed and printed as an integer or as a float; the link builder
// knows only pmin and pmax as integers, so a further integer row needs a branch there too.
constexpr Lwm2mAttributeCharacteristics kAttributes[LWM2M_ATTR_COUNT] = {
    {LWM2M_ATTR_PMIN, "Minimum Period", "pmin", KiriResourceType_Integer},
    {LWM2M_ATTR_PMAX, "Maximum Period", "pmax", KiriResourceType_Integer},
    {LWM2M_ATTR_GT, "Greater Than", "gt", KiriResourceType_Float},
    {LWM2M_ATTR_LT, "Less Than", "lt", KiriResourceType_Float},
    {LWM2M_ATTR_STEP, "Step", "st", KiriResourceType_Float},
};

// Relies on link being the first member of the record, so that both share one address. The head of
// the store is a bare list node and must not be passed.
Lwm2mAttributeRecord *record_of(Lwm2mList *p) { return reinterpret_cast<Lwm2mAttributeRecord *>(p); }

// A growing text in the port's allocator.
class Text {
 public:
  // Lets the builders return early without cleaning up; after release() the pointer is null and
  // the block is the receiver's.
  ~Text() { lwm2m::release(data_); }
  bool ok() const { return ok_; }
  int32_t length() const { return static_cast<int32_t>(len_); }
  bool append(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (!ok_) return false;
    va_list args;
    va_start(args, format);
    char piece[128];
    const int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    // A piece of 128 characters or more is not cut but puts the whole text into the failed state.
    if (n < 0 || static_cast<size_t>(n) >= sizeof piece) return ok_ = false;
    return add(piece, static_cast<size_t>(n));
  }
  bool add(const char *bytes, size_t n) {
    if (!ok_) return false;
    // The extra byte is for the NUL. Capacity starts at 256 and doubles until the text fits: 250
    // bytes held and 10 to add need 261, so the block grows to 512.
    if (len_ + n + 1 > cap_) {
      size_t cap = cap_ ? cap_ : 256;
      while (cap < len_ + n + 1) cap *= 2;
      auto *grown = static_cast<char *>(lwm2m::alloc_zeroed(cap));
      // The old block is still in data_ at this point, so a failed allocation leaves it to the
      // destructor.
      if (!grown) return ok_ = false;
      if (len_) std::memcpy(grown, data_, len_);
      lwm2m::release(data_);
      data_ = grown;
      cap_ = cap;
    }
    std::memcpy(data_ + len_, bytes, n);
    len_ += n;
    data_[len_] = 0;
    return true;
  }
  // Lets a loop put a comma after each part and take the last one back; an empty text is left as
  // it is.
  void drop_trailing(char c) {
    if (len_ && data_[len_ - 1] == c) data_[--len_] = 0;
  }
  // Hands the text over (null when nothing could be allocated).
  char *release() {
    if (!ok_) return nullptr;
    // An empty text still gets a block, so null means failure and nothing else.
    if (!data_ && !add("", 0)) return nullptr;
    char *d = data_;
    // len_ and cap_ keep their values, so length() remains valid but nothing may be added from
    // here on.
    data_ = nullptr;
    return d;
  }

 private:
  char *data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  // Once false it stays false: further appends do nothing and release() gives null. Callers can
  // therefore append many pieces in a row and check once at the end.
  bool ok_ = true;
};

// The record of a key, when there is one (reading never creates records).
const Lwm2mAttributeRecord *find_record(const Lwm2mList *store, int32_t ssid, int32_t o, int32_t i, int32_t r) {
  if (!store) return nullptr;
  // The list is circular and store is its head without a record, so the walk ends when it comes
  // back there; an empty store ends it at once.
  for (Lwm2mList *p = store->next; p != store; p = p->next) {
    const Lwm2mAttributeRecord *a = record_of(p);
    // All four ids must be equal, -1 included: an object's own record is kept under instance -1
    // and resource -1 and does not match its instances.
    if (a->shortServerId == ssid && a->objectId == o && a->instanceId == i && a->resourceId == r) return a;
  }
  return nullptr;
}

// "%f" with trailing zeros, and a point left alone, removed.
void append_float(Text &t, const char *key, float value) {
  // Six decimals are printed and then shortened: 1.500000 becomes 1.5 and 10.000000 becomes 10.
  // Zeros are cut only when there is a point, so the zeros of a whole number are not lost. The
  // largest float has 39 digits before the point, which fits the array.
  char number[64];
  std::snprintf(number, sizeof number, "%f", static_cast<double>(value));
  if (std::strchr(number, '.')) {
    size_t n = std::strlen(number);
    while (n && number[n - 1] == '0') number[--n] = 0;
    if (n && number[n - 1] == '.') number[--n] = 0;
  }
  t.append(";%s=%s", key, number);
}

// Returns 0 or -1 and writes out only on success, as parse_float does.
int32_t parse_int(const char *text, int32_t *out) {
  // At most 24 characters go into a zeroed field of 25, so the copy is terminated however long the
  // text is.
  char field[25] = {};
  std::strncpy(field, text, sizeof field - 1);  // "%24d"
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(field, &end, 10);
  // end equals field when no digits were read. The range is tested on the wide type, so 3000000000
  // is refused rather than wrapped into int32_t.
  if (end == field || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return -1;
  *out = static_cast<int32_t>(v);
  return 0;
}

int32_t parse_float(const char *text, float *out) {
  char field[25] = {};
  std::strncpy(field, text, sizeof field - 1);  // "%24f"
  char *end = nullptr;
  const float v = std::strtof(field, &end);
  if (end == field) return -1;
  *out = v;
  return 0;
}

// code has to come from a table row, since any number not listed here ends up in st. Only the
// value is changed; the caller keeps the set flag in step with it.
void set_value(Lwm2mAttributeRecord &r, int32_t code, int32_t i, float f) {
  switch (code) {
    case LWM2M_ATTR_PMIN: r.pmin = i; break;
    case LWM2M_ATTR_PMAX: r.pmax = i; break;
    case LWM2M_ATTR_GT: r.gt = f; break;
    case LWM2M_ATTR_LT: r.lt = f; break;
    default: r.st = f; break;
  }
}

}  // namespace

extern "C" {

void Lwm2mCore_FreeText(char *text) { lwm2m::release(text); }

// The result points into the constant table, so it must not be freed; null means the code has no
// row.
const Lwm2mAttributeCharacteristics *Lwm2mAttributes_GetAttributeCharacteristicsByType(int32_t code) {
  for (const auto &row : kAttributes)
    if (row.code == code) return &row;
  return nullptr;
}

const Lwm2mAttributeCharacteristics *Lwm2mAttributes_GetAttributeCharacteristicsByKey(const char *key) {
  if (!key) return nullptr;
  for (const auto &row : kAttributes)
    if (std::strcmp(row.linkParameter, key) == 0) return &row;
  return nullptr;
}

// Accepts a null record and any number, so levels without a record can be passed straight in; the
// range test protects the index into set.
int32_t Lwm2mAttributes_IsSet(int32_t attribute, const Lwm2mAttributeRecord *record) {
  return record && attribute >= 0 && attribute < LWM2M_ATTR_COUNT && record->set[attribute];
}

// The last result is written on success too, so the code of an earlier failure does not linger.
Lwm2mList *Lwm2mObjectStore_NewAttributeStore(void) {
  auto *store = lwm2m::alloc_record<Lwm2mList>();
  if (!store) {
    Lwm2mResult_SetLast(LWM2M_RESULT_NO_MEMORY);
    return nullptr;
  }
  Lwm2mList_Init(store);
  Lwm2mResult_SetLast(LWM2M_RESULT_SUCCESS);
  return store;
}

// Takes each record out of the list before freeing it, so the head never points at released
// memory. Releasing the link releases the whole record, as the two share one address.
void Lwm2mObjectStore_FreeAttributeStore(Lwm2mList *store) {
  if (!store) return;
  while (!Lwm2mList_IsEmpty(store)) {
    Lwm2mList *p = store->next;
    Lwm2mList_Remove(p);
    lwm2m::release(p);
  }
  lwm2m::release(store);
}

// Unlike find_record it adds a record for a key that is not there yet. The record stays in the
// ownership of the store; null means there is no store or no memory.
Lwm2mAttributeRecord *Lwm2mCore_GetAttributeRecord(Lwm2mList *store, int32_t shortServerId, int32_t objectId,
                                                   int32_t instanceId, int32_t resourceId) {
  if (!store) return nullptr;
  if (const Lwm2mAttributeRecord *a = find_record(store, shortServerId, objectId, instanceId, resourceId))
    return const_cast<Lwm2mAttributeRecord *>(a);
  auto *a = lwm2m::alloc_record<Lwm2mAttributeRecord>();
  if (!a) return nullptr;
  a->shortServerId = shortServerId;
  a->objectId = objectId;
  a->instanceId = instanceId;
  a->resourceId = resourceId;
  Lwm2mList_AddTail(&a->link, store);
  return a;
}

// The nearest level wins: with pmin set on the instance and on the object, the instance's record
// is returned. Each attribute is resolved on its own, so pmin may come from one level and pmax
// from another. Null if no level has it.
const Lwm2mAttributeRecord *Lwm2mObjectStore_InheritAttribute(int32_t attribute,
                                                              const Lwm2mAttributeRecord *resourceLevel,
                                                              const Lwm2mAttributeRecord *instanceLevel,
                                                              const Lwm2mAttributeRecord *objectLevel) {
  if (attribute < 0 || attribute >= LWM2M_ATTR_COUNT) return nullptr;
  for (const Lwm2mAttributeRecord *r : {resourceLevel, instanceLevel, objectLevel})
    if (Lwm2mAttributes_IsSet(attribute, r)) return r;
  return nullptr;
}

// Copies what is set in source and clears nothing, so calls going from the object down to the
// resource leave the most specific value. A null source counts as success, which lets callers pass
// the result of find_record directly.
int32_t Lwm2mCore_MergeAttributes(Lwm2mAttributeRecord *target, const Lwm2mAttributeRecord *source) {
  if (!target) return LWM2M_RESULT_BAD_REQUEST;
  if (!source) return LWM2M_RESULT_SUCCESS;
  for (int32_t a = 0; a < LWM2M_ATTR_COUNT; a++) {
    if (!source->set[a]) continue;
    switch (a) {
      case LWM2M_ATTR_PMIN: target->pmin = source->pmin; break;
      case LWM2M_ATTR_PMAX: target->pmax = source->pmax; break;
      case LWM2M_ATTR_GT: target->gt = source->gt; break;
      case LWM2M_ATTR_LT: target->lt = source->lt; break;
      default: target->st = source->st; break;
    }
    target->set[a] = 1;
  }
  return LWM2M_RESULT_SUCCESS;
}

// Cuts at '&' and '?' and passes over empty parts: pmin=10&pmax gives pmin with 10 and pmax with a
// null value, and so does pmax= with nothing behind it. The caller frees the array with
// Lwm2mCore_FreeQueryPairs and the count reported here.
Lwm2mQueryPair *Lwm2mCore_SplitUpQuery(const char *query, int32_t *count) {
  const int32_t n = Lwm2mCore_CountQueryParameters(query);
  if (count) *count = n;
  if (n == 0) return nullptr;
  // Zeroed, so entries not reached when a later allocation fails hold null pointers when they are
  // freed.
  auto *pairs = static_cast<Lwm2mQueryPair *>(lwm2m::alloc_zeroed(sizeof(Lwm2mQueryPair) * static_cast<size_t>(n)));
  if (!pairs) {
    ::lwm2m::log("lwm2m_util", __LINE__, 2u, "Failed to allocate memory for Lwm2mCore_SplitUpQuery");
    if (count) *count = 0;
    return nullptr;
  }
  int32_t k = 0;
  // The test of k keeps the writes inside the array, whose size comes from the separate count
  // above.
  for (const char *p = query; *p && k < n;) {
    const size_t len = std::strcspn(p, "&?");
    if (len) {
      // The first '=' divides key and value, so a=b=c has the value b=c. The search is limited to
      // len, or it could find the '=' of the next pair.
      const char *eq = static_cast<const char *>(std::memchr(p, '=', len));
      const size_t key_len = eq ? static_cast<size_t>(eq - p) : len;
      pairs[k].key = static_cast<char *>(lwm2m::alloc_zeroed(key_len + 1));
      if (pairs[k].key) std::memcpy(pairs[k].key, p, key_len);
      if (eq && len > key_len + 1) {
        const size_t value_len = len - key_len - 1;
        pairs[k].value = static_cast<char *>(lwm2m::alloc_zeroed(value_len + 1));
        if (pairs[k].value) std::memcpy(pairs[k].value, eq + 1, value_len);
      }
      if (!pairs[k].key) {
        Lwm2mCore_FreeQueryPairs(pairs, n);
        if (count) *count = 0;
        return nullptr;
      }
      k++;
    }
    p += len;
    if (*p) p++;
  }
  return pairs;
}

// count must be the number reported by the split, as the array has no end mark.
void Lwm2mCore_FreeQueryPairs(Lwm2mQueryPair *pairs, int32_t count) {
  if (!pairs) return;
  for (int32_t i = 0; i < count; i++) {
    lwm2m::release(pairs[i].key);
    lwm2m::release(pairs[i].value);
  }
  lwm2m::release(pairs);
}

// Checks a full set of values and then replaces the record with it, so a change of one attribute
// must bring the others along. Returns 0, -2 for null arguments, or -101 when there is no record
// or a rule is broken; the stored values are then as before.
int32_t Lwm2mCore_UpdateAttributes(Lwm2mContext *context, const Lwm2mAttributeUpdate *update) {
  if (!context || !update) {
    LWM2M_ERR("Update attribute failed. BAD ARGS");
    return -2;
  }
  Lwm2mAttributeRecord *record = Lwm2mCore_GetAttributeRecord(context->attributes, update->shortServerId,
                                                              update->objectId, update->instanceId,
                                                              update->resourceId);
  if (!record) {
    LWM2M_ERR("Update attribute failed. DATA NOT FOUND");
    return -101;
  }
  const Lwm2mAttributeRecord &v = update->values;
  // A period that is not set is replaced by the server's default for the check, so pmin=60 alone
  // is still compared with the default maximum. The default itself is not stored.
  const int32_t pmin = v.set[LWM2M_ATTR_PMIN] ? v.pmin
                                              : Lwm2mServer_GetDefaultMinimumPeriod(context, update->shortServerId);
  const int32_t pmax = v.set[LWM2M_ATTR_PMAX] ? v.pmax
                                              : Lwm2mServer_GetDefaultMaximumPeriod(context, update->shortServerId);
  // A maximum of -1 or 0 turns the comparison off; equal periods are allowed.
  if (pmax != -1 && pmax != 0 && pmin > pmax) {
    LWM2M_ERR("Attempt to set maximum period to less than minimum period");
    return -101;
  }
  // The negated less-than refuses equal limits and NaN as well as limits in the wrong order.
  if (v.set[LWM2M_ATTR_GT] && v.set[LWM2M_ATTR_LT] && !(v.lt < v.gt)) {
    LWM2M_ERR("The difference between minimum and maximum threshold is invalid");
    return -101;
  }
  // Applies only when all three are set: lt 10, gt 20 and st 5 compare 20 with 20 and are refused,
  // while st 4 gives 18 and passes.
  if (v.set[LWM2M_ATTR_GT] && v.set[LWM2M_ATTR_LT] && v.set[LWM2M_ATTR_STEP] && !(v.lt + 2 * v.st < v.gt)) {
    LWM2M_ERR("The difference between LT and GT threshold is less than twice the STP attribute");
    return -101;
  }
  record->pmin = v.pmin;
  record->pmax = v.pmax;
  record->gt = v.gt;
  record->lt = v.lt;
  record->st = v.st;
  // The flags are replaced as a whole, so an attribute not set in the update is no longer set
  // afterwards, whatever its value field holds.
  std::memcpy(record->set, v.set, sizeof record->set);
  return 0;
}

// Builds one link such as </3/0/7>;dim=2;pmin=10. An instanceId of -1 names the object, a
// resourceId of -1 the instance. With inherit the attributes of the levels above are included;
// without it only those set at the named level appear.
int32_t Lwm2mCore_GetCoreLinkWithAttributes(Lwm2mContext *context, int32_t shortServerId, int32_t objectId,
                                            int32_t instanceId, int32_t resourceId, char **text, int32_t *length,
                                            bool inherit) {
  if (!context || !context->attributes || !context->definitions || !text || !length || *text ||
      objectId < 0 || objectId >= 65535 || instanceId >= 65535 || resourceId >= 65535 || shortServerId < 0)
    return LWM2M_RESULT_BAD_REQUEST;
  if (!Lwm2mCore_EntityExists(context, objectId, -1, -1, -1)) return LWM2M_RESULT_NOT_FOUND;
  // Filled from the object down to the resource, and later merges override earlier ones: with
  // inherit, pmin 10 on the object and 5 on the resource come out as 5.
  Lwm2mAttributeRecord merged = {};
  const Lwm2mList *store = context->attributes;
  if (instanceId == -1 || inherit)
    Lwm2mCore_MergeAttributes(&merged, find_record(store, shortServerId, objectId, -1, -1));
  if (instanceId != -1 && (resourceId == -1 || inherit))
    Lwm2mCore_MergeAttributes(&merged, find_record(store, shortServerId, objectId, instanceId, -1));
  if (instanceId != -1 && resourceId != -1)
    Lwm2mCore_MergeAttributes(&merged, find_record(store, shortServerId, objectId, instanceId, resourceId));
  Text t;
  if (instanceId == -1) {
    t.append("</%d>", objectId);
  } else if (resourceId == -1) {
    t.append("</%d/%d>", objectId, instanceId);
  } else {
    const Lwm2mResourceDefinition *r = Lwm2mDefinition_LookupResourceById(context->definitions, objectId, resourceId);
    if (!r) return LWM2M_RESULT_NOT_FOUND;
    t.append("</%d/%d/%d>", objectId, instanceId, resourceId);
    if (Lwm2mDefinition_IsMultiValued(r))
      t.append(";dim=%d", Lwm2mCore_GetNumResourceInstances(context, objectId, instanceId, resourceId));
  }
  for (int32_t code = 0; code < LWM2M_ATTR_COUNT; code++) {
    if (!merged.set[code]) continue;
    const Lwm2mAttributeCharacteristics *row = Lwm2mAttributes_GetAttributeCharacteristicsByType(code);
    if (!row) {
      LWM2M_ERR("Lwm2mAttributes_GetAttributeCharacteristicsByType failed to retrieve code %d", code);
      return LWM2M_RESULT_INTERNAL;
    }
    if (row->valueType == KiriResourceType_Integer)
      t.append(";%s=%d", row->linkParameter, code == LWM2M_ATTR_PMIN ? merged.pmin : merged.pmax);
    else
      append_float(t, row->linkParameter, code == LWM2M_ATTR_GT ? merged.gt : code == LWM2M_ATTR_LT ? merged.lt : merged.st);
  }
  *length = t.length();
  *text = t.release();
  return *text ? LWM2M_RESULT_SUCCESS : LWM2M_RESULT_NO_MEMORY;
}

namespace {

// Appends the link of a path (with its own attributes, or inherited ones),
// answering the builder's code.
int32_t add_link(Lwm2mContext *c, Text &t, int32_t ssid, int32_t o, int32_t i, int32_t r, bool inherit) {
  char *link = nullptr;
  int32_t len = 0;
  const int32_t rc = Lwm2mCore_GetCoreLinkWithAttributes(c, ssid, o, i, r, &link, &len, inherit);
  // Nothing has been added to t when the builder fails, and link is still null, so there is
  // nothing to free.
  if (rc != LWM2M_RESULT_SUCCESS) return rc;
  t.add(link, static_cast<size_t>(len));
  Lwm2mCore_FreeText(link);
  return t.ok() ? LWM2M_RESULT_SUCCESS : LWM2M_RESULT_NO_MEMORY;
}

// Failures of earlier appends surface here, which is why the loops need not check each one. A
// piece that was too long is reported as lack of memory too, since Text has a single failed state.
// The length is written in either case, so callers must go by the code.
int32_t hand_over(Text &t, char **text, int32_t *length) {
  *length = t.length();
  *text = t.release();
  return *text ? LWM2M_RESULT_SUCCESS : LWM2M_RESULT_NO_MEMORY;
}

}  // namespace

// Object 3 with instance 0 and resources 0 and 1 gives </3>,</3/0>,</3/0/0>,</3/0/1>. Only the
// object's link can carry attributes, and only its own; the others are bare paths.
int32_t Lwm2mCore_DiscoverObject(Lwm2mContext *context, int32_t shortServerId, int32_t objectId, char **text,
                                 int32_t *length) {
  if (!context || !text || !length || *text || objectId < 0 || objectId > 65534) return LWM2M_RESULT_BAD_REQUEST;
  // Tested ahead of existence, so the answer is the same whether or not the object is present.
  if (objectId == LWM2M_SECURITY_OBJECT) return LWM2M_RESULT_UNAUTHORIZED;
  if (!Lwm2mCore_EntityExists(context, objectId, -1, -1, -1)) return LWM2M_RESULT_NOT_FOUND;
  Text t;
  int32_t rc = add_link(context, t, shortServerId, objectId, -1, -1, false);
  if (rc != LWM2M_RESULT_SUCCESS) return rc;
  // Each part ends in a comma and the last one is dropped after the loop, so an object whose
  // instances are all passed over ends up as </3> alone.
  t.add(",", 1);
  for (int32_t i = Lwm2mCore_GetNextObjectInstanceId(context, objectId, -1); i >= 0;
       i = Lwm2mCore_GetNextObjectInstanceId(context, objectId, i)) {
    if (Lwm2mCore_GetNextResourceId(context, objectId, i, -1) < 0) continue;  // no resources: nothing shown
    t.append("</%d/%d>", objectId, i);
    for (int32_t r = Lwm2mCore_GetNextResourceId(context, objectId, i, -1); r >= 0;
         r = Lwm2mCore_GetNextResourceId(context, objectId, i, r))
      t.append(",</%d/%d/%d>", objectId, i, r);
    t.add(",", 1);
  }
  t.drop_trailing(',');
  return hand_over(t, text, length);
}

// The comma goes in front of each resource link here, as the instance link comes first in any
// case. Inheritance is off, so each link shows just the attributes set at its own level.
int32_t Lwm2mCore_DiscoverObjectInstance(Lwm2mContext *context, int32_t shortServerId, int32_t objectId,
                                         int32_t instanceId, char **text, int32_t *length) {
  if (!context || !text || !length || *text || objectId < 0 || objectId > 65534 || instanceId < 0 ||
      instanceId > 65534)
    return LWM2M_RESULT_BAD_REQUEST;
  if (objectId == LWM2M_SECURITY_OBJECT) return LWM2M_RESULT_UNAUTHORIZED;
  if (!Lwm2mCore_EntityExists(context, objectId, instanceId, -1, -1)) return LWM2M_RESULT_NOT_FOUND;
  Text t;
  int32_t rc = add_link(context, t, shortServerId, objectId, instanceId, -1, false);
  // rc is part of the loop condition, so the first link that fails ends the walk and its code is
  // returned.
  for (int32_t r = Lwm2mCore_GetNextResourceId(context, objectId, instanceId, -1);
       rc == LWM2M_RESULT_SUCCESS && r >= 0; r = Lwm2mCore_GetNextResourceId(context, objectId, instanceId, r)) {
    t.add(",", 1);
    rc = add_link(context, t, shortServerId, objectId, instanceId, r, false);
  }
  if (rc != LWM2M_RESULT_SUCCESS) return rc;
  return hand_over(t, text, length);
}

// Gives a single link with inheritance on, so it shows the values in force for the resource,
// including those set on its instance or object.
int32_t Lwm2mCore_DiscoverResource(Lwm2mContext *context, int32_t shortServerId, int32_t objectId,
                                   int32_t instanceId, int32_t resourceId, char **text, int32_t *length) {
  if (!context || !text || !length || *text || objectId < 0 || objectId > 65534 || instanceId < 0 ||
      instanceId > 65534 || resourceId < 0 || resourceId > 65535)
    return LWM2M_RESULT_BAD_REQUEST;
  if (objectId == LWM2M_SECURITY_OBJECT) return LWM2M_RESULT_UNAUTHORIZED;
  if (!Lwm2mCore_EntityExists(context, objectId, instanceId, resourceId, -1)) return LWM2M_RESULT_NOT_FOUND;
  Text t;
  const int32_t rc = add_link(context, t, shortServerId, objectId, instanceId, resourceId, true);
  if (rc != LWM2M_RESULT_SUCCESS) return rc;
  return hand_over(t, text, length);
}

// Lists each instance with the short server id that belongs to it and without notification
// attributes: server object instance 0 with id 101 gives </1/0>;ssid=101. An object without
// instances is shown by its bare link. An unknown object counts as a bad request here, not as not
// found.
int32_t Lwm2mCore_BootstrapDiscoverObject(Lwm2mContext *context, int32_t objectId, char **text, int32_t *length,
                                          const char *prefix) {
  if (!context || !context->configBlock || !text || !length || *text || objectId < 0 || objectId >= 65535 ||
      !Lwm2mCore_EntityExists(context, objectId, -1, -1, -1))
    return LWM2M_RESULT_BAD_REQUEST;
  const uint8_t *block = context->configBlock;
  // Two bytes with the low one first: 0x02 followed by 0x01 reads as 258.
  const int32_t bootstrapInstance = block[lwm2m::kCfgBootServerInstance] | block[lwm2m::kCfgBootServerInstance + 1] << 8;
  Text t;
  if (prefix) t.append("%s,", prefix);
  if (Lwm2mCore_GetNextObjectInstanceId(context, objectId, -1) < 0) t.append("</%d>", objectId);
  for (int32_t i = Lwm2mCore_GetNextObjectInstanceId(context, objectId, -1); i >= 0;
       i = Lwm2mCore_GetNextObjectInstanceId(context, objectId, i)) {
    int32_t ssid = -1;
    if (objectId == LWM2M_SECURITY_OBJECT) {
      int32_t found = 0;
      // The id is asked for only if the call answers 0 and has also set found; in other cases ssid
      // stays -1 and no ssid is printed.
      if (!Lwm2mSecurity_IsBootstrapServer(context, i, &found) && found) ssid = Lwm2mSecurity_GetShortServerId(context, i);
    } else if (objectId == LWM2M_SERVER_OBJECT) {
      const Lwm2mServerInfo *s = Lwm2mServer_LookupByInstance(context, i);
      ssid = s ? s->shortServerId : -1;
    }
    // A valid id decides first. Failing that, the security instance named in the configuration
    // block is written as </0/0> whatever its own number is, and the others as plain paths.
    if (ssid >= 1 && ssid <= 65534)
      t.append("</%d/%d>;ssid=%d,", objectId, i, ssid);
    else if (objectId == LWM2M_SECURITY_OBJECT && i == bootstrapInstance)
      t.append("</%d/%d>,", 0, 0);
    else
      t.append("</%d/%d>,", objectId, i);
  }
  t.drop_trailing(',');
  return hand_over(t, text, length);
}

// Returns the number of bytes added, without the NUL. The flag behind firstEntry is carried
// through the calls for several objects: it holds back the comma until one link has been written.
// An object without instances gives its bare link.
int32_t Lwm2mCore_GetObjectInstanceLinks(Lwm2mContext *context, int32_t objectId, const char *prefix, char *buffer,
                                         int32_t size, bool *firstEntry) {
  if (!firstEntry) {
    LWM2M_ERR("Invalid parameter. No bytes are written");
    return 0;
  }
  if (!context || !buffer || size <= 0) return 0;
  // The prefix takes the place of the leading slash, so it has to end in a slash itself: /a/ with
  // object 3 and instance 0 gives </a/3/0>.
  const char *root = prefix ? prefix : "/";
  // A link is tried only while more than this many bytes are left: without a prefix, 17 stop the
  // list and 18 allow another try. Lwm2mCore_GetObjectLinks computes the same figure, so the two
  // should change together.
  const int32_t reserve = 17 + static_cast<int32_t>(std::strlen(prefix ? prefix : ""));
  int32_t used = 0;
  auto put = [&](int32_t i) {
    const char *sep = *firstEntry ? "" : ",";
    const int n = i < 0 ? std::snprintf(buffer + used, static_cast<size_t>(size - used), "%s<%s%d>", sep, root, objectId)
                        : std::snprintf(buffer + used, static_cast<size_t>(size - used), "%s<%s%d/%d>", sep, root,
                                        objectId, i);
    // Removes a link that was cut short, so the list ends after a complete one; used and the flag
    // change only on success.
    if (n < 0 || n >= size - used) {
      buffer[used] = 0;
      return false;
    }
    used += n;
    *firstEntry = false;
    return true;
  };
  if (Lwm2mCore_GetNextObjectInstanceId(context, objectId, -1) < 0) {
    if (size - used <= reserve || !put(-1)) LWM2M_ERR("Residual size too short. Failed object writing");
    return used;
  }
  for (int32_t i = Lwm2mCore_GetNextObjectInstanceId(context, objectId, -1); i >= 0;
       i = Lwm2mCore_GetNextObjectInstanceId(context, objectId, i)) {
    if (size - used <= reserve || !put(i)) {
      LWM2M_ERR("Residual size too short. Skipping next objects and instances writing");
      break;
    }
  }
  return used;
}

// Lists all objects but the security object, headed by a link to the root when agentId is 0. With
// includeObjects false the result is success and an empty text, as the buffer is cleared first.
int32_t Lwm2mCore_GetObjectLinks(Lwm2mContext *context, const char *prefix, char *buffer, int32_t size,
                                 bool includeObjects, bool *truncated) {
  if (!context || !buffer || size <= 0) {
    LWM2M_ERR("Invalid parameters");
    return LWM2M_RESULT_INTERNAL;
  }
  std::memset(buffer, 0, static_cast<size_t>(size));
  if (truncated) *truncated = false;
  if (!includeObjects) return LWM2M_RESULT_SUCCESS;
  int32_t used = 0;
  bool first = true;
  const int32_t reserve = 17 + static_cast<int32_t>(std::strlen(prefix ? prefix : ""));
  if (context->agentId == 0) {
    const int n = std::snprintf(buffer, static_cast<size_t>(size), "<%s>;ct=%d", prefix ? prefix : "/", LWM2M_CT_JSON);
    if (n > 0 && n < size) {
      used = n;
      first = false;
    } else {
      // A root link that does not fit is left out, and first stays true, so the next link written
      // gets no comma in front.
      buffer[0] = 0;
    }
  }
  for (int32_t o = Lwm2mDefinition_GetNextObjectId(context->definitions, -1); o >= 0;
       o = Lwm2mDefinition_GetNextObjectId(context->definitions, o)) {
    if (o == LWM2M_SECURITY_OBJECT) continue;
    if (size - used <= reserve) {
      LWM2M_INFO("Exiting from object/instance list creation");
      if (truncated) *truncated = true;
      break;
    }
    // Each call continues at the NUL of the previous one with the room that remains, and first
    // carries the comma state across objects.
    used += Lwm2mCore_GetObjectInstanceLinks(context, o, prefix, buffer + used, size - used, &first);
  }
  return LWM2M_RESULT_SUCCESS;
}

// Gives the object list as numbers, one pair per instance. Running out of room still answers
// success, with count equal to capacity and truncated set where the caller asked for it.
int32_t Lwm2mCore_GetObjectInstancePairs(Lwm2mContext *context, Lwm2mObjectInstancePair *pairs, int32_t capacity,
                                         int32_t *count, bool *truncated) {
  if (!context || !pairs || !count || capacity <= 0) {
    LWM2M_ERR("Invalid parameters");
    return LWM2M_RESULT_INTERNAL;
  }
  int32_t n = 0;
  if (truncated) *truncated = false;
  for (int32_t o = Lwm2mDefinition_GetNextObjectId(context->definitions, -1); o >= 0;
       o = Lwm2mDefinition_GetNextObjectId(context->definitions, o)) {
    if (o == LWM2M_SECURITY_OBJECT) continue;
    int32_t i = Lwm2mCore_GetNextObjectInstanceId(context, o, -1);
    // The body must run once even for an object without instances: i is negative then, one pair
    // with instance id 65535 is written, and the loop ends.
    do {
      // Tested when a further pair is due, so a list of exactly capacity pairs does not count as
      // truncated.
      if (n == capacity) {
        LWM2M_ERR("Insufficient buffer size. Truncated");
        if (truncated) *truncated = true;
        *count = n;
        return LWM2M_RESULT_SUCCESS;
      }
      pairs[n].objectId = static_cast<uint16_t>(o);
      pairs[n].instanceId = static_cast<uint16_t>(i < 0 ? 65535 : i);
      n++;
      if (i >= 0) i = Lwm2mCore_GetNextObjectInstanceId(context, o, i);
    } while (i >= 0);
  }
  *count = n;
  return LWM2M_RESULT_SUCCESS;
}

}  // extern "C"

// Works on a copy of the record, so a bad key or value anywhere in the query leaves the stored
// values untouched. A negative resourceId addresses the instance, and a negative instanceId with
// it the object. Answers CHANGED or the code of the first failure.
int32_t lwm2m::write_attributes(Lwm2mContext *context, int32_t shortServerId, int32_t objectId, int32_t instanceId,
                                int32_t resourceId, const char *query) {
  char path[40];
  // The shorter formats leave the surplus ids unused, which snprintf permits.
  std::snprintf(path, sizeof path, resourceId >= 0 ? "/%d/%d/%d" : instanceId >= 0 ? "/%d/%d" : "/%d", objectId,
                instanceId, resourceId);
  if (shortServerId < 1 || shortServerId > 65535) {
    LWM2M_ERR("Write attributes cannot be set. Invalid URI %s", path);
    return LWM2M_RESULT_BAD_REQUEST;
  }
  if (resourceId >= 0) {
    if (Lwm2mCore_IsResourceExecutable(context, objectId, resourceId) == 1) {
      LWM2M_ERR("Write attributes cannot be set on an executable resource: %s", path);
      return LWM2M_RESULT_NOT_ALLOWED;
    }
    // Refuses what is writable but not readable; a resource that is both goes on.
    if (Lwm2mCore_IsResourceWritable(context, objectId, resourceId) == 1 &&
        !Lwm2mCore_IsResourceReadable(context, objectId, resourceId)) {
      LWM2M_ERR("Write attributes cannot be set on a write only resource: %s", path);
      return LWM2M_RESULT_NOT_ALLOWED;
    }
  }
  if (!Lwm2mCore_EntityExists(context, objectId, instanceId, resourceId, -1)) return LWM2M_RESULT_NOT_FOUND;
  Lwm2mAttributeRecord *record =
      Lwm2mCore_GetAttributeRecord(context->attributes, shortServerId, objectId, instanceId, resourceId);
  if (!record) return LWM2M_RESULT_INTERNAL;
  int32_t count = 0;
  Lwm2mQueryPair *pairs = Lwm2mCore_SplitUpQuery(query, &count);
  if (!pairs) return LWM2M_RESULT_BAD_REQUEST;
  // Begins with the present values and flags because Lwm2mCore_UpdateAttributes replaces them as a
  // whole; attributes the query does not name survive this way.
  Lwm2mAttributeUpdate update = {shortServerId, objectId, instanceId, resourceId, *record};
  // Any negative period held so far becomes -1, the one negative maximum that the period check
  // takes as no limit.
  if (update.values.pmin < 0) update.values.pmin = -1;
  if (update.values.pmax < 0) update.values.pmax = -1;
  int32_t answer = LWM2M_RESULT_CHANGED;
  for (int32_t k = 0; k < count && answer == LWM2M_RESULT_CHANGED; k++) {
    const Lwm2mAttributeCharacteristics *row = Lwm2mAttributes_GetAttributeCharacteristicsByKey(pairs[k].key);
    if (!row) {
      LWM2M_ERR("No write attribute matches query key: %s", pairs[k].key);
      answer = LWM2M_RESULT_BAD_REQUEST;
      break;
    }
    int32_t i = 0;
    float f = 0;
    if (pairs[k].value) {
      if (row->valueType == KiriResourceType_Integer && parse_int(pairs[k].value, &i) != 0) {
        LWM2M_ERR("Failed to parse integer value %s for write attribute: %s", pairs[k].value, pairs[k].key);
        answer = LWM2M_RESULT_BAD_REQUEST;
        break;
      }
      if (row->valueType == KiriResourceType_Float && parse_float(pairs[k].value, &f) != 0) {
        LWM2M_ERR("Failed to parse float value %s for write attribute: %s", pairs[k].value, pairs[k].key);
        answer = LWM2M_RESULT_BAD_REQUEST;
        break;
      }
    }
    set_value(update.values, row->code, i, f);
    // A key without a value clears its attribute: pmin=10&gt sets pmin to 10 and marks gt as not
    // set, leaving 0 in its field.
    update.values.set[row->code] = pairs[k].value != nullptr;
  }
  if (answer == LWM2M_RESULT_CHANGED) {
    // The rules between attributes are tested once all pairs are in, so it makes no difference
    // whether gt or lt comes first in the query.
    const int32_t rc = Lwm2mCore_UpdateAttributes(context, &update);
    if (rc != 0) {
      LWM2M_ERR("Failed update attributes info for /%d/%d/%d (%d). ERR %d", objectId, instanceId, resourceId,
                shortServerId, rc);
      // -101 stands for values that break a rule, which the server can correct by another request;
      // other codes are answered as internal errors.
      answer = rc == -101 ? LWM2M_RESULT_BAD_REQUEST : LWM2M_RESULT_INTERNAL;
    } else {
      // record points at the entry just updated, since the update looked up the same key in the
      // same store. A storing failure is logged at most, and -3 not even that; the new values hold
      // in memory and the answer remains CHANGED.
      const int32_t stored = Lwm2mCore_GetPort()->store_attributes(context, record);
      if (stored != 0 && stored != -3)
        LWM2M_INFO("Failed storing attributes info for /%d/%d/%d (%d). ERR %d", objectId, instanceId, resourceId,
                   shortServerId, stored);
    }
  }
  Lwm2mCore_FreeQueryPairs(pairs, count);
  return answer;
}
