// Which of the maker's objects a client gets, by the custom mode of its
// agent's configuration: one row per object (id, when, define, create).
// When the agent starts a client it defines every selected object in the
// table's order, then creates their instances in the same order.
#include <iterator>

#include "lwm2m_client.h"
#include "objects/ostrel_object_common.h"
#include "ostrel_lwm2m_static.h"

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
int32_t create_none(void *) { return 0; }

// Application Data (33205) in its least form until its object code lands:
// its resources kept in the client's object store (opaque uplink and
// downlink data, the application id), instance 0 made at start.
void define_app_data(void *client) {
  static constexpr lwm2mobj::ResourceRow kRows[] = {
      {0, "Uplink Data", KiriResourceType_Opaque, 0, 1, LWM2M_OP_READ, false},
      {1, "Downlink Data", KiriResourceType_Opaque, 0, 1, LWM2M_OP_READ_WRITE, false},
      {2, "Application ID", KiriResourceType_Integer, 0, 1, LWM2M_OP_READ_WRITE, false},
  };
  lwm2mobj::define_object(static_cast<KiriStaticClient *>(client),
                          {33205, "Ostrel Application Data", 0, 10, 10, ostrel_lwm2m_object_store_handler, nullptr},
                          kRows);
}
int32_t create_app_data(void *c) {
  static constexpr uint16_t kWritable[] = {1, 2};
  return lwm2mobj::create_instance(static_cast<KiriStaticClient *>(c), 33205, 0, kWritable) ? 0 : -1;
}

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
    {33205, [](const Selection &s) { return s.mode == 3 && !s.hide; }, define_app_data, create_app_data},
    {33209, [](const Selection &s) { return s.mode == 2 && !s.hide; }, ostrel_cell_based_location_object_define,
     create_none},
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
