// The command-thread queue. The mutex guards head, tail and count only;
// commands run with it released. The work bit is set only on the step
// from empty to one command, and the worker looks at the list again after
// every command and every wake-up, so commands put while it works are
// drained without further signals.
#include <cstring>

#include "ds_cmdq.h"
#include "memheap.h"
#include "msg.h"

namespace {

void log_failure(const char *what, int rc) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s failed: (%d)%s", what, rc, "kernel-layer error");
}

void worker(void *arg) {
  auto *q = static_cast<ds_cmdq_info_t *>(arg);
  q->running = 1;
  while (q->running) {
    int rc = zelt_pimutex_lock(&q->mutex);
    if (rc != 0) {
      log_failure("pthread_mutex_lock", rc);
      return;
    }
    ds_cmd_t *cmd = ds_cmdq_get(q);
    if ((rc = zelt_pimutex_unlock(&q->mutex)) != 0) {
      log_failure("pthread_mutex_unlock", rc);
      return;
    }
    if (cmd == nullptr) {
      zelt_signal_wait(&q->signal, DS_CMDQ_SIG_WORK, ZELT_SIGNAL_ALL);
      zelt_signal_clear(&q->signal, DS_CMDQ_SIG_WORK);
      continue;
    }
    cmd->execute_f(cmd, cmd->data);
    if (cmd->free_f) cmd->free_f(cmd, cmd->data);
  }
}

}  // namespace

extern "C" {

int ds_signal_set(zelt_signal_t *signal, uint32_t bits) {
  zelt_signal_set(signal, bits);
  return 0;
}

int ds_cmdq_init(ds_cmdq_info_t *q, int32_t nmax, uint16_t priority, const char *name) {
  if (q == nullptr) return -1;
  std::memset(q, 0, sizeof *q);
  if ((q->head = ds_list_create(nullptr)) == nullptr) return -1;
  q->tail = q->head;
  q->nmax = nmax;
  if (zelt_pimutex_init(&q->mutex) != 0 || zelt_signal_init(&q->signal) != 0) {
    zelt_free(q->head);
    q->head = q->tail = nullptr;
    return -1;
  }
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, name ? name : "ds_cmdq");
  zelt_thread_attr_set_priority(&a, priority);
  zelt_thread_attr_set_stack_size(&a, DS_CMDQ_STACK_BYTES);
  if (const int rc = zelt_thread_create(&q->thread, &a, worker, q); rc != 0)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Cannot start cmdthrd: (%d)%s", rc, "thread create failed");
  return 0;
}

int ds_cmdq_put(ds_cmdq_info_t *q, ds_cmd_t *cmd) {
  if (q == nullptr || cmd == nullptr || cmd->execute_f == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ds_cmdq_put: command refused");
    return -1;
  }
  if (q->nel > q->nmax)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ds_cmdq_put: %d commands queued, above %d", (int)q->nel,
                (int)q->nmax);
  int rc = zelt_pimutex_lock(&q->mutex);
  if (rc != 0) {
    log_failure("pthread_mutex_lock", rc);
    return -1;
  }
  ds_list_t *n = ds_list_append(q->tail, nullptr, cmd);
  if (n == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ds_cmdq_put: no node");
    zelt_pimutex_unlock(&q->mutex);
    return -1;
  }
  q->tail = n;
  if (++q->nel == 1 && (rc = ds_signal_set(&q->signal, DS_CMDQ_SIG_WORK)) != 0) {
    log_failure("pthread_cond_signal", rc);
    zelt_pimutex_unlock(&q->mutex);
    return -1;
  }
  if ((rc = zelt_pimutex_unlock(&q->mutex)) != 0) {
    log_failure("pthread_mutex_unlock", rc);
    return -1;
  }
  return 0;
}

ds_cmd_t *ds_cmdq_get(ds_cmdq_info_t *q) {
  if (q == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ds_cmdq_get: null queue");
    return nullptr;
  }
  void *data = nullptr;
  ds_list_t *n = ds_list_remove_first(q->head, &q->tail, &data);
  if (n == nullptr) return nullptr;
  q->nel--;
  zelt_free(n);
  return static_cast<ds_cmd_t *>(data);
}

}  // extern "C"
