// Traffic counters of PDP contexts 1..8: the running call's (refreshed
// every second by "_ymra_pdp_stats_task" while a context is up) and the
// lifetime totals of earlier calls in "/pdp/stats%d".
//
// The task's second is a periodic timer of the timer service's default
// group, which is deferrable: it never wakes a sleeping core by itself, so
// an idle image with a call up does not ask the modem for counters every
// second; the refresh then runs at the next wake-up something else causes.
// Whoever reads the counters (an application, the backup at call-down and
// before a reboot) refreshes them from the modem first, so nothing reads a
// stale figure.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "dss.h"
#include "efs.h"
#include "hw/hw.h"
#include "pdp_internal.h"
#include "timer.h"
#include "ymra_bxp.h"
#include "ymra_fs.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_PDP, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

constexpr uint32_t kLockMs = 10000;
constexpr uint32_t kLineMax = 100;
constexpr uint32_t kRefreshMs = 1000;
// The task's signal bits.
constexpr uint32_t kStopBit = 1u << 0, kRefreshBit = 1u << 1;

// The "PDP_STATS" mutex: the same task may take it again (a backup
// refreshes under it).
class StatsLock {
 public:
  StatsLock() { zelt_pimutex_init(&m_); }
  bool lock() {
    const zelt_thread_t me = zelt_thread_get_id();
    if (depth_ > 0 && owner_ == me) {
      depth_++;
      return true;
    }
    if (zelt_pimutex_lock_timed(&m_, hw::ms_to_ticks(kLockMs)) != ZELT_EOK) return false;
    owner_ = me;
    depth_ = 1;
    return true;
  }
  void unlock() {
    if (--depth_ == 0) {
      owner_ = zelt_thread_t{};
      zelt_pimutex_unlock(&m_);
    }
  }

 private:
  zelt_mutex_t m_;
  zelt_thread_t owner_{};
  uint32_t depth_ = 0;
};

struct Held {
  explicit Held(StatsLock &l) : l_(l), ok(l.lock()) {}
  ~Held() {
    if (ok) l_.unlock();
  }
  StatsLock &l_;
  const bool ok;
};

struct Stats {
  StatsLock lock;
  YMRA_PDP_STATS last[YMRA_PDP_STATS_CIDS] = {};
  uint8_t backed_up[YMRA_PDP_STATS_CIDS] = {};
  // Wanted: a context is up. Alive: the task's thread exists (it may be on
  // its way out after a stop). Both under the lock.
  bool task_running = false;
  bool task_alive = false;
  zelt_signal_t sig;
  timer_type refresh{};
  Stats() { zelt_signal_init(&sig); }
};

// Made at the boot's first use: its mutex (and signal) are objects of the
// boot's kernel and its lists hold the boot's handles, so a later boot makes
// its own.
Stats *g_stats = nullptr;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  delete g_stats;
  g_stats = nullptr;
});

Stats &T() {
  if (!g_stats) g_stats = new Stats();
  return *g_stats;
}

bool cid_ok(uint8_t cid) { return cid >= 1 && cid <= YMRA_PDP_STATS_CIDS; }

int32_t _ymra_pdp_stats_last_get(uint8_t cid, YMRA_PDP_STATS *out) {
  if (!cid_ok(cid) || out == nullptr) {
    TRACE_ERR("invalid param(s) cid %d, pLast %p", (int)cid, (void *)out);
    return -1;
  }
  Held g(T().lock);
  if (!g.ok) return 0;
  YMRA_PDP_STATS &r = T().last[cid - 1];
  const dss_hndl d = _ymra_pdp_get_dss(cid);
  if (d != 0) {
    uint32_t mtu = 0;
    const int m = dss_get_link_mtu(d, &mtu);
    if (m == 0) r.mtu = mtu;
    else TRACE_ERR("dss_get_link_mtu %d for cid %d", m, (int)cid);
    dss_data_pkt_stats_t p{};
    const int s = dss_get_pkt_stats(d, &p);
    if (s == 0) {
      r.bytes_sent = p.bytes_tx;
      r.bytes_received = p.bytes_rx;
      r.packets_sent = p.pkts_tx;
      r.packets_received = p.pkts_rx;
    } else {
      TRACE_ERR("dss_get_pkt_stats %d for cid %d", s, (int)cid);
    }
  } else {
    TRACE_ERR("dss handle not initialized for cid %d", (int)cid);
  }
  *out = r;
  return 1;
}

