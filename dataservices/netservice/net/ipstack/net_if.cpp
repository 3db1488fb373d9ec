// The interface table: six records made at start-up, the slot array, the
// list, the packet-type table, the link drivers' entry points and the
// per-interface configuration calls.
//
// Lock 4 guards the records' configuration at run time; start-up runs
// before the locks exist. The receive entry takes only lock 1 (the queue).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ip6_internal.h"
#include "net_link.h"
#include "net_utils.h"
#include "zelt_boot.h"

namespace net {

net_if *slots[NET_IF_SLOTS];
net_queue if_list;
net_if *loopback_if;
uint32_t max_hdr_len = 14, max_mtu = 1514;
constexpr uint32_t kRxRoomBytes = 16;  // an Ethernet or multiplexing header, 4-byte aligned

namespace {

const net_link_driver *g_drivers;
uint16_t g_types[4];
int g_ntypes;
uint32_t g_rx_drops;

int data_link_send(pkt_buf *p) {
  if (g_drivers && g_drivers->data_send) return g_drivers->data_send(p);
  pk_free(p);
  return -1;
}

int ecm_link_send(pkt_buf *p) {
  if (g_drivers && g_drivers->ecm_send) return g_drivers->ecm_send(p);
  pk_free(p);
  return -1;
}

// The driver's group filter, when it keeps one.
void link_mc_update(net_if *n, int family, const uint8_t *group, int joined) {
  if (g_drivers && g_drivers->mc_update) g_drivers->mc_update(net_if_slot(n), family, group, joined);
}

// Loopback: the packet goes back onto the receive queue typed by its
// version nibble.
int loopback_send(pkt_buf *p) {
  if (!p || p->total_len == 0) {
    pk_free(p);
    return -1;
  }
  const uint8_t v = p->data[0] >> 4;
  p->type = v == 4 ? htons16(NET_TYPE_IPV4) : v == 6 ? htons16(NET_TYPE_IPV6) : 0;
  p->net = loopback_if;
  rx_queue_put(p);
  return 0;
}

void setup_common(net_if *n, int slot) {
  n->mib.ifIndex = static_cast<uint32_t>(slot);
  n->mib_ptr = &n->mib;
  n->ip6_records = 1;
}

// The interface initialisers, one per kind of interface: the modem data
// links "rmnet_data%d", the loopback "lo0" and the USB Ethernet interface
// "ecm%d"; the set-up table below calls them by slot.
int net_if_setup_data_link(net_if *n, int slot) {
  setup_common(n, slot);
  std::snprintf(n->name, sizeof n->name, "rmnet_data%d", slot);
  n->mib.ifType = NET_IFTYPE_DATA_LINK;
  n->mtu = 1500;
  n->ip6_mtu = 1500;
  n->flags = 0x88;
  n->pkt_send = data_link_send;
  n->mc_update = link_mc_update;
  n->mib.ifAdminStatus = n->mib.ifOperStatus = 2;
  n->ip4_admin = n->ip4_oper = 2;
  n->ip6_admin = 2;
  return 1;
}

int net_if_setup_loopback(net_if *n, int slot) {
  setup_common(n, slot);
  if (!n->name[0]) std::snprintf(n->name, sizeof n->name, "lo0");
  n->ip_addr = addr(127, 0, 0, 1);
  n->netmask = addr(255, 0, 0, 0);
  n->hdr_len = 12;
  n->mib.ifType = NET_IFTYPE_DATA_LINK;
  n->mtu = 1500;
  n->ip6_mtu = 1280;
  n->flags = 0x88;
  n->pkt_send = loopback_send;
  n->mib.ifAdminStatus = n->mib.ifOperStatus = 1;
  n->ip6_admin = 1;
  loopback_if = n;
  return 1;
}

int net_if_setup_usb_ecm(net_if *n, int slot) {
  setup_common(n, slot);
  std::snprintf(n->name, sizeof n->name, "ecm%d", slot);
  n->mib.ifType = NET_IFTYPE_ETHERNET;
  n->ll_addr_len = 6;
  if (g_drivers && g_drivers->ecm_mac) g_drivers->ecm_mac(n->mac);
  n->mib.ifPhysAddress = n->mac;
  n->mtu = 1500;
  n->ip6_mtu = 1500;
  n->flags = 0xA0;
  n->pkt_send = ecm_link_send;
  n->mc_update = link_mc_update;
  n->mib.ifAdminStatus = n->mib.ifOperStatus = 1;
  n->ip6_admin = 1;
  return 1;
}

struct SetupRow {
  int (*setup)(net_if *, int);
  uint32_t ip_host, mask_host, gw_host, flags;
};
// Addresses in host order here, stored in network order.
constexpr SetupRow kSetup[NET_IF_SLOTS] = {
    {net_if_setup_data_link, 0, 0, 0, 0},          {net_if_setup_data_link, 0, 0, 0, 0},
    {net_if_setup_data_link, 0, 0, 0, 0},          {net_if_setup_data_link, 0, 0, 0, 0},
    {net_if_setup_loopback, 0x7F000001u, 0, 0, 0}, {net_if_setup_usb_ecm, 0xC0A8E101u, 0xFFFFFF00u, 0, 0},
};

void default_netmask(net_if *n) {
  if (n->netmask) return;
  const uint8_t first = reinterpret_cast<const uint8_t *>(&n->ip_addr)[0];
  n->netmask = first < 128 ? addr(255, 0, 0, 0) : first < 192 ? addr(255, 255, 0, 0)
                                                               : addr(255, 255, 255, 0);
}

void derive_broadcast(net_if *n) {
  if (!n->ip_addr) return;
  n->bcast_ones = n->ip_addr | ~n->netmask;
  n->net_addr = n->ip_addr & n->netmask;
  n->bcast_addr = n->ip_addr | ~n->netmask;
}

struct Lock4 {
  Lock4() { net_res_lock(NET_RES_NET, NET_WAIT_FOREVER); }
  ~Lock4() { net_res_unlock(NET_RES_NET); }
};

}  // namespace

int net_if_create_all() {
  for (int i = 0; i < NET_IF_SLOTS; ++i) {
    auto *n = static_cast<net_if *>(NP_ALLOC(sizeof(net_if)));
    if (!n) net_panic("net_if_create_all: out of memory");
    slots[i] = n;
    net_q_put(&if_list, n);
  }
  int count = 0;
  for (int i = 0; i < NET_IF_SLOTS; ++i) {
    net_if *n = slots[i];
    if (kSetup[i].setup(n, i) < 0) break;
    if (kSetup[i].ip_host) n->ip_addr = ntohl32(kSetup[i].ip_host);
    n->netmask = ntohl32(kSetup[i].mask_host);
    default_netmask(n);
    n->gateway = ntohl32(kSetup[i].gw_host);
    n->flags |= kSetup[i].flags;
    ++count;
  }
  return count;
}

int net_if_bring_up() {
  max_hdr_len = 0;
  max_mtu = 0;
  for (int i = 0; i < NET_IF_SLOTS; ++i) {
    net_if *n = slots[i];
    if (!n) continue;
    if (n->mib.ifType == NET_IFTYPE_ETHERNET && n->mtu == 0) {
      n->mtu = 1514;
      n->ip6_mtu = 1280;
    }
    if (n->mib.ifType != 207 && n->mib.ifType != 208) {
      max_hdr_len = std::max(max_hdr_len, n->hdr_len);
      max_mtu = std::max(max_mtu, n->mtu);
    }
    if (n->drv_init && n->drv_init(i) != 0) {
      n->mib.ifOperStatus = 2;
      continue;
    }
    if (n->mib.ifType == NET_IFTYPE_ETHERNET) n->flags |= NET_IF_F_ARP;
    if (n->mib.ifType != NET_IFTYPE_DATA_LINK) n->mib.ifAdminStatus = 1;
    if (!n->name[0])
      std::snprintf(n->name, sizeof n->name, "%s%d",
                    n->mib.ifType == NET_IFTYPE_ETHERNET ? "et" : "if", i + 1);
    default_netmask(n);
    derive_broadcast(n);
  }
  if (!max_hdr_len) max_hdr_len = 14;
  if (!max_mtu) max_mtu = 1514;
  max_hdr_len = std::max<uint32_t>(max_hdr_len, 14);
  return 0;
}

void net_if_mark_down(int first_slot, int last_slot) {
  for (int i = first_slot; i <= last_slot; ++i)
    if (slots[i]) {
      slots[i]->mib.ifOperStatus = 2;
      slots[i]->mib.ifAdminStatus = 2;
    }
}

int if_slot_from_name(const char *name) {
  if (!name) return -1;
  if (std::strncmp(name, "rmnet_data", 10) == 0) {
    const char d = name[10];
    if (d >= '0' && d <= '3' && name[11] == 0) return d - '0';
    NET_DBG("if_slot_from_name: no slot for %s", name);
    return -1;
  }
  if (std::strncmp(name, "lo", 2) == 0) return NET_IF_SLOT_LOOPBACK;
  if (std::strncmp(name, "ecm", 3) == 0) return NET_IF_SLOT_ECM;
  return -1;
}

int get_index_from_pkt(const pkt_buf *p) {
  if (!p || !p->net) return -1;
  return if_slot_from_name(p->net->name);
}

net_if *if_by_index(int index) {
  int i = 1;
  for (auto *n = static_cast<net_if *>(if_list.head); n; n = n->q_next, ++i)
    if (i == index) return n;
  return nullptr;
}

int if_index_of(const net_if *net) {
  int i = 1;
  for (auto *n = static_cast<net_if *>(if_list.head); n; n = n->q_next, ++i)
    if (n == net) return i;
  return 0;
}

void if_addresses_changed(net_if *n) { derive_broadcast(n); }

}  // namespace net

