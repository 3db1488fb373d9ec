// The access point's settings file "/datatx/tembo_config": a key=value
// reader, the settings record with its defaults, the LAN checks, the load
// at DTR rise and the rewrite after a setting changes.
//
// Bounds: the reader takes at most TEMBO_CFG_MAX_FILE bytes (a larger file
// is refused whole) and cuts a key or value at 127 characters, so no line
// can grow a buffer. The rewrite goes to a new file that is renamed over
// the old one: a power cut in between leaves the old settings.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dhcp_server.h"
#include "dns.h"
#include "dns_proxy.h"
#include "efs.h"
#include "msg.h"
#include "net_utils.h"
#include "tembo_internal.h"
#include "zelt.h"

// Parses key=value text into an entry list, keeps one shared settings record in memory, and moves
// settings between that record, its file and the DHCP server. A load reads the file into the
// record, or writes and rereads defaults when the file is missing. It then switches the DHCP
// server, hands it the checked LAN addresses, and only after that sets the live flags. A changed
// setting goes the other way: it is applied to the running service first, then recorded and
// written out. Each list carries its own lock; the record has none.
struct cfg_file {
  struct Entry {
    char key[TEMBO_CFG_TEXT];
    char value[TEMBO_CFG_TEXT];
  };
  std::vector<Entry> entries;
  zelt_mutex_t lock;
};

