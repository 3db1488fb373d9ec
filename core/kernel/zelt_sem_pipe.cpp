// Kernel-layer counting semaphores (with a condition-variable style wait
// under a mutex) and pipes (fixed-size message queues).
//
// Ownership: a semaphore object is the caller's; its created word is 1
// while the kernel semaphore exists. A pipe is allocated by zelt_pipe_create
// from the default heap together with its element storage and is freed by
// zelt_pipe_delete.
//
// Pipe elements: the kernel queue carries whole 32-bit words (1 to 64). An
// element whose size is not a whole number of words is carried in the next
// whole number of words and copied in and out through a word buffer at its
// exact size, so no byte of it is lost and no caller buffer is read or
// written past the element size. This bounds the element size at 256 bytes.
#include <cstdlib>
#include <cstring>

#include "memheap.h"
#include "zelt.h"
#include "zelt_internal.h"

struct zelt_pipe_obj {
  rtos_queue queue;
  void *storage;
  uint32_t element_size;  // bytes, as the caller gave it
  uint32_t words;         // kernel message size
};

namespace {

const char kSemName[] = "csem";
const char kPipeName[] = "zelt_pipe";
constexpr uint32_t kMaxMessageWords = ZELT_PIPE_MAX_ELEMENT / 4;
constexpr uint32_t kCreated = 1;

// A word buffer is needed when the element is not whole words or the
// caller's buffer is not word-aligned.
bool needs_bounce(const zelt_pipe_obj *p, const void *buf) {
  return (p->element_size % 4) != 0 || (reinterpret_cast<uintptr_t>(buf) % alignof(uint32_t)) != 0;
}

int pipe_send(zelt_pipe_t p, const void *element, uint32_t ticks, int full_code) {
  if (p == nullptr || element == nullptr) return ZELT_EINVALID;
  uint32_t bounce[kMaxMessageWords];
  const void *msg = element;
  if (needs_bounce(p, element)) {
    std::memset(bounce, 0, p->words * 4);
    std::memcpy(bounce, element, p->element_size);
    msg = bounce;
  }
  const rtos_status st = rtos_queue_send(&p->queue, msg, ticks);
  if (st == RTOS_SUCCESS) return ZELT_EOK;
  return st == RTOS_QUEUE_FULL ? full_code : ZELT_EFATAL;
}

int pipe_receive(zelt_pipe_t p, void *buffer, uint32_t ticks) {
  if (p == nullptr || buffer == nullptr) return ZELT_EINVALID;
  uint32_t bounce[kMaxMessageWords];
  const bool bounced = needs_bounce(p, buffer);
  const rtos_status st = rtos_queue_receive(&p->queue, bounced ? bounce : buffer, ticks);
  if (st == RTOS_SUCCESS) {
    if (bounced) std::memcpy(buffer, bounce, p->element_size);
    return ZELT_EOK;
  }
  return st == RTOS_QUEUE_EMPTY ? ZELT_ETIMEOUT : ZELT_EFATAL;
}

}  // namespace

// ---- semaphores -------------------------------------------------------------

extern "C" int zelt_sem_init(zelt_sem_t *s) {
  if (s == nullptr || s->created == kCreated) return ZELT_EINVALID;
  if (rtos_semaphore_create(&s->s, kSemName, 0) != RTOS_SUCCESS) return ZELT_EFATAL;
  s->created = kCreated;
  return ZELT_EOK;
}

extern "C" int zelt_sem_signal(zelt_sem_t *s) {
  if (s == nullptr || s->created != kCreated) return ZELT_EINVALID;
  // The most urgent waiter gets the count, not the longest-waiting one.
  if (rtos_semaphore_prioritize(&s->s) != RTOS_SUCCESS) return ZELT_EFATAL;
  return rtos_semaphore_put(&s->s) == RTOS_SUCCESS ? ZELT_EOK : ZELT_EFATAL;
}

extern "C" int zelt_sem_release(zelt_sem_t *s) { return zelt_sem_signal(s); }

extern "C" int zelt_sem_destroy(zelt_sem_t *s) {
  if (s == nullptr || s->created != kCreated) return ZELT_EINVALID;
  s->created = 0;
  return rtos_semaphore_delete(&s->s) == RTOS_SUCCESS ? ZELT_EOK : ZELT_EFATAL;
}