// Lifetime file: read (missing reads as zero) or write.
int32_t _ymra_pdp_stats_file(bool write, uint8_t cid, YMRA_PDP_STATS *rec) {
  if (!cid_ok(cid) || rec == nullptr) {
    TRACE_ERR("PDP stats file params %p, cid %d", (void *)rec, (int)cid);
    return -1;
  }
  char path[16];
  std::snprintf(path, sizeof path, "/pdp/stats%d", (int)cid);
  char line[kLineMax + 1] = {};
  if (!write) {
    YMRA_FS_FILE *f = ymra_fs_fopen(path, "r");
    if (f == nullptr) {
      *rec = YMRA_PDP_STATS{};
      return 1;
    }
    const size_t n = ymra_fs_fread(line, 1, kLineMax, f);
    ymra_fs_fclose(f);
    if (n == 0) {
      TRACE_ERR("unable to read stats file");
      return 0;
    }
    if (std::memchr(line, 0, n) == nullptr) {
      TRACE_ERR("PDP stats corrupted file");
      return 0;
    }
    unsigned long long rx, tx, prx, ptx;
    unsigned mtu;
    char extra = 0;
    if (std::sscanf(line, "%llu,%llu,%llu,%llu,%u%c", &rx, &tx, &prx, &ptx, &mtu, &extra) != 5) {
      TRACE_ERR("PDP stats file missing params");
      return 0;
    }
    rec->bytes_received = rx;
    rec->bytes_sent = tx;
    rec->packets_received = prx;
    rec->packets_sent = ptx;
    rec->mtu = mtu;
    return 1;
  }
  ymra_fs_mkdir("/pdp", 0777);
  const int len = std::snprintf(line, sizeof line, "%llu,%llu,%llu,%llu,%u", (unsigned long long)rec->bytes_received,
                                (unsigned long long)rec->bytes_sent, (unsigned long long)rec->packets_received,
                                (unsigned long long)rec->packets_sent, (unsigned)rec->mtu);
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "w+");
  if (f == nullptr) {
    TRACE_ERR("unable to open stats file");
    return 0;
  }
  const char nul = 0;
  const bool ok = ymra_fs_fwrite(line, 1, (size_t)len, f) == (size_t)len && ymra_fs_fwrite(&nul, 1, 1, f) == 1;
  if (ymra_fs_fclose(f) != 0 && ok) {
    TRACE_ERR("unable to close stats file");
    return 0;
  }
  if (!ok) {
    TRACE_ERR("unable to write stats file cid %d", (int)cid);
    if (ymra_fs_unlink(path) != 0) TRACE_ERR("unable to remove corrupted stats file cid %d", (int)cid);
    return 0;
  }
  return 1;
}

void add(YMRA_PDP_STATS &a, const YMRA_PDP_STATS &b) {
  a.bytes_sent += b.bytes_sent;
  a.bytes_received += b.bytes_received;
  a.packets_sent += b.packets_sent;
  a.packets_received += b.packets_received;
  if (b.mtu > a.mtu) a.mtu = b.mtu;
}

// Leaves when a stop finds no context wanting it any more; a call-up that
// came between the stop and this check keeps the task.
bool stats_task_leaves() {
  Held g(T().lock);
  if (!g.ok || T().task_running) return false;
  T().task_alive = false;
  return true;
}

