// IPC router core: the tables of nodes, ports and servers, local delivery,
// sends over links, control messages, flow control and link clean-up.
//
// Ownership: the router allocates node, port and server records and the
// link records (ipc_router_xal_start_xport). A port record is held by its
// node bucket plus one count per lookup; unlinking it from the bucket gives
// up the table's hold, and the record is destroyed (event CLOSED to its own
// callback) when the last holder lets go (count below 0).
//
// Lock order: control lock, then the server or table lock; the link and
// port-id locks are leaves; a port's flow and traffic mutexes are taken
// without any table lock. Callbacks are never called with the table,
// server or link lock held: walks copy what they need first.
#include <cstddef>
#include <cstring>
#include <new>

#include "ipc_router.h"
#include "ipc_router_internal.h"
#include "memheap.h"
#include "msg.h"
#include "smem_log.h"
#include "zelt.h"
#include "zelt_boot.h"

// Node number of this router, set by ipc_router_core_init. It is the source node of packets built
// here, and ipc_router_xal_recv compares h.dst_node with it to choose between local delivery and
// forwarding.
uint32_t ipc_router_local_node_id = IPC_ROUTER_NODE_UNKNOWN;

namespace {

// Buckets are picked with a literal "& 3" in the port and server functions, so this must stay a
// power of two and those masks must change together with it.
constexpr int kBuckets = 4;
constexpr uint32_t kLogBase = 0x000D0000u;
constexpr uint32_t kDirTx = 1, kDirRx = 2;
constexpr uint32_t kMaxPortAttempts = 65534;
constexpr uint32_t kMaxPriority = 3;

struct ipc_router_port_type;

// One refused sender, queued on the destination it wants to reach. It holds the sender's address
// and not a pointer, so a sender that closes while queued is simply not found when the list is
// woken.
struct Waiter {
  ipc_router_address_type addr;
  Waiter *next;
};

// One port, either opened on this node or learnt from a link. Learnt ports carry the same flow
// state, because the quota for a remote destination is counted here at the sending side.
struct ipc_router_port_type {
  ipc_router_address_type addr;
  // Its address is the client handle. from_handle subtracts the offsetof value, so the field may
  // move within the record but must stay an embedded member.
  uint32_t port_id;  // the handle points here
  uint32_t priority;
  uint32_t labels[2];
  ipc_router_rx_cb_type rx_cb;
  void *rx_cb_data;
  ipc_router_event_cb_type event_cb;
  void *event_cb_data;
  // Null for a port of this node; otherwise the link that leads to it. deliver chooses between the
  // receive callback and a link send by this field.
  ipc_router_xport_type *link;
  // Number of sends let through before the sender is refused; 0 switches flow control off for this
  // destination.
  uint16_t tx_quota;
  uint16_t confirm_point;
  // Sends counted since the last resume, guarded by flow_mutex along with the waiters list.
  uint16_t tx_count;
  Waiter *waiters;
  zelt_mutex_t flow_mutex;
  zelt_mutex_t traffic_mutex;
  // Meaningful only in traffic_state 1, where null stands for traffic that stayed on this node.
  ipc_router_xport_type *traffic_link;
  // Where this port's traffic has gone: 0 nowhere yet, 1 one path (traffic_link), 2 several paths
  // or announced by broadcast. remove_port reads it to decide who must hear that the port is gone.
  uint8_t traffic_state;
  ipc_router_port_type *self;
  // 0 means the bucket alone holds the record. Each lookup adds one, and -1 means that nobody is
  // left.
  int32_t ref_count;
  ipc_router_port_type *prev, *next;
};

// A node record has no count of its own, so a pointer to it may be used only while g_table is
// held.
struct ipc_router_node_type {
  uint32_t id;
  ipc_router_xport_type *link;
  ipc_router_port_type *buckets[kBuckets];
  ipc_router_node_type *prev, *next;
};

struct ipc_router_server_type {
  ipc_router_name_type name;
  ipc_router_address_type addr;
  ipc_router_xport_type *link;
  ipc_router_server_type *prev, *next;
};

zelt_mutex_t g_table, g_server_lock, g_link_lock, g_portid_lock, g_control;
bool g_inited = false;
ipc_router_node_type *g_nodes = nullptr;
ipc_router_server_type *g_servers[kBuckets] = {};
ipc_router_xport_type *g_links = nullptr;
// Last automatic port number handed out, guarded by g_portid_lock.
uint32_t g_next_port = 0;
// The routing tables, links and locks are one boot's (its heap and kernel).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_table = g_server_lock = g_link_lock = g_portid_lock = g_control = zelt_mutex_t{};
  g_inited = false;
  g_nodes = nullptr;
  for (ipc_router_server_type *&s : g_servers) s = nullptr;
  g_links = nullptr;
  g_next_port = 0;
});

// The memory is released with zelt_free and no destructor runs, so T must not own anything that
// needs one. Returns null when the heap is exhausted.
template <typename T>
T *alloc() {
  void *p = zelt_calloc(1, sizeof(T));
  return p ? new (p) T{} : nullptr;
}

using Lock = zelt_pimutex_guard;

// Accepts only null or a value made by to_handle for a live record, since nothing here checks the
// pointer.
ipc_router_port_type *from_handle(ipc_router_client_type h) {
  return h ? reinterpret_cast<ipc_router_port_type *>(reinterpret_cast<uint8_t *>(h) -
                                                      offsetof(ipc_router_port_type, port_id))
           : nullptr;
}
ipc_router_client_type to_handle(ipc_router_port_type *p) {
  return reinterpret_cast<ipc_router_client_type>(&p->port_id);
}

// For log words only, as it drops bits: node 1 and port 0x12 give 0x01000012, while node bits
// above the low eight and port bits above the low 24 are lost.
uint32_t pack_addr(uint32_t node, uint32_t port) { return (port & 0xFFFFFFu) | (node << 24); }

// Packs up to four characters with the first in the low byte, so "LOCL" becomes 0x4C434F4C. A
// shorter string leaves the upper bytes zero, and the uint8_t cast stops a negative char from
// spreading into them.
uint32_t label4(const char *s) {
  uint32_t w = 0;
  for (int i = 0; i < 4 && s[i]; i++) w |= (uint32_t)(uint8_t)s[i] << (8 * i);
  return w;
}

// The third word packs type, confirm flag and size: type 8, confirm 1 and size 0x20 give
// 0x08010020. Sizes above 0xFFFF are cut to their low 16 bits in the log. A null link is logged as
// "LOCL".
void log_packet(uint32_t dir, const ipc_router_header_type &h, const ipc_router_xport_type *link) {
  char name[ZELT_THREAD_NAME_SIZE] = {};
  zelt_thread_get_name(name, sizeof name);
  smem_log_event6(0, kLogBase + dir, pack_addr(h.src_node, h.src_port), pack_addr(h.dst_node, h.dst_port),
                  (h.type << 24) | ((h.confirm_rx & 0xFFu) << 16) | (h.size & 0xFFFFu),
                  label4(link ? link->label : "LOCL"), (uint32_t)(uintptr_t)zelt_thread_get_id(), label4(name));
}

void log_control(uint32_t dir, const uint32_t w[5]) {
  // The event number is built from the message type and direction, so a type of 4 that is sent
  // gives 0x000D0401. Types not listed leave no event.
  switch (w[0]) {
    case IPC_ROUTER_MSG_NEW_SERVER:
    case IPC_ROUTER_MSG_REMOVE_SERVER:
      smem_log_event(0, kLogBase + w[0] * 256 + dir, pack_addr(w[3], w[4]), w[1], w[2]);
      break;
    case IPC_ROUTER_MSG_REMOVE_CLIENT:
    case IPC_ROUTER_MSG_RESUME_TX:
      smem_log_event(0, kLogBase + w[0] * 256 + dir, w[1], w[2], w[0]);
      break;
    default:
      break;
  }
}