namespace {

// The wait of a condition: the mutex given up and the semaphore taken as
// one step, then the mutex taken again. kernel_ticks is the semaphore's
// wait (RTOS_WAIT_FOREVER, or ticks with the non-deferrable bit).
int cond_wait(zelt_sem_t *s, zelt_mutex_t *m, uint32_t kernel_ticks) {
  if (s == nullptr || m == nullptr || s->created != kCreated) return ZELT_EINVALID;
  rtos_thread *self = rtos_thread_identify();
  if (self == nullptr) return ZELT_EFATAL;
  // Threshold 0: no other thread runs between the release of the mutex and
  // the start of the wait, so a signal sent under the mutex cannot be missed.
  uint32_t old_threshold = 0;
  if (rtos_thread_preemption_change(self, 0, &old_threshold) != RTOS_SUCCESS) return ZELT_EFATAL;
  uint32_t ignored = 0;
  // A caller that does not hold the mutex must not come back owning it.
  if (rtos_mutex_put(&m->m) != RTOS_SUCCESS) {
    rtos_thread_preemption_change(self, old_threshold, &ignored);
    return ZELT_EFATAL;
  }
  const rtos_status got = rtos_semaphore_get(&s->s, kernel_ticks);
  rtos_thread_preemption_change(self, old_threshold, &ignored);
  // A timeout returns without the mutex: the caller knows it does not hold it.
  if (got != RTOS_SUCCESS) return ZELT_EFATAL;
  if (rtos_semaphore_prioritize(&s->s) != RTOS_SUCCESS) return ZELT_EFATAL;
  return rtos_mutex_get(&m->m, RTOS_WAIT_FOREVER) == RTOS_SUCCESS ? ZELT_EOK : ZELT_EFATAL;
}

uint32_t waiters(zelt_sem_t *s) {
  uint32_t n = 0;
  rtos_semaphore_info(&s->s, nullptr, &n);
  return n;
}

}  // namespace

extern "C" int zelt_sem_wait_mutex(zelt_sem_t *s, zelt_mutex_t *m) { return cond_wait(s, m, RTOS_WAIT_FOREVER); }

// ---- conditions ---------------------------------------------------------------
// A condition is a semaphore whose puts are only made for threads that
// already wait: a signal nobody waits for is lost, so callers test their
// predicate under the mutex before they wait.

extern "C" int zelt_cond_wait(zelt_cond *c, zelt_mutex_t *m) { return cond_wait(c, m, RTOS_WAIT_FOREVER); }

extern "C" int zelt_cond_wait_timed(zelt_cond *c, zelt_mutex_t *m, uint32_t timeout) {
  return cond_wait(c, m, zelt_timetick_to_kernel_ticks(timeout));
}

extern "C" int zelt_cond_wait_timed_ext(zelt_cond *c, zelt_mutex_t *m, uint32_t timeout) {
  return cond_wait(c, m, zelt_timetick_to_kernel_ticks_nondeferrable(timeout));
}

extern "C" int zelt_cond_wait_timed64(zelt_cond *c, zelt_mutex_t *m, uint64_t timeout) {
  uint64_t ticks = timeout / ZELT_TICKS_PER_KERNEL_TICK;
  if (timeout % ZELT_TICKS_PER_KERNEL_TICK >= ZELT_TICKS_PER_KERNEL_TICK / 2) ++ticks;
  // Bit 31 of a kernel tick count marks a non-deferrable wait: longer waits
  // stop at the longest plain one (about 248 days).
  if (ticks > ZELT_NONDEFERRABLE_BIT - 1u) ticks = ZELT_NONDEFERRABLE_BIT - 1u;
  return cond_wait(c, m, static_cast<uint32_t>(ticks));
}

extern "C" int zelt_cond_destroy(zelt_cond *c) { return zelt_sem_destroy(c); }

extern "C" int zelt_cond_signal(zelt_cond *c) {
  if (c == nullptr || c->created != kCreated) return ZELT_EINVALID;
  if (waiters(c) == 0) return ZELT_EOK;
  return zelt_sem_signal(c);
}

extern "C" int zelt_cond_broadcast(zelt_cond *c) {
  if (c == nullptr || c->created != kCreated) return ZELT_EINVALID;
  const uint32_t n = waiters(c);
  if (n == 0) return ZELT_EOK;
  if (rtos_semaphore_prioritize(&c->s) != RTOS_SUCCESS) return ZELT_EFATAL;
  // Every current waiter is put before any of them runs; threads that start
  // waiting meanwhile are not woken by this broadcast.
  rtos_thread *self = rtos_thread_identify();
  uint32_t old_threshold = 0, ignored = 0;
  const bool raised = self && rtos_thread_preemption_change(self, 0, &old_threshold) == RTOS_SUCCESS;
  int rc = ZELT_EOK;
  for (uint32_t i = 0; i < n && rc == ZELT_EOK; i++)
    if (rtos_semaphore_put(&c->s) != RTOS_SUCCESS) rc = ZELT_EFATAL;
  if (raised) rtos_thread_preemption_change(self, old_threshold, &ignored);
  return rc;
}

