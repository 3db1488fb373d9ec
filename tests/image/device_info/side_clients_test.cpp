// The device-information service's side clients in the booted image
// against the modem stand-in: items 35 and 80 asked by a module follow
// what the stand-in's services answer ("modem aux"), the radio-mode
// indication reaches a registered callback, the sensor values' indication
// reaches the callbacks of items 47 and 48, a client counts its users,
// and nothing but the service-ready item answers before the start-up task
// has bound its clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device_info.h"
#include "device_info_clients.h"
#include "sensor_mgr.h"
#include "services_fixture.h"
#include "tiny_module.h"
#include "zelt_txm.h"

namespace {

using svctest::control;

constexpr const char *kOk = "{\"ok\":true}";

void wait_ready() {
  for (int i = 0; i < 20000 && !device_info_is_ready(); i++) zelt_sleep(1);
  ASSERT_TRUE(device_info_is_ready());
}

// Runs body on a thread of a started tiny module, with a device-information
// handle of that module and get(), which asks an item through module
// request 0x1032D into the module's own memory.
struct ModuleGet {
  rtos_module_instance *m;
  uint32_t h;
  int get(uint16_t item, plix_Device_Info_Record &got) {
    auto *r = reinterpret_cast<plix_Device_Info_Record *>(m->data_start + 64);
    std::memset(r, 0, sizeof *r);
    const uintptr_t args[PLIX_ARG_WORDS] = {(uintptr_t)r};
    std::memcpy(reinterpret_cast<uint8_t *>(m->data_start) + 256, args, sizeof args);
    const int rc = rtos_module_kernel_call(DEVINFO_REQ_GET, h, item, m->data_start + 256);
    got = *r;
    return rc;
  }
};

void on_module(uint32_t id, const std::function<void(ModuleGet &)> &body) {
  static uint8_t rec[ZELT_MODULE_INSTANCE_BYTES];
  rtos_module_instance *mod = testsupport::tiny_module_started(id, "side", rec);
  ASSERT_NE(mod, nullptr);
  ASSERT_TRUE(testsupport::run_on_module_thread(mod, [&body](rtos_module_instance *m) {
    auto *out = reinterpret_cast<uint32_t *>(m->data_start);
    ASSERT_EQ(rtos_module_kernel_call(DEVINFO_REQ_INIT, (uintptr_t)out, 0, PLIX_NO_ARGS), 0);
    ModuleGet g{m, *out};
    body(g);
  }));
  rtos_module_stop(mod);
}

// Item 35 is the radio mode the modem reports, by its service state and
// mode mask; the service state byte follows it (the mode byte only for the
// two masks it knows). Item 80 is the feature state of 0x49.
TEST(DeviceInfoSide, ItemsThirtyFiveAndEightyFollowTheModem) {
  svctest::in_image([] {
    wait_ready();
    on_module(0x44565341, [](ModuleGet &mod) {
      const struct {
        const char *mode;
        int64_t want;
        uint8_t state, service_mode;
      } modes[] = {
          {"3 4096", 6, 1, 6},  {"3 8192", 5, 1, 5},  // the two modes
          {"3 12288", 0, 1, 5},                       // both bits: state kept, mode left
          {"2 8192", 2, 2, 5},  {"1 0", 3, 3, 5},     //
          {"0 4096", 0, 3, 5},  {"7 4096", 0, 3, 5},  // unknown states store nothing
          {"none", 0, 3, 5},                          // no mode information
      };
      for (const auto &c : modes) {
        ASSERT_EQ(control(std::string("modem aux mode ") + c.mode), kOk);
        plix_Device_Info_Record r{};
        ASSERT_EQ(mod.get(35, r), 0) << c.mode;
        EXPECT_EQ(r.id, 35);
        EXPECT_EQ(r.type, DEVINFO_TYPE_INT) << c.mode;
        EXPECT_EQ(r.value.i, c.want) << c.mode;
        // The mode indication stores the same bytes from the modem's
        // record; one sent before this row's change may reach client C
        // after the answer, so the bytes are awaited, bounded on the host
        // clock, and settle on what the modem holds now.
        uint8_t state = 0, smode = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
          device_info_service_state(&state, &smode);
          if (state == c.state && smode == c.service_mode) break;
          zelt_sleep(5);
        } while (std::chrono::steady_clock::now() < end);
        EXPECT_EQ(state, c.state) << c.mode;
        EXPECT_EQ(smode, c.service_mode) << c.mode;
      }
      const struct {
        const char *feature;
        int rc;
        int64_t want;
      } features[] = {{"1", 0, 1}, {"0", 0, 0}, {"200", 0, 200}, {"none", -1, 0}};
      for (const auto &c : features) {
        ASSERT_EQ(control(std::string("modem aux feature ") + c.feature), kOk);
        plix_Device_Info_Record r{};
        EXPECT_EQ(mod.get(80, r), c.rc) << c.feature;
        if (c.rc == 0) {
          EXPECT_EQ(r.value.i, c.want) << c.feature;
        }
      }
    });
  });
}

struct Heard {
  static Heard *self;
  std::vector<int64_t> values;
  svctest::Flag flag;
  static void cb(uint32_t, const plix_Device_Info_Record *r) {
    if (r->id == 35) self->values.push_back(r->value.i);
    self->flag.set();
  }
};
Heard *Heard::self = nullptr;

