// Port-map persistence: "rdm_config.csv" and the port-configuration item.
//
// The file is always exactly 2048 bytes: the version line, a comment
// header, one line per persisted device, zero fill. A file that cannot be
// read, is not exactly 2048 bytes long, has another version line or does
// not keep the four AT ports (UART1, UART2 and both USB modem ports) on the
// dial-up service is regenerated from the map.
//
// Files go through the file seam, which the flash file system serves once
// it runs: reads through file_seam_open/read, whole-file stores through
// file_seam_mem_put (which makes the item file's directories).
// The read buffer comes from the firmware heap and is freed before return.
#include <cstdio>
#include <cstring>

#include "file_seam.h"
#include "memheap.h"
#include "msg.h"
#include "rdm_internal.h"

namespace rdm {
namespace {

constexpr uint32_t kFileBytes = RDM_CONFIG_FILE_SIZE;
constexpr uint32_t kFieldBytes = 40;
constexpr uint32_t kFieldCount = 4;
constexpr uint32_t kPortcfgBytes = 2;
constexpr uint8_t kPortcfgVariants[] = {0, 3, 8, 13};
// Devices that must come out of the file on the dial-up service.
constexpr rdm_device_enum_type kAtPorts[] = {RDM_UART1_DEV, RDM_UART2_DEV, RDM_USB_VEXA_DEV,
                                             RDM_USB_VEXA2_DEV};
// Device ids of more than this many digits name no device; stop counting.
constexpr uint32_t kDeviceIdCap = 100000;

// Reads up to size bytes of a file; -1 when it cannot be opened. With
// exact set, a file of any other length than size reads as nothing
// (kSizeMismatch): a whole-file read that asks for its stored length.
constexpr int32_t kSizeMismatch = -2;

int32_t read_file(const char *path, uint8_t *buf, uint32_t size, bool exact = false) {
  const int fd = file_seam_open(path);
  if (fd < 0) return -1;
  uint32_t got = 0;
  while (got < size) {
    const int32_t n = file_seam_read(fd, buf + got, size - got);
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
  }
  uint8_t more = 0;
  const bool longer = exact && got == size && file_seam_read(fd, &more, 1) > 0;
  file_seam_close(fd);
  if (exact && (got != size || longer)) return kSizeMismatch;
  return static_cast<int32_t>(got);
}

bool is_skip(char c) { return c == ' ' || c == '\t' || c == '\0'; }
bool ends_field(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; }

// Splits one line (without its newline) into up to four fields. False when
// a field does not fit its buffer: such a line is skipped rather than read
// with a cut-off id or name.
bool split_fields(const char *line, uint32_t len, char fields[kFieldCount][kFieldBytes]) {
  std::memset(fields, 0, kFieldCount * kFieldBytes);
  uint32_t i = 0;
  for (uint32_t f = 0; f < kFieldCount && i < len; ++f) {
    while (i < len && is_skip(line[i])) ++i;
    uint32_t n = 0;
    while (i < len && !ends_field(line[i])) {
      if (n + 1 >= kFieldBytes) return false;
      fields[f][n++] = line[i++];
    }
    // Runs of commas after a field are skipped, so a missing service must
    // be written as a blank to keep its place.
    while (i < len && line[i] == ',') ++i;
  }
  return true;
}

uint32_t device_id_of(const char *field) {
  uint32_t id = 0;
  for (const char *p = field; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') continue;
    id = id * 10 + static_cast<uint32_t>(*p - '0');
    if (id >= kDeviceIdCap) return kDeviceIdCap;
  }
  return id;
}

void parse_config(const char *text, uint32_t len) {
  uint32_t start = 0;
  while (start < len) {
    uint32_t end = start;
    while (end < len && text[end] != '\n') ++end;
    const char *line = text + start;
    const uint32_t line_len = end - start;
    start = end + 1;
    if (line_len == 0 || line[0] == '#') continue;
    char fields[kFieldCount][kFieldBytes];
    if (!split_fields(line, line_len, fields)) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: config line with an oversize field");
      continue;
    }
    const uint32_t id = device_id_of(fields[0]);
    if (id < 1 || id >= RDM_DEV_MAX) continue;
    g_map[id].mapped = service_by_name(fields[2]);
    g_map[id].dflt = service_by_name(fields[3]);
    g_map[id].persist = 1;
  }
}

bool at_ports_on_dun() {
  bool ok = true;
  for (rdm_device_enum_type d : kAtPorts)
    if (g_map[d].mapped != RDM_DUN_SRVC || g_map[d].dflt != RDM_DUN_SRVC) ok = false;
  return ok;
}

const char *name_or_blank(int8_t s) { return service_valid(s) ? g_service_names[s] : " "; }

}  // namespace

