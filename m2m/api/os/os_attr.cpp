// Attribute records and their builders, one table per object type.
//
// An attribute record belongs to the task that builds it and is not locked.
// It is created by item 0, destroyed by item 1 or consumed by the init call
// that turns it into a handle.
#include <cstdarg>
#include <cstring>

#include "os_internal.h"

namespace ymra_os {
namespace {

// What one type's setter accepts.
struct AttrType {
  // Stamped into the record at item 0 and compared on later calls, so a record of one type is
  // refused by another type's setter.
  uint32_t magic;
  uint32_t known;           // bit per item id 2..12
  uint32_t flag_items;      // items that store only whether the value is nonzero
  uint32_t unknown_result;  // 254, or 14 for the precise timer
  bool unknown_stops;       // the pool setter returns at once
  bool pool;                // item 1 frees only records the setter made
  bool precise;             // precise timer: ticks/microseconds items, item 1 rule
};

constexpr uint32_t bit(uint32_t i) { return 1u << i; }
// Mask of the ids lo to hi, both ends included: range(2, 4) sets bits 2, 3 and 4, which is 0x1C.
constexpr uint32_t range(uint32_t lo, uint32_t hi) {
  uint32_t m = 0;
  for (uint32_t i = lo; i <= hi; i++) m |= bit(i);
  return m;
}

constexpr AttrType kSem{YMRA_OS_SEM_ATTR_MAGIC, range(2, 7), bit(6), YMRA_OS_ERR_MAGIC, false, false, false};
constexpr AttrType kMtx{YMRA_OS_MTX_ATTR_MAGIC, range(2, 4), bit(4), YMRA_OS_ERR_MAGIC, false, false, false};
constexpr AttrType kEv{YMRA_OS_EV_ATTR_MAGIC, range(2, 3), 0, YMRA_OS_ERR_MAGIC, false, false, false};
constexpr AttrType kQ{YMRA_OS_Q_ATTR_MAGIC, range(2, 6), 0, YMRA_OS_ERR_MAGIC, false, false, false};
// Item 7 is left out on purpose of the mask: it gets the unknown-item result while the rest of the
// list is still applied.
constexpr AttrType kTmr{YMRA_OS_TMR_ATTR_MAGIC, range(2, 6) | bit(8) | bit(9), bit(8) | bit(9), YMRA_OS_ERR_MAGIC,
                        false, false, false};
constexpr AttrType kTask{YMRA_OS_TASK_ATTR_MAGIC, range(2, 9), bit(9), YMRA_OS_ERR_MAGIC, false, false, false};
constexpr AttrType kPool{YMRA_OS_POOL_ATTR_MAGIC, range(2, 7), 0, YMRA_OS_ERR_MAGIC, true, true, false};
constexpr AttrType kHwTmr{YMRA_HWTMR_ATTR_MAGIC, bit(4) | bit(5) | bit(6) | bit(8) | bit(9) | bit(10) | bit(12),
                          bit(9) | bit(10) | bit(12), YMRA_OS_ERR_PRECISE_ITEM, false, false, true};

constexpr uint32_t kTwoBits = 0x3;
constexpr uint32_t kSixteenBits = 0xFFFF;
// Floor in microseconds that both the item setter and ymra_hwTmr_setTimeout64 apply to a precise
// timeout.
constexpr uint64_t kMinPreciseUs = 100;

// Reduces a value to what the record stores. Flag items are tested first and become 0 or 1; a
// semaphore type of 7 is cut to 3, and a task priority of 0x10005 to 5. Other values, pointers
// included, pass unchanged.
uintptr_t field_value(const AttrType &t, uint32_t id, uintptr_t v) {
  if (t.flag_items & bit(id)) return v != 0;
  if (t.magic == YMRA_OS_SEM_ATTR_MAGIC && id == YMRA_OS_SEM_ATTR_TYPE) return v & kTwoBits;
  if (t.magic == YMRA_OS_POOL_ATTR_MAGIC && id == YMRA_OS_POOL_ATTR_KIND) return v & kTwoBits;
  if (t.magic == YMRA_OS_TASK_ATTR_MAGIC && id >= YMRA_OS_TASK_ATTR_PRIORITY && id <= YMRA_OS_TASK_ATTR_SLICE)
    return v & kSixteenBits;
  return v;
}

// Applies the pairs strictly in order and without rollback: when one fails, the items before it
// stay set. An unknown item does not end the list except for the pool type, so a nonzero result
// can come with a partly updated record.
YMRA_OS_RESULT_E set_attr(const AttrType &t, void **attr, uint8_t n, const YMRA_OS_ATTR_PAIR *pairs) {
  if (!attr) return YMRA_OS_ERR_NULL;
  if (n == 0) return YMRA_OS_SUCCESS;
  if (!pairs) return YMRA_OS_ERR_NULL;
  // A list that starts with item 0 may come with an uninitialised *attr, so the old value is not
  // examined. With another first item the record must already carry this type's magic.
  if (pairs[0].id != YMRA_OS_ATTR_CREATE) {
    if (const auto rc = t.pool ? check_magic(*attr, t.magic) : check_record(*attr, t.magic)) return rc;
  }
  YMRA_OS_RESULT_E result = YMRA_OS_SUCCESS;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t id = pairs[i].id;
    const uintptr_t v = pairs[i].value;
    if (id == YMRA_OS_ATTR_CREATE) {
      auto *rec = static_cast<AttrRecord *>(ymra_os_calloc(sizeof(AttrRecord)));
      if (!rec) return t.precise ? YMRA_OS_ERR_NULL : YMRA_OS_ERR_NO_MEMORY;
      rec->magic = t.magic;
      // Remembers that the memory came from here, so that item 1 frees it; a pool record without
      // this mark only has the caller's pointer cleared.
      if (t.pool) rec->flags |= kPoolAttrBySetter;
      *attr = rec;
      continue;
    }
    auto *rec = static_cast<AttrRecord *>(*attr);
    if (id == YMRA_OS_ATTR_DESTROY) {
      if (rec) {
        if (!t.pool || (rec->flags & kPoolAttrBySetter)) release_record(rec);
        *attr = nullptr;
      }
      // Item 1 has to be last. By the time this error is returned the record is already gone and
      // *attr is null; the items after it are not applied.
      if (i + 1 < n) return t.precise ? YMRA_OS_ERR_PRECISE_ITEM_LIST : YMRA_OS_ERR_NULL;
      continue;
    }
    if (!rec) return YMRA_OS_ERR_NULL;
    // The bound comes first, so an id outside the record never reaches the shift in bit() or the
    // index into field.
    if (id >= kAttrFields || !(t.known & bit(id))) {
      if (t.unknown_stops) return t.unknown_result;
      // Kept until the end: a later valid item is stored but does not turn the result back into
      // success.
      result = t.unknown_result;
      continue;
    }
    if (t.precise && id == YMRA_HWTMR_ATTR_TICKS) {
      // Zero ticks are refused and leave the earlier timeout in place, whereas zero microseconds
      // is accepted and raised to the minimum below.
      if (v == 0) {
        result = YMRA_OS_ERR_PRECISE_TIMEOUT;
        continue;
      }
      rec->usec = ymra_os_ticks2us(static_cast<uint32_t>(v));
    } else if (t.precise && id == YMRA_HWTMR_ATTR_USEC) {
      // Takes 32 bits only; a longer timeout has to be set with ymra_hwTmr_setTimeout64.
      rec->usec = static_cast<uint32_t>(v);
    }
    // Only usec is raised: an item of 40 microseconds gives usec 100, while its field still stores
    // 40.
    if (t.precise && (id == YMRA_HWTMR_ATTR_TICKS || id == YMRA_HWTMR_ATTR_USEC) && rec->usec < kMinPreciseUs)
      rec->usec = kMinPreciseUs;
    // Skips the general store below, which would overwrite an earlier 1 with 0.
    if (t.precise && id == YMRA_HWTMR_ATTR_FLAG12) {
      if (v) rec->field[id] = 1;  // set only, never cleared
      continue;
    }
    // Names are stored as pointers, so their text must stay valid until fill_names copies it.
    rec->field[id] = field_value(t, id, v);
    // Mirrors the kind into flags, replacing only the bits under kPoolKindMask.
    if (t.pool && id == YMRA_OS_POOL_ATTR_KIND)
      rec->flags = static_cast<uint8_t>((rec->flags & ~kPoolKindMask) | (v & kPoolKindMask));
  }
  return result;
}

// Turns the variable arguments into a temporary pair array for set_attr. The caller passes all ids
// first and then all values: for n = 2 the order is id0, id1, value0, value1. Values are read as
// uintptr_t, so a caller must pass them at that width, not as a plain int where the two differ.
YMRA_OS_RESULT_E build(const AttrType &t, void **attr, uint8_t n, va_list ap) {
  if (n == 0) return YMRA_OS_SUCCESS;
  auto *pairs = static_cast<YMRA_OS_ATTR_PAIR *>(ymra_os_calloc(n * sizeof(YMRA_OS_ATTR_PAIR)));
  if (!pairs) return t.precise ? YMRA_OS_ERR_NULL : YMRA_OS_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < n; i++) pairs[i].id = va_arg(ap, unsigned int);
  for (uint32_t i = 0; i < n; i++) pairs[i].value = va_arg(ap, uintptr_t);
  const YMRA_OS_RESULT_E rc = set_attr(t, attr, n, pairs);
  ymra_os_free(pairs);
  return rc;
}

}  // namespace