using namespace net;

extern "C" {

void net_link_drivers_set(const net_link_driver *drivers) { g_drivers = drivers; }
const net_link_driver *net_link_drivers_get(void) { return g_drivers; }

int net_link_data_open(void) {
  return g_drivers && g_drivers->data_open ? g_drivers->data_open() : -1;
}
int net_link_ecm_register(void) {
  return g_drivers && g_drivers->ecm_register ? g_drivers->ecm_register() : -1;
}

int net_link_receive(int slot, const uint8_t *data, uint32_t length) {
  if (slot < 0 || slot >= NET_IF_SLOTS || !slots[slot] || !data || length == 0) {
    ++g_rx_drops;
    return -1;
  }
  net_if *n = slots[slot];
  // An Ethernet frame needs its 14-byte header and at least one byte
  // behind it.
  if (n->mib.ifType == NET_IFTYPE_ETHERNET && length < 15) {
    ++g_rx_drops;
    ++n->mib.ifInDiscards;
    return -1;
  }
  // Room in front for the link header of the interface a forwarded packet
  // leaves by, so forwarding needs no second buffer for a copy.
  uint32_t room = kRxRoomBytes;
  pkt_buf *p = pk_alloc(length + room, 1);
  if (!p) {
    room = 0;
    p = pk_alloc(length, 1);
  }
  if (!p) {
    ++g_rx_drops;
    ++n->mib.ifInDiscards;
    NET_DBG("Out of Buffers at Driver \n");
    return -1;
  }
  p->data = p->buffer + room;
  std::memcpy(p->data, data, length);
  p->len = p->total_len = length;
  p->net = n;
  if (n->mib.ifType != NET_IFTYPE_ETHERNET) {
    // Anything but IPv6 goes to the IPv4 input, which counts a bad version
    // as a header error.
    p->type = (data[0] >> 4) == 6 ? htons16(NET_TYPE_IPV6) : htons16(NET_TYPE_IPV4);
  }
  rx_queue_put(p);
  return 0;
}

int net_rx_enqueue(pkt_buf *p) {
  if (!p) return 0;
  if (!p->net) {
    ++g_rx_drops;
    pk_free(p);
    return 0;
  }
  rx_queue_put(p);
  return 0;
}

uint32_t net_link_rx_drops(void) { return g_rx_drops; }

int net_pkt_slot(const pkt_buf *p) { return p && p->net ? net_if_slot(p->net) : -1; }

net_if *net_if_at(int slot) { return slot >= 0 && slot < NET_IF_SLOTS ? slots[slot] : nullptr; }

net_if *net_if_find(const char *name) {
  if (!name) return nullptr;
  for (auto *n = static_cast<net_if *>(if_list.head); n; n = n->q_next)
    if (std::strcmp(n->name, name) == 0) return n;
  return nullptr;
}

int net_if_slot(const net_if *net) {
  for (int i = 0; i < NET_IF_SLOTS; ++i)
    if (slots[i] && slots[i] == net) return i;
  return -1;
}

int net_proto_register(uint16_t type) {
  bool present = false;
  for (int i = 0; i < g_ntypes; ++i) present |= g_types[i] == type;
  if (!present) {
    if (g_ntypes >= 4) return -22;
    g_types[g_ntypes++] = type;
  }
  for (auto *n = static_cast<net_if *>(if_list.head); n; n = n->q_next)
    if (n->type_register)
      if (const int rc = n->type_register(type, n)) return rc;
  return 0;
}

int net_ip4_is_multicast(uint32_t a) { return (reinterpret_cast<const uint8_t *>(&a)[0] & 0xF0) == 0xE0; }

int net_ip4_is_broadcast(const net_if *n, uint32_t a) {
  if (a == 0xFFFFFFFFu) return 1;
  return n && n->ip_addr && n->netmask != 0xFFFFFFFFu && a == (n->ip_addr | ~n->netmask);
}

static bool ip4_valid(uint32_t a) { return a && a != 0xFFFFFFFFu && !net_ip4_is_multicast(a); }
static bool ip6_valid(const uint8_t *a) {
  static const uint8_t zero[16] = {};
  uint8_t ones[16];
  std::memset(ones, 0xFF, sizeof ones);
  return a[0] != 0xFF && std::memcmp(a, zero, 16) != 0 && std::memcmp(a, ones, 16) != 0;
}

int net_if_set_addresses(const char *name, net_if_addr_record *r, uint32_t mtu) {
  if (!name || !r) return -1;
  if (r->family == NET_FAMILY_IPV4) {
    if (!ip4_valid(rd32n(r->addr)) || !ip4_valid(rd32n(r->gateway))) return NET_ERR_INVALID_ADDR;
  } else if (r->family == NET_FAMILY_IPV6) {
    if (!ip6_valid(r->addr) || !ip6_valid(r->gateway)) return NET_ERR_INVALID_ADDR;
  } else {
    return NET_ERR_INVALID_ADDR;
  }
  Lock4 l;
  net_if *n = net_if_find(name);
  if (!n) return -1;
  if (r->family == NET_FAMILY_IPV4) {
    n->ip4_admin = n->ip4_oper = 1;
    n->ip_addr = rd32n(r->addr);
    n->netmask = rd32n(r->mask);
    default_netmask(n);
    n->gateway = rd32n(r->gateway);
    if (mtu) n->mtu = mtu;
    derive_broadcast(n);
    n->mib.ifAdminStatus = n->mib.ifOperStatus = 1;
    n->mib.ifLastChange = net_now();
    ip_routes_reset();
  } else if (n->ip6_records) {
    n->ip6_configured = 1;
    std::memcpy(n->ip6_global, r->addr, 16);
    static const uint8_t kLinkLocal[8] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};
    std::memcpy(r->addr, kLinkLocal, 8);
    std::memcpy(n->ip6_addr_ll, r->addr, 16);
    if (mtu) n->ip6_mtu = mtu;
    n->ip6_admin = 1;
    ip6_if_configured(n);
  }
  return 0;
}