// ---- links -------------------------------------------------------------

bool link_registered(ipc_router_xport_type *l) {
  // Compares addresses only and does not read through l, so it can be asked about a pointer kept
  // in a port record after the link was taken off the list.
  Lock g(g_link_lock);
  for (auto *x = g_links; x; x = x->next)
    if (x == l) return true;
  return false;
}

// Copies the registered links (holding a count on each) into out.
int links_snapshot(ipc_router_xport_type **out, int max) {
  Lock g(g_link_lock);
  int n = 0;
  for (auto *x = g_links; x && n < max; x = x->next) {
    // The count keeps the record allocated once the lock is dropped, so each entry of out needs a
    // matching link_release.
    x->ref_count++;
    out[n++] = x;
  }
  return n;
}
// Works as a pair with ipc_router_xal_remove_xport: whichever of the two sees the link both
// unregistered and without holders frees it. The decision is made under the lock, so only one of
// them does.
void link_release(ipc_router_xport_type *l) {
  bool free_it = false;
  {
    Lock g(g_link_lock);
    // The test keeps a count of zero from being lowered further.
    if (l->ref_count) l->ref_count--;
    free_it = l->ref_count == 0 && !l->registered;
  }
  if (free_it) zelt_free(l);
}

// Encodes the header for the link's version and hands the packet over.
int link_send(ipc_router_xport_type *l, ipc_router_header_type &h, ipc_router_packet_type **pkt) {
  h.version = l->version;
  int rc = ipc_router_protocol_encode(&h, pkt);
  if (rc != IPC_ROUTER_STATUS_SUCCESS) return rc;
  log_packet(kDirTx, h, l);
  rc = l->ops->xal_send(l->xport_handle, *pkt);
  // After a successful send the packet belongs to the link. Clearing the pointer tells the caller
  // so; after a failure *pkt is still the caller's to free.
  if (rc == IPC_ROUTER_STATUS_SUCCESS) *pkt = nullptr;
  return rc;
}

// Sends one control message on a link: to node (or the link's peer).
int send_control(ipc_router_xport_type *l, const uint32_t w[5], const uint32_t *node) {
  // Before the peer's HELLO has arrived, other messages are dropped and reported as success. A
  // peer loses no server by this, because handle_hello announces the table once its HELLO comes
  // in.
  if (w[0] != IPC_ROUTER_MSG_HELLO && !l->hello_rx) return IPC_ROUTER_STATUS_SUCCESS;
  uint8_t body[IPC_ROUTER_CONTROL_MSG_SIZE];
  ipc_router_control_encode(body, w[0], w[1], w[2], w[3], w[4]);
  // A HELLO has its own body layout, so the encoded words are handed on to be built into it.
  if (w[0] == IPC_ROUTER_MSG_HELLO) ipc_router_hello_build(body);
  ipc_router_packet_type *pkt = ipc_router_packet_new(IPC_ROUTER_HEADROOM, sizeof body);
  int rc = IPC_ROUTER_STATUS_NO_MEM;
  if (pkt && ipc_router_packet_copy_payload(&pkt, body, sizeof body) == sizeof body) {
    ipc_router_header_type h{};
    h.type = w[0];
    h.src_node = ipc_router_local_node_id;
    h.src_port = IPC_ROUTER_CONTROL_PORT;
    h.size = IPC_ROUTER_CONTROL_MSG_SIZE;
    // Without a node the message goes to the address the peer gave in its HELLO. With one it goes
    // to that node's control port, and routers on the way may have to forward it.
    h.dst_node = node ? *node : l->remote_node;
    h.dst_port = node ? IPC_ROUTER_CONTROL_PORT : l->remote_port;
    log_control(kDirTx, w);
    rc = link_send(l, h, &pkt);
  }
  if (rc != IPC_ROUTER_STATUS_SUCCESS)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipc_router: control %u to node %u failed %d", (unsigned)w[0],
                (unsigned)(node ? *node : l->remote_node), rc);
  // Runs after success and failure alike: link_send has cleared pkt if the link took it, otherwise
  // the packet is still owned here.
  ipc_router_packet_free(&pkt);
  return rc;
}

// Priority 0 means none was stated and counts as 3, the highest. A broadcast with limit 0
// therefore reaches links of every priority, while limit 1 reaches those of priority 1 only.
uint32_t prio_or_max(uint32_t p) { return p == 0 ? kMaxPriority : p; }

// Broadcast to links sharing a bit with mask, of priority at most limit.
void broadcast(const uint32_t w[5], uint32_t mask, uint32_t limit) {
  ipc_router_xport_type *links[16];
  // Sending from a counted copy keeps the link lock free during xal_send. One broadcast covers at
  // most the first 16 links of the list.
  const int n = links_snapshot(links, 16);
  for (int i = 0; i < n; i++) {
    ipc_router_xport_type *l = links[i];
    // The link may have been removed since the snapshot. Its record still exists thanks to the
    // count, but it must no longer be used for sending.
    if (link_registered(l) && (l->mask & mask) && prio_or_max(l->priority) <= prio_or_max(limit))
      send_control(l, w, nullptr);
    link_release(l);
  }
}
// Gives the mask for passing news on without echoing it to its origin: a link with mask 0x01
// yields 0xFE, which skips the links whose only bit is 0x01. Local news has no link and yields
// 0xFF.
uint32_t origin_mask(const ipc_router_xport_type *l) { return l ? (~l->mask & 0xFFu) : 0xFFu; }

// ---- nodes and ports -------------------------------------------------------

ipc_router_node_type *find_node_locked(uint32_t id) {
  for (ipc_router_node_type *n = g_nodes; n; n = n->next)
    if (n->id == id) return n;
  return nullptr;
}

// Needs g_table held and takes no count. Use lookup when the record must outlive the lock.
ipc_router_port_type *find_port_locked(const ipc_router_address_type &a) {
  ipc_router_node_type *n = find_node_locked(a.node_id);
  if (!n) return nullptr;
  for (ipc_router_port_type *p = n->buckets[a.port_id & 3]; p; p = p->next)
    if (p->addr.port_id == a.port_id) return p;
  return nullptr;
}

ipc_router_port_type *lookup(const ipc_router_address_type &a) {
  Lock g(g_table);
  ipc_router_port_type *p = find_port_locked(a);
  // Counting under the same lock as the search leaves no gap in which the record could be unlinked
  // and destroyed. Every non-null result must go back through release.
  if (p) p->ref_count++;
  return p;
}

void wake_waiters(ipc_router_port_type *dest);

void destroy_port(ipc_router_port_type *p) {
  // Blocked senders are woken before the record goes, as their queue lives in it. They get
  // RESUME_TX, and a retry then finds the port unknown instead of waiting for good.
  wake_waiters(p);
  if (p->event_cb) {
    ipc_router_event_info_type info{};
    info.client = p->addr;
    p->event_cb(to_handle(p), p->event_cb_data, IPC_ROUTER_EVENT_CLOSED, &info);
  }
  zelt_pimutex_destroy(&p->flow_mutex);
  zelt_pimutex_destroy(&p->traffic_mutex);
  zelt_free(p);
}