// Writes *out only on success; on an error the caller's pointer keeps its old value.
YMRA_OS_RESULT_E check_attr(void *const *attr, uint32_t magic, AttrRecord **out) {
  if (!attr || !*attr) return YMRA_OS_ERR_NULL;
  if (const auto rc = check_record(*attr, magic)) return rc;
  *out = static_cast<AttrRecord *>(*attr);
  return YMRA_OS_SUCCESS;
}

// Does no check of its own, so the handle must have passed check_attr first. Clearing the pointer
// keeps the caller from using the released record.
void consume_attr(void **attr) {
  release_record(*attr);
  *attr = nullptr;
}

// Clears the whole buffer first, so the result is terminated even when a long name is cut at
// kNameBytes - 1 characters. A null source gives an empty name.
void copy_name(char (&dst)[kNameBytes], uintptr_t src) {
  std::memset(dst, 0, kNameBytes);
  if (!src) return;
  const char *s = reinterpret_cast<const char *>(src);
  for (uint32_t i = 0; i + 1 < kNameBytes && s[i]; i++) dst[i] = s[i];
}

// user_name points into the header itself, at uname or, without a user name, at name. A header
// copied bytewise to another place would still point into the old one.
void fill_names(Header &h, const AttrRecord &a) {
  copy_name(h.name, a.field[YMRA_OS_ATTR_NAME]);
  if (a.field[YMRA_OS_ATTR_USER_NAME]) {
    copy_name(h.uname, a.field[YMRA_OS_ATTR_USER_NAME]);
    h.user_name = h.uname;
  } else {
    h.user_name = h.name;
  }
}

}  // namespace ymra_os