void stats_task(void *) {
  timer_def_osal(&T().refresh, &timer_default_group, TIMER_NOTIFY_SIGNAL, &T().sig, kRefreshBit);
  timer_set_64(&T().refresh, kRefreshMs, kRefreshMs, TIME_UNIT_MSEC);
  for (;;) {
    for (uint8_t cid = 1; cid <= YMRA_PDP_STATS_CIDS; cid++) {
      if (_ymra_pdp_get_dss(cid) == 0) continue;
      YMRA_PDP_STATS s;
      if (_ymra_pdp_stats_last_get(cid, &s) != 1) TRACE_ERR("stats for cid %d not updated", (int)cid);
    }
    const uint32_t bits = zelt_signal_wait(&T().sig, kStopBit | kRefreshBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    if ((bits & kStopBit) && stats_task_leaves()) break;
  }
  timer_clr(&T().refresh, TIME_UNIT_MSEC);
  zelt_thread_exit();
}

}  // namespace

void pdp_stats_prepare() { (void)T(); }

int32_t _ymra_pdp_stats_reset_last(uint8_t cid) {
  if (!cid_ok(cid)) {
    TRACE_ERR("Reset stats invalid cid %d", (int)cid);
    return -1;
  }
  Held g(T().lock);
  if (!g.ok) return 0;
  int32_t rc = 1;
  const dss_hndl d = _ymra_pdp_get_dss(cid);
  if (d != 0) {
    const int r = dss_reset_pkt_stats(d);
    if (r != 0) {
      TRACE_ERR("dss_reset_pkt_stats returned %d for cid %d", r, (int)cid);
      rc = 0;
    }
  }
  T().last[cid - 1] = YMRA_PDP_STATS{};
  return rc;
}

int32_t _ymra_pdp_stats_backup(uint8_t cid) {
  if (!cid_ok(cid)) {
    TRACE_ERR("stats backup cid %d", (int)cid);
    return -1;
  }
  Held g(T().lock);
  if (!g.ok) return 0;
  if (T().backed_up[cid - 1]) return 1;
  T().backed_up[cid - 1] = 1;
  YMRA_PDP_STATS last{}, life{};
  if (_ymra_pdp_stats_last_get(cid, &last) != 1) {
    TRACE_ERR("last stats not retrieved from RAM, cid %d", (int)cid);
  } else if (_ymra_pdp_stats_file(false, cid, &life) != 1) {
    TRACE_ERR("last stats not retrieved from file, cid %d", (int)cid);
  } else {
    add(life, last);
    if (_ymra_pdp_stats_file(true, cid, &life) == 1) return 1;
    TRACE_ERR("life stats backup not performed for cid %d", (int)cid);
  }
  T().backed_up[cid - 1] = 0;
  return 0;
}

void pdp_stats_call_up(uint8_t cid) {
  Held g(T().lock);
  if (!g.ok) return;
  if (cid_ok(cid)) T().backed_up[cid - 1] = 0;
  if (T().task_running) return;
  T().task_running = true;
  // A task still on its way out after a stop stays: it sees the call-up
  // when it checks under the lock.
  if (T().task_alive) return;
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "_ymra_pdp_stats_task");
  zelt_thread_attr_set_priority(&a, 180);
  zelt_thread_attr_set_stack_size(&a, 2048 * 4);
  zelt_thread_t t;
  T().task_alive = true;
  if (zelt_thread_create(&t, &a, stats_task, nullptr) != ZELT_EOK) {
    TRACE_ERR("ymra_pdp_stats TASK not started");
    T().task_running = T().task_alive = false;
  }
}

void pdp_stats_task_stop() {
  Held g(T().lock);
  if (!g.ok || !T().task_running) return;
  T().task_running = false;
  zelt_signal_set(&T().sig, kStopBit);
}