// Example of a count's life: enter_port sets 1, the release at the end of opening makes it 0 and
// the port lives on in its bucket, unlinking makes it -1 and the record is destroyed. The callback
// runs after the table lock is dropped.
void release(ipc_router_port_type *p) {
  if (!p) return;
  bool destroy = false;
  {
    Lock g(g_table);
    destroy = --p->ref_count < 0;
  }
  if (destroy) destroy_port(p);
}

// Enters a port; with link = the port was learnt from that link.
int enter_port(const ipc_router_address_type &a, ipc_router_xport_type *link, uint32_t priority,
               const uint32_t labels[2], ipc_router_port_type **out, bool fail_if_exists) {
  // Search and insertion share one hold of the lock, so two callers entering the same address
  // cannot create two records.
  Lock g(g_table);
  ipc_router_node_type *n = find_node_locked(a.node_id);
  if (!n) {
    n = alloc<ipc_router_node_type>();
    if (!n) return IPC_ROUTER_STATUS_NO_MEM;
    n->id = a.node_id;
    // The link that first brought up a node stays its route for control messages, even if single
    // ports move to a better link later.
    n->link = link;
    n->next = g_nodes;
    if (g_nodes) g_nodes->prev = n;
    g_nodes = n;
  }
  if (ipc_router_port_type *p = find_port_locked(a)) {
    // No count is taken and *out is left alone, so the caller has nothing to release.
    if (fail_if_exists) return IPC_ROUTER_STATUS_BUSY;
    // A known remote port moves only to a link of strictly higher priority: from 1 to 2 it moves,
    // from 2 to 2 it stays. Its labels are then narrowed to the bits both sides have. Local ports
    // have no link and are not moved.
    if (link && p->link && link != p->link && link->priority > p->link->priority) {
      p->link = link;
      p->labels[0] &= labels[0];
      p->labels[1] &= labels[1];
    }
    p->ref_count++;
    *out = p;
    return IPC_ROUTER_STATUS_SUCCESS;
  }
  ipc_router_port_type *p = alloc<ipc_router_port_type>();
  if (!p) return IPC_ROUTER_STATUS_NO_MEM;
  p->addr = a;
  p->port_id = a.port_id;
  p->priority = priority;
  p->labels[0] = labels[0];
  p->labels[1] = labels[1];
  p->link = link;
  p->tx_quota = IPC_ROUTER_DEFAULT_TX_QUOTA;
  p->confirm_point = IPC_ROUTER_DEFAULT_CONFIRM_POINT;
  p->self = p;
  zelt_pimutex_init(&p->flow_mutex);
  zelt_pimutex_init(&p->traffic_mutex);
  ipc_router_port_type *&head = n->buckets[a.port_id & 3];
  p->next = head;
  if (head) head->prev = p;
  head = p;
  p->ref_count = 1;  // the caller's lookup
  *out = p;
  return IPC_ROUTER_STATUS_SUCCESS;
}

// Gives a remote sender a record, so that replies can be routed and its traffic tracked. The
// result is held by a count and must be released; it is null when memory runs out.
ipc_router_port_type *enter_learnt(const ipc_router_address_type &a, ipc_router_xport_type *link) {
  const uint32_t none[2] = {IPC_ROUTER_LABEL_NONE, IPC_ROUTER_LABEL_NONE};
  ipc_router_port_type *p = nullptr;
  return enter_port(a, link, 0, none, &p, false) == IPC_ROUTER_STATUS_SUCCESS ? p : nullptr;
}

// Takes the record out of its bucket; true when it must be destroyed now.
bool unlink_port_locked(ipc_router_port_type *p) {
  ipc_router_node_type *n = find_node_locked(p->addr.node_id);
  if (n) {
    ipc_router_port_type *&head = n->buckets[p->addr.port_id & 3];
    // Walking the bucket proves the record is still listed. If it has already been unlinked the
    // result is false and the table's hold is not given up a second time.
    for (ipc_router_port_type *q = head; q; q = q->next)
      if (q == p) {
        if (p->prev) p->prev->next = p->next;
        else head = p->next;
        if (p->next) p->next->prev = p->prev;
        p->prev = p->next = nullptr;
        return --p->ref_count < 0;
      }
  }
  return false;
}

// Every local port but `except`, each held by a lookup.
int local_ports(ipc_router_port_type **out, int max, const ipc_router_port_type *except) {
  Lock g(g_table);
  ipc_router_node_type *n = find_node_locked(ipc_router_local_node_id);
  int k = 0;
  if (!n) return 0;
  for (ipc_router_port_type *b : n->buckets)
    for (ipc_router_port_type *p = b; p; p = p->next) {
      if (p == except) continue;
      if (k == max) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipc_router: port list full at line %d", __LINE__);
        return k;
      }
      p->ref_count++;
      out[k++] = p;
    }
  return k;
}

constexpr int kMaxLocalPorts = 256;

// Each port is held by a count while its callback runs without the table lock, so the callback may
// call back into the router or close ports. If the list cannot be allocated the event is not
// delivered.
void notify_local(uint32_t event, const ipc_router_event_info_type &info, const ipc_router_port_type *except) {
  ipc_router_port_type **ports =
      static_cast<ipc_router_port_type **>(zelt_malloc(sizeof(ipc_router_port_type *) * kMaxLocalPorts));
  if (!ports) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipc_router: no memory at line %d", __LINE__);
    return;
  }
  const int n = local_ports(ports, kMaxLocalPorts, except);
  for (int i = 0; i < n; i++) {
    // Each callback gets its own copy, so a change made by one is not seen by the next.
    ipc_router_event_info_type copy = info;
    if (ports[i]->event_cb) ports[i]->event_cb(to_handle(ports[i]), ports[i]->event_cb_data, event, &copy);
    release(ports[i]);
  }
  zelt_free(ports);
}

// Moves forward only: a first send over link A gives state 1 with A, more sends over A change
// nothing, and a send by another path, local delivery included, gives state 2, which is final. A
// null sender is ignored.
void update_traffic(ipc_router_port_type *sender, ipc_router_xport_type *link) {
  if (!sender) return;
  Lock g(sender->traffic_mutex);
  if (sender->traffic_state == 0) {
    sender->traffic_state = 1;
    sender->traffic_link = link;
  } else if (sender->traffic_state == 1 && sender->traffic_link != link) {
    sender->traffic_state = 2;
    sender->traffic_link = nullptr;
  }
}

// ---- flow control ----------------------------------------------------------

void wake_waiters(ipc_router_port_type *dest) {
  Waiter *w = nullptr;
  {
    Lock g(dest->flow_mutex);
    // Resetting the count and detaching the queue in one hold means that a sender refused from now
    // on joins a new queue and is not lost. The callbacks below run without the mutex, so they may
    // send to dest again at once.
    dest->tx_count = 0;
    w = dest->waiters;
    dest->waiters = nullptr;
  }
  while (w) {
    Waiter *next = w->next;
    // A sender that has closed in the meantime is not found; its entry is just freed.
    if (ipc_router_port_type *p = lookup(w->addr)) {
      ipc_router_event_info_type info{};
      info.client = dest->addr;
      if (p->event_cb) p->event_cb(to_handle(p), p->event_cb_data, IPC_ROUTER_EVENT_RESUME_TX, &info);
      release(p);
    }
    zelt_free(w);
    w = next;
  }
}

// Shared by a local confirmation and a received RESUME_TX. The address is that of the destination
// whose queue is opened, not that of a waiting sender.
int resume_dest(const ipc_router_address_type &a) {
  ipc_router_port_type *d = lookup(a);
  if (!d) return IPC_ROUTER_STATUS_FAILURE;
  wake_waiters(d);
  release(d);
  return IPC_ROUTER_STATUS_SUCCESS;
}