void load_portcfg() {
  uint8_t held[kPortcfgBytes] = {0, 0};
  const int32_t n = read_file(RDM_PORTCFG_FILE, held, kPortcfgBytes);
  bool valid = false;
  if (n == static_cast<int32_t>(kPortcfgBytes))
    for (uint8_t v : kPortcfgVariants)
      if (held[0] == v) valid = true;
  bool rewrite = true;
  if (valid) {
    rewrite = held[1] != held[0];
    held[1] = held[0];
  }
  if (rewrite && file_seam_mem_put(RDM_PORTCFG_FILE, held, kPortcfgBytes) != 0)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: cannot store %s", RDM_PORTCFG_FILE);
  g_portcfg = held[0];
}

}  // namespace rdm

using namespace rdm;

extern "C" uint32_t rdm_write_config(void) {
  auto *buf = static_cast<char *>(zelt_calloc(1, kFileBytes + 1));
  if (buf == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: no memory to write %s", RDM_CONFIG_FILE);
    return 0;
  }
  uint32_t used = 0;
  bool fits = true;
  auto add = [&](const char *fmt, auto... args) {
    if (!fits) return;
    const int n = std::snprintf(buf + used, kFileBytes + 1 - used, fmt, args...);
    if (n < 0 || used + static_cast<uint32_t>(n) > kFileBytes) {
      fits = false;
      return;
    }
    used += static_cast<uint32_t>(n);
  };
  add("%s", g_version_line);
  add("%s\n", "#------HEADER: May be removed------");
  add("%s\n", "# Do NOT modify Format Version above or file will be regenerated!");
  add("# Total size for file MUST remain exactly %d bytes!\n", static_cast<int>(kFileBytes));
  add("%s\n", "# Required line format: \"ID,Device_Name,Mapped_Service,Default_Service,\"");
  add("%s\n", "# \"ID,Device_Name\" pair must be valid RDM device ID coupled with correct name!");
  add("%s\n",
      "# \"Mapped_Service\", and \"Default_Service\" if present, must be valid RDM services!");
  add("%s\n", "#------HEADER: May be removed------");
  for (uint32_t d = 1; d < RDM_DEV_MAX; ++d) {
    const MapEntry &e = g_map[d];
    if (!e.persist || (!service_valid(e.mapped) && !service_valid(e.dflt))) continue;
    // A device without a map name (138) is written with a blank name, as a
    // missing service is: the reader skips runs of commas, so an empty
    // field would shift the services into the wrong places.
    const char *dev = g_device_names[d][0] != '\0' ? g_device_names[d] : " ";
    add("%d,%s,%s,%s,\n", static_cast<int>(d), dev, name_or_blank(e.mapped), name_or_blank(e.dflt));
  }
  uint32_t stored = 0;
  if (!fits) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: map does not fit %s", RDM_CONFIG_FILE);
  } else {
    // The terminating NUL of the last line lies in the zero fill.
    std::memset(buf + used, 0, kFileBytes + 1 - used);
    if (file_seam_mem_put(RDM_CONFIG_FILE, buf, kFileBytes) == 0)
      stored = 1;
    else
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: cannot store %s", RDM_CONFIG_FILE);
  }
  zelt_free(buf);
  return stored;
}

extern "C" void rdm_persistence(void) {
  auto *buf = static_cast<char *>(zelt_malloc(kFileBytes));
  if (buf == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: no memory to read %s", RDM_CONFIG_FILE);
  } else {
    // The file keeps its exact size: a shorter one (cut off while being
    // written or edited) or a longer one is not read, but regenerated.
    const int32_t n =
        read_file(RDM_CONFIG_FILE, reinterpret_cast<uint8_t *>(buf), kFileBytes, true);
    const uint32_t version_len = static_cast<uint32_t>(std::strlen(g_version_line));
    bool ok = true;
    if (n <= 0) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "rdm: cannot read %s (%d)", RDM_CONFIG_FILE,
                  static_cast<int>(n));
      ok = false;
    } else if (static_cast<uint32_t>(n) < version_len ||
               std::memcmp(buf, g_version_line, version_len) != 0) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "rdm: %s has another version",
                  RDM_CONFIG_FILE);
      ok = false;
    }
    if (ok) {
      parse_config(buf, static_cast<uint32_t>(n));
      if (!at_ports_on_dun()) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "rdm: AT ports not on the dial-up service");
        for (rdm_device_enum_type d : kAtPorts) g_map[d].dflt = RDM_DUN_SRVC;
        ok = false;
      }
    }
    if (!ok) rdm_write_config();
    zelt_free(buf);
  }
  load_portcfg();
  // The AT engine sets these ports up itself: the start-up opens leave them
  // alone. UART2 is the engine's only under port configuration 0 (the one
  // variant with an AT instance there); under the others it keeps the
  // dial-up service, so the start-up opens give it to the serial data
  // bridge and the host's lines on it go to the modem.
  for (rdm_device_enum_type d : kAtPorts) {
    if (d == RDM_UART2_DEV && g_portcfg != 0) continue;
    g_map[d] = MapEntry{RDM_SRVC_NONE, RDM_SRVC_NONE, 1};
  }
}
