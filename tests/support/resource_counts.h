// The image's shared resources as counts, for long runs that must end with
// everything back where it started: the default heap's used bytes and
// blocks, the module API's pool, the memory-item pools' free items, the
// timer service's engine records, the kernel layer's threads, and the IP
// stack's open sockets and memory buffers.
//
// They are read on a task of the booted image (the heap and pools take
// their locks there), through the AT test command "#TRES", which answers
// "#TRES: " and the counts in the order of ResourceCounts; register it
// with attest::register_on_own_task("#TRES", testsupport::tres) in an
// in-process image test's setup, then read them from the test with
// stable_resources(at) at the start and settle_resources(at, start) at
// the end. LONG_RUN_CYCLES
// sets how many cycles a long run makes.
//
// For in-process image tests (image_support): the header uses the
// firmware's own headers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dsm.h"
#include "memheap.h"
#include "net_sock_stats.h"
#include "timer.h"
#include "ymra_atp.h"
#include "ymra_os.h"
#include "zelt.h"

namespace testsupport {

// Cycles of a long run: LONG_RUN_CYCLES, else what CI affords (200).
inline int long_run_cycles() {
  const char *e = std::getenv("LONG_RUN_CYCLES");
  const int n = e && *e ? std::atoi(e) : 200;
  return n > 0 ? n : 200;
}

struct ResourceCounts {
  long heap_bytes = -1, heap_blocks = -1;  // default heap, in use
  long pool_blocks = -1;                    // module-API pool, blocks in use
  long dsm_small = -1, dsm_large = -1, dsm_dup = -1;  // free items
  long timers = -1;                         // timer engine records in use
  long threads = -1;                        // kernel-layer threads alive
  long sockets = -1, mbufs = -1;            // IP stack, in use

