// Receive filters: three tables of num_filters entries (IPv4 sources,
// IPv6 sources, port ranges) and one shared count of entries in use.
// Additions and removals run on the requesting task, checks on the main
// task; an entry is marked in use only after its address and action are
// written, and cleared before anything else changes.
#include <atomic>
#include <cstring>

#include "ipstack_internal.h"
#include "net_filter.h"
#include "net_utils.h"
#include "zelt_boot.h"

namespace {

struct Port {
  uint16_t first, range;
  std::atomic<uint32_t> in_use;
  uint32_t action;
};
struct V4 {
  std::atomic<uint32_t> in_use;
  uint32_t action;
  uint8_t addr[4];
};
struct V6 {
  std::atomic<uint32_t> in_use;
  uint32_t action;
  uint8_t addr[16];
};

Port *g_ports;
V4 *g_v4;
V6 *g_v6;
uint32_t g_capacity;
std::atomic<uint32_t> g_count;
// The tables live in the boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_ports = nullptr;
  g_v4 = nullptr;
  g_v6 = nullptr;
  g_capacity = 0;
  g_count = 0;
});

template <typename T>
int add_addr(T *table, const uint8_t *a, size_t n, int action) {
  if (!table || !a) return -1;
  for (uint32_t i = 0; i < g_capacity; ++i) {
    if (table[i].in_use.load()) continue;
    std::memcpy(table[i].addr, a, n);
    table[i].action = static_cast<uint32_t>(action);
    table[i].in_use.store(1);
    ++g_count;
    return static_cast<int>(i);
  }
  return -1;
}

template <typename T>
int remove_addr(T *table, const uint8_t *a, size_t n) {
  if (!table || !a) return -1;
  for (uint32_t i = 0; i < g_capacity; ++i)
    if (table[i].in_use.load() && std::memcmp(table[i].addr, a, n) == 0) {
      table[i].in_use.store(0);
      --g_count;
      return static_cast<int>(i);
    }
  return -1;
}

template <typename T>
int check_addr(const T *table, const uint8_t *a, size_t n) {
  if (!a) return -1;
  if (!table) return -2;
  for (uint32_t i = 0; i < g_capacity; ++i)
    if (table[i].in_use.load() && std::memcmp(table[i].addr, a, n) == 0)
      return table[i].action == FILTER_ALLOW ? 0 : table[i].action == FILTER_DENY ? -1 : -2;
  return -2;
}

uint64_t le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" {

int filter_init(uint32_t capacity) {
  g_ports = static_cast<Port *>(NP_ALLOC(capacity * sizeof(Port)));
  g_v4 = static_cast<V4 *>(NP_ALLOC(capacity * sizeof(V4)));
  g_v6 = static_cast<V6 *>(NP_ALLOC(capacity * sizeof(V6)));
  if (!g_ports || !g_v4 || !g_v6) {
    NP_FREE(g_ports);
    NP_FREE(g_v4);
    NP_FREE(g_v6);
    g_ports = nullptr;
    g_v4 = nullptr;
    g_v6 = nullptr;
    NET_DBG("filter_init: no memory for %u entries", capacity);
    return -1;
  }
  g_capacity = capacity;
  g_count = 0;
  NET_DBG("filter_init: capacity %u", capacity);
  return 0;
}

int add_filter_ipv4(const uint8_t a[4], int action) {
  char text[16] = "?";
  if (a) inet_ntop(NET_AF_INET, a, text, sizeof text);
  const int i = add_addr(g_v4, a, 4, action);
  if (i < 0) {
    NET_DBG("add_filter_ipv4 : Added Filter for IPv4 %s Failed and index val %d ", text,
            static_cast<int>(g_capacity));
    return -1;
  }
  NET_DBG("add_filter_ipv4 : Added Filter for IPv4 %s Successfully at Index %d and Curr Filter Count %d",
          text, i, static_cast<int>(g_count.load()));
  return 0;
}

int remove_filter_ipv4(const uint8_t a[4]) {
  char text[16] = "?";
  if (a) inet_ntop(NET_AF_INET, a, text, sizeof text);
  const int i = remove_addr(g_v4, a, 4);
  if (i < 0) {
    NET_DBG("remove_filter_ipv4 : Removed Filter for IPv4 %s Failed ", text);
    return -1;
  }
  NET_DBG("remove_filter_ipv4 : Removed Filter for IPv4 %s Successfully at Index %d and Curr Filter count %d",
          text, i, static_cast<int>(g_count.load()));
  return 0;
}

