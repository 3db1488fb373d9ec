// What a long run compares before and after each round, read inside the
// image by a test AT command: "#TRES" answers
//   #TRES: <timer records>,<heap bytes>,<API pool bytes>,<small items>,
//          <large items>,<dup items>,<sockets>,<stack buffers>
// the timer service's engine records in use, the default heap's requested
// bytes, the module-API pool's free bytes, the free items of the three
// memory-item pools, the IP stack's open sockets and its memory buffers in
// use. Register it with attest::register_on_own_task("#TRES", tres) in the
// bed's set-up; take the figures to compare with by quiet(at), and compare
// with settle(at, want) after work that closes sockets.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "dsm.h"
#include "memheap.h"
#include "net_sock_stats.h"
#include "timer.h"
#include "ymra_atp.h"
#include "ymra_os.h"

namespace testsupport {

struct ResourceCounts {
  long timers = -1, heap = -1, api_pool = -1, small = -1, large = -1, dup = -1, sockets = -1, mbufs = -1;

  bool operator==(const ResourceCounts &o) const {
    return timers == o.timers && heap == o.heap && api_pool == o.api_pool && small == o.small && large == o.large &&
           dup == o.dup && sockets == o.sockets && mbufs == o.mbufs;
  }
  bool operator!=(const ResourceCounts &o) const { return !(*this == o); }
  std::string text() const {
    char b[200];
    std::snprintf(b, sizeof b, "timers %ld, heap %ld, API pool %ld, items %ld/%ld/%ld, sockets %ld, mbufs %ld",
                  timers, heap, api_pool, small, large, dup, sockets, mbufs);
    return b;
  }

  // The figures from an answer of "#TRES" (all -1 when it holds none).
  static ResourceCounts parse(const std::string &answer) {
    ResourceCounts c;
    const size_t at = answer.find("#TRES: ");
    if (at != std::string::npos)
      std::sscanf(answer.c_str() + at, "#TRES: %ld,%ld,%ld,%ld,%ld,%ld,%ld,%ld", &c.timers, &c.heap, &c.api_pool,
                  &c.small, &c.large, &c.dup, &c.sockets, &c.mbufs);
    return c;
  }
  template <typename Port>
  static ResourceCounts read(Port &at) {
    return parse(at.command("AT#TRES\r"));
  }
  // The figures once they are back at want, or as they stand after about
  // ms: a TCP socket the firmware closed stays counted until its closing
  // handshake with the peer is over, and one it closed first stays in
  // TIME_WAIT (4 s) with a timer, what they hold with them.
  template <typename Port>
  static ResourceCounts settle(Port &at, const ResourceCounts &want, int ms = 2000) {
    return settle_until(at, [&](const ResourceCounts &now) { return now == want; }, ms);
  }
  // The figures at a quiet moment, to compare later ones with: of reads
  // 100 ms apart over a second, the one with the fewest timer records in
  // use (the image's own work arms a short timer now and then).
  template <typename Port>
  static ResourceCounts quiet(Port &at) {
    ResourceCounts best = read(at);
    for (int i = 0; i < 10; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const ResourceCounts now = read(at);
      if (now.timers < best.timers) best = now;
    }
    return best;
  }
  // The same for a condition on the figures.
  template <typename Port, typename Done>
  static ResourceCounts settle_until(Port &at, Done done, int ms) {
    ResourceCounts now = read(at);
    for (int i = 0; i < ms / 50 && !done(now); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = read(at);
    }
    return now;
  }
};

inline void tres(ymra_atp_handle_t h, uint8_t i) {
  mem_heap_stats heap{};
  mem_heap_stats_get(mem_default_heap(), &heap);
  uint32_t api = 0;
  ymra_os_memGetInfo(YMRA_OS_MEM_INFO_AVAILABLE, &api);
  dsm_pool_stats_type small{}, large{}, dup{};
  dsm_pool_get_stats(&dsm_small_item_pool, &small);
  dsm_pool_get_stats(&dsm_large_item_pool, &large);
  dsm_pool_get_stats(&dsm_dup_item_pool, &dup);
  net_sock_stats net{};
  net_sock_stats_get(0, &net);
  char line[160];
  std::snprintf(line, sizeof line, "#TRES: %u,%u,%u,%u,%u,%u,%u,%u", (unsigned)timer_records_in_use(),
                (unsigned)heap.used_bytes, (unsigned)api, (unsigned)small.free_count, (unsigned)large.free_count,
                (unsigned)dup.free_count, (unsigned)net.open_sockets, (unsigned)net.mbufs_in_use);
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

}  // namespace testsupport
