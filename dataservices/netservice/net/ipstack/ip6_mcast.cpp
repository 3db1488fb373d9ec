// IPv6 multicast groups of each interface: a bounded table of groups with
// reference counts in the interface's IPv6 row (kGroupsPerIf). A join of a
// group already held raises its count; the last leave frees the entry.
// Neighbour discovery joins the solicited-node groups of the interface's
// addresses and the all-nodes and all-routers groups here. The driver hears
// of a group when it is added and when its last reference goes. Under lock 4.
#include "ip6_internal.h"
#include "ipstack_internal.h"
#include "net_mcast.h"

namespace net {

// Addresses with the same low 24 bits share one group, so joins are counted. 2001:db8::12:3456
// ends in bytes 12 34 56 and gives ff02::1:ff12:3456.
void solicited_node(const uint8_t a[16], uint8_t out[16]) {
  static const uint8_t kPrefix[13] = {0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF};
  std::memcpy(out, kPrefix, 13);
  std::memcpy(out + 13, a + 13, 3);
}

// True means one reference was taken, to be given back by one in6_leave. False means no IPv6 row,
// a non-multicast address or a full table, and nothing has changed.
bool in6_join(net_if *net, const uint8_t group[16]) {
  If6 *s = if6_of(net);
  if (!s || !ip6_is_mcast(group)) return false;
  Group *free_entry = nullptr;
  for (Group &g : s->groups) {
    if (g.refs && ip6_eq(g.addr, group)) {
      ++g.refs;
      return true;
    }
    // The scan goes on past a free entry: leaves make holes, so the group may still be held
    // further along, and stopping here would enter it twice.
    if (!g.refs && !free_entry) free_entry = &g;
  }
  if (!free_entry) return false;
  std::memcpy(free_entry->addr, group, 16);
  free_entry->refs = 1;
  if (net->mc_update) net->mc_update(net, 3, group, 1);
  return true;
}

void in6_leave(net_if *net, const uint8_t group[16]) {
  If6 *s = if6_of(net);
  if (!s) return;
  for (Group &g : s->groups)
    if (g.refs && ip6_eq(g.addr, group)) {
      // At zero the address bytes stay in the entry, which is why lookups test refs before
      // comparing addresses.
      if (--g.refs == 0 && net->mc_update) net->mc_update(net, 3, group, 0);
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
  // in6_leave reports nothing, so membership is tested first to tell the caller that the group was
  // not held.
  if (!group || !net::in6_joined(net, group)) return -1;
  net::in6_leave(net, group);
  return 0;
}

}  // extern "C"

namespace net {
namespace {

// A socket's IPv6 multicast record (mcast6_opts): made on first use, freed
// when it holds only defaults again or the socket goes.
constexpr int kMaxMemberships = 20;
struct Membership {
  uint8_t group[16];
  net_if *net;
};
// The first `count` members are in use, without gaps. Each holds one reference on its interface's
// group.
struct Mc6 {
  net_if *mc_if;
  uint8_t hop_limit;
  uint8_t loop;
  uint8_t count;
  Membership members[kMaxMemberships];
};

// Indexes start at 1, so index 1 is slots[0]. A negative option value turns into a large unsigned
// one and yields null like 0 does.
net_if *if_of_index(uint32_t index) { return index >= 1 && index <= NET_IF_SLOTS ? slots[index - 1] : nullptr; }

int32_t rd_i32(const void *value) {
  int32_t v;
  std::memcpy(&v, value, 4);
  return v;
}

// A null record ends the loop at once and gives -1, so sockets without a record need no check by
// the caller.
int member_at(const Mc6 *m, const uint8_t group[16], const net_if *net) {
  for (int i = 0; m && i < m->count; ++i)
    if (m->members[i].net == net && ip6_eq(m->members[i].group, group)) return i;
  return -1;
}

}  // namespace

int ip6_mc_setopt(int option, net_socket *so, const void *value, uint32_t length) {
  if (!so || !value) return SE_INVAL;
  auto *m = static_cast<Mc6 *>(so->mcast6_opts);
  if (!m) {
    m = static_cast<Mc6 *>(NP_ALLOC(sizeof(Mc6)));
    if (!m) return SE_NOBUFS;
    m->hop_limit = 1;
    m->loop = 1;
    so->mcast6_opts = m;
  }
  int rc = 0;
  switch (option) {
    case 80:
      if (length < 4) rc = SE_INVAL;
      else m->mc_if = if_of_index(static_cast<uint32_t>(rd_i32(value)));
      break;
    case 81: {
      // A short value becomes -2 because -1 is valid here and restores the default of 1.
      const int32_t v = length < 4 ? -2 : rd_i32(value);
      if (v == -1) m->hop_limit = 1;
      else if (v >= 0 && v <= 255) m->hop_limit = static_cast<uint8_t>(v);
      else rc = SE_INVAL;
      break;
    }
    case 82: {
      const int32_t v = length < 4 ? -1 : rd_i32(value);
      if (v == 0 || v == 1) m->loop = static_cast<uint8_t>(v);
      else rc = SE_INVAL;
      break;
    }
    case 83:
    case 84: {
      // The value is 16 bytes of group followed by a 4-byte interface index, 20 in all.
      if (length < 20 || !ip6_is_mcast(static_cast<const uint8_t *>(value))) {
        rc = SE_INVAL;
        break;
      }
      const auto *group = static_cast<const uint8_t *>(value);
      net_if *net = if_of_index(static_cast<uint32_t>(rd_i32(group + 16)));
      if (!net || !(net->flags & NET_IF_F_MCAST)) {
        rc = SE_ADDRNOTAVAIL;
        break;
      }
      const int at = member_at(m, group, net);
      if (option == 83) {
        if (at >= 0) rc = SE_ADDRINUSE;
        else if (m->count >= kMaxMemberships) rc = SE_MEMBERSHIPS;
        else if (!in6_join(net, group)) rc = SE_NOBUFS;
        else {
          // Recorded only after the join succeeded, so a failed join leaves no member whose later
          // leave would take someone else's reference.
          std::memcpy(m->members[m->count].group, group, 16);
          m->members[m->count++].net = net;
        }
      } else if (at < 0) {
        rc = SE_ADDRNOTAVAIL;
      } else {
        in6_leave(net, group);
        // Closes the gap: with count 4 and at 1, members 2 and 3 move to 1 and 2, and count
        // becomes 3.
        for (int i = at; i + 1 < m->count; ++i) m->members[i] = m->members[i + 1];
        --m->count;
      }
      break;
    }
    default:
      rc = SE_INVAL;
  }
  // Failed options come through here too, so a record made just for a rejected call does not stay
  // behind.
  if (!m->mc_if && m->hop_limit == 1 && m->loop == 1 && m->count == 0) {
    NP_FREE(m);
    so->mcast6_opts = nullptr;
  }
  return rc;
}

int ip6_mc_getopt(int option, net_socket *so, void *value, uint32_t *length) {
  if (!so || !value || !length || *length < 4) return SE_INVAL;
  const auto *m = static_cast<const Mc6 *>(so->mcast6_opts);
  int32_t v;
  switch (option) {
    // Inverse of if_of_index: slot 0 reads back as 1, and 0 means no interface is chosen.
    case 80: v = m && m->mc_if ? net_if_slot(m->mc_if) + 1 : 0; break;
    case 81: v = m ? m->hop_limit : 1; break;
    case 82: v = m ? m->loop : 1; break;
    default: return SE_INVAL;
  }
  std::memcpy(value, &v, 4);
  *length = 4;
  return 0;
}

bool ip6_mc_member(const net_socket *so, const uint8_t group[16], const net_if *net) {
  return so && member_at(static_cast<const Mc6 *>(so->mcast6_opts), group, net) >= 0;
}

void ip6_mc_sock_free(net_socket *so) {
  auto *m = so ? static_cast<Mc6 *>(so->mcast6_opts) : nullptr;
  if (!m) return;
  // Gives back the reference of each membership before the record goes. Clearing the pointer
  // afterwards makes a second call do nothing.
  for (int i = 0; i < m->count; ++i) in6_leave(m->members[i].net, m->members[i].group);
  NP_FREE(m);
  so->mcast6_opts = nullptr;
}

}  // namespace net