namespace {

constexpr const char *kNewPath = TEMBO_CFG_PATH ".new";

// Zero until tembo_cfg_reset or a read fills it; tembo_cfg_get hands out its address, so callers
// see and change the same record.
tembo_cfg g_cfg;

// Needs a size of at least 1. strncpy writes no terminator when the source fills the space, so the
// last byte is set here: an 8-byte field keeps 7 characters.
void set_text(char *dst, size_t size, const char *src) {
  std::strncpy(dst, src, size - 1);
  dst[size - 1] = '\0';
}

// Appends one line's key and value (the text before the first '=' and
// after it), each cut at 127 characters; '\r' is dropped anywhere.
void add_line(cfg_file &f, const char *line, size_t n) {
  // Zeroed, so key and value end in a terminator even when cut.
  cfg_file::Entry e{};
  size_t k = 0, v = 0;
  bool in_value = false;
  for (size_t i = 0; i < n; i++) {
    const char c = line[i];
    if (c == '\r') continue;
    // Only the first '=' separates: "A=b=c" gives key "A" and value "b=c". Spaces are kept, so
    // "Tech = Lte" has the key "Tech " and a lookup of "Tech" misses it.
    if (!in_value && c == '=') {
      in_value = true;
      continue;
    }
    if (!in_value) {
      if (k < TEMBO_CFG_TEXT - 1) e.key[k++] = c;
    } else if (v < TEMBO_CFG_TEXT - 1) {
      e.value[v++] = c;
    }
  }
  if (!in_value) return;  // no '=': not an entry
  f.entries.push_back(e);
}

// Trailing text is ignored, so "12abc" gives 12. Without leading digits, as in "abc" or an empty
// value, out keeps what it had.
bool parse_i32(const char *s, int32_t &out) {
  char *end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// An address text converts, or (not converting) is short enough to keep.
bool take_address(const char *text, uint32_t &addr) {
  uint32_t a = 0;
  // This inet_pton answers 0 for success. A short text that does not convert passes with addr
  // untouched; tembo_cfg_validate rejects it later.
  if (inet_pton(NET_AF_INET, text, &a) == 0) {
    addr = a;
    return true;
  }
  return std::strlen(text) <= 32;
}

bool unicast(uint32_t addr_net) {
  if (addr_net == 0) return false;
  return ip_addr_is_valid_unicast(NET_AF_INET, &addr_net) != 0;
}

uint32_t host_order(uint32_t net) {
  const auto *b = reinterpret_cast<const uint8_t *>(&net);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

int write_to(const char *path, int32_t dhcp_enable) {
  char buf[1024];
  const tembo_cfg &c = g_cfg;
  const int n = std::snprintf(buf, sizeof buf,
                              "Tech=%s\nProfile=%d\nGateway_IP=%s\nSubnet=%s\nDHCP_Start=%s\nDHCP_End=%s\n"
                              "DHCP_Lease=%d\nAutoconnect=%d\nRoaming=%d\nDHCP_Enable=%d\n",
                              c.tech, static_cast<int>(c.profile), c.gateway, c.subnet, c.dhcp_start, c.dhcp_end,
                              static_cast<int>(c.dhcp_lease), static_cast<int>(c.autoconnect),
                              static_cast<int>(c.roaming), static_cast<int>(dhcp_enable));
  // A cut text is never written. The longest record, with four 127-character addresses and
  // 11-character numbers, takes 674 characters and fits.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return -1;
  const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0600);
  if (fd < 0) return -1;
  const bool ok = efs_write(fd, buf, static_cast<uint32_t>(n)) == n;
  // The close comes first in the condition so that the descriptor is released after a short write
  // too; a failing close also counts as a failed write.
  return efs_close(fd) == 0 && ok ? 0 : -1;
}

int rewrite() {
  (void)efs_mkdir(TEMBO_CFG_DIR, 0777);
  if (write_to(kNewPath, g_cfg.dhcp_enable) != 0) {
    (void)efs_unlink(kNewPath);
    return -1;
  }
  if (efs_rename(kNewPath, TEMBO_CFG_PATH) != 0) {
    (void)efs_unlink(kNewPath);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

cfg_file *cfg_file_open(const char *path) {
  if (path == nullptr) return nullptr;
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return nullptr;
  std::string text;
  char chunk[256];
  bool too_large = false;
  for (;;) {
    const int32_t n = efs_read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // Checked after each append, so exactly 4096 bytes pass and text never holds more than one
    // 256-byte piece beyond the limit.
    if (text.size() > TEMBO_CFG_MAX_FILE) {
      too_large = true;
      break;
    }
  }
  efs_close(fd);
  if (too_large) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "tembo: %s is over %u bytes, refused", path, TEMBO_CFG_MAX_FILE);
    return nullptr;
  }
  auto *f = new cfg_file;
  zelt_pimutex_init(&f->lock);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline. An empty file yields a list without entries, not null.
    if (end == std::string::npos) end = text.size();
    add_line(*f, text.data() + start, end - start);
    start = end + 1;
  }
  return f;
}

int cfg_file_get(cfg_file *list, const char *key, int type, void *dest, uint32_t dest_size) {
  if (list == nullptr || key == nullptr || dest == nullptr) return 0;
  zelt_pimutex_lock(&list->lock);
  int found = 0;
  for (const cfg_file::Entry &e : list->entries) {
    // The first entry with the key wins; later duplicates are ignored.
    if (std::strcmp(e.key, key) != 0) continue;
    if (type == 0) {
      int32_t v = 0;
      // A value that is no number leaves dest alone, yet the key still counts as found.
      if (parse_i32(e.value, v)) *static_cast<int32_t *>(dest) = v;
    } else if (dest_size > 0) {
      set_text(static_cast<char *>(dest), dest_size, e.value);
    }
    found = 1;
    break;
  }
  zelt_pimutex_unlock(&list->lock);
  return found;
}

// No other call may be using the list, since its lock is destroyed with it.
void cfg_file_close(cfg_file *list) {
  if (list == nullptr) return;
  zelt_pimutex_destroy(&list->lock);
  delete list;
}

// fn runs with the list's lock held and gets pointers into the entries, valid only until the list
// is closed.
void cfg_file_foreach(cfg_file *list, cfg_file_fn fn, void *arg) {
  if (list == nullptr || fn == nullptr) return;
  zelt_pimutex_lock(&list->lock);
  for (const cfg_file::Entry &e : list->entries)
    if (fn(e.key, e.value, arg) != 0) break;
  zelt_pimutex_unlock(&list->lock);
}

tembo_cfg *tembo_cfg_get(void) { return &g_cfg; }

void tembo_cfg_reset(void) {
  g_cfg = tembo_cfg{};
  g_cfg.profile = 1;
  set_text(g_cfg.tech, sizeof g_cfg.tech, "Lte");
  set_text(g_cfg.gateway, sizeof g_cfg.gateway, "192.168.225.1");
  set_text(g_cfg.subnet, sizeof g_cfg.subnet, "255.255.255.0");
  set_text(g_cfg.dhcp_start, sizeof g_cfg.dhcp_start, "192.168.225.20");
  set_text(g_cfg.dhcp_end, sizeof g_cfg.dhcp_end, "192.168.225.60");
  g_cfg.dhcp_lease = 43200;
  g_cfg.autoconnect = 1;
  g_cfg.roaming = 0;
  g_cfg.dhcp_enable = 1;
  (void)inet_pton(NET_AF_INET, g_cfg.gateway, &g_cfg.gateway_addr);
  (void)inet_pton(NET_AF_INET, g_cfg.subnet, &g_cfg.subnet_addr);
  (void)inet_pton(NET_AF_INET, g_cfg.dhcp_start, &g_cfg.dhcp_start_addr);
  (void)inet_pton(NET_AF_INET, g_cfg.dhcp_end, &g_cfg.dhcp_end_addr);
}

int tembo_cfg_read(void) {
  struct efs_stat st{};
  // Tells a missing file (-1) from a refused one (-2); tembo_cfg_load writes defaults only for the
  // first.
  if (efs_stat(TEMBO_CFG_PATH, &st) != 0) return -1;
  cfg_file *f = cfg_file_open(TEMBO_CFG_PATH);
  if (f == nullptr) return -2;
  tembo_cfg &c = g_cfg;
  // A key absent from the file leaves its field as it was, so earlier values or defaults survive.
  cfg_file_get(f, "Tech", 1, c.tech, sizeof c.tech);
  cfg_file_get(f, "Profile", 0, &c.profile, sizeof c.profile);
  cfg_file_get(f, "Gateway_IP", 1, c.gateway, sizeof c.gateway);
  cfg_file_get(f, "Subnet", 1, c.subnet, sizeof c.subnet);
  cfg_file_get(f, "DHCP_Start", 1, c.dhcp_start, sizeof c.dhcp_start);
  cfg_file_get(f, "DHCP_End", 1, c.dhcp_end, sizeof c.dhcp_end);
  cfg_file_get(f, "DHCP_Lease", 0, &c.dhcp_lease, sizeof c.dhcp_lease);
  cfg_file_get(f, "Autoconnect", 0, &c.autoconnect, sizeof c.autoconnect);
  cfg_file_get(f, "Roaming", 0, &c.roaming, sizeof c.roaming);
  // A file without the key runs the DHCP server.
  c.dhcp_enable = 1;
  cfg_file_get(f, "DHCP_Enable", 0, &c.dhcp_enable, sizeof c.dhcp_enable);
  cfg_file_close(f);
  const bool ok = take_address(c.gateway, c.gateway_addr) && take_address(c.subnet, c.subnet_addr) &&
                  take_address(c.dhcp_start, c.dhcp_start_addr) && take_address(c.dhcp_end, c.dhcp_end_addr);
  if (!ok) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "tembo: an address of %s is too long", TEMBO_CFG_PATH);
    return -2;
  }
  return 0;
}