// ---- delivery -----------------------------------------------------------

int deliver(ipc_router_port_type *dest, ipc_router_header_type &h, ipc_router_packet_type **pkt,
            ipc_router_port_type *sender) {
  // The caller must hold dest by a lookup. On return *pkt is null if the packet was passed on;
  // otherwise the caller still has to free it.
  int rc;
  if (dest->link == nullptr) {
    if (dest->rx_cb) {
      // Cuts off the padding added by build_payload, so the client sees exactly h.size bytes.
      ipc_router_packet_trim(pkt, h.size);
      ipc_router_address_type src{h.src_node, h.src_port};
      // The receive callback takes over the packet, so the caller's pointer is cleared before the
      // call.
      ipc_router_packet_type *p = *pkt;
      *pkt = nullptr;
      log_packet(kDirRx, h, nullptr);
      dest->rx_cb(to_handle(dest), dest->rx_cb_data, p, &src, h.size, (int)h.confirm_rx);
      rc = IPC_ROUTER_STATUS_SUCCESS;
    } else {
      rc = IPC_ROUTER_STATUS_FAILURE;
    }
    update_traffic(sender, nullptr);
    return rc;
  }
  ipc_router_xport_type *l = dest->link;
  if (!link_registered(l)) return IPC_ROUTER_STATUS_FAILURE;
  rc = link_send(l, h, pkt);
  if (rc == IPC_ROUTER_STATUS_SUCCESS) update_traffic(sender, l);
  return rc;
}

ipc_router_packet_type *build_payload(const void *buf, uint32_t len) {
  // Rounds up to a multiple of four: 5 bytes become 8 with three zero bytes behind them, and 0
  // stays 0. The true length travels in h.size, which the receiver uses to trim.
  const uint32_t padded = (len + 3u) & ~3u;
  ipc_router_packet_type *p = ipc_router_packet_new(IPC_ROUTER_HEADROOM, padded);
  if (!p) return nullptr;
  if (len) std::memcpy(p->data, buf, len);
  std::memset(p->data + len, 0, padded - len);
  p->length = padded;
  return p;
}

// ---- servers ---------------------------------------------------------------

int add_server_locked(const ipc_router_name_type &name, const ipc_router_address_type &a,
                      ipc_router_xport_type *link) {
  ipc_router_server_type *&head = g_servers[name.service & 3];
  ipc_router_server_type *first_same = nullptr;
  ipc_router_server_type *tail = nullptr;
  for (ipc_router_server_type *s = head; s; s = s->next) {
    // Only the same name at the same address is a duplicate. Several ports may offer one name, and
    // one port may offer several.
    if (s->name.service == name.service && s->name.instance == name.instance && s->addr.node_id == a.node_id &&
        s->addr.port_id == a.port_id)
      return IPC_ROUTER_STATUS_EXISTS;
    if (!first_same && s->name.service == name.service) first_same = s;
    tail = s;
  }
  ipc_router_server_type *s = alloc<ipc_router_server_type>();
  if (!s) return IPC_ROUTER_STATUS_NO_MEM;
  s->name = name;
  s->addr = a;
  s->link = link;
  // If the first entry of this service came from a link, the new one goes to the front of the
  // bucket, otherwise to the end. The order matters to ipc_router_core_find_all_servers and
  // fan_out, which fill limited arrays from the head.
  if (first_same && first_same->link) {
    s->next = head;
    if (head) head->prev = s;
    head = s;
  } else if (tail) {
    tail->next = s;
    s->prev = tail;
  } else {
    head = s;
  }
  return IPC_ROUTER_STATUS_SUCCESS;
}

// Needs g_server_lock held. Name and address must both match, and since duplicates are refused
// when adding, at most one record is freed.
bool remove_server_locked(const ipc_router_name_type &name, const ipc_router_address_type &a) {
  ipc_router_server_type *&head = g_servers[name.service & 3];
  for (ipc_router_server_type *s = head; s; s = s->next)
    if (s->name.service == name.service && s->name.instance == name.instance && s->addr.node_id == a.node_id &&
        s->addr.port_id == a.port_id) {
      if (s->prev) s->prev->next = s->next;
      else head = s->next;
      if (s->next) s->next->prev = s->prev;
      zelt_free(s);
      return true;
    }
  return false;
}

int register_server(const ipc_router_name_type &name, const ipc_router_address_type &a,
                    ipc_router_xport_type *link) {
  ipc_router_port_type *p = nullptr;
  if (link) {
    // A server behind a link may be the first thing heard of its port, so the port is entered
    // here. A local port must already be open.
    p = enter_learnt(a, link);
  } else {
    p = lookup(a);
  }
  if (!p) return IPC_ROUTER_STATUS_NO_MEM;
  {
    Lock g(p->traffic_mutex);
    // Registration makes the port known beyond a single path, so its later removal has to be
    // broadcast.
    p->traffic_state = 2;
    p->traffic_link = nullptr;
  }
  int rc;
  {
    // The control lock pairs with handle_hello. A server added before that block is in the list it
    // announces, and one added afterwards is broadcast when hello_rx is already set, so a new peer
    // does not miss it.
    Lock c(g_control);
    {
      Lock s(g_server_lock);
      rc = add_server_locked(name, a, link);
    }
  }
  // A repeated announcement stops here with EXISTS. That keeps NEW_SERVER messages from circling
  // between routers that are connected in a ring.
  if (rc == IPC_ROUTER_STATUS_SUCCESS) {
    ipc_router_event_info_type info{};
    info.server = {name, a};
    notify_local(IPC_ROUTER_EVENT_NEW_SERVER, info, p);
    const uint32_t w[5] = {IPC_ROUTER_MSG_NEW_SERVER, name.service, name.instance, a.node_id, a.port_id};
    broadcast(w, origin_mask(link), p->priority);
  }
  release(p);
  return rc;
}

void drop_servers_of(const ipc_router_address_type &a) {
  // Takes out one entry per round, because the lock is dropped for the callbacks and the buckets
  // may change meanwhile. The search therefore restarts from the beginning until no entry has this
  // address.
  for (;;) {
    bool found = false;
    ipc_router_name_type name{};
    {
      Lock s(g_server_lock);
      for (ipc_router_server_type *b : g_servers) {
        for (ipc_router_server_type *x = b; x; x = x->next)
          if (x->addr.node_id == a.node_id && x->addr.port_id == a.port_id) {
            // The name is copied because removal frees the record while the event still needs it.
            name = x->name;
            found = true;
            break;
          }
        if (found) break;
      }
      if (found) remove_server_locked(name, a);
    }
    if (!found) return;
    ipc_router_event_info_type info{};
    info.server = {name, a};
    notify_local(IPC_ROUTER_EVENT_REMOVE_SERVER, info, nullptr);
  }
}

