// The port map's fixed tables: service and device names, the known devices
// with their serial ports, the default compatibility pairs and the default
// map. Data only; rdm_init applies them.
#include <array>
#include <cstdio>
#include <cstring>

#include "err.h"
#include "rdm_internal.h"
#include "sio.h"

namespace rdm {
namespace {

constexpr std::array<const char *, RDM_SRVC_MAX> kServiceNames = {
    "RDM_DIAG_SRVC",      "RDM_DATA_SRVC",     "RDM_MMC_SRVC",
    "RDM_NMEA_SRVC",      "RDM_RPC_SRVC",      "RDM_DATA_WWAN_SRVC",
    "RDM_DATA_MUX_SRVC",  "RDM_CSVT_SRVC",     "RDM_DUN_SRVC",
    "RDM_SYSM_SRVC",      "RDM_RMTS_SRVC",     "RDM_ZIRK_SRVC",
    "RDM_ZIRK_EXTENDED_SRVC", "RDM_STRIDE_SRVC", "RDM_DIAG_DCI_SRVC",
    "RDM_ALT_DIAG_SRVC",  "RDM_ALT_DUN_SRVC",  "RDM_RSP_SRVC",
    "",                   "",
};

// A run of device ids named by one pattern: id first..last gets the
// pattern with number first_number + (id - first) (a pattern without %d is
// used as it is).
struct NameRun {
  uint16_t first;
  uint16_t last;
  const char *pattern;
  int first_number;
};

constexpr NameRun kDeviceNames[] = {
    {0, 0, "RDM_NULL_DEV", 0},
    {1, 1, "RDM_UART1_DEV", 0},
    {2, 2, "RDM_UART2_DEV", 0},
    {3, 3, "RDM_UART3_DEV", 0},
    {4, 4, "RDM_USB_VEXA_DEV", 0},
    {5, 5, "RDM_USB_VEXA2_DEV", 0},
    {6, 6, "RDM_USB_MMC_DEV", 0},
    {7, 7, "RDM_USB_SER1_DEV", 0},
    {8, 8, "RDM_LSM_CSD_DEV", 0},
    {9, 9, "RDM_USB_SER2_DEV", 0},
    {11, 11, "RDM_USB_NET_WWAN_DEV", 0},
    {12, 12, "RDM_SMD_DS_DEV", 0},
    {13, 16, "RDM_SMD_DATA%d_DEV", 1},
    {17, 17, "RDM_SMD_DATA11_DEV", 0},
    {18, 18, "RDM_APS_SERIAL_VSP_DEV", 0},
    {19, 19, "RDM_SMD_NMEA_DEV", 0},
    {20, 20, "RDM_MUX_PHYSICAL_DEV", 0},
    {21, 36, "RDM_MUX_DEV_%d", 1},
    {37, 39, "RDM_USB_NET_WWAN%d_DEV", 2},
    {40, 44, "RDM_SMD_DATA%d_DEV", 5},
    {45, 47, "RDM_SMD_DATA%d_DEV", 12},
    {48, 56, "RDM_SMD_DATA%d_DEV", 32},
    {57, 57, "RDM_A2_VEXA_DEV", 0},
    {58, 60, "RDM_A2_RMNET_%d_DEV", 1},
    {61, 61, "RDM_USB_SER3_DEV", 0},
    {62, 69, "RDM_SDIO_MUX_A2_RMNET_%d_DEV", 0},
    {70, 70, "RDM_SDIO_MUX_A2_RMNET_TETH_0_DEV", 0},
    {71, 71, "RDM_SDIO_MUX_A2_DUN_0_DEV", 0},
    {72, 72, "RDM_SDIO_MUX_A2_CSVT_DEV", 0},
    {73, 73, "RDM_USB_NET_WWAN5_DEV", 0},
    {74, 75, "RDM_SDIO_MUX_A2_RMNET_%d_DEV", 8},
    {76, 83, "RDM_SDIO_MUX_A2_CH_%d_DEV", 0},
    {84, 92, "RDM_SDIO_MUX_A2_REV_CH_%d_DEV", 0},
    {93, 101, "RDM_SDIO_MUX_A2_REV_IP_%d_DEV", 0},
    {103, 105, "RDM_USB_SER%d_DEV", 4},
    {106, 106, "RDM_USB_VORX_DEV", 0},
    {107, 107, "RDM_USB_CSVT_DEV", 0},
    {108, 123, "RDM_SMUX_%d_DEV", 0},
    {124, 132, "RDM_SMD_DATA%d_DEV", 23},
    {133, 133, "RDM_QBI_DIAG_DEV", 0},
    {134, 134, "RDM_USB_SMCT_DEV", 0},
    {135, 135, "RDM_USB_DCI_DEV", 0},
    {136, 136, "RDM_USB_IPCR_DEV", 0},
    {137, 137, "RDM_USB_LWIP_DEV", 0},
    {139, 143, "RDM_M2M_VSD_%d_DEV", 0},
};

// A run of known devices: display name pattern, first port id, available.
// Ports of devices that are not available are recorded as 0.
struct DeviceRun {
  uint16_t first;
  uint16_t last;
  const char *pattern;
  int first_number;
  uint16_t first_port;
  uint8_t available;
};

constexpr DeviceRun kDevices[] = {
    {1, 1, "UART1", 0, 0x0101, 1},
    {2, 2, "UART2", 0, 0x0102, 1},
    {3, 3, "UART3", 0, 0x0103, 0},
    {4, 4, "USB CDC", 0, 0x0201, 1},
    {5, 5, "USB CDC2", 0, 0x021B, 1},
    {7, 7, "USB DIAG", 0, 0x0202, 1},
    {11, 11, "USB NET WWAN", 0, 0x0307, 1},
    {12, 12, "APPS uP DATA", 0, 0x0401, 1},
    {13, 16, "APPS uP DATA%d", 1, 0x040B, 1},
    {17, 17, "APPS DATA11", 0, 0x0415, 1},
    {18, 18, "3RD PARTY OS", 0, 0x0501, 0},
    {19, 19, "APPS NMEA", 0, 0x0433, 1},
    {37, 39, "USB NET WWAN%d", 2, 0x0308, 0},
    {40, 44, "SMD DATA%d", 5, 0x040F, 1},
    {45, 47, "SMD DATA%d", 12, 0x0416, 1},
    {48, 56, "SMD DATA%d", 32, 0x042A, 1},
    {57, 72, "A2 PORT%d", 0, 0x0800, 0},
    {73, 73, "USB NET WWAN5", 0, 0x030E, 0},
    {74, 101, "A2 PORT%d", 17, 0x0811, 0},
    {105, 105, "USB SER6", 0, 0x021D, 1},
    {106, 106, "USB VORX", 0, 0x0214, 1},
    {124, 132, "SMD DATA%d", 23, 0x0421, 1},
    {133, 133, "QBI DIAG", 0, 0x0E01, 0},
    {136, 136, "USB IPCR", 0, 0x0316, 1},
    {137, 137, "USB LWIP", 0, 0x0318, 1},
    {138, 138, "USB DPL", 0, 0x0319, 1},
    {139, 143, "M2M_VSD_%d", 0, SIO_PORT_VSD_FIRST, 1},
};

struct Pairs {
  int8_t service;
  std::array<uint16_t, 20> devices;  // 0-terminated after the first entry
  uint8_t count;
};

constexpr Pairs kCompat[] = {
    {RDM_DIAG_SRVC, {1, 2, 3, 4, 7}, 5},
    {RDM_DUN_SRVC, {1, 139, 140, 141, 142, 143}, 6},
    {RDM_DATA_SRVC, {1, 12, 13, 14, 15, 16, 17, 61, 72, 103, 104, 107, 134, 135, 136, 137}, 16},
    {RDM_RSP_SRVC, {105}, 1},
    {RDM_MMC_SRVC, {0}, 1},
    {RDM_NMEA_SRVC, {9}, 1},
    {RDM_DATA_WWAN_SRVC, {11}, 1},
    {RDM_DIAG_DCI_SRVC, {135}, 1},
    {RDM_ALT_DIAG_SRVC, {7}, 1},
    {RDM_ALT_DUN_SRVC, {4}, 1},
};

constexpr Pairs kDefaultMap[] = {
    {RDM_DUN_SRVC, {1, 2, 4, 5, 139, 140, 141, 142, 143}, 9},
    {RDM_DIAG_SRVC, {7}, 1},
    {RDM_DATA_WWAN_SRVC, {11}, 1},
    {RDM_DATA_SRVC, {12, 13, 14, 15, 16, 17, 61, 103, 104, 134, 135, 136, 137, 138}, 14},
    {RDM_DATA_MUX_SRVC, {20}, 1},
    {RDM_RSP_SRVC, {105}, 1},
};

void copy_name(char *dst, uint32_t size, const char *pattern, int number) {
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, pattern, number);
  // A name longer than its table slot is a broken table.
  if (std::strlen(tmp) >= size) ERR_FATAL_AT(kErrFile, __LINE__, size, 0, 0);
  std::memcpy(dst, tmp, std::strlen(tmp) + 1);
}

}  // namespace

