// The PSM votes: one per client, the automatic vote that follows the
// modem (-1) and the daemon's default vote (-2), in a singly linked list
// with new records at its head; how votes age, when they are complete, and
// the common PSM time. Only the thread "psm_event_task" calls these (tests
// call them on their own thread), so nothing here takes a lock.
//
// A vote is complete when both bounds of its window are non-zero. Ageing
// counts the time since the window was set off its remaining bounds; a
// window whose time has run out is cleared.
#include <cstdlib>
#include <cstring>

#include "psm_internal.h"
#include "time_genoff.h"
#include "zelt_boot.h"

namespace psm {
namespace {

struct Vote {
  int32_t id;
  uint32_t modem_required, active, lower, upper, rem_lower, rem_upper, vote_time, unresponsive;
  Vote *next;
};

Vote *g_head = nullptr;
Clock g_clock = nullptr;

void release_all() {
  while (Vote *v = g_head) {
    g_head = v->next;
    std::free(v);
  }
}
// The records are on the host's heap, which outlives the boot: a new boot
// gives the last boot's back and starts with an empty list.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add(release_all);

Vote *find(int32_t id) {
  for (Vote *v = g_head; v; v = v->next)
    if (v->id == id) return v;
  return nullptr;
}

bool complete(const Vote &v) { return v.lower && v.upper; }

// 0, or -1 for an empty list.
int age() {
  if (!g_head) return -1;
  const uint32_t now = vote_now();
  for (Vote *v = g_head; v; v = v->next) {
    if (!complete(*v)) continue;
    const uint32_t elapsed = now - v->vote_time;
    if (elapsed < v->lower && elapsed < v->upper) {
      v->rem_lower = v->lower - elapsed;
      v->rem_upper = v->upper - elapsed;
    } else {
      v->lower = v->upper = v->rem_lower = v->rem_upper = v->active = v->vote_time = 0;
    }
  }
  return 0;
}

int set_own(int32_t id, uint32_t t, uint32_t modem_required) {
  Vote *v = find(id);
  if (!v) {
    if (psm_vote_add(id) != 0) return -1;
    v = find(id);
    v->active = 0;
  }
  v->modem_required = modem_required;
  v->lower = v->upper = t;
  v->vote_time = vote_now();
  return 0;
}

}  // namespace

void vote_clock_set(Clock c) { g_clock = c; }
uint32_t vote_now() { return g_clock ? g_clock() : time_get_secs(); }

int psm_vote_add(int32_t id) {
  if (find(id)) return 0;
  auto *v = static_cast<Vote *>(std::calloc(1, sizeof(Vote)));
  if (!v) return -1;
  v->id = id;
  v->next = g_head;
  g_head = v;
  return 0;
}

int psm_vote_set(int32_t id, uint32_t active, uint32_t lower, uint32_t upper, uint32_t modem_required) {
  Vote *v = find(id);
  if (!v) return -1;
  v->active = active;
  v->lower = lower;
  v->upper = upper;
  v->modem_required = modem_required;
  v->vote_time = vote_now();
  return 0;
}

int psm_vote_clear(int32_t id) {
  Vote *v = find(id);
  if (!v) return -1;
  v->modem_required = v->active = v->lower = v->upper = v->vote_time = 0;
  return 0;
}

int psm_vote_remove(int32_t id) {
  for (Vote **p = &g_head; *p; p = &(*p)->next) {
    if ((*p)->id != id) continue;
    Vote *v = *p;
    *p = v->next;
    std::free(v);
    return 0;
  }
  return -1;
}

int psm_vote_set_auto(uint32_t t) {
  if (t == 0) return psm_vote_remove(kAutoVote);
  return set_own(kAutoVote, t, 1);
}

int psm_vote_set_default(uint32_t t, uint32_t modem_required) { return set_own(kDefaultVote, t, modem_required); }

int psm_vote_ack(int32_t id) {
  for (Vote *v = g_head; v; v = v->next)
    if (v->id == id) v->unresponsive = 0;
  return 0;
}

void psm_vote_mark_unresponsive() {
  for (Vote *v = g_head; v; v = v->next)
    if (!v->lower && !v->upper) v->unresponsive = 1;
}

int psm_vote_default_unresponsive(uint32_t oos) {
  int handled = 0;
  for (Vote *v = g_head; v; v = v->next) {
    if (v->id < 0 || !v->unresponsive) continue;
    v->active = 0;
    v->lower = v->upper = oos;
    v->modem_required = 1;
    v->vote_time = vote_now();
    handled = -1;
  }
  return handled;
}

uint32_t psm_vote_count(bool all) {
  uint32_t n = 0;
  for (Vote *v = g_head; v; v = v->next)
    if (all || v->id >= 0) n++;
  return n;
}

void psm_vote_reset_all() {
  for (Vote *v = g_head; v; v = v->next) v->modem_required = v->active = v->lower = v->upper = v->vote_time = 0;
}

int psm_vote_all_complete() {
  if (age() != 0) return -1;
  for (Vote *v = g_head; v; v = v->next)
    if (!complete(*v)) return -1;
  return 0;
}

int psm_vote_max_active(uint32_t *out) {
  if (!g_head) return -1;
  uint32_t m = 0;
  for (Vote *v = g_head; v; v = v->next)
    if (v->active > m) m = v->active;
  if (out) *out = m;
  return 0;
}

int psm_vote_psm_time(uint32_t pull, uint32_t *time, uint32_t *modem_required) {
  if (age() != 0) return -1;
  const int32_t n = static_cast<int32_t>(psm_vote_count(true));
  auto *w = static_cast<psm_window *>(std::calloc(static_cast<size_t>(n), sizeof(psm_window)));
  if (!w) return -1;
  int32_t i = 0;
  for (Vote *v = g_head; v; v = v->next, i++) {
    w[i].lower.format = w[i].upper.format = 1;
    w[i].lower.seconds = v->rem_lower;
    w[i].upper.seconds = v->rem_upper;
    w[i].modem_required = v->modem_required != 0;
  }
  psm_window_list list{n, w};
  psm_window merged{};
  int rc = psm_client_merge_windows(&list, &merged) == 0 ? 0 : -1;
  uint32_t t = 0;
  if (rc == 0) {
    t = merged.lower.seconds;
    for (i = 0; i < n; i++) {
      if (w[i].lower.seconds <= merged.lower.seconds) continue;
      if (w[i].lower.seconds - merged.upper.seconds <= pull) t = merged.upper.seconds;
      break;
    }
    if (t == 0) rc = -1;
  }
  if (rc == 0) {
    if (time) *time = t;
    if (modem_required) *modem_required = merged.modem_required ? 1 : 0;
  }
  std::free(w);
  return rc;
}

int psm_vote_broadcast(int32_t status, int32_t reason) {
  int rc = 0;
  for (Vote *v = g_head; v; v = v->next)
    if (v->id >= 0) rc = post_callback({v->id, status, reason});
  return rc;
}

bool vote_has_time(int32_t id) {
  const Vote *v = find(id);
  return v && v->vote_time != 0;
}

bool vote_exists(int32_t id) { return find(id) != nullptr; }

void vote_release_all() { release_all(); }

}  // namespace psm