extern "C" int zelt_sem_signal_mutex(zelt_sem_mutex_t *sm) {
  if (sm == nullptr) return ZELT_EINVALID;
  zelt_pimutex_lock(&sm->mutex);
  const int rc = zelt_sem_signal(&sm->sem);
  zelt_pimutex_unlock(&sm->mutex);
  return rc;
}

// ---- pipes ---------------------------------------------------------------------

extern "C" void zelt_pipe_attr_init(zelt_pipe_attr_t *a) {
  if (a) *a = zelt_pipe_attr_t{0, 0};
}

extern "C" void zelt_pipe_attr_set_elements(zelt_pipe_attr_t *a, uint32_t n) {
  if (a) a->elements = n;
}

extern "C" void zelt_pipe_attr_set_element_size(zelt_pipe_attr_t *a, uint32_t bytes) {
  if (a) a->element_size = bytes;
}

extern "C" int zelt_pipe_create(zelt_pipe_t *pipe, const zelt_pipe_attr_t *a) {
  if (pipe == nullptr || a == nullptr || a->element_size < ZELT_PIPE_MIN_ELEMENT ||
      a->element_size > ZELT_PIPE_MAX_ELEMENT) {
    return ZELT_EINVALID;
  }
  const uint32_t words = (a->element_size + 3) / 4;
  const uint64_t bytes = uint64_t{a->elements} * words * 4;
  if (bytes > UINT32_MAX) return ZELT_ENOMEM;
  auto *p = static_cast<zelt_pipe_obj *>(zelt_calloc(1, sizeof(zelt_pipe_obj)));
  if (p == nullptr) return ZELT_ENOMEM;
  p->storage = zelt_malloc(bytes ? static_cast<size_t>(bytes) : 1);
  if (p->storage == nullptr) {
    zelt_free(p);
    return ZELT_ENOMEM;
  }
  p->element_size = a->element_size;
  p->words = words;
  if (rtos_queue_create(&p->queue, kPipeName, words, p->storage, static_cast<uint32_t>(bytes)) !=
      RTOS_SUCCESS) {
    zelt_free(p->storage);
    zelt_free(p);
    return ZELT_EFATAL;
  }
  *pipe = p;
  return ZELT_EOK;
}

extern "C" void zelt_pipe_delete(zelt_pipe_t pipe) {
  if (pipe == nullptr) return;
  rtos_queue_delete(&pipe->queue);
  zelt_free(pipe->storage);
  zelt_free(pipe);
}

extern "C" int zelt_pipe_send(zelt_pipe_t pipe, const void *element) {
  return pipe_send(pipe, element, RTOS_WAIT_FOREVER, ZELT_EFATAL);
}

extern "C" int zelt_pipe_send_timed(zelt_pipe_t pipe, const void *element, uint64_t timeout) {
  return pipe_send(pipe, element, zelt_timetick_to_kernel_ticks(timeout), ZELT_ETIMEOUT);
}

extern "C" int zelt_pipe_send_timed_ext(zelt_pipe_t pipe, const void *element, uint64_t timeout) {
  return pipe_send(pipe, element, zelt::nondeferrable_wait_ticks(timeout),
                   ZELT_ETIMEOUT);
}

extern "C" int zelt_pipe_try_send(zelt_pipe_t pipe, const void *element) {
  return pipe_send(pipe, element, RTOS_NO_WAIT, ZELT_EFATAL);
}

extern "C" int zelt_pipe_receive(zelt_pipe_t pipe, void *buffer) {
  return pipe_receive(pipe, buffer, RTOS_WAIT_FOREVER);
}

extern "C" int zelt_pipe_receive_timed(zelt_pipe_t pipe, void *buffer, uint64_t timeout) {
  return pipe_receive(pipe, buffer, zelt_timetick_to_kernel_ticks(timeout));
}

extern "C" int zelt_pipe_receive_timed_ext(zelt_pipe_t pipe, void *buffer, uint64_t timeout) {
  return pipe_receive(pipe, buffer, zelt::nondeferrable_wait_ticks(timeout));
}

extern "C" int zelt_pipe_try_receive(zelt_pipe_t pipe, void *buffer) {
  return pipe_receive(pipe, buffer, RTOS_NO_WAIT);
}

extern "C" int zelt_pipe_flush(zelt_pipe_t pipe) {
  if (pipe == nullptr) return ZELT_EINVALID;
  return rtos_queue_flush(&pipe->queue) == RTOS_SUCCESS ? ZELT_EOK : ZELT_EFATAL;
}
