// IPv4 multicast groups: the interface's reference-counted group table
// (net_if's mc_groups) and the socket options 12 and 13 that join and leave
// groups through it. IPv4 input takes a group's datagram only on an
// interface that holds the group; UDP gives it to each socket of the port
// that joined the group there. Everything here runs with lock 4 held.
#include <cstring>

#include "ipstack_internal.h"
#include "net_mcast.h"

namespace net {

net_mc_group *in_join_group(uint32_t group, net_if *net) {
  if (!net || !group || !net_ip4_is_multicast(group)) return nullptr;
  net_mc_group *free_entry = nullptr;
  for (net_mc_group &g : net->mc_groups) {
    if (g.refs && g.addr == group) {
      ++g.refs;
      return &g;
    }
    if (!g.refs && !free_entry) free_entry = &g;
  }
  if (!free_entry) return nullptr;
  free_entry->addr = group;
  free_entry->refs = 1;
  if (net->mc_update) net->mc_update(net, 2, reinterpret_cast<const uint8_t *>(&free_entry->addr), 1);
  return free_entry;
}

void in_leave_group(net_if *net, net_mc_group *record) {
  if (!net || !record || !record->refs) return;
  if (--record->refs) return;
  const uint32_t group = record->addr;
  record->addr = 0;
  if (net->mc_update) net->mc_update(net, 2, reinterpret_cast<const uint8_t *>(&group), 0);
}

bool in_mc_joined(const net_if *net, uint32_t group) {
  if (!net || !group) return false;
  for (const net_mc_group &g : net->mc_groups)
    if (g.refs && g.addr == group) return true;
  return false;
}

namespace {

net_mc_group *record_of(net_if *net, uint32_t group) {
  for (net_mc_group &g : net->mc_groups)
    if (g.refs && g.addr == group) return &g;
  return nullptr;
}

int member_at(const sock_mcast4 *m, uint32_t group, const net_if *net) {
  for (int i = 0; m && i < m->count; ++i)
    if (m->members[i].group == group && m->members[i].net == net) return i;
  return -1;
}

}  // namespace

int ip_mc_setopt(int option, net_socket *so, const void *value, uint32_t length) {
  if (!so || !value || length < 8) return SE_INVAL;
  uint32_t group;
  int32_t index;
  std::memcpy(&group, value, 4);
  std::memcpy(&index, static_cast<const uint8_t *>(value) + 4, 4);
  if (!net_ip4_is_multicast(group)) return SE_INVAL;
  net_if *net = if_by_index(index);
  if (!net || !(net->flags & NET_IF_F_MCAST)) return SE_ADDRNOTAVAIL;
  auto *m = static_cast<sock_mcast4 *>(so->mcast_opts);
  const int at = member_at(m, group, net);
  if (option == 13) {
    if (at < 0) return SE_ADDRNOTAVAIL;
    in_leave_group(net, record_of(net, group));
    for (int i = at; i + 1 < m->count; ++i) m->members[i] = m->members[i + 1];
    --m->count;
    return 0;
  }
  if (option != 12) return SE_INVAL;
  if (at >= 0) return SE_ADDRINUSE;
  if (m && m->count >= kSockMcastMemberships) return SE_MEMBERSHIPS;
  if (!m && !(m = sock_mcast4_of(so))) return SE_NOBUFS;
  if (!in_join_group(group, net)) return SE_NOBUFS;
  m->members[m->count].group = group;
  m->members[m->count++].net = net;
  return 0;
}

sock_mcast4 *sock_mcast4_of(net_socket *so) {
  if (!so->mcast_opts) {
    auto *m = static_cast<sock_mcast4 *>(NP_ALLOC(sizeof(sock_mcast4)));
    if (!m) return nullptr;
    m->ttl = 1;
    m->loop = 1;
    so->mcast_opts = m;
  }
  return static_cast<sock_mcast4 *>(so->mcast_opts);
}

bool ip_mc_member(const net_socket *so, uint32_t group, const net_if *net) {
  return so && member_at(static_cast<const sock_mcast4 *>(so->mcast_opts), group, net) >= 0;
}

void ip_mc_sock_free(net_socket *so) {
  auto *m = so ? static_cast<sock_mcast4 *>(so->mcast_opts) : nullptr;
  if (!m) return;
  for (int i = 0; i < m->count; ++i) in_leave_group(m->members[i].net, record_of(m->members[i].net, m->members[i].group));
  NP_FREE(m);
  so->mcast_opts = nullptr;
}

}  // namespace net