// Removes a port (close, REMOVE_CLIENT, link clean-up).
int remove_port(const ipc_router_address_type &a, ipc_router_xport_type *origin) {
  ipc_router_port_type *p = lookup(a);
  if (!p) return IPC_ROUTER_STATUS_UNKNOWN_DEST;
  uint8_t state;
  ipc_router_xport_type *tl;
  {
    Lock g(p->traffic_mutex);
    state = p->traffic_state;
    tl = p->traffic_link;
  }
  const uint32_t w[5] = {IPC_ROUTER_MSG_REMOVE_CLIENT, a.node_id, a.port_id, 0, 0};
  // State 2 tells the links other than the port's own side, state 1 tells the single link used
  // unless the news came from it, and a port that sent nothing or only locally causes no message.
  if (state == 2) {
    broadcast(w, p->link ? (~p->link->mask & 0xFFu) : origin_mask(origin), p->priority);
  } else if (state == 1 && tl && link_registered(tl) && tl != origin) {
    send_control(tl, w, nullptr);
  }
  release(p);
  bool destroy;
  {
    Lock g(g_table);
    // If another thread still holds a lookup the record stays allocated, and that thread's release
    // destroys it.
    destroy = unlink_port_locked(p);
  }
  if (destroy) destroy_port(p);
  ipc_router_event_info_type info{};
  info.client = a;
  // The port has left its bucket by now, so it is not among the ports notified here. Other clients
  // get REMOVE_CLIENT first, then one REMOVE_SERVER for each name the port offered.
  notify_local(IPC_ROUTER_EVENT_REMOVE_CLIENT, info, nullptr);
  drop_servers_of(a);
  return IPC_ROUTER_STATUS_SUCCESS;
}

// ---- control messages received ---------------------------------------------

void announce_servers(ipc_router_xport_type *l) {
  constexpr int kMax = 128;
  auto *list = static_cast<ipc_router_server_type *>(zelt_malloc(sizeof(ipc_router_server_type) * kMax));
  if (!list) return;
  int n = 0;
  {
    // The entries are copied out so that lookups and sends run without the server lock.
    Lock s(g_server_lock);
    for (ipc_router_server_type *b : g_servers)
      for (ipc_router_server_type *x = b; x && n < kMax; x = x->next) {
        // A server learnt from a link sharing a mask bit with l belongs to the same side, which
        // already knows it.
        if (x->link && (x->link->mask & l->mask)) continue;
        list[n++] = *x;
      }
  }
  for (int i = 0; i < n; i++) {
    uint32_t prio = 0;
    if (ipc_router_port_type *p = lookup(list[i].addr)) {
      prio = p->priority;
      release(p);
    }
    // Applies the same rule as broadcast: a port of priority 1 is not announced on a link of
    // priority 2, a port of priority 3 is. Priority 0 means unknown and is announced.
    if (prio != 0 && prio < l->priority) continue;
    const uint32_t w[5] = {IPC_ROUTER_MSG_NEW_SERVER, list[i].name.service, list[i].name.instance,
                           list[i].addr.node_id, list[i].addr.port_id};
    send_control(l, w, nullptr);
  }
  zelt_free(list);
}

void handle_hello(ipc_router_xport_type *l, const ipc_router_header_type &h, const uint8_t *body) {
  // The peer's address is learnt from the HELLO header; later control messages without an explicit
  // node go there.
  l->remote_node = h.src_node;
  l->remote_port = h.src_port;
  // The body carries a bit set indexed by version number. A body that is not intact is no refusal:
  // the link then keeps the version it was started with.
  if (ipc_router_hello_intact(body)) {
    const uint32_t versions = ipcr_le32(body + 8);
    if (!(versions & ((1u << IPC_ROUTER_VERSION_1) | (1u << IPC_ROUTER_VERSION_3)))) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipc_router: HELLO offers no known version (0x%x)",
                  (unsigned)versions);
      // Leaving before hello_rx is set means send_control keeps holding back other messages on
      // this link.
      return;
    }
    if (versions & (1u << IPC_ROUTER_VERSION_3)) l->version = IPC_ROUTER_VERSION_3;
  }
  Lock c(g_control);
  l->hello_rx = 1;
  // The answer goes out only if no HELLO was sent before; otherwise two routers would keep
  // answering each other.
  if (!l->hello_tx) {
    l->hello_tx = 1;
    const uint32_t w[5] = {IPC_ROUTER_MSG_HELLO, 0, 0, 0, 0};
    if (send_control(l, w, nullptr) != IPC_ROUTER_STATUS_SUCCESS) {
      // Lets the next HELLO from the peer trigger another attempt.
      l->hello_tx = 0;
      return;
    }
  }
  announce_servers(l);
}

void handle_control(ipc_router_xport_type *l, const ipc_router_header_type &h, const uint8_t *body) {
  uint32_t w[5];
  // Word 0 is the type. Server messages continue with service, instance, node and port;
  // REMOVE_CLIENT and RESUME_TX with node and port. The switch goes by the type in the header, not
  // by word 0.
  for (int i = 0; i < 5; i++) w[i] = ipcr_le32(body + 4 * i);
  log_control(kDirRx, w);
  switch (h.type) {
    case IPC_ROUTER_MSG_HELLO:
      handle_hello(l, h, body);
      break;
    case IPC_ROUTER_MSG_BYE:
      // Cleans up what lies behind the link but leaves it registered, so a later HELLO can bring
      // it back into use.
      ipc_router_xal_down(l);
      break;
    case IPC_ROUTER_MSG_NEW_SERVER: {
      const int rc = register_server({w[1], w[2]}, {w[3], w[4]}, l);
      if (rc != IPC_ROUTER_STATUS_SUCCESS && rc != IPC_ROUTER_STATUS_EXISTS)
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipc_router: NEW_SERVER 0x%x failed %d", (unsigned)w[1], rc);
      break;
    }
    case IPC_ROUTER_MSG_REMOVE_SERVER: {
      bool removed;
      {
        Lock s(g_server_lock);
        removed = remove_server_locked({w[1], w[2]}, {w[3], w[4]});
      }
      if (removed) {
        ipc_router_event_info_type info{};
        info.server = {{w[1], w[2]}, {w[3], w[4]}};
        notify_local(IPC_ROUTER_EVENT_REMOVE_SERVER, info, nullptr);
        // Passed on only if the entry was known here, so the message dies out instead of circling.
        // Limit 0 lets it reach links of every priority.
        broadcast(w, origin_mask(l), 0);
      }
      break;
    }
    case IPC_ROUTER_MSG_REMOVE_CLIENT:
      // Naming l as the origin keeps the removal from being sent straight back to it.
      remove_port({w[1], w[2]}, l);
      break;
    case IPC_ROUTER_MSG_RESUME_TX:
      resume_dest({w[1], w[2]});
      break;
    default:
      break;
  }
}

void deliver_received(ipc_router_xport_type *l, ipc_router_header_type &h, ipc_router_packet_type **pkt) {
  // The sender is entered before delivery so that the receive callback can already answer it; a
  // send to an address without a record fails. src may be null here, which update_traffic and
  // release accept.
  ipc_router_port_type *src = enter_learnt({h.src_node, h.src_port}, l);
  ipc_router_port_type *dest = lookup({h.dst_node, h.dst_port});
  int rc = IPC_ROUTER_STATUS_UNKNOWN_DEST;
  if (dest) rc = deliver(dest, h, pkt, src);
  else update_traffic(src, nullptr);
  if (rc != IPC_ROUTER_STATUS_SUCCESS)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipc_router: data to %u:%u dropped (%d)", (unsigned)h.dst_node,
                (unsigned)h.dst_port, rc);
  release(dest);
  release(src);
}

