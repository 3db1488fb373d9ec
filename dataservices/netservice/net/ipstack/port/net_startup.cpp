// The stack's start-up (data_rudavudidazorad) and its settings files.
//
// Steps run in the fixed order below, except that the resource mutexes are
// made first, before any link can deliver a packet. The data links (step 8) and the USB
// Ethernet function (step 9) may be absent: their interfaces are marked
// down and start-up goes on. Any other step that fails leaves the stack
// without what every later packet needs (locks, pools, tasks), so it is a
// net_panic naming the step rather than a stack marked up half-built.
//
// Later protocol modules (NAT, the
// debug console and the datagram hook) have
// their start-up steps in kLater below, one place, empty until they land.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "ULogFront.h"
#include "dhcp_server.h"
#include "dns.h"
#include "dns_proxy.h"
#include "dsm.h"
#include "efs.h"
#include "ip6.h"
#include "ipstack_internal.h"
#include "memheap.h"
#include "net_filter.h"
#include "net_console.h"
#include "net_link.h"
#include "net_ping.h"
#include "net_socket.h"
#include "net_utils.h"
#include "plix.h"
#include "plix_net.h"
#include "zelt_boot.h"

extern "C" int net_link_data_open(void);
extern "C" int net_link_ecm_register(void);

uint8_t icmp_err_enable = 1;

namespace net {

namespace {

// The data path's memory-item pools: each a 50,000-byte area from the
// kernel heap in items of 5000 bytes, with a watermark queue that holds at
// most one item's bytes. Made once, never freed.
constexpr uint32_t kDataPoolBytes = 50000;
constexpr uint32_t kDataItemBytes = 5000;
constexpr uint32_t kNetLogBytes = 8096;
struct DataPool {
  dsm_pool_mgmt_table_type pool{};
  dsm_watermark_type wm{};
  q_type q{};
  void *area = nullptr;
};

struct Config {
  uint8_t ready = 0;
  uint8_t stack_up = 0;
  uint8_t create_suspended = 0;
  uint16_t console_stream = 0xFFFF;
  uint32_t num_filters = 10;
  uint32_t rx_log_enabled = 0;  // nothing sets it: NET_RX_INFO is never made
  uint32_t tcp_tick_sleep = NET_TICKS_10MS;
  ULogHandle tx_log = nullptr, rx_log = nullptr;
  DataPool data_pool[2];  // 1: the modem data links', 2: the packet-to-item conversion's
} g_cfg;

// The start-up's pools and logs belong to one boot (its heap). The pool
// records are left to the memory-item layer, which takes them off its list
// and clears them at the same reset (zeroed here while still listed, they
// would cut that list short).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  Config fresh;
  for (size_t i = 0; i < std::size(fresh.data_pool); i++) fresh.data_pool[i].pool = g_cfg.data_pool[i].pool;
  g_cfg = fresh;
});

// Start-up steps of the modules that come later; each is empty here.
struct LaterModules {
  // IPv6 reassembly slots; the IPv6 start-up of the interfaces follows
  // their bring-up (step 10).
  static int ip6_init() { return ip6_reasm_init(); }
  static int nat_stop() { return 0; }
  static void console_init() { ::console_init(); }
  static int udp_recv_hook_set(void *) { return 0; }
};
using kLater = LaterModules;

// Reads the first `limit` bytes of a settings file into buf (limit + 1
// bytes), terminated; the bytes read, or -1 when the file cannot be opened.
// Settings decimals: only digits count; anything else in the text (a line
// end, a sign) keeps the default, as net_atoi's result would not be the
// number the text shows.
int32_t setting_number(const char *text) {
  for (const char *c = text; *c; ++c)
    if (*c < '0' || *c > '9') return -1;
  return net_atoi(text);
}

int read_setting(const char *path, char *buf, uint32_t limit) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return -1;
  const int32_t n = efs_read(fd, buf, limit);
  efs_close(fd);
  buf[n > 0 ? n : 0] = 0;
  return n;
}

void read_num_filters() {
  char buf[33] = {};
  const int n = read_setting("/datatx/config_num_filters", buf, 32);
  if (n <= 0) return;
  const int32_t v = setting_number(buf);
  if (v >= 1 && v <= 99) g_cfg.num_filters = static_cast<uint32_t>(v);
  NET_DBG("STACK: NUM FILTERS %d\n", static_cast<int>(g_cfg.num_filters));
}

int read_tcp_tick(uint32_t *out) {
  if (!out) return -1;
  char buf[33] = {};
  const int n = read_setting("/datatx/config_tcp_tick_sleep_time", buf, 32);
  if (n <= 0) {
    *out = NET_TICKS_10MS;
    return 0;
  }
  const int32_t v = setting_number(buf);
  *out = v >= 10 && v <= 10000 ? static_cast<uint32_t>(v) * 19200u : NET_TICKS_10MS;
  return n;
}

void read_icmp_redir() {
  char buf[2] = {};
  if (read_setting("/datatx/disable_icmp_redir", buf, 1) > 0 && buf[0] == '1') icmp_err_enable = 0;
}

[[noreturn]] void step_failed(const char *text) { net_panic(text); }

// The socket limit file is read and then ignored: it limits nothing.
void read_socket_limit() {
  char buf[11] = {};
  (void)read_setting("/datatx/max_socket_supported", buf, 10);
}