int net_if_cfg_down(const char *name, int family) {
  Lock4 l;
  net_if *n = net_if_find(name);
  if (!n) return -1;
  if (family == NET_FAMILY_IPV4) {
    n->ip4_admin = n->ip4_oper = 2;
    n->ip_addr = n->netmask = n->gateway = 0;
    n->bcast_ones = n->net_addr = n->bcast_addr = 0;
    ip_routes_reset();
  } else if (family == NET_FAMILY_IPV6) {
    n->ip6_admin = 2;
    n->ip6_configured = 0;
    ip6_if_teardown(n);
    std::memset(n->ip6_global, 0, 16);
    std::memset(n->ip6_addr_ll, 0, 16);
  } else {
    return -1;
  }
  // The last family gone: the link is down for the receive path and routing.
  if (n->ip4_admin == 2 && !n->ip6_configured) {
    n->mib.ifAdminStatus = n->mib.ifOperStatus = 2;
    n->mib.ifLastChange = net_now();
  }
  return 0;
}

int net_if_set_ip6(const char *name, const uint8_t address[16]) {
  if (!name || !address) return -1;
  Lock4 l;
  net_if *n = net_if_find(name);
  if (!n) return -1;
  std::memcpy(n->ip6_cfg_addr, address, 16);
  n->ip6_cfg_valid = 1;
  return 0;
}