// Fan-out of type 8 to every server of the name (the source skipped).
int fan_out(ipc_router_xport_type *in, ipc_router_header_type &h, ipc_router_packet_type **pkt,
            ipc_router_port_type *src) {
  constexpr int kMax = 32;
  ipc_router_address_type targets[kMax];
  ipc_router_xport_type *seen_links[kMax];
  int nt = 0, nl = 0;
  {
    Lock s(g_server_lock);
    // For this packet type h.dst_node and h.dst_port carry the service and the instance, not an
    // address.
    for (ipc_router_server_type *x = g_servers[h.dst_node & 3]; x && nt < kMax; x = x->next) {
      if (x->name.service != h.dst_node || x->name.instance != h.dst_port) continue;
      if (src && x->addr.node_id == src->addr.node_id && x->addr.port_id == src->addr.port_id) continue;
      if (x->link) {
        // Keeps the packet from going back to the side it came from.
        if (in && (x->link->mask & in->mask)) continue;
        bool dup = false;
        // One copy per link is enough, because the receiving router fans out to its own servers
        // again. Two servers behind the same link therefore give one target here.
        for (int i = 0; i < nl; i++) dup |= seen_links[i] == x->link;
        if (dup) continue;
        seen_links[nl++] = x->link;
      }
      targets[nt++] = x->addr;
    }
  }
  int rc = nt ? IPC_ROUTER_STATUS_SUCCESS : IPC_ROUTER_STATUS_FAILURE;
  for (int i = 0; i < nt; i++) {
    ipc_router_port_type *d = lookup(targets[i]);
    if (!d) continue;
    // The last target gets the original and the earlier ones get duplicates: three targets need
    // two copies.
    ipc_router_packet_type *copy = (i + 1 < nt) ? ipc_router_packet_dup(*pkt) : *pkt;
    if (i + 1 == nt) *pkt = nullptr;
    if (copy) {
      // Each target gets its own header, since link_send writes the link's version into it.
      ipc_router_header_type hh = h;
      const int r = deliver(d, hh, &copy, src);
      // A failure does not stop the loop. The remaining targets are still served, and the last
      // failure is what the caller sees.
      if (r != IPC_ROUTER_STATUS_SUCCESS) rc = r;
      ipc_router_packet_free(&copy);
    }
    release(d);
  }
  // Frees the original when there was no target, or when the last one had closed before its turn.
  ipc_router_packet_free(pkt);
  return rc;
}

void forward(ipc_router_xport_type *in, ipc_router_header_type &h, ipc_router_packet_type **pkt) {
  ipc_router_xport_type *out = nullptr;
  ipc_router_port_type *src = nullptr;
  int rc = IPC_ROUTER_STATUS_SUCCESS;
  // Data follows the route of the destination port, which may have moved to a better link; other
  // types follow the route of the node.
  if (h.type == IPC_ROUTER_MSG_DATA) {
    ipc_router_port_type *d = lookup({h.dst_node, h.dst_port});
    if (!d) rc = IPC_ROUTER_STATUS_UNKNOWN_DEST;
    else {
      // The link must be read before the release, which may destroy the record.
      out = d->link;
      release(d);
      // Entering the sender gives replies passing through this router a way back.
      src = enter_learnt({h.src_node, h.src_port}, in);
    }
  } else {
    Lock g(g_table);
    ipc_router_node_type *n = find_node_locked(h.dst_node);
    out = n ? n->link : nullptr;
    if (!out) rc = IPC_ROUTER_STATUS_EXISTS;
  }
  if (rc == IPC_ROUTER_STATUS_SUCCESS) {
    // A destination without a link is local and needs no forwarding, and a link with the same mask
    // would return the packet to where it came from.
    if (!out || out->mask == in->mask) rc = IPC_ROUTER_STATUS_INVALID_PARAM;
    else rc = link_send(out, h, pkt);
    if (rc == IPC_ROUTER_STATUS_SUCCESS) update_traffic(src, out);
  }
  if (rc != IPC_ROUTER_STATUS_SUCCESS)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipc_router: forward to node %u failed %d", (unsigned)h.dst_node, rc);
  release(src);
  ipc_router_packet_free(pkt);
}

}  // namespace

// ---- link-side entry points --------------------------------------------------

