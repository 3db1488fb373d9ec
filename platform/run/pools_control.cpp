// The control socket's "pools": what a long run watches for growth, read
// from the control thread without the firmware's locks (each figure is a
// whole word; the set may be a few packets apart): the timer service's
// engine records, the IP stack's sockets, packet-buffer pools and
// memory-buffer records, the memory-item pools, and the counters of what
// floods made the stack and the LWM2M client's CoAP layer drop; and
// "threads": every kernel thread's host stack, reserved and used (its
// high-water mark), what memory per image is most made of.
#include "pools_control.h"

#include <cstdio>
#include <string>
#include <vector>

#include "dsm.h"
#include "lwm2m_coap.h"
#include "net_sock_stats.h"
#include "rtos/rtos.h"
#include "run/control.h"
#include "timer.h"

namespace {

std::string dsm_json(const char *name, const dsm_pool_mgmt_table_type &p) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "\"%s\":{\"free\":%u,\"total\":%u}", name, unsigned(p.free_count),
                unsigned(p.item_count));
  return buf;
}

std::string pools_json() {
  net_pools_figures n{};
  net_pools_peek(&n);
  CoapFloodFigures c{};
  coap_FloodFiguresGet(&c);
  char buf[512];
  std::snprintf(buf, sizeof buf, "\"timer_records\":%u,\"sockets\":%u,\"mbufs\":{\"in_use\":%u,\"reserve\":%u},",
                unsigned(timer_records_peek()), unsigned(n.open_sockets), unsigned(n.mbufs_in_use),
                unsigned(n.mbuf_reserve));
  std::string out = buf;
  out += "\"packet_pools\":[";
  for (uint32_t i = 0; i < n.pools; i++) {
    std::snprintf(buf, sizeof buf, "%s{\"size\":%u,\"free\":%u,\"total\":%u}", i ? "," : "", unsigned(n.pool[i].size),
                  unsigned(n.pool[i].free), unsigned(n.pool[i].count));
    out += buf;
  }
  out += "],\"memory_items\":{" + dsm_json("small", dsm_small_item_pool) + "," +
         dsm_json("large", dsm_large_item_pool) + "," + dsm_json("dup", dsm_dup_item_pool) + "},";
  std::snprintf(buf, sizeof buf,
                "\"drops\":{\"link_rx\":%u,\"socket_queue\":%u,\"dns_proxy\":%u,\"coap_answers\":%u,"
                "\"coap_sends\":%u,\"coap_busy\":%u}",
                unsigned(n.link_rx_drops), unsigned(n.socket_queue_drops), unsigned(n.dns_proxy_drops),
                unsigned(c.repliesDropped), unsigned(c.sendsDropped), unsigned(c.busyAnswers));
  return out + buf;
}

std::string threads_json() {
  std::vector<rtos_stack_figures> f(256);
  uint32_t n;
  while ((n = rtos_thread_host_stacks(f.data(), (uint32_t)f.size())) > f.size()) f.resize(n);
  f.resize(n);
  uint64_t reserved = 0, used = 0;
  std::string rows;
  char buf[160];
  for (const rtos_stack_figures &t : f) {
    reserved += t.reserved_bytes;
    used += t.used_bytes;
    std::snprintf(buf, sizeof buf, "%s{\"name\":\"%s\",\"firmware_stack\":%u,\"reserved\":%u,\"used\":%u}",
                  rows.empty() ? "" : ",", control::json_escape(t.name).c_str(), unsigned(t.firmware_bytes),
                  unsigned(t.reserved_bytes), unsigned(t.used_bytes));
    rows += buf;
  }
  std::snprintf(buf, sizeof buf, "\"count\":%u,\"reserved\":%llu,\"used\":%llu,\"threads\":[", unsigned(n),
                (unsigned long long)reserved, (unsigned long long)used);
  return buf + rows + "]";
}

}  // namespace

void pools_control_register() {
  control::register_command(
      "threads",
      "every kernel thread's host stack: its firmware stack size, the host bytes reserved and the bytes used "
      "(high-water mark), with the totals",
      [](const std::vector<std::string> &, std::string &) { return threads_json(); });
  control::register_command(
      "pools",
      "timer records, sockets, packet buffers of each pool (free/total), memory buffers and items, and the drop "
      "counters of floods (link, socket queues, DNS proxy, the LWM2M client's answers, sends and 5.03s)",
      [](const std::vector<std::string> &, std::string &) { return pools_json(); });
}