void open_debug_logs() {
  if (!g_cfg.tx_log) ULogFront_RealTimeInit(&g_cfg.tx_log, "NET_TX_INFO", kNetLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  if (g_cfg.rx_log_enabled && !g_cfg.rx_log)
    ULogFront_RealTimeInit(&g_cfg.rx_log, "NET_RX_INFO", kNetLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
}

void data_pool_create(DataPool &d) {
  if (d.area) return;
  d.area = zelt_malloc(kDataPoolBytes);
  if (!d.area) step_failed("net start-up: data-path pool");
  dsm_queue_init(&d.wm, kDataItemBytes, &d.q);
  if (DSM_INIT_POOL(&d.pool, d.area, kDataPoolBytes, kDataItemBytes, 0, nullptr) == 0)
    step_failed("net start-up: data-path pool");
}

// Module init pass: the stack tasks, then the IPv6 start-up.
void net_modules_init() {
  if (net_tasks_init() != 0) step_failed("net start-up: task creation failed");
  if (kLater::ip6_init() < 0) step_failed("net start-up: IPv6 init failed");
}

// Module start pass: resume the tasks, open the DHCP server's listener; the
// first non-zero result.
int net_modules_start() {
  if (const int rc = net_tasks_start(); rc != 0) return rc;
  return dhcps_start();
}

}  // namespace
}  // namespace net

using namespace net;

extern "C" {

void data_rudavudidazorad_init(void) { (void)data_rudavudidazorad(); }

int net_stack_is_up(void) { return __atomic_load_n(&g_cfg.stack_up, __ATOMIC_ACQUIRE); }
ULogHandle net_tx_log(void) { return g_cfg.tx_log; }
ULogHandle net_rx_log(void) { return g_cfg.rx_log; }
dsm_pool_mgmt_table_type *net_data_pool(int which) {
  return (which == 1 || which == 2) && g_cfg.data_pool[which - 1].area ? &g_cfg.data_pool[which - 1].pool : nullptr;
}
dsm_watermark_type *net_data_queue(int which) {
  return (which == 1 || which == 2) && g_cfg.data_pool[which - 1].area ? &g_cfg.data_pool[which - 1].wm : nullptr;
}
uint32_t net_num_filters(void) { return g_cfg.num_filters; }
uint32_t net_tcp_tick_sleep(void) { return g_cfg.tcp_tick_sleep; }

int data_rudavudidazorad(void) {
  // 1-2. The resource mutexes come first: the links opened in steps 8 and
  // 9 may hand packets to the stack from their own threads at once, so the
  // locks must exist before then (step 12 below only checks they do).
  g_cfg.ready = g_cfg.stack_up = g_cfg.create_suspended = 0;
  net_port_preinit();
  net_res_init();
  // 3-4: the stack tasks; IPv6 start-up.
  net_modules_init();
  // 5-7
  net_if_create_all();
  while (net_q_get(&rx_queue)) {
  }
  {
    const pk_pool_entry *table;
    int entries, profile;
    pk_profile_get(&table, &entries, &profile);
    if (pk_pools_create(table, entries) < 0) step_failed("net start-up: packet pools failed");
  }
  // The socket layer and its protocols, before any packet is delivered.
  mbuf_init();
  sock_protocols_init();
  // 8-9: links that are missing or refuse leave their interfaces down.
  const bool data_ok = net_link_data_open() >= 0;
  const bool ecm_ok = net_link_ecm_register() >= 0;
  // 10
  net_if_bring_up();
  if (!data_ok) net_if_mark_down(0, 3);
  if (!ecm_ok) net_if_mark_down(NET_IF_SLOT_ECM, NET_IF_SLOT_ECM);
  if (ip6_startup() < 0) step_failed("net start-up: IPv6 start-up failed");
  // 11: module-request ranges (results ignored). 0x10320-0x10321 and
  // 0x10354-0x10358 are the flash log's log handles, which its start-up
  // entry registers.
  plix_net_families_register();
  plix_net_ssl_register();
  // 12 (done before step 3)
  net_res_init();
  // 13-15: the socket limit (read, ignored), the debug logs, the data
  // links' item pool; 16: the kernel's table of the objects application
  // modules hold; 17: the conversion's item pool; 18-19: the debug console.
  read_socket_limit();
  open_debug_logs();
  data_pool_create(g_cfg.data_pool[0]);
  net_res_lock(NET_RES_MODHANDLES, NET_WAIT_FOREVER);
  if (plix_module_handle_table_init() != 0) NET_DBG("Intialization of user space address list failed\n");
  net_res_unlock(NET_RES_MODHANDLES);
  data_pool_create(g_cfg.data_pool[1]);
  kLater::console_init();
  console_printf("RUDAVUDIDAZORAD done\n");
  // 20-21
  read_num_filters();
  if (filter_init(g_cfg.num_filters) < 0) NET_DBG("Filter initialization failed\n");
  // 22-23
  g_cfg.ready = 1;
  if (::dns_client_init() < 0) step_failed("net start-up: DNS client failed");
  if (net_modules_start() != 0)
    step_failed("net start-up: module start failed");
  kLater::udp_recv_hook_set(nullptr);
  // The secure-socket service installs its hooks from its own start-up
  // row, once the file system holding its store is mounted.
  (void)kLater::nat_stop;
  // 25-28
  if (dns_proxy_start() != 0) NET_DBG("net start-up: DNS proxy listeners failed");
  __atomic_store_n(&g_cfg.stack_up, 1, __ATOMIC_RELEASE);
  if (read_tcp_tick(&g_cfg.tcp_tick_sleep) < 0) g_cfg.tcp_tick_sleep = NET_TICKS_10MS;
  read_icmp_redir();
  return 0;
}

}  // extern "C"