extern "C" {

int ipc_router_core_init(uint32_t local_node) {
  // The locks are set up once per boot; a further call only changes the node number.
  if (!g_inited) {
    zelt_pimutex_init(&g_table);
    zelt_pimutex_init(&g_server_lock);
    zelt_pimutex_init(&g_link_lock);
    zelt_pimutex_init(&g_portid_lock);
    zelt_pimutex_init(&g_control);
    g_inited = true;
  }
  ipc_router_local_node_id = local_node;
  return IPC_ROUTER_STATUS_SUCCESS;
}

ipc_router_xport_type *ipc_router_xal_start_xport(const ipc_router_xal_ops_type *ops, void *xport_params,
                                                  uint32_t flags, const char *label) {
  // Flag layout: bits 0 to 7 mask, 8 and 9 priority, 12 to 15 version. For example 0x3201 means
  // version 3, priority 2, mask 1. A field left at zero takes its default.
  const uint32_t version = (flags >> 12) & 0xFu;
  if (!ops || !label || std::strlen(label) < 4 || version >= 4) return nullptr;
  auto *l = alloc<ipc_router_xport_type>();
  if (!l) return nullptr;
  // The label and the ops table are kept as pointers, so both must live as long as the link.
  l->label = label;
  l->remote_node = IPC_ROUTER_NODE_UNKNOWN;
  l->remote_port = IPC_ROUTER_CONTROL_PORT;
  l->ops = ops;
  l->version = version ? version : IPC_ROUTER_VERSION_1;
  l->mask = (flags & 0xFFu) ? (flags & 0xFFu) : 1u;
  l->priority = ((flags >> 8) & 3u) ? ((flags >> 8) & 3u) : IPC_ROUTER_DEFAULT_PRIORITY;
  l->labels[0] = l->labels[1] = IPC_ROUTER_LABEL_NONE;
  l->registered = 1;
  {
    // The link is listed before xal_open is called, so a transport that delivers packets while
    // opening already works with a registered link.
    Lock g(g_link_lock);
    ipc_router_xport_type **pp = &g_links;
    while (*pp) pp = &(*pp)->next;
    *pp = l;
  }
  if (ops->xal_open(xport_params, l, &l->xport_handle) != IPC_ROUTER_STATUS_SUCCESS) {
    // Unlinks and frees the record after a failed open, so the transport must not keep the pointer
    // it was given.
    ipc_router_xal_remove_xport(l);
    return nullptr;
  }
  return l;
}

// Takes the link off the list only. Ports, nodes and servers that point to it are removed by
// ipc_router_xal_down, which writes to the record and so has to run first.
void ipc_router_xal_remove_xport(ipc_router_xport_type *l) {
  if (!l) return;
  bool free_it = false;
  {
    Lock g(g_link_lock);
    for (ipc_router_xport_type **pp = &g_links; *pp; pp = &(*pp)->next)
      if (*pp == l) {
        *pp = l->next;
        break;
      }
    // If a broadcast still holds a count, the record stays and the last link_release frees it.
    l->registered = 0;
    free_it = l->ref_count == 0;
  }
  if (free_it) zelt_free(l);
}

ipc_router_xport_type *ipc_router_xal_first_xport(void) {
  Lock g(g_link_lock);
  return g_links;
}

int ipc_router_xal_hello_received(const ipc_router_xport_type *x) { return x && x->hello_rx; }
int ipc_router_xal_hello_sent(const ipc_router_xport_type *x) { return x && x->hello_tx; }
void ipc_router_xal_set_hello_sent(ipc_router_xport_type *x, int sent) {
  if (x) x->hello_tx = sent ? 1 : 0;
}
uint32_t ipc_router_xal_version(const ipc_router_xport_type *x) { return x ? x->version : 0; }

// Does not mark the HELLO as sent; ipc_router_xal_set_hello_sent does that.
int ipc_router_xal_send_hello(ipc_router_xport_type *l) {
  if (!l) return IPC_ROUTER_STATUS_INVALID_PARAM;
  const uint32_t w[5] = {IPC_ROUTER_MSG_HELLO, 0, 0, 0, 0};
  return send_control(l, w, nullptr);
}

void ipc_router_xal_down(ipc_router_xport_type *l) {
  if (!l) return;
  // Clearing hello_rx first stops control messages to this peer while its ports are taken down.
  l->hello_rx = l->hello_tx = 0;
  // Ports behind the link, then their nodes.
  for (;;) {
    // Removes one port per round, because remove_port runs callbacks and needs the table lock
    // free. Each round unlinks the port it found, so the search comes to an end.
    ipc_router_address_type a{};
    bool found = false;
    {
      Lock g(g_table);
      for (ipc_router_node_type *n = g_nodes; n && !found; n = n->next)
        for (ipc_router_port_type *b : n->buckets)
          for (ipc_router_port_type *p = b; p && !found; p = p->next)
            if (p->link == l) {
              a = p->addr;
              found = true;
            }
    }
    if (!found) break;
    remove_port(a, l);
  }
  for (;;) {
    ipc_router_node_type *victim = nullptr;
    ipc_router_port_type *destroy_list = nullptr;
    {
      Lock g(g_table);
      for (ipc_router_node_type *n = g_nodes; n; n = n->next)
        if (n->link == l) {
          victim = n;
          break;
        }
      if (victim) {
        // Ports of this node that moved to another link are still in its buckets; the table gives
        // up its hold on them too.
        for (ipc_router_port_type *&b : victim->buckets)
          while (b) {
            ipc_router_port_type *p = b;
            b = p->next;
            p->prev = p->next = nullptr;
            if (--p->ref_count < 0) {
              // With the record out of its bucket, next is free to chain it for destruction after
              // the lock is dropped, since destroy_port runs callbacks.
              p->next = destroy_list;
              destroy_list = p;
            }
          }
        if (victim->prev) victim->prev->next = victim->next;
        else g_nodes = victim->next;
        if (victim->next) victim->next->prev = victim->prev;
      }
    }
    if (!victim) break;
    while (destroy_list) {
      ipc_router_port_type *p = destroy_list;
      destroy_list = p->next;
      destroy_port(p);
    }
    zelt_free(victim);
  }
}

// Takes over pkt: each path below frees it or passes it on.
void ipc_router_xal_recv(ipc_router_packet_type *pkt, ipc_router_xport_type *l) {
  ipc_router_header_type h{};
  if (!l || ipc_router_protocol_decode(&pkt, &h) != IPC_ROUTER_STATUS_SUCCESS) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipc_router: undecodable header dropped");
    ipc_router_packet_free(&pkt);
    return;
  }
  log_packet(kDirRx, h, l);
  const uint32_t have = ipc_router_packet_length(pkt);
  // Allows for padding: a packet of size 5 arrives as 8 bytes, and anything from 5 to 9 is
  // accepted. Fewer bytes than the header claims, or more than four extra, drop the packet.
  if (have < h.size || have > h.size + 4) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipc_router: payload %u does not match size %u", (unsigned)have,
                (unsigned)h.size);
    ipc_router_packet_free(&pkt);
    return;
  }
  // Must be tested before the destination node, because here h.dst_node holds a service number
  // that could happen to equal the local node.
  if (h.type == IPC_ROUTER_MSG_DATA_TO_NAME) {
    ipc_router_port_type *src = enter_learnt({h.src_node, h.src_port}, l);
    update_traffic(src, nullptr);
    fan_out(l, h, &pkt, src);
    release(src);
    return;
  }
  // A HELLO is taken whatever its destination, as a peer sending its first one does not yet know
  // this node's number.
  if (h.type == IPC_ROUTER_MSG_HELLO || h.dst_node == ipc_router_local_node_id) {
    if (h.type == IPC_ROUTER_MSG_DATA) {
      deliver_received(l, h, &pkt);
    } else {
      uint8_t body[IPC_ROUTER_CONTROL_MSG_SIZE];
      if (ipc_router_packet_read(&pkt, body, sizeof body) < sizeof body)
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipc_router: short control message type %u", (unsigned)h.type);
      else
        handle_control(l, h, body);
    }
    ipc_router_packet_free(&pkt);
    return;
  }
  forward(l, h, &pkt);
}

// ---- client operations -------------------------------------------------------

int ipc_router_core_open(ipc_router_client_type *out, uint32_t port_id, ipc_router_rx_cb_type rx_cb,
                         void *rx_cb_data, ipc_router_event_cb_type event_cb, void *event_cb_data) {
  return ipc_router_core_open_with_options(out, port_id, rx_cb, rx_cb_data, event_cb, event_cb_data, nullptr);
}

int ipc_router_core_open_with_options(ipc_router_client_type *out, uint32_t port_id,
                                      ipc_router_rx_cb_type rx_cb, void *rx_cb_data,
                                      ipc_router_event_cb_type event_cb, void *event_cb_data,
                                      const ipc_router_core_options_type *opt) {
  // Port 0 asks for an automatic number. Both callbacks are required, and the router must have
  // been initialised because the locks are set up there.
  if (!out || port_id >= IPC_ROUTER_PORT_RESERVED_FIRST || !rx_cb || !event_cb || !g_inited)
    return IPC_ROUTER_STATUS_INVALID_PARAM;
  uint32_t prio = IPC_ROUTER_DEFAULT_PRIORITY;
  uint32_t labels[2] = {IPC_ROUTER_LABEL_NONE, IPC_ROUTER_LABEL_NONE};
  if (opt && (opt->options_set & IPC_ROUTER_CORE_PORT_OPTIONS_PRIORITY_VALID)) {
    if (opt->priority <= kMaxPriority) prio = opt->priority;
    else MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ipc_router: priority %u out of range", (unsigned)opt->priority);
  }
  if (opt && (opt->options_set & IPC_ROUTER_CORE_PORT_OPTIONS_LABELS_VALID)) {
    labels[0] = opt->sec_label1;
    labels[1] = opt->sec_label2;
  }
  // 0 is kept for ports whose priority is unknown, such as learnt ones, so an opened port gets the
  // default instead.
  if (prio == 0) prio = IPC_ROUTER_DEFAULT_PRIORITY;
  const bool automatic = port_id == 0;
  auto draw = [] {
    Lock g(g_portid_lock);
    // Runs through 1 to 0xFFFF and starts again: after 0xFFFF the masked sum is 0, which is
    // replaced by 1 because 0 asks for an automatic number.
    g_next_port = (g_next_port + 1) & 0xFFFFu;
    if (g_next_port == 0) g_next_port = 1;
    return g_next_port;
  };
  uint32_t id = automatic ? draw() : port_id;
  ipc_router_port_type *p = nullptr;
  int rc = IPC_ROUTER_STATUS_BUSY;
  for (uint32_t attempt = 0; attempt < kMaxPortAttempts; attempt++) {
    rc = enter_port({ipc_router_local_node_id, id}, nullptr, prio, labels, &p, true);
    // Only an automatic number is drawn again when taken; a port the caller asked for by number
    // fails at once with BUSY.
    if (rc != IPC_ROUTER_STATUS_BUSY || !automatic) break;
    id = draw();
  }
  if (rc != IPC_ROUTER_STATUS_SUCCESS) return rc;
  p->rx_cb = rx_cb;
  p->rx_cb_data = rx_cb_data;
  p->event_cb = event_cb;
  p->event_cb_data = event_cb_data;
  *out = to_handle(p);
  // Gives back the count from enter_port. The bucket's hold keeps the handle valid until the port
  // is closed.
  release(p);
  return IPC_ROUTER_STATUS_SUCCESS;
}