int tembo_cfg_write_defaults(void) {
  tembo_cfg_reset();
  if (rewrite() != 0) return -1;
  // Reading back confirms that the stored file opens and parses.
  return tembo_cfg_read() == 0 ? 0 : -1;
}

int tembo_cfg_write(void) { return rewrite(); }

int tembo_cfg_validate(void) {
  const tembo_cfg &c = g_cfg;
  const struct {
    const char *text;
  } texts[] = {{c.gateway}, {c.subnet}, {c.dhcp_start}, {c.dhcp_end}};
  uint32_t a[4] = {};
  for (int i = 0; i < 4; i++) {
    // Converts the texts afresh, because the stored addresses may be older than a text that failed
    // to convert. The logged index runs from 0 for the gateway to 3 for the DHCP end.
    if (inet_pton(NET_AF_INET, texts[i].text, &a[i]) != 0 || !unicast(a[i])) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "tembo: LAN address %d is not valid", i);
      return 1;
    }
  }
  if (dhcps_config(host_order(a[0]), host_order(a[1]), host_order(a[2]), host_order(a[3]),
                   static_cast<uint32_t>(c.dhcp_lease)) != 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "tembo: the DHCP server refused the LAN settings");
    return 1;
  }
  return 0;
}

int tembo_cfg_load(void) {
  const int r = tembo_cfg_read();
  if (r == -2) return -1;  // there, but refused: kept for its owner to mend
  if (r != 0 && tembo_cfg_write_defaults() != 0) return -1;
  if (g_cfg.dhcp_enable != 0) dhcps_enable();
  else dhcps_disable();
  if (tembo_cfg_validate() != 0) return -1;
  tembo_set_live_flags(static_cast<uint8_t>(g_cfg.autoconnect != 0), static_cast<uint8_t>(g_cfg.roaming != 0));
  return 0;
}

int tembo_set_autoconnect(uint32_t value) {
  // A refusal by the service leaves both record and file unchanged.
  if (tembo_apply_autoconnect(TEMBO_HANDLE, value) != 0) return 0;
  g_cfg.autoconnect = static_cast<int32_t>(value);
  (void)rewrite();
  return 1;
}

int tembo_set_roaming(uint32_t value) {
  // While tembo_roaming_exists answers 0, nothing is applied and the value is only recorded.
  if (tembo_roaming_exists() && tembo_apply_roaming(TEMBO_HANDLE, value) != 0) return 0;
  g_cfg.roaming = static_cast<int32_t>(value);
  (void)rewrite();
  // With auto-connect on, it is applied again after the roaming change.
  if (g_cfg.autoconnect != 0 && tembo_apply_autoconnect(TEMBO_HANDLE, 1) != 0) return 0;
  return 1;
}

}  // extern "C"