extern "C" {

int32_t ymra_pdp_stats(ymra_pdp_handle h, uint8_t cid, uint32_t action, YMRA_PDP_STATS *stats) {
  int32_t rc = -1;
  if (h != nullptr && cid_ok(cid) && action <= YMRA_PDP_STATS_TOTAL && (action == YMRA_PDP_STATS_RESET || stats)) {
    if (action == YMRA_PDP_STATS_RESET) {
      rc = _ymra_pdp_stats_reset_last(cid);
      if (rc != 1) TRACE_ERR("last stats reset not performed");
      YMRA_PDP_STATS zero{};
      if (_ymra_pdp_stats_file(true, cid, &zero) != 1) {
        TRACE_ERR("life stats reset not performed");
        rc = 0;
      }
    } else if (action == YMRA_PDP_STATS_LAST) {
      rc = _ymra_pdp_stats_last_get(cid, stats);
    } else {
      YMRA_PDP_STATS life{};
      if (_ymra_pdp_stats_file(false, cid, &life) != 1) {
        TRACE_ERR("last stats not retrieved from file, cid %d", (int)cid);
        rc = 0;
      } else if (_ymra_pdp_get_dss(cid) != 0) {
        YMRA_PDP_STATS last{};
        rc = _ymra_pdp_stats_last_get(cid, &last);
        if (rc == 1) add(life, last);
        else TRACE_ERR("last stats not retrieved from RAM, cid %d", (int)cid);
      } else {
        rc = 1;
      }
      if (rc == 1) *stats = life;
    }
  }
  if (rc != 1)
    TRACE_ERR("ymra_pdp_stats result %d, h %p, cid %hu, stats_action %u, stats %p", (int)rc, (void *)h,
              (unsigned short)cid, (unsigned)action, (void *)stats);
  return rc;
}

int32_t ymra_pdp_datavol_get(ymra_pdp_handle h, uint8_t cid, uint32_t action, uint32_t *tx, uint32_t *rx) {
  static const char *const fn = "ymra_pdp_datavol_get";
  // Brings up the boot's internal AT channel (once up, a no-op); a mark of
  // its own here would outlive the boot whose channel it saw.
  at_internal_init();
  if (h == nullptr || tx == nullptr || rx == nullptr) {
    TRACE_ERR("[%s] NULL pointer, h: %lu, tx: %lu, rx: %lu\r\n", fn, (unsigned long)(uintptr_t)h,
              (unsigned long)(uintptr_t)tx, (unsigned long)(uintptr_t)rx);
    return -1;
  }
  if (cid > YMRA_PDP_STATS_CIDS) {
    TRACE_ERR("[%s] CID parameter out of range, value: %d\r\n", fn, (int)cid);
    return -1;
  }
  if (action > YMRA_PDP_STATS_TOTAL) {
    TRACE_ERR("[%s] ACTION out of range, value: %d\r\n", fn, (int)action);
    return -1;
  }
  if (cid == 0 && action != YMRA_PDP_STATS_RESET) {
    TRACE_ERR("[%s] CID out of range, value: %d\r\n", fn, (int)cid);
    return -1;
  }
  YMRA_PDP_STATS s{};
  const int32_t rc = ymra_pdp_stats(h, cid, action, action == YMRA_PDP_STATS_RESET ? nullptr : &s);
  if (rc != 1) {
    if (action == YMRA_PDP_STATS_RESET) TRACE_ERR("[%s] ymra_pdp_stats YMRA_PDP_STATS_RESET failure, ret %d", fn, (int)rc);
    else TRACE_ERR("[%s] ymra_pdp_stats action %d failure, ret %d", fn, (int)action, (int)rc);
    return rc;
  }
  *tx = (uint32_t)s.bytes_sent;
  *rx = (uint32_t)s.bytes_received;
  return rc;
}

int32_t ymra_pdp_backup_stats(void) {
  int32_t rc = 1;
  for (uint8_t cid = 1; cid <= YMRA_PDP_STATS_CIDS; cid++) {
    if (_ymra_pdp_get_dss(cid) == 0) continue;
    const int32_t r = _ymra_pdp_stats_backup(cid);
    if (r != 1) {
      TRACE_ERR("stats backup not performed on cid %d, err %d", (int)cid, (int)r);
      rc = r;
    }
  }
  return rc;
}

}  // extern "C"