// Client C registered for the mode indication once, at start-up; a change
// reaches the callback of item 35 and sets the service state.
TEST(DeviceInfoSide, TheModeIndicationReachesItsCallback) {
  svctest::in_image([] {
    wait_ready();
    EXPECT_NE(control("modem aux show").find("\"registrations\":1"), std::string::npos) << control("modem aux show");
    Heard heard;
    Heard::self = &heard;
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h, 35, Heard::cb), 0);
    ASSERT_EQ(control("modem aux mode 2 0"), kOk);
    for (int i = 0; i < 50 && heard.values.empty(); i++) heard.flag.wait(100);
    ASSERT_EQ(heard.values, std::vector<int64_t>{2});
    uint8_t state = 0;
    device_info_service_state(&state, nullptr);
    EXPECT_EQ(state, 2);
    ASSERT_EQ(control("modem aux mode 3 8192"), kOk);
    for (int i = 0; i < 50 && heard.values.size() < 2; i++) heard.flag.wait(100);
    EXPECT_EQ(heard.values, (std::vector<int64_t>{2, 5}));
    EXPECT_EQ(plix_Device_Info_Release_v2(h), 0);
  });
}

struct Texts {
  static Texts *self;
  std::vector<std::pair<int, std::string>> got;
  svctest::Flag flag;
  static void cb(uint32_t, const plix_Device_Info_Record *r) {
    if (r->type == DEVINFO_TYPE_STRING)
      self->got.emplace_back(r->id, std::string(reinterpret_cast<const char *>(r->value.b), r->len));
    self->flag.set();
  }
};
Texts *Texts::self = nullptr;

// Client B hears the sensor service's value indication (on once the
// sensor manager has a handle; the stand-in tells clients that have asked
// it something, so an item 47 is read first): the first value reaches item 48's callback
// and the second item 47's, as decimal text; the third is no item.
TEST(DeviceInfoSide, TheSensorValuesReachItemsFortySevenAndFortyEight) {
  svctest::in_image([] {
    wait_ready();
    Texts texts;
    Texts::self = &texts;
    uint32_t s = 0, h = 0;
    ASSERT_EQ(sensor_mgr_open(&s), 0);
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h, 47, Texts::cb), 0);
    ASSERT_EQ(plix_Device_Info_Set_Callback_v2(h, 48, Texts::cb), 0);
    plix_Device_Info_Record r{};
    ASSERT_EQ(plix_Device_Info_Get_v2(h, 47, &r), 0);  // B's first message: the stand-in now knows it
    ASSERT_EQ(control("modem sensor 7 65535 11"), kOk);
    for (int i = 0; i < 50 && texts.got.size() < 2; i++) texts.flag.wait(100);
    EXPECT_EQ(texts.got, (std::vector<std::pair<int, std::string>>{{48, "7"}, {47, "65535"}}));
    EXPECT_EQ(plix_Device_Info_Release_v2(h), 0);
    EXPECT_EQ(sensor_mgr_close(s), 0);
    Texts::self = nullptr;
  });
}

// A client started again counts a second user and stays bound through
// one stop; the last stop releases it (item 80 then fails), and a start
// binds it again.
TEST(DeviceInfoSide, AClientIsReleasedWithItsLastUser) {
  svctest::in_image([] {
    wait_ready();
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    plix_Device_Info_Record r{};
    ASSERT_EQ(plix_Device_Info_Get_v2(h, 80, &r), 0);
    client_a::device_info_client_start();
    client_a::device_info_client_stop();
    EXPECT_EQ(plix_Device_Info_Get_v2(h, 80, &r), 0) << "one user left";
    client_a::device_info_client_stop();
    EXPECT_EQ(plix_Device_Info_Get_v2(h, 80, &r), -1) << "released";
    client_a::device_info_client_stop();  // no user: nothing to release
    client_a::device_info_client_start();
    EXPECT_EQ(plix_Device_Info_Get_v2(h, 80, &r), 0) << "bound again";
    EXPECT_EQ(r.value.i, 1);
    EXPECT_EQ(plix_Device_Info_Release_v2(h), 0);
  });
}

// With the radio-mode service not there yet, the start-up task waits at
// client C: until it has bound its clients, every Get but the
// service-ready item, every Set and every request is refused with -13;
// the service's arrival lets the task bind it and raise the flag.
TEST(DeviceInfoSide, OnlyReadinessAnswersBeforeTheClientsAreBound) {
  modem_register_control_commands();
  ASSERT_EQ(control("modem aux late"), kOk);
  svctest::in_image([] {
    ASSERT_FALSE(device_info_is_ready());
    uint32_t h = 0;
    ASSERT_EQ(plix_Device_Info_Init_v2(&h), 0);
    plix_Device_Info_Record r{};
    EXPECT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_IMEI, &r), -13);
    EXPECT_EQ(plix_Device_Info_Get_v2(h, 80, &r), -13);
    ASSERT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_SERVICE_READY, &r), 0);
    EXPECT_EQ(r.type, DEVINFO_TYPE_BOOL);
    EXPECT_EQ(r.value.b[0], 0);
    const uint32_t band = 1;
    EXPECT_EQ(plix_Device_Info_Set(h, 54, 1, &band), -13);
    EXPECT_EQ(plix_Device_Info_Request(h, 0, nullptr, nullptr), -13);
    ASSERT_EQ(control("modem svc 0x2A up"), kOk);
    wait_ready();
    EXPECT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_IMEI, &r), 0);
    ASSERT_EQ(plix_Device_Info_Get_v2(h, DEVINFO_SERVICE_READY, &r), 0);
    EXPECT_EQ(r.value.b[0], 1);
    EXPECT_EQ(plix_Device_Info_Get_v2(h, 35, &r), 0);
    EXPECT_EQ(r.value.i, 6);
    EXPECT_EQ(plix_Device_Info_Set(h, 54, 1, &band), 0);
    EXPECT_EQ(plix_Device_Info_Release_v2(h), 0);
  });
}

}  // namespace
