// IPv6 multicast groups of each interface: a bounded table of groups with
// reference counts in the interface's IPv6 row (kGroupsPerIf). A join of a
// group already held raises its count; the last leave frees the entry.
// Neighbour discovery joins the solicited-node groups of the interface's
// addresses and the all-nodes and all-routers groups here. Under lock 4.
#include "ip6_internal.h"
#include "net_mcast.h"

namespace net {

void solicited_node(const uint8_t a[16], uint8_t out[16]) {
  static const uint8_t kPrefix[13] = {0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF};
  std::memcpy(out, kPrefix, 13);
  std::memcpy(out + 13, a + 13, 3);
}

bool in6_join(net_if *net, const uint8_t group[16]) {
  If6 *s = if6_of(net);
  if (!s || !ip6_is_mcast(group)) return false;
  Group *free_entry = nullptr;
  for (Group &g : s->groups) {
    if (g.refs && ip6_eq(g.addr, group)) {
      ++g.refs;
      return true;
    }
    if (!g.refs && !free_entry) free_entry = &g;
  }
  if (!free_entry) return false;
  std::memcpy(free_entry->addr, group, 16);
  free_entry->refs = 1;
  return true;
}

void in6_leave(net_if *net, const uint8_t group[16]) {
  If6 *s = if6_of(net);
  if (!s) return;
  for (Group &g : s->groups)
    if (g.refs && ip6_eq(g.addr, group)) {
      --g.refs;
      return;
    }
}

bool in6_joined(const net_if *net, const uint8_t group[16]) {
  const If6 *s = if6_of(net);
  if (!s) return false;
  for (const Group &g : s->groups)
    if (g.refs && ip6_eq(g.addr, group)) return true;
  return false;
}

}  // namespace net

extern "C" {

int in6_join_group(const uint8_t group[16], net_if *net) {
  return group && net::in6_join(net, group) ? 0 : -1;
}

int in6_leave_group(const uint8_t group[16], net_if *net) {
  if (!group || !net::in6_joined(net, group)) return -1;
  net::in6_leave(net, group);
  return 0;
}

}  // extern "C"

namespace net {

// Socket memberships are not served yet: the options answer as before.
int ip6_mc_setopt(int, net_socket *, const void *, uint32_t) { return SE_NOPROTOOPT; }
int ip6_mc_getopt(int, net_socket *, void *, uint32_t *) { return SE_NOPROTOOPT; }

}  // namespace net