  bool operator==(const ResourceCounts &o) const {
    return heap_bytes == o.heap_bytes && heap_blocks == o.heap_blocks && pool_blocks == o.pool_blocks &&
           dsm_small == o.dsm_small && dsm_large == o.dsm_large && dsm_dup == o.dsm_dup && timers == o.timers &&
           threads == o.threads && sockets == o.sockets && mbufs == o.mbufs;
  }
  bool operator!=(const ResourceCounts &o) const { return !(*this == o); }
  // Nothing more in use than in `o` (and no fewer free items). A count
  // taken while the work before still lets go of something (a socket's
  // last timer, a task being reaped) can stand above what a later,
  // quieter moment shows, so a long run is judged by this, not equality:
  // what a cycle keeps grows with the cycles.
  bool holds_no_more_than(const ResourceCounts &o) const {
    return heap_bytes <= o.heap_bytes && heap_blocks <= o.heap_blocks && pool_blocks <= o.pool_blocks &&
           dsm_small >= o.dsm_small && dsm_large >= o.dsm_large && dsm_dup >= o.dsm_dup && timers <= o.timers &&
           threads <= o.threads && sockets <= o.sockets && mbufs <= o.mbufs;
  }
  bool read() const { return heap_bytes >= 0; }
  std::string text() const {
    char b[320];
    std::snprintf(b, sizeof b,
                  "heap %ld bytes in %ld blocks, pool %ld blocks, dsm free %ld/%ld/%ld, timers %ld, threads %ld, "
                  "sockets %ld, mbufs %ld",
                  heap_bytes, heap_blocks, pool_blocks, dsm_small, dsm_large, dsm_dup, timers, threads, sockets,
                  mbufs);
    return b;
  }
};

// The counts now; run on a task of the image.
inline ResourceCounts resource_counts_now() {
  ResourceCounts c;
  mem_heap_stats st{};
  mem_heap_stats_get(mem_default_heap(), &st);
  c.heap_bytes = st.used_bytes;
  c.heap_blocks = st.used_blocks;
  c.pool_blocks = ymra_os_mem_blocks_in_use();
  c.dsm_small = dsm_small_item_pool.free_count;
  c.dsm_large = dsm_large_item_pool.free_count;
  c.dsm_dup = dsm_dup_item_pool.free_count;
  c.timers = timer_records_in_use();
  c.threads = zelt_thread_active_count();
  net_sock_stats ns{};
  if (net_sock_stats_get(0, &ns) == 0) {
    c.sockets = ns.open_sockets;
    c.mbufs = ns.mbufs_in_use;
  }
  return c;
}

// "#TRES": the counts on the port.
inline void tres(ymra_atp_handle_t h, uint8_t i) {
  const ResourceCounts c = resource_counts_now();
  char line[200];
  std::snprintf(line, sizeof line, "#TRES: %ld,%ld,%ld,%ld,%ld,%ld,%ld,%ld,%ld,%ld", c.heap_bytes, c.heap_blocks,
                c.pool_blocks, c.dsm_small, c.dsm_large, c.dsm_dup, c.timers, c.threads, c.sockets, c.mbufs);
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// The counts in an answer to AT#TRES (all -1 when it holds none).
inline ResourceCounts parse_resources(const std::string &answer) {
  ResourceCounts c;
  const size_t at = answer.find("#TRES: ");
  if (at == std::string::npos) return c;
  ResourceCounts r;
  if (std::sscanf(answer.c_str() + at, "#TRES: %ld,%ld,%ld,%ld,%ld,%ld,%ld,%ld,%ld,%ld", &r.heap_bytes,
                  &r.heap_blocks, &r.pool_blocks, &r.dsm_small, &r.dsm_large, &r.dsm_dup, &r.timers, &r.threads,
                  &r.sockets, &r.mbufs) == 10)
    c = r;
  return c;
}

// Reads them through the port of an AT bed (anything with command(line)).
template <typename Port>
ResourceCounts read_resources(Port &at) {
  return parse_resources(at.command("AT#TRES\r"));
}

// The counts once they have held for 6 s (read every 500 ms), or the last
// read after the time. What the work before gives back has come back by
// then: a closed connection's TIME_WAIT (4 s) and its timers have run out.
// A shorter window could take a snapshot inside that time (two reads 2 s
// apart both saw the socket) and the run's end would then hold less.
template <typename Port>
ResourceCounts stable_resources(Port &at, int timeout_ms = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  ResourceCounts c = read_resources(at);
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ResourceCounts d = read_resources(at);
    const auto now = std::chrono::steady_clock::now();
    if (d != c) {
      c = d;
      since = now;
    }
    if (now - since >= std::chrono::seconds(6) || now >= end) return c;
  }
}

// What is given back after work ends may take a moment (a task is reaped,
// a socket's last segment goes): the counts once they hold no more than
// `start`, or the last ones read when they have not within the time.
template <typename Port>
ResourceCounts settle_resources(Port &at, const ResourceCounts &start, int timeout_ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  ResourceCounts c = read_resources(at);
  while (!c.holds_no_more_than(start) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c = read_resources(at);
  }
  return c;
}

// A long run: cycle(0), the counts once settled, cycle(1) to
// cycle(LONG_RUN_CYCLES - 1) (stopping at the first fatal failure), and
// the counts again, which must hold no more than what the first cycle
// left (the first takes what is made once, on first use).
template <typename Port, typename Cycle>
void expect_cycles_give_back(Port &at, Cycle cycle) {
  cycle(0);
  if (::testing::Test::HasFatalFailure()) return;
  const ResourceCounts start = stable_resources(at);
  ASSERT_TRUE(start.read()) << "no #TRES answer";
  const int cycles = long_run_cycles();
  for (int i = 1; i < cycles && !::testing::Test::HasFatalFailure(); i++) cycle(i);
  const ResourceCounts end = settle_resources(at, start);
  EXPECT_TRUE(end.holds_no_more_than(start)) << "after " << cycles << " cycles: " << end.text() << "\nafter the first: "
                                             << start.text();
}

}  // namespace testsupport