int net_if_clear_ip6(const char *name) {
  if (!name) return -1;
  Lock4 l;
  net_if *n = net_if_find(name);
  if (!n) return -1;
  std::memset(n->ip6_cfg_addr, 0, 16);
  n->ip6_cfg_valid = 0;
  return 0;
}

int net_if_info_get(int slot, net_if_info *out) {
  net_if *n = net_if_at(slot);
  if (!n || !out) return -1;
  Lock4 l;
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->name, n->name, sizeof out->name);
  out->if_type = n->mib.ifType;
  out->admin = n->mib.ifAdminStatus;
  out->oper = n->mib.ifOperStatus;
  out->ip_addr = n->ip_addr;
  out->netmask = n->netmask;
  out->gateway = n->gateway;
  out->mtu = n->mtu;
  out->flags = n->flags;
  std::memcpy(out->mac, n->mac, 6);
  out->in_ucast = n->mib.ifInUcastPkts;
  out->in_nucast = n->mib.ifInNUcastPkts;
  out->in_discards = n->mib.ifInDiscards;
  out->in_unknown = n->mib.ifInUnknownProtos;
  out->out_ucast = n->mib.ifOutUcastPkts;
  out->out_octets = n->mib.ifOutOctets;
  out->in_octets = n->mib.ifInOctets;
  return 0;
}