int add_filter_ipv6(const uint8_t a[16], int action) {
  char text[48] = "?";
  if (a) inet_ntop(NET_AF_INET6, a, text, sizeof text);
  const int i = add_addr(g_v6, a, 16, action);
  if (i < 0) {
    NET_DBG("add_filter_ipv6 : Added Filter for IPv6 %s Failed at Index %d ", text,
            static_cast<int>(g_capacity));
    return -1;
  }
  NET_DBG("add_filter_ipv6 : Added Filter for IPv6 %s Successfully at Index %d and Curr fil count %d",
          text, i, static_cast<int>(g_count.load()));
  return 0;
}

int remove_filter_ipv6(const uint8_t a[16]) {
  char text[48] = "?";
  if (a) inet_ntop(NET_AF_INET6, a, text, sizeof text);
  const int i = remove_addr(g_v6, a, 16);
  if (i < 0) {
    NET_DBG("remove_filter_ipv6 : Removing Filter for IPv6 %s Failed  at index %d ", text, -1);
    return -1;
  }
  NET_DBG("remove_filter_ipv6 : Removed Filter for IPv6 %s Successfully at Index %d and Curr fil count %d",
          text, i, static_cast<int>(g_count.load()));
  return 0;
}

int add_filter_port(uint16_t first, uint16_t range, int action) {
  if (!g_ports) return -1;
  for (uint32_t i = 0; i < g_capacity; ++i) {
    if (g_ports[i].in_use.load()) continue;
    g_ports[i].first = first;
    g_ports[i].range = range;
    g_ports[i].action = static_cast<uint32_t>(action);
    g_ports[i].in_use.store(1);
    ++g_count;
    return 0;
  }
  NET_DBG("add_filter_port: table full");
  return -1;
}

int remove_filter_port(uint16_t first, uint16_t range) {
  if (!g_ports) return -1;
  for (uint32_t i = 0; i < g_capacity; ++i)
    if (g_ports[i].in_use.load() && g_ports[i].first == first && g_ports[i].range == range) {
      g_ports[i].in_use.store(0);
      --g_count;
      return 0;
    }
  NET_DBG("remove_filter_port: no entry");
  return -1;
}

int filter_check_ipv4(const uint8_t a[4]) { return check_addr(g_v4, a, 4); }
int filter_check_ipv6(const uint8_t a[16]) { return check_addr(g_v6, a, 16); }

int filter_check_port(uint16_t port) {
  if (!g_ports) return -2;
  for (uint32_t i = 0; i < g_capacity; ++i) {
    const Port &p = g_ports[i];
    if (p.in_use.load() && port >= p.first && static_cast<uint32_t>(port) <= p.first + p.range)
      return p.action == FILTER_ALLOW ? 0 : p.action == FILTER_DENY ? -1 : -2;
  }
  return -2;
}

uint32_t filter_count(void) { return g_count.load(std::memory_order_relaxed); }

int filter_record_apply(uint32_t request, const uint8_t *rec, size_t length) {
  if (!rec || length < FILTER_RECORD_BYTES) return -1;
  const uint64_t kind = le64(rec), family = le64(rec + 16);
  const uint16_t first = le16(rec + 8), range = le16(rec + 10);
  const bool add = request == FILTER_REQ_ADD;
  if (!add && request != FILTER_REQ_REMOVE) return -1;
  if (family > 1) return -1;
  switch (kind) {
    case 0:
    case 3: {
      const int action = kind == 0 ? FILTER_ALLOW : FILTER_DENY;
      if (family == 0) return add ? add_filter_ipv4(rec + 24, action) : remove_filter_ipv4(rec + 24);
      return add ? add_filter_ipv6(rec + 24, action) : remove_filter_ipv6(rec + 24);
    }
    case 1:
    case 4:
      return add ? add_filter_port(first, range, kind == 1 ? FILTER_ALLOW : FILTER_DENY)
                 : remove_filter_port(first, range);
    default:
      return -1;
  }
}

}  // extern "C"
