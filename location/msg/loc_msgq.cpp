// The location engine's list and message queue, and the wait and status
// routines beside them.
#include "loc_msgq.h"

#include <new>

#include "zelt.h"

namespace {

// Lets 0 and the codes -2 to -5 through and turns anything else into the general failure: -4 stays
// -4, while 1 or -9 becomes -1.
int32_t to_queue_result(int32_t list_result) {
  return list_result == 0 || (list_result <= -2 && list_result >= -5) ? list_result : -1;
}

// Counter ticks of the 19.2 MHz system counter per kernel tick (10 ms).
constexpr uint64_t kCounterHz = 19200000ull;

}  // namespace

extern "C" int32_t loc_list_create(loc_list **out) {
  if (out == nullptr) return eMSG_Q_INVALID_PARAMETER;
  *out = new (std::nothrow) loc_list{nullptr, nullptr};
  return *out ? eMSG_Q_SUCCESS : eMSG_Q_FAILURE_GENERAL;
}

// The list owns the data only on success; after an error the caller still has to free it. The
// release function is kept per node, so one list can hold data of different kinds.
extern "C" int32_t loc_list_add(loc_list *list, void *data, loc_release_fn release) {
  if (list == nullptr) return eMSG_Q_INVALID_HANDLE;
  if (data == nullptr) return eMSG_Q_INVALID_PARAMETER;
  auto *node = new (std::nothrow) loc_list_node{list->tail, nullptr, data, release};
  if (node == nullptr) return eMSG_Q_FAILURE_GENERAL;
  if (list->tail) list->tail->next = node;
  else list->head = node;
  list->tail = node;
  return eMSG_Q_SUCCESS;
}

// Three outcomes: 1 empty, 0 not empty, negative for a null list. Compare with 1, since a plain
// truth test would take the error for an empty list.
extern "C" int32_t loc_list_empty(const loc_list *list) {
  if (list == nullptr) return eMSG_Q_INVALID_HANDLE;
  return list->tail == nullptr ? 1 : 0;
}

// Hands the data to the caller without calling its release function; from here on the caller frees
// it.
extern "C" int32_t loc_list_remove_first(loc_list *list, void **data) {
  if (list == nullptr) return eMSG_Q_INVALID_HANDLE;
  if (data == nullptr) return eMSG_Q_INVALID_PARAMETER;
  loc_list_node *node = list->head;
  if (node == nullptr) return eMSG_Q_UNAVAILABLE_RESOURCE;
  list->head = node->next;
  // Taking the last node must clear the tail too: loc_list_empty looks at the tail, and
  // loc_list_add would otherwise link behind a freed node.
  if (list->head) list->head->prev = nullptr;
  else list->tail = nullptr;
  *data = node->data;
  delete node;
  return eMSG_Q_SUCCESS;
}

extern "C" int32_t loc_list_flush(loc_list *list) {
  if (list == nullptr) return eMSG_Q_INVALID_HANDLE;
  // Walks from tail to head, so the newest data is released first. Data added without a release
  // function is left alone and only its node is freed.
  loc_list_node *node = list->tail;
  while (node) {
    loc_list_node *prev = node->prev;
    if (node->release) node->release(node->data);
    delete node;
    node = prev;
  }
  list->head = list->tail = nullptr;
  return eMSG_Q_SUCCESS;
}

extern "C" int32_t loc_list_destroy(loc_list **list) {
  if (list == nullptr || *list == nullptr) return eMSG_Q_INVALID_HANDLE;
  loc_list_flush(*list);
  delete *list;
  *list = nullptr;
  return eMSG_Q_SUCCESS;
}

extern "C" int32_t loc_msgq_create(loc_msg_queue **out) {
  if (out == nullptr) return eMSG_Q_INVALID_PARAMETER;
  *out = nullptr;
  auto *q = new (std::nothrow) loc_msg_queue{};
  if (q == nullptr) return eMSG_Q_FAILURE_GENERAL;
  if (loc_list_create(&q->list) != 0) {
    delete q;
    return eMSG_Q_FAILURE_GENERAL;
  }
  // Each failure from here on undoes the earlier steps in reverse, and the caller's pointer stays
  // null until everything is ready.
  if (zelt_pimutex_init(&q->mutex) != ZELT_EOK) {
    loc_list_destroy(&q->list);
    delete q;
    return eMSG_Q_FAILURE_GENERAL;
  }
  if (zelt_sem_init(&q->cond) != ZELT_EOK) {
    zelt_pimutex_destroy(&q->mutex);
    loc_list_destroy(&q->list);
    delete q;
    return eMSG_Q_FAILURE_GENERAL;
  }
  *out = q;
  return eMSG_Q_SUCCESS;
}

