// The network manager's start-up task netmgr_dss, its settings files and
// the global state. The task holds the data-call mutex from creating it to
// its end, so API calls that come meanwhile wait for ready tables.
#include <cstdlib>
#include <cstring>

#include "file_seam.h"
#include "netmgr_internal.h"
#include "rcinit.h"
#include "zelt_txm.h"
#include "zelt_boot.h"

namespace {

netmgr_global_t g_netmgr;
plix_handler_t g_request_handler = nullptr;
netmgr_module_gone_fn g_module_gone = nullptr;

// The start-up's tables, mutexes and mark belong to one boot: with the last
// boot's mark a later boot never started its command queue and posted into
// the last one's. The composition's two hooks are kept.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_netmgr = netmgr_global_t{}; });

constexpr uint32_t kPortFileBytes = 1024;
constexpr uint32_t kMinPorts = 20;
constexpr uint16_t kMinStartPort = 1024;

// Decimal text to integer as the C library's atoi reads it (leading
// blanks, an optional sign, digits), truncated to 16 bits.
uint16_t to_port(const char *s) { return (uint16_t)std::atoi(s); }

void read_internal_ipv6() {
  const int fd = file_seam_open("/datatx/enable_internal_ipv6");
  if (fd < 0) return;
  uint8_t b[4] = {};
  const int32_t n = file_seam_read(fd, b, sizeof b);
  file_seam_close(fd);
  const uint32_t word = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  g_netmgr.internal_ipv6 = n > 0 && word == 0x31;
}

void read_port_filter_list() {
  const int fd = file_seam_open("/datatx/apps_emb_port_filter_list");
  if (fd < 0) return;
  char *buf = static_cast<char *>(ds_malloc(kPortFileBytes, __LINE__));
  if (buf) {
    // One byte past the limit tells a file of exactly 1024 bytes from a
    // longer one; both are refused.
    int32_t total = 0;
    for (int32_t n; total < (int32_t)kPortFileBytes &&
                    (n = file_seam_read(fd, buf + total, kPortFileBytes - (uint32_t)total)) > 0;)
      total += n;
    if (netmgr_process_apps_emb_port_filter_list(buf, (uint32_t)total) == 0) g_netmgr.port_range_valid = 1;
    ds_free(buf, __LINE__);
  }
  file_seam_close(fd);
}

void module_stopped(rtos_module_instance *m) {
  if (g_module_gone) g_module_gone(m);
}

}  // namespace

extern "C" {

netmgr_global_t *netmgr_global(void) { return &g_netmgr; }

zelt_mutex_t *netmgr_mutex(void) {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!g_netmgr.mutex_ready) {
    zelt_pimutex_init(&g_netmgr.mutex);
    g_netmgr.mutex_ready = 1;
  }
  rtos_interrupt_control(prev);
  return &g_netmgr.mutex;
}

void netmgr_set_request_handler(plix_handler_t handler) { g_request_handler = handler; }
void netmgr_set_module_gone(netmgr_module_gone_fn fn) { g_module_gone = fn; }

int netmgr_process_apps_emb_port_filter_list(const char *text, uint32_t len) {
  if (text == nullptr || len >= kPortFileBytes) {
    NETMGR_LOG(NETMGR_ERR, "port filter list refused: length %u", (unsigned)len);
    return -1;
  }
  char work[kPortFileBytes + 4];
  std::memcpy(work, text, len);
  work[len] = ';';
  work[len + 1] = 0;
  char *dash = std::strchr(work, '-');
  if (dash == nullptr) {
    NETMGR_LOG(NETMGR_ERR, "port filter list refused: no '-'");
    return -1;
  }
  *dash = 0;
  char *end = std::strchr(dash + 1, ';');
  if (end) *end = 0;
  // The end port stops at the first ';' or line end.
  if (char *nl = std::strpbrk(dash + 1, "\r\n")) *nl = 0;
  NETMGR_LOG(NETMGR_LOW, "netmgr_process_apps_emb_port_filter_list:  Start Port : %s ", work);
  NETMGR_LOG(NETMGR_LOW, "netmgr_process_apps_emb_port_filter_list:  End Port :% s ", dash + 1);
  const uint16_t start = to_port(work), stop = to_port(dash + 1);
  if (!(start < stop) || (uint32_t)(stop - start) < kMinPorts || start < kMinStartPort) {
    NETMGR_LOG(NETMGR_ERR, "port filter list refused: %u-%u", (unsigned)start, (unsigned)stop);
    return -1;
  }
  zelt_pimutex_guard g(netmgr_mutex());
  g_netmgr.app_start_port = start;
  g_netmgr.app_port_count = (uint16_t)(stop - start);
  return 0;
}

int netmgr_get_apps_emb_port_filter(uint16_t *start, uint16_t *count) {
  if (start == nullptr || count == nullptr) return -1;
  if (!g_netmgr.port_range_valid) return -2;
  if (g_netmgr.app_port_count < kMinPorts) return -1;
  *start = g_netmgr.app_start_port;
  *count = g_netmgr.app_port_count;
  return 0;
}

void netmgr_dss(uintptr_t) {
  if (g_netmgr.initialised) {
    NETMGR_LOG(NETMGR_HIGH, "netmgr_dss: already initialised");
    rcinit_handshake_startup();
    return;
  }
  if (g_request_handler && plix_register_handlers(DSS_REQ_FIRST, DSS_REQ_COUNT, g_request_handler) != 0)
    NETMGR_LOG(NETMGR_ERR, "netmgr_dss: module requests not registered");
  zelt_pimutex_lock(netmgr_mutex());
  rcinit_handshake_startup();
  for (netmgr_slot &s : g_netmgr.slots) s = {0, NETMGR_UNBOUND, nullptr, nullptr};
  for (netmgr_link_slot &l : g_netmgr.links) {
    l.in_use = 0;
    l.users[0] = l.users[1] = 0;
    zelt_pimutex_init(&l.mutex);
  }
  zelt_module_stopped_hook_add(module_stopped);
  read_internal_ipv6();
  read_port_filter_list();
  const int port = netmgr_port_open();
  int queue = -1;
  if (port != 0) NETMGR_LOG(NETMGR_ERR, "netmgr_dss: data port not opened");
  else if ((queue = netmgr_cmdq()) != 0) NETMGR_LOG(NETMGR_ERR, "netmgr_dss: command queue not started");
  if (port == 0 && queue == 0) g_netmgr.initialised = 1;
  zelt_pimutex_unlock(netmgr_mutex());
  NETMGR_LOG(NETMGR_MED, "netmgr_dss: start-up done (%d)", (int)g_netmgr.initialised);
}

}  // extern "C"