// ---- the USB Ethernet link ("ecm5") ------------------------------------------
// The USB layer reports the host's enable and disable of the function and
// the module's MAC address; these calls come on the USB adaptation task,
// holding no lock of the USB stack, and take lock 4.

namespace {
uint8_t g_ecm_peer_mac[6];
bool g_ecm_peer_known = false;

// The interfaces come from the boot's heap: the next boot lists its own
// (the link drivers installed before a boot stay).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (net_if *&n : slots) n = nullptr;
  if_list = net_queue{};
  loopback_if = nullptr;
  max_hdr_len = 14;
  max_mtu = 1514;
  for (uint16_t &t : g_types) t = 0;
  g_ntypes = 0;
  g_rx_drops = 0;
  for (uint8_t &b : g_ecm_peer_mac) b = 0;
  g_ecm_peer_known = false;
});
}  // namespace

void ecm_set_mac(const uint8_t mac[6]) {
  if (mac == nullptr) return;
  Lock4 l;
  net_if *n = slots[NET_IF_SLOT_ECM];
  if (n == nullptr) return;
  std::memcpy(n->mac, mac, 6);
  // The host's end of the link: the module's address with its last byte
  // one lower (the function's MAC string ends in 0, the module's in 1).
  std::memcpy(g_ecm_peer_mac, mac, 6);
  g_ecm_peer_mac[5] = static_cast<uint8_t>(mac[5] - 1);
  g_ecm_peer_known = true;
  // A new interface identifier: the link-local address is made again from
  // it and checked for duplicates with the first frame.
  if (net::If6 *s = net::if6_of(n); s != nullptr && s->state != 0) {
    if (ip6_if_addr_add(n, IP6_KIND_LINK_LOCAL, nullptr) != nullptr) {
      s->ll->flags = IP6_ADDR_TENTATIVE;
      s->dad_on_first_frame = true;
    }
  }
}

int ecm_peer_mac(uint8_t out[6]) {
  Lock4 l;
  if (!g_ecm_peer_known || out == nullptr) return 0;
  std::memcpy(out, g_ecm_peer_mac, 6);
  return 1;
}

}  // extern "C"

namespace {
// "ecm5" up (1) or down (2) with the LAN-to-WAN bridge; down forgets the
// host's address.
void set_ecm_link(bool up) {
  {
    Lock4 l;
    net_if *n = slots[NET_IF_SLOT_ECM];
    if (n == nullptr) return;
    n->mib.ifAdminStatus = n->mib.ifOperStatus = up ? 1 : 2;
    n->mib.ifLastChange = net_now();
    if (!up) {
      g_ecm_peer_known = false;
      std::memset(g_ecm_peer_mac, 0, sizeof g_ecm_peer_mac);
    }
  }
  ip6_bridge_lan_set(up ? 1 : 0);
}
}  // namespace

extern "C" {

void ecm_link_up(void) { set_ecm_link(true); }
void ecm_link_down(void) { set_ecm_link(false); }

void ecm_clear_lan_ipv6(void) {
  Lock4 l;
  ip6_lan_clear();
}

}  // extern "C"