extern "C" int32_t loc_msgq_send(loc_msg_queue *q, void *data, loc_release_fn release) {
  if (q == nullptr) return eMSG_Q_INVALID_HANDLE;
  if (data == nullptr) return eMSG_Q_INVALID_PARAMETER;
  zelt_pimutex_lock(&q->mutex);
  // Once unblocked, the queue takes nothing more. As with any failed send, the data remains the
  // caller's, which is why MsgTask::post deletes the message itself.
  if (q->unblocked) {
    zelt_pimutex_unlock(&q->mutex);
    return eMSG_Q_UNAVAILABLE_RESOURCE;
  }
  const int32_t rc = loc_list_add(q->list, data, release);
  zelt_cond_signal(&q->cond);
  zelt_pimutex_unlock(&q->mutex);
  return to_queue_result(rc);
}

extern "C" int32_t loc_msgq_receive(loc_msg_queue *q, void **data) {
  if (q == nullptr) return eMSG_Q_INVALID_HANDLE;
  if (data == nullptr) return eMSG_Q_INVALID_PARAMETER;
  zelt_pimutex_lock(&q->mutex);
  // Entries may still be queued at this point; they are left for the flush or the destroy to
  // release.
  if (q->unblocked) {
    zelt_pimutex_unlock(&q->mutex);
    return eMSG_Q_UNAVAILABLE_RESOURCE;
  }
  // A wake-up does not prove there is an entry: the signal is sent even if the add failed, and
  // another receiver may have taken it. An unblock during the wait ends the loop, and an empty
  // list then gives eMSG_Q_UNAVAILABLE_RESOURCE.
  while (loc_list_empty(q->list) == 1 && q->unblocked == 0) {
    if (zelt_cond_wait(&q->cond, &q->mutex) != ZELT_EOK) return eMSG_Q_FAILURE_GENERAL;
  }
  const int32_t rc = loc_list_remove_first(q->list, data);
  zelt_pimutex_unlock(&q->mutex);
  return to_queue_result(rc);
}

extern "C" int32_t loc_msgq_flush(loc_msg_queue *q) {
  if (q == nullptr) return eMSG_Q_INVALID_HANDLE;
  zelt_pimutex_lock(&q->mutex);
  // The release functions run with the queue's mutex held. Flushing does not change the unblocked
  // state.
  const int32_t rc = loc_list_flush(q->list);
  zelt_pimutex_unlock(&q->mutex);
  return to_queue_result(rc);
}

extern "C" int32_t loc_msgq_unblock(loc_msg_queue *q) {
  if (q == nullptr) return eMSG_Q_INVALID_HANDLE;
  zelt_pimutex_lock(&q->mutex);
  // Lasts for the queue's life, as no routine here reopens it. The broadcast wakes every waiting
  // receiver, where a signal is meant for one.
  q->unblocked = 1;
  zelt_cond_broadcast(&q->cond);
  zelt_pimutex_unlock(&q->mutex);
  return eMSG_Q_SUCCESS;
}

// Takes no lock, so no other thread may still be using the queue; MsgTask stops its thread first.
extern "C" int32_t loc_msgq_destroy(loc_msg_queue **q) {
  if (q == nullptr || *q == nullptr) return eMSG_Q_INVALID_HANDLE;
  loc_list_destroy(&(*q)->list);
  zelt_pimutex_destroy(&(*q)->mutex);
  zelt_cond_destroy(&(*q)->cond);
  (*q)->unblocked = 0;
  delete *q;
  *q = nullptr;
  return eMSG_Q_SUCCESS;
}

extern "C" int32_t loc_cond_timedwait_sec(zelt_cond *cond, zelt_mutex_t *mutex, uint32_t seconds) {
  // The product needs 64 bits: 224 seconds is already 4300800000 ticks, more than 32 bits hold.
  const uint64_t ticks = static_cast<uint64_t>(seconds) * kCounterHz;
  // A wait that ends without the condition (time-out or error) comes back
  // without the mutex: take it again so the caller's unlock stays paired.
  if (zelt_cond_wait_timed64(cond, mutex, ticks) != ZELT_EOK) zelt_pimutex_lock(mutex);
  // The result does not tell a time-out from a wake-up, so the caller has to test its own
  // condition again, with the mutex held.
  return 0;
}

// Rounds up: 0 gives 0, 1000 gives 1 and 1001 gives 2. Adding the remainder's second after the
// division avoids the wrap that adding 999 first would cause near the top of the range.
extern "C" uint32_t loc_timeout_ms_to_sec(uint32_t ms) { return ms / 1000u + (ms % 1000u ? 1u : 0u); }

extern "C" int32_t loc_thread_join(zelt_thread_t thread) {
  int status = 0;
  zelt_thread_join(thread, &status);
  return 0;
}

extern "C" uint32_t loc_client_error_status(int32_t) { return LOC_CLIENT_TRANSPORT_ERROR; }

extern "C" uint32_t loc_client_response_status(uint32_t result, uint32_t error) {
  // The error code counts only when the result is not 0: (0, 48) is a success, (1, 48) an invalid
  // parameter.
  if (result == 0) return LOC_CLIENT_SUCCESS;
  switch (error) {
    case 1:
    case 48: return LOC_CLIENT_INVALID_PARAMETER;
    case 23: return LOC_CLIENT_NO_MEMORY;
    case 94: return LOC_CLIENT_UNSUPPORTED;
    default: return LOC_CLIENT_FAILURE;
  }
}