void fill_names() {
  for (uint32_t s = 0; s < RDM_SRVC_MAX; ++s)
    copy_name(g_service_names[s], kServiceNameMax, kServiceNames[s], 0);
  std::memset(g_device_names, 0, sizeof g_device_names);
  for (const NameRun &r : kDeviceNames)
    for (uint32_t d = r.first; d <= r.last; ++d)
      copy_name(g_device_names[d], kDeviceNameMax, r.pattern,
                r.first_number + static_cast<int>(d - r.first));
}

void fill_devices() {
  for (uint32_t d = 0; d < RDM_DEV_MAX; ++d) {
    DeviceRecord &dev = g_devices[d];
    dev.device_id = static_cast<uint16_t>(d);
    std::snprintf(dev.display_name, sizeof dev.display_name, "%s",
                  d == 0 ? "NULL_DEV" : "UNKNOWN_DEV");
    dev.available = d == 0 ? 1 : 0;
    dev.port_id = 0;
    dev.entry = &g_map[d];
  }
  for (const DeviceRun &r : kDevices) {
    for (uint32_t d = r.first; d <= r.last; ++d) {
      DeviceRecord &dev = g_devices[d];
      const uint32_t i = d - r.first;
      copy_name(dev.display_name, kDisplayNameMax, r.pattern,
                r.first_number + static_cast<int>(i));
      dev.available = r.available;
      dev.port_id = r.available ? static_cast<uint16_t>(r.first_port + i) : 0;
    }
  }
}

void set_default_compat() {
  for (ServiceRecord &s : g_services) std::memset(s.compat, 0, sizeof s.compat);
  for (const Pairs &p : kCompat)
    for (uint32_t i = 0; i < p.count; ++i) rdm_set_srv_compat(p.service, p.devices[i]);
  for (int32_t s = 0; s < RDM_SRVC_MAX; ++s)
    rdm_set_srv_compat(static_cast<rdm_service_enum_type>(s), RDM_NULL_DEV);
}

void set_default_map() {
  for (MapEntry &e : g_map) e = MapEntry{RDM_SRVC_NONE, RDM_SRVC_NONE, 1};
  for (const Pairs &p : kDefaultMap)
    for (uint32_t i = 0; i < p.count; ++i) {
      g_map[p.devices[i]].mapped = p.service;
      g_map[p.devices[i]].dflt = p.service;
    }
}

}  // namespace rdm
