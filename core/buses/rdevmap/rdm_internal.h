// Port map internals shared by its files: the map state and the tables.
#pragma once

#include <cstdint>

#include "rdevmap.h"
#include "sio_textlog.h"
#include "zelt.h"

namespace rdm {

constexpr uint32_t kServiceNameMax = 32;  // 31 characters and the NUL
constexpr uint32_t kDeviceNameMax = 40;   // 39 characters and the NUL
constexpr uint32_t kDisplayNameMax = 16;  // 15 characters and the NUL
constexpr const char *kErrFile = "rdevmap";

enum class Kind : uint8_t { kNone = 0, kSinglePort = 1, kMultiPort = 2 };

struct ServiceRecord {
  Kind kind;
  rdm_open_func_type open1;
  rdm_close_func_type close1;
  rdm_open_data_func_type open2;
  rdm_close_data_func_type close2;
  void *data;
  uint8_t compat[(RDM_DEV_MAX + 7) / 8];
  uint8_t startup_phase;  // never set by a registration: one start-up pass
};

struct MapEntry {
  int8_t mapped;
  int8_t dflt;
  uint8_t persist;
};

struct DeviceRecord {
  uint16_t device_id;
  char display_name[kDisplayNameMax];
  uint8_t available;
  uint16_t port_id;
  MapEntry *entry;
};

extern ServiceRecord g_services[RDM_SRVC_MAX];
extern MapEntry g_map[RDM_DEV_MAX];
extern DeviceRecord g_devices[RDM_DEV_MAX];
extern char g_service_names[RDM_SRVC_MAX][kServiceNameMax];
extern char g_device_names[RDM_DEV_MAX][kDeviceNameMax];
extern sio_textlog *g_log;
extern char g_version_line[48];
extern uint8_t g_portcfg;

// Tables (rdm_tables.cpp).
void fill_names();
void fill_devices();
void set_default_compat();
void set_default_map();

// Persistence (rdm_config.cpp).
void load_portcfg();

bool service_valid(int32_t s);
bool device_valid(int32_t d);
// Lookup by exact name; RDM_SRVC_NONE for an empty or unknown name.
rdm_service_enum_type service_by_name(const char *name);

}  // namespace rdm