uint32_t ipc_router_core_port_id(ipc_router_client_type h) { return h ? from_handle(h)->port_id : 0; }

int ipc_router_core_close(ipc_router_client_type handle) {
  if (!handle) return IPC_ROUTER_STATUS_INVALID_PARAM;
  return remove_port({ipc_router_local_node_id, from_handle(handle)->port_id}, nullptr);
}

int ipc_router_core_send(ipc_router_client_type handle, const ipc_router_address_type *dest, const void *buf,
                         uint32_t len) {
  if (!handle || !buf || !dest) return IPC_ROUTER_STATUS_INVALID_PARAM;
  ipc_router_port_type *self = from_handle(handle);
  ipc_router_port_type *d = lookup(*dest);
  if (!d) return IPC_ROUTER_STATUS_UNKNOWN_DEST;
  // Built before the quota is touched, so running out of memory does not use up a send.
  ipc_router_packet_type *pkt = build_payload(buf, len);
  if (!pkt) {
    release(d);
    return IPC_ROUTER_STATUS_NO_MEM;
  }
  uint32_t confirm = 0;
  {
    Lock g(d->flow_mutex);
    if (d->tx_quota != 0) {
      // With a quota of 5 and a confirm point of 2, the second send asks for confirmation, the
      // fifth still passes, and the sixth is refused until wake_waiters resets the count.
      if (d->tx_count < d->tx_quota) {
        d->tx_count++;
        confirm = d->tx_count == d->confirm_point;
      } else {
        // A sender is queued once however often it retries, so one resume gives it one event.
        bool listed = false;
        for (Waiter *w = d->waiters; w; w = w->next)
          listed |= w->addr.node_id == ipc_router_local_node_id && w->addr.port_id == self->port_id;
        if (!listed) {
          auto *w = static_cast<Waiter *>(zelt_malloc(sizeof(Waiter)));
          if (w) {
            w->addr = {ipc_router_local_node_id, self->port_id};
            w->next = d->waiters;
            d->waiters = w;
          } else {
            MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ipc_router: no memory for a waiting sender");
          }
        }
        // The value 2 only marks a refusal for the test after the lock and does not reach a
        // header.
        confirm = 2;
      }
    }
  }
  if (confirm == 2) {
    ipc_router_packet_free(&pkt);
    release(d);
    return IPC_ROUTER_STATUS_BUSY;
  }
  ipc_router_header_type h{};
  h.type = IPC_ROUTER_MSG_DATA;
  h.src_node = ipc_router_local_node_id;
  h.src_port = self->port_id;
  h.confirm_rx = confirm;
  h.size = len;
  h.dst_node = dest->node_id;
  h.dst_port = dest->port_id;
  // The flow mutex is free again here, which matters for a local destination: its receive callback
  // may confirm at once, and that takes the same mutex.
  const int rc = deliver(d, h, &pkt, self);
  ipc_router_packet_free(&pkt);
  release(d);
  return rc;
}

int ipc_router_core_send_to_name(ipc_router_client_type handle, const ipc_router_name_type *name, const void *buf,
                                 uint32_t len) {
  if (!handle || !name || !buf) return IPC_ROUTER_STATUS_INVALID_PARAM;
  ipc_router_port_type *self = from_handle(handle);
  ipc_router_packet_type *pkt = build_payload(buf, len);
  if (!pkt) return IPC_ROUTER_STATUS_FAILURE;
  ipc_router_header_type h{};
  h.type = IPC_ROUTER_MSG_DATA_TO_NAME;
  h.src_node = ipc_router_local_node_id;
  h.src_port = self->port_id;
  h.size = len;
  // The name travels in the address fields, and fan_out looks it up on each router it passes. No
  // quota is counted on this path.
  h.dst_node = name->service;
  h.dst_port = name->instance;
  return fan_out(nullptr, h, &pkt, self);
}

int ipc_router_core_confirm_rx(ipc_router_client_type handle, const ipc_router_address_type *addr) {
  if (!handle || !addr) return IPC_ROUTER_STATUS_INVALID_PARAM;
  ipc_router_port_type *self = from_handle(handle);
  // A local sender waits in the queue of this client's own record, so it can be opened directly. A
  // remote one waits in its own router's record of this port, which is why RESUME_TX below carries
  // this port's address.
  if (addr->node_id == ipc_router_local_node_id) return resume_dest(self->addr);
  ipc_router_xport_type *l = nullptr;
  {
    Lock g(g_table);
    ipc_router_node_type *n = find_node_locked(addr->node_id);
    l = n ? n->link : nullptr;
  }
  if (!l || !link_registered(l)) return IPC_ROUTER_STATUS_NO_LINK;
  const uint32_t w[5] = {IPC_ROUTER_MSG_RESUME_TX, ipc_router_local_node_id, self->port_id, 0, 0};
  const uint32_t node = addr->node_id;
  return send_control(l, w, &node);
}

int ipc_router_core_reg_server(ipc_router_client_type handle, const ipc_router_name_type *name) {
  if (!handle || !name) return IPC_ROUTER_STATUS_INVALID_PARAM;
  return register_server(*name, {ipc_router_local_node_id, from_handle(handle)->port_id}, nullptr);
}

int ipc_router_core_dereg_server(ipc_router_client_type handle, const ipc_router_name_type *name) {
  if (!handle || !name) return IPC_ROUTER_STATUS_INVALID_PARAM;
  // The address is taken from the handle, so a client can withdraw only its own registrations.
  const ipc_router_address_type a{ipc_router_local_node_id, from_handle(handle)->port_id};
  bool removed;
  {
    Lock s(g_server_lock);
    removed = remove_server_locked(*name, a);
  }
  if (!removed) return IPC_ROUTER_STATUS_FAILURE;
  ipc_router_event_info_type info{};
  info.server = {*name, a};
  notify_local(IPC_ROUTER_EVENT_REMOVE_SERVER, info, from_handle(handle));
  const uint32_t w[5] = {IPC_ROUTER_MSG_REMOVE_SERVER, name->service, name->instance, a.node_id, a.port_id};
  broadcast(w, 0xFFu, 0);
  return IPC_ROUTER_STATUS_SUCCESS;
}

int ipc_router_core_find_all_servers(void *, const ipc_router_name_type *name, ipc_router_server_entry_type *servers,
                                     uint32_t *num_entries, uint32_t *num_servers, uint32_t mask) {
  if (!name || !num_servers) return IPC_ROUTER_STATUS_INVALID_PARAM;
  // Without an array or its size nothing is written and the call only counts.
  const uint32_t cap = (servers && num_entries) ? *num_entries : 0;
  uint32_t found = 0, written = 0;
  {
    Lock s(g_server_lock);
    for (ipc_router_server_type *x = g_servers[name->service & 3]; x; x = x->next) {
      // The mask selects which instance bits must agree: 0 matches every instance, 0xFFFFFFFF a
      // single one, and 0xFF00 lets 0x0102 match 0x0105.
      if (x->name.service != name->service || (x->name.instance & mask) != (name->instance & mask)) continue;
      if (written < cap) servers[written++] = {x->name, x->addr};
      // Counting goes on when the array is full, so *num_servers may exceed *num_entries and tells
      // the caller how much room is needed.
      found++;
    }
  }
  if (num_entries) *num_entries = written;
  *num_servers = found;
  return found ? IPC_ROUTER_STATUS_SUCCESS : IPC_ROUTER_STATUS_FAILURE;
}

}  // extern "C"
