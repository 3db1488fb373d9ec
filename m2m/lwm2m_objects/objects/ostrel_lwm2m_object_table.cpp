// Which of the maker's objects a client gets, by the custom mode of its
// agent's configuration: one row per object (id, when, define, create).
// When the agent starts a client it defines every selected object in the
// table's order, then creates their instances in the same order.
#include <iterator>

#include "lwm2m_client.h"
#include "objects/ostrel_object_common.h"
#include "ostrel_app_data_object.h"
#include "ostrel_at_command_object.h"
#include "ostrel_firmware_object.h"
#include "ostrel_ids_object.h"
#include "ostrel_lwm2m_static.h"
#include "ostrel_service_mgmt_object.h"
#include "ostrel_sw_mgmt_object.h"

namespace {

struct Selection {
  uint32_t mode;
  bool hide;          // the client's hide-object-range setting (on when unreadable)
  bool portfolioFlag; // the configuration's portfolio flag
  bool hostDevice;    // the configuration's host-device flag
};

using Condition = bool (*)(const Selection &);
using Define = void (*)(void *client);
using Create = int32_t (*)(void *client);

struct Row {
  uint32_t object;
  Condition when;
  Define define;
  Create create;
};

int32_t create_device(void *c) { return Ostrel_DeviceObject_CreateInstance(c, 0); }
int32_t create_conn_mon(void *c) { return Ostrel_ConnMonObject_CreateInstance(c, 0); }
int32_t create_location(void *c) { return Ostrel_LocationObject_CreateInstance(c, 0); }
int32_t create_conn_stats(void *c) { return Ostrel_ConnStatsObject_CreateInstance(c, 0); }
int32_t create_cell_net(void *c) { return Ostrel_CellNetConnObject_CreateInstance(c, 0); }
int32_t create_portfolio(void *c) { return Ostrel_PortfolioObject_CreateInstance(c, 0); }
int32_t create_host_dev(void *c) { return Ostrel_HostDevInfoObject_CreateInstance(c, 0); }
int32_t create_conn_ext(void *c) { return Ostrel_ConnExtObject_CreateInstance(c, 0); }
int32_t create_apn_profiles(void *c) {
  ostrel_apn_conn_profile_object_init(c);
  return 0;
}

int32_t create_firmware(void *c) { return Ostrel_FirmwareObject_CreateInstance(c); }
int32_t create_sw_mgmt(void *c) { return Ostrel_SwMgmObject_CreateInstance(c); }
int32_t create_app_data(void *c) { return Ostrel_AppDataObject_Init(c, 33205); }
int32_t create_at_command(void *c) { return Ostrel_AtCommandObject_Init(c, 33206); }
int32_t create_ids(void *c) { return Ostrel_IdsObject_Init(c, 33207); }
int32_t create_cell_location(void *c) { return Ostrel_CellLocationObject_Init(c, 33209); }
int32_t create_service_mgmt(void *c) { return Ostrel_ServiceMgmtObject_Init(c, 33211); }

constexpr Row kRows[] = {
    {3, [](const Selection &) { return true; }, Ostrel_DeviceObject_Define, create_device},
    {4, [](const Selection &) { return true; }, Ostrel_ConnMonObject_Define, create_conn_mon},
    {6, [](const Selection &) { return true; }, Ostrel_LocationObject_Define, create_location},
    {7, [](const Selection &s) { return s.mode >= 1 && s.mode <= 4; }, Ostrel_ConnStatsObject_Define,
     create_conn_stats},
    {10, [](const Selection &s) { return s.mode == 2 || s.mode == 3; }, Ostrel_CellNetConnObject_Define,
     create_cell_net},
    {11, [](const Selection &s) { return s.mode >= 1 && s.mode <= 3; }, ostrel_apn_conn_profile_object_define,
     create_apn_profiles},
    {16, [](const Selection &s) { return s.mode == 1 || s.portfolioFlag; }, ostrel_portfolio_object_define,
     create_portfolio},
    {500, [](const Selection &s) { return s.mode == 3; }, Ostrel_CoapConfigObject_Define,
     Ostrel_CoapConfigObject_CreateInstances},
    // HostDevInfo is 10255 in custom mode 0 (10241 in the others).
    {10255, [](const Selection &s) { return s.mode == 0 && s.hostDevice; }, Ostrel_HostDevInfoObject_Define,
     create_host_dev},
    {10308, [](const Selection &s) { return s.mode == 1; }, Ostrel_ConnExtObject_Define, create_conn_ext},
    {5, [](const Selection &s) { return s.mode == 0 || s.mode == 3 || s.mode == 4; }, Ostrel_FirmwareObject_Define,
     create_firmware},
    {9, [](const Selection &s) { return s.mode == 3; }, Ostrel_SwMgmObject_Define, create_sw_mgmt},
    {33205, [](const Selection &s) { return s.mode == 3 && !s.hide; }, Ostrel_AppDataObject_Define, create_app_data},
    {33206, [](const Selection &s) { return s.mode == 3 && !s.hide; }, Ostrel_AtCommandObject_Define,
     create_at_command},
    {33207, [](const Selection &s) { return s.mode == 3 && !s.hide; }, Ostrel_IdsObject_Define, create_ids},
    {33209, [](const Selection &s) { return s.mode == 2 && !s.hide; }, ostrel_cell_based_location_object_define,
     create_cell_location},
    {33211, [](const Selection &s) { return s.mode == 3; }, Ostrel_ServiceMgmtObject_Define, create_service_mgmt},
};

Selection selection(void *client) {
  Selection s{lwm2mobj::custom_mode(), true, false, false};
  uint8_t hide = 1;
  if (KiriStaticClient_GetHideObjectRange(static_cast<KiriStaticClient *>(client), &hide) == 0) s.hide = hide != 0;
  if (const LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block()) {
    s.portfolioFlag = lwm2m_block_get_u8(b, LWM2M_BLOCK_ACL_TEST_ACTIVE) != 0;
    s.hostDevice = lwm2m_block_get_u8(b, LWM2M_BLOCK_AGENT_DEV_INFO) != 0;
  }
  return s;
}

const Row *row_of(uint32_t object) {
  for (const Row &r : kRows)
    if (r.object == object) return &r;
  return nullptr;
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_maker_object_selected(void *client, uint32_t objectId) {
  const Row *r = row_of(objectId);
  return r && r->when(selection(client)) ? 1 : 0;
}

int32_t ostrel_lwm2m_maker_object_define(void *client, uint32_t objectId) {
  const Row *r = row_of(objectId);
  if (!client || !r || !r->when(selection(client))) return 0;
  r->define(client);
  return 0;
}

int32_t ostrel_lwm2m_maker_object_init(void *client, uint32_t objectId) {
  const Row *r = row_of(objectId);
  if (!client || !r || !r->when(selection(client))) return 0;
  return r->create(client) == 0 ? 0 : -1;
}

void ostrel_lwm2m_maker_objects_setup(void *client) {
  if (!client) return;
  const Selection s = selection(client);
  for (const Row &r : kRows)
    if (r.when(s)) r.define(client);
  for (const Row &r : kRows)
    if (r.when(s)) r.create(client);
}

}  // extern "C"
