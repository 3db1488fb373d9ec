// Semaphores, mutexes, event groups and message queues of the OS layer.
//
// Each handle holds its kernel object inside its own record; the kernel
// object serialises its operations. A handle is valid exactly while its
// magic word is in place: a deinit clears it before the record is freed.
#include <cstring>
#include <new>

#include "os_internal.h"

namespace ymra_os {
namespace {

// SemRecord::flags packs two things: the low two bits hold the semaphore type and bit 2 the
// prioritise choice. A type of 2 with prioritise on is stored as 2 | 4 = 6.
constexpr uint8_t kSemTypeMask = 0x03;
constexpr uint8_t kSemPrioritiseBit = 0x04;
// Added to the allocation only. For an area size of 100 the layer allocates 104 bytes and still
// tells the kernel 100.
constexpr uint32_t kQueueAreaSlack = 4;
constexpr uint32_t kWordBytes = 4;

// Hands back a zeroed, value-initialised record, or null with the reason in *rc. The caller sets
// the magic word itself, and only once the kernel object exists, so a half-built record never
// passes as a handle.
template <typename R>
R *new_record(YMRA_OS_RESULT_E *rc) {
  void *mem = ymra_os_calloc(sizeof(R));
  if (!mem) {
    *rc = YMRA_OS_ERR_NO_MEMORY;
    return nullptr;
  }
  *rc = YMRA_OS_SUCCESS;
  return new (mem) R{};
}

// Gives a semaphore unless the count has reached the ceiling. The check and
// the give run with interrupts off, so no other task gives in between.
rtos_status ceiling_put(rtos_semaphore *s, uint32_t ceiling) {
  // The previous posture is saved and put back, rather than interrupts simply being enabled, so a
  // caller that already had them off keeps them off.
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  rtos_status st = YMRA_OS_ERR_CEILING;
  // With a ceiling of 1, a count of 0 lets the give through and a count of 1 returns
  // YMRA_OS_ERR_CEILING with the count unchanged.
  if (s->count < ceiling) st = rtos_semaphore_put(s);
  rtos_interrupt_control(posture);
  return st;
}

}  // namespace
}  // namespace ymra_os

using namespace ymra_os;