using namespace ymra_os;

// Both entry points end in set_attr: one takes a ready pair array, the other collects its
// arguments through build.
#define YMRA_OS_SETTERS(setter, builder, type)                                             \
  YMRA_OS_RESULT_E setter(void **attr, uint8_t n, const YMRA_OS_ATTR_PAIR *pairs) {       \
    return set_attr(type, attr, n, pairs);                                                 \
  }                                                                                        \
  YMRA_OS_RESULT_E builder(void **attr, uint8_t n, ...) {                                  \
    va_list ap;                                                                            \
    va_start(ap, n);                                                                       \
    const YMRA_OS_RESULT_E rc = build(type, attr, n, ap);                                  \
    va_end(ap);                                                                            \
    return rc;                                                                             \
  }

// The public prototypes put the count, a uint8_t, before the variable
// part; it travels in a full argument register on this ABI, so va_start
// after it is sound here, which clang cannot know.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
extern "C" {
YMRA_OS_SETTERS(ymra_os_sem_setAttr, ymra_os_sem_setAttrItem, kSem)
YMRA_OS_SETTERS(ymra_os_mtx_setAttr, ymra_os_mtx_setAttrItem, kMtx)
YMRA_OS_SETTERS(ymra_os_ev_setAttr, ymra_os_ev_setAttrItem, kEv)
YMRA_OS_SETTERS(ymra_os_q_setAttr, ymra_os_q_setAttrItem, kQ)
YMRA_OS_SETTERS(ymra_os_tmr_setAttr, ymra_os_tmr_setAttrItem, kTmr)
YMRA_OS_SETTERS(ymra_os_task_setAttr, ymra_os_taskSetAttrItem, kTask)
YMRA_OS_SETTERS(ymra_os_memPool_setAttr, ymra_os_memPool_setAttrItem, kPool)
YMRA_OS_SETTERS(ymra_hwTmr_setAttr, ymra_hwTmr_setAttrItem, kHwTmr)
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

YMRA_OS_RESULT_E ymra_hwTmr_setTimeout64(YMRA_HWTMR_ATTR_HANDLE attr, uint64_t usec) {
  // Whatever the record check reports is answered with this one code, so the caller cannot tell a
  // null record from a wrong one.
  if (check_record(attr, YMRA_HWTMR_ATTR_MAGIC) != YMRA_OS_SUCCESS) return YMRA_OS_ERR_NO_MEMORY;
  static_cast<AttrRecord *>(attr)->usec = usec < kMinPreciseUs ? kMinPreciseUs : usec;
  return YMRA_OS_SUCCESS;
}

// Returns 0 for a bad record, a value the setters never store because they raise timeouts to 100.
uint64_t ymra_hwTmr_attrTimeout(YMRA_HWTMR_ATTR_HANDLE attr) {
  if (check_record(attr, YMRA_HWTMR_ATTR_MAGIC) != YMRA_OS_SUCCESS) return 0;
  return static_cast<AttrRecord *>(attr)->usec;
}
}
