// The stack's tasks: "netmain" drains the receive queue; the tick tasks
// drive the protocol timers and block on their signals while their
// protocol has no work; "ping" serves ping requests one at a time.
//
// A wake-up that arrives while a task is busy stays in its signal bit and
// ends the next wait at once, so none is lost; several collapse into one.
// "tcp tick" and "timer tick" run TCP's timers and the stack timer list
// (tcp_timer.cpp); "dnstick" sends and retries DNS requests and
// "dns_proxy" answers the LAN's queries (dns_client.cpp, dns_proxy.cpp).
#include <algorithm>

#include "dns_internal.h"
#include "ip6_internal.h"
#include "ipstack_internal.h"
#include "zelt_boot.h"

namespace net {

net_queue rx_queue;
zelt_signal_t *ping_req_signal;
zelt_signal_t *ping_timer_signal;

namespace {

constexpr uint32_t kStackBytes = 8192;
constexpr uint64_t kTicksPerUnit = NET_TICKS_1S / NET_STACK_TIME_PER_S;
constexpr uint64_t kMaxWaitTicks = 200ull * NET_TICKS_1S;  // what a 32-bit wait holds

enum Sig { kMain, kTcp, kTimer, kFrag, kArpNat, kDnsProxy, kPingReq, kPingTimer, kDnsTick, kDnsWait, kSigs };
zelt_signal_t *g_sig[kSigs];

struct TaskRow {
  const char *name;
  uint16_t create_prio;
  uint32_t run_prio;
  void (*entry)(void *);
};

zelt_thread_t g_tasks[8];

// The queue, the signals and the tasks belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  rx_queue = net_queue{};
  ping_req_signal = ping_timer_signal = nullptr;
  for (zelt_signal_t *&sig : g_sig) sig = nullptr;
  for (zelt_thread_t &t : g_tasks) t = zelt_thread_t{};
});

void set_own_priority(uint32_t prio) { zelt_thread_set_priority(zelt_thread_get_id(), prio); }

void netmain(void *) {
  set_own_priority(37);
  // One kernel tick between polls: a sleep of 10 timeticks rounds to 0 ms,
  // and at priority 37 that would starve the start-up sequencer.
  while (!net_stack_is_up()) net_task_sleep_tick();
  for (;;) {
    net_signal_wait(g_sig[kMain], NET_WAIT_FOREVER);
    pktdemux();
  }
}

void tcp_tick(void *) {
  set_own_priority(36);
  tcp::tcp_tick_task(g_sig[kTcp]);
}
void timer_tick(void *) {
  set_own_priority(39);
  timer_tick_task(g_sig[kTimer]);
}
void dns_proxy(void *) {
  set_own_priority(43);
  dns_proxy_task(g_sig[kDnsProxy]);
}
void dnstick(void *) {
  set_own_priority(41);
  dns_tick_task(g_sig[kDnsTick]);
}

void frag_tick(void *) {
  set_own_priority(42);
  for (;;) {
    net_signal_wait(g_sig[kFrag], NET_WAIT_FOREVER);
    while (ip4_reasm_pending() || ip6_reasm_pending()) {
      net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
      if (ip4_reasm_pending() && static_cast<int32_t>(ip4_reasm_earliest() - net_now()) <= 0)
        ip4_reasm_timeout();
      if (ip6_reasm_pending()) ip6_reasm_timeout();
      net_res_unlock(NET_RES_NET);
      net_task_sleep(NET_TICKS_100MS);
    }
  }
}

void arp_nat_tick(void *) {
  set_own_priority(51);
  for (;;) {
    net_signal_wait(g_sig[kArpNat], NET_WAIT_FOREVER);
    for (;;) {
      arp_tick();
      net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
      nd_timer();
      nat_age();
      const uint32_t nd_units = nd_next_units();
      const bool nat = nat_has_entries();
      net_res_unlock(NET_RES_NET);
      const bool arp = arp_busy();
      if (!arp && !nat && !nd_units) break;
      // Until the next deadline of neighbour discovery; while ARP resolves,
      // a pass each 100 ms, so that its retries (a second apart from their
      // request, whenever that was) go out on time; a second while NAT
      // entries age. A wake-up (a new ARP request or NAT entry,
      // neighbour-discovery work) starts the next pass at once. The wait
      // counts whole kernel ticks and may end up to one early: one more
      // keeps a deadline from being missed by a hair and served a pass late.
      uint64_t wait = kMaxWaitTicks;
      if (nat) wait = NET_TICKS_1S;
      if (arp) wait = NET_TICKS_100MS;
      if (nd_units) wait = std::min<uint64_t>(wait, uint64_t(nd_units) * kTicksPerUnit);
      net_signal_wait(g_sig[kArpNat], static_cast<uint32_t>(wait + NET_TICKS_10MS));
    }
  }
}

void ping_main(void *arg) {
  set_own_priority(38);
  ping_task(arg);
}

constexpr TaskRow kTasks[] = {
    {"netmain", 190, 37, netmain},         {"ping", 195, 38, ping_main},
    {"tcp tick", 195, 36, tcp_tick},       {"timer tick", 195, 39, timer_tick},
    {"Ip Frag tick", 195, 42, frag_tick},  {"arp_nat tick", 195, 51, arp_nat_tick},
    {"dns_proxy", 195, 43, dns_proxy},     {"dnstick", 195, 41, dnstick},
};

}  // namespace

void wake_main() { ipstack_signal_wake(g_sig[kMain]); }
void wake_frag_tick() { ipstack_signal_wake(g_sig[kFrag]); }
void wake_arp_tick() { ipstack_signal_wake(g_sig[kArpNat]); }
void wake_ping() { ipstack_signal_wake(g_sig[kPingReq]); }
void wake_tcp_tick() { ipstack_signal_wake(g_sig[kTcp]); }
void wake_timer_tick() { ipstack_signal_wake(g_sig[kTimer]); }
void wake_dns_tick() { ipstack_signal_wake(g_sig[kDnsTick]); }
void wake_dns_proxy() { ipstack_signal_wake(g_sig[kDnsProxy]); }
void wake_dns_waiters() { ipstack_signal_wake(g_sig[kDnsWait]); }
zelt_signal_t *dns_waiters_signal() { return g_sig[kDnsWait]; }

void rx_queue_put(pkt_buf *p) {
  net_res_lock(NET_RES_RXQ, NET_WAIT_FOREVER);
  net_q_put(&rx_queue, p);
  net_res_unlock(NET_RES_RXQ);
  wake_main();
}

int net_tasks_init() {
  for (int i = 0; i < kSigs; ++i) {
    if (g_sig[i]) continue;
    g_sig[i] = net_signal_create();
    if (!g_sig[i]) return -1;
  }
  ping_req_signal = g_sig[kPingReq];
  ping_timer_signal = g_sig[kPingTimer];
  for (size_t i = 0; i < sizeof kTasks / sizeof kTasks[0]; ++i) {
    if (g_tasks[i]) continue;
    if (net_task_create(kTasks[i].entry, kStackBytes, kTasks[i].name, kTasks[i].create_prio, 0,
                        nullptr, &g_tasks[i]) != 0)
      return -1;
  }
  if (arp_register() != 0) return -1;
  if (ip_startup() < 0) return -1;
  return 0;
}

int net_tasks_start() {
  for (auto t : g_tasks)
    if (t) net_task_resume(t);
  return 0;
}

}  // namespace net