extern "C" {

/* ---- semaphores ---- */
YMRA_OS_RESULT_E ymra_os_sem_init(YMRA_OS_SEM_HANDLE *handle, YMRA_OS_SEM_ATTR_HANDLE *attr) {
  if (!handle || !attr) return YMRA_OS_ERR_NULL;
  *handle = nullptr;
  AttrRecord *a = nullptr;
  // This form, used throughout the layer, relies on YMRA_OS_SUCCESS being zero: any other result
  // is true and is returned at once.
  if (const auto rc = check_attr(attr, YMRA_OS_SEM_ATTR_MAGIC, &a)) return rc;
  YMRA_OS_RESULT_E rc;
  auto *r = new_record<SemRecord>(&rc);
  if (!r) return rc;
  fill_names(r->h, *a);
  // The type is cut to two bits so that it cannot spill into the prioritise bit, and any non-zero
  // prioritise value becomes that one bit.
  r->flags = static_cast<uint8_t>((a->field[YMRA_OS_SEM_ATTR_TYPE] & kSemTypeMask) |
                                  (a->field[YMRA_OS_SEM_ATTR_PRIORITISE] ? kSemPrioritiseBit : 0));
  r->ceiling = static_cast<uint32_t>(a->field[YMRA_OS_SEM_ATTR_CEILING]);
  r->h.kcb = &r->sem;
  const rtos_status st =
      rtos_semaphore_create(&r->sem, r->h.name, static_cast<uint32_t>(a->field[YMRA_OS_SEM_ATTR_INITIAL]));
  // Kernel status codes are passed to the caller as they are. On this path the attribute record
  // has not been consumed, so it still belongs to the caller, who must destroy it or try again.
  if (st != RTOS_SUCCESS) {
    ymra_os_free(r);
    return st;
  }
  r->h.magic = YMRA_OS_SEM_MAGIC;
  // Consumed only when the init can no longer fail. Nothing may read through a after this point.
  consume_attr(attr);
  *handle = r;
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_sem_get(YMRA_OS_SEM_HANDLE handle, uint32_t timeout_ticks) {
  if (const auto rc = check_record(handle, YMRA_OS_SEM_MAGIC)) return rc;
  return rtos_semaphore_get(&static_cast<SemRecord *>(handle)->sem, timeout_ticks);
}

YMRA_OS_RESULT_E ymra_os_sem_put(YMRA_OS_SEM_HANDLE handle) {
  if (const auto rc = check_record(handle, YMRA_OS_SEM_MAGIC)) return rc;
  auto *r = static_cast<SemRecord *>(handle);
  // The reordering has to come before the give, because the give is what picks the waiter to wake.
  // Its status is not looked at.
  if (r->flags & kSemPrioritiseBit) rtos_semaphore_prioritize(&r->sem);
  // Only the binary and ceiling types are limited. Any other type value takes the default branch
  // and gives without an upper bound of this layer.
  switch (r->flags & kSemTypeMask) {
    case YMRA_OS_SEM_BINARY: return ceiling_put(&r->sem, 1);
    case YMRA_OS_SEM_CEILING: return ceiling_put(&r->sem, r->ceiling);
    default: return rtos_semaphore_put(&r->sem);
  }
}

// Answers a single item, the current count. The buffer must hold at least 4 bytes, and exactly 4
// are written even if size is larger. The count is a snapshot that another task may change before
// the caller looks at it; the memcpy lets out have any alignment.
YMRA_OS_RESULT_E ymra_os_sem_getItem(YMRA_OS_SEM_HANDLE handle, uint32_t item, void *out, uint32_t size) {
  if (const auto rc = check_record(handle, YMRA_OS_SEM_MAGIC)) return rc;
  if (!out) return YMRA_OS_ERR_NULL;
  if (item != YMRA_OS_SEM_ITEM_COUNT || size < sizeof(uint32_t)) return YMRA_OS_ERR_MAGIC;
  const uint32_t count = static_cast<SemRecord *>(handle)->sem.count;
  std::memcpy(out, &count, sizeof count);
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_sem_deinit(YMRA_OS_SEM_HANDLE handle) {
  if (const auto rc = check_record(handle, YMRA_OS_SEM_MAGIC)) return rc;
  auto *r = static_cast<SemRecord *>(handle);
  // The kernel object goes first. If the kernel refuses, the record and its magic word are left as
  // they were, and the handle stays usable. The other deinits here follow the same order.
  const rtos_status st = rtos_semaphore_delete(&r->sem);
  if (st != RTOS_SUCCESS) return st;
  release_record(r);
  return YMRA_OS_SUCCESS;
}

/* ---- mutexes ---- */
YMRA_OS_RESULT_E ymra_os_mtx_init(YMRA_OS_MTX_HANDLE *handle, YMRA_OS_MTX_ATTR_HANDLE *attr) {
  if (!handle || !attr) return YMRA_OS_ERR_NULL;
  *handle = nullptr;
  AttrRecord *a = nullptr;
  if (const auto rc = check_attr(attr, YMRA_OS_MTX_ATTR_MAGIC, &a)) return rc;
  YMRA_OS_RESULT_E rc;
  auto *r = new_record<MtxRecord>(&rc);
  if (!r) return rc;
  fill_names(r->h, *a);
  // Any non-zero attribute is reduced to 1, and the same flag then picks the kernel's inheritance
  // option, so the record and the kernel object agree.
  r->flags = a->field[YMRA_OS_MTX_ATTR_INHERIT] ? 1 : 0;
  r->h.kcb = &r->mtx;
  const rtos_status st = rtos_mutex_create(&r->mtx, r->h.name, r->flags ? RTOS_INHERIT : RTOS_NO_INHERIT);
  if (st != RTOS_SUCCESS) {
    ymra_os_free(r);
    return st;
  }
  r->h.magic = YMRA_OS_MTX_MAGIC;
  consume_attr(attr);
  *handle = r;
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_mtx_get(YMRA_OS_MTX_HANDLE handle, uint32_t timeout_ticks) {
  if (const auto rc = check_record(handle, YMRA_OS_MTX_MAGIC)) return rc;
  return rtos_mutex_get(&static_cast<MtxRecord *>(handle)->mtx, timeout_ticks);
}

YMRA_OS_RESULT_E ymra_os_mtx_put(YMRA_OS_MTX_HANDLE handle) {
  if (const auto rc = check_record(handle, YMRA_OS_MTX_MAGIC)) return rc;
  // Ownership is not tested here; whatever the kernel answers to the put is what the caller gets.
  return rtos_mutex_put(&static_cast<MtxRecord *>(handle)->mtx);
}

YMRA_OS_RESULT_E ymra_os_mtx_deinit(YMRA_OS_MTX_HANDLE handle) {
  if (const auto rc = check_record(handle, YMRA_OS_MTX_MAGIC)) return rc;
  auto *r = static_cast<MtxRecord *>(handle);
  const rtos_status st = rtos_mutex_delete(&r->mtx);
  if (st != RTOS_SUCCESS) return st;
  release_record(r);
  return YMRA_OS_SUCCESS;
}

/* ---- event groups ---- */
YMRA_OS_RESULT_E ymra_os_ev_init(YMRA_OS_EV_HANDLE *handle, YMRA_OS_EV_ATTR_HANDLE *attr) {
  if (!handle || !attr) return YMRA_OS_ERR_NULL;
  *handle = nullptr;
  AttrRecord *a = nullptr;
  if (const auto rc = check_attr(attr, YMRA_OS_EV_ATTR_MAGIC, &a)) return rc;
  YMRA_OS_RESULT_E rc;
  auto *r = new_record<EvRecord>(&rc);
  if (!r) return rc;
  fill_names(r->h, *a);
  r->h.kcb = &r->ev;
  const rtos_status st = rtos_event_flags_create(&r->ev, r->h.name);
  if (st != RTOS_SUCCESS) {
    ymra_os_free(r);
    return st;
  }
  r->h.magic = YMRA_OS_EV_MAGIC;
  consume_attr(attr);
  *handle = r;
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_ev_set(YMRA_OS_EV_HANDLE handle, uint32_t bits, uint32_t mode) {
  if (const auto rc = check_record(handle, YMRA_OS_EV_MAGIC)) return rc;
  auto *g = &static_cast<EvRecord *>(handle)->ev;
  // Clearing ANDs the group with the inverted bits: with flags 0b1011, clearing 0b0010 leaves
  // 0b1001. Any mode other than YMRA_OS_EV_CLEAR sets bits.
  if (mode == YMRA_OS_EV_CLEAR) return rtos_event_flags_set(g, ~bits, RTOS_FLAGS_AND);
  return rtos_event_flags_set(g, bits, RTOS_FLAGS_OR);
}

YMRA_OS_RESULT_E ymra_os_ev_get(YMRA_OS_EV_HANDLE handle, uint32_t requested, uint32_t option,
                                uint32_t *received, uint32_t timeout_ticks) {
  if (const auto rc = check_record(handle, YMRA_OS_EV_MAGIC)) return rc;
  // The option and the timeout go to the kernel untranslated, so callers must use the kernel's own
  // values.
  return rtos_event_flags_get(&static_cast<EvRecord *>(handle)->ev, requested, option, received, timeout_ticks);
}

YMRA_OS_RESULT_E ymra_os_ev_deinit(YMRA_OS_EV_HANDLE handle) {
  if (const auto rc = check_record(handle, YMRA_OS_EV_MAGIC)) return rc;
  auto *r = static_cast<EvRecord *>(handle);
  const rtos_status st = rtos_event_flags_delete(&r->ev);
  if (st != RTOS_SUCCESS) return st;
  release_record(r);
  return YMRA_OS_SUCCESS;
}

/* ---- queues ---- */
YMRA_OS_RESULT_E ymra_os_q_init(YMRA_OS_Q_HANDLE *handle, YMRA_OS_Q_ATTR_HANDLE *attr) {
  if (!handle || !attr) return YMRA_OS_ERR_NULL;
  *handle = nullptr;
  AttrRecord *a = nullptr;
  if (const auto rc = check_attr(attr, YMRA_OS_Q_ATTR_MAGIC, &a)) return rc;
  void *area = reinterpret_cast<void *>(a->field[YMRA_OS_Q_ATTR_AREA]);
  const uint32_t area_size = static_cast<uint32_t>(a->field[YMRA_OS_Q_ATTR_AREA_SIZE]);
  // Without an area there must be a size to allocate one. This is settled before anything is
  // allocated, so there is nothing to undo.
  if (!area && area_size == 0) return YMRA_OS_ERR_MAGIC;
  YMRA_OS_RESULT_E rc;
  auto *r = new_record<QRecord>(&rc);
  if (!r) return rc;
  if (!area) {
    area = ymra_os_calloc(area_size + kQueueAreaSlack);
    if (!area) {
      ymra_os_free(r);
      return YMRA_OS_ERR_NO_MEMORY;
    }
    // Set only for an area allocated here. It stays null for a caller's area, which is how the
    // failure path and the deinit know to leave that memory to the caller.
    r->owned_area = area;
  }
  fill_names(r->h, *a);
  r->msg_words = static_cast<uint32_t>(a->field[YMRA_OS_Q_ATTR_MSG_WORDS]);
  r->h.kcb = &r->q;
  // The kernel uses the area for as long as the queue exists, so an area supplied by the caller
  // must outlive the handle.
  const rtos_status st = rtos_queue_create(&r->q, r->h.name, r->msg_words, area, area_size);
  if (st != RTOS_SUCCESS) {
    ymra_os_free(r->owned_area);
    ymra_os_free(r);
    return st;
  }
  r->h.magic = YMRA_OS_Q_MAGIC;
  consume_attr(attr);
  *handle = r;
  return YMRA_OS_SUCCESS;
}

// No length is passed: the message size was fixed at init, so msg must point to at least
// ymra_os_q_msg_bytes(handle) bytes. A non-zero front places the message ahead of those already
// waiting.
YMRA_OS_RESULT_E ymra_os_q_tx(YMRA_OS_Q_HANDLE handle, const void *msg, uint32_t timeout_ticks, uint8_t front) {
  if (const auto rc = check_record(handle, YMRA_OS_Q_MAGIC)) return rc;
  if (!msg) return YMRA_OS_ERR_NULL;
  auto *q = &static_cast<QRecord *>(handle)->q;
  return front ? rtos_queue_front_send(q, msg, timeout_ticks) : rtos_queue_send(q, msg, timeout_ticks);
}

YMRA_OS_RESULT_E ymra_os_q_rx(YMRA_OS_Q_HANDLE handle, void *msg, uint32_t timeout_ticks) {
  if (const auto rc = check_record(handle, YMRA_OS_Q_MAGIC)) return rc;
  // The buffer must have room for a whole message, since the kernel is not told how large it is.
  if (!msg) return YMRA_OS_ERR_NULL;
  return rtos_queue_receive(&static_cast<QRecord *>(handle)->q, msg, timeout_ticks);
}

// A queue of 4-word messages gives 16. A bad handle gives 0, as there is no other way to report an
// error here.
uint32_t ymra_os_q_msg_bytes(YMRA_OS_Q_HANDLE handle) {
  if (check_record(handle, YMRA_OS_Q_MAGIC) != YMRA_OS_SUCCESS) return 0;
  return static_cast<QRecord *>(handle)->msg_words * kWordBytes;
}

YMRA_OS_RESULT_E ymra_os_q_deinit(YMRA_OS_Q_HANDLE handle) {
  if (const auto rc = check_record(handle, YMRA_OS_Q_MAGIC)) return rc;
  auto *r = static_cast<QRecord *>(handle);
  const rtos_status st = rtos_queue_delete(&r->q);
  if (st != RTOS_SUCCESS) return st;
  // Read out before the record is released, because the pointer lives in the record. The area
  // itself is freed last, after the kernel has let go of the queue.
  void *area = r->owned_area;
  release_record(r);
  ymra_os_free(area);
  return YMRA_OS_SUCCESS;
}

}  // extern "C"
