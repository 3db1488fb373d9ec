// The sensor manager in the booted image: handles and the shared client's
// life, configurations written and read back widened, the values read and
// reported to both callbacks of every handle.
#include <gtest/gtest.h>

#include <vector>

#include <cstring>

#include "sensor_mgr.h"
#include "services_fixture.h"
#include "tiny_module.h"
#include "zelt_txm.h"

namespace {

using svctest::control;

struct Reports {
  static Reports *self;
  std::vector<sensor_values3> three;
  std::vector<sensor_values2> two;
  svctest::Flag flag;
  static void cb2(uint32_t, const sensor_values2 *v) { self->two.push_back(*v); }
  static void cb3(uint32_t, const sensor_values3 *v) {
    self->three.push_back(*v);
    self->flag.set();
  }
};
Reports *Reports::self = nullptr;

TEST(SensorManager, HandlesShareOneClientForTheirLifetime) {
  svctest::in_image([] {
    uint32_t h[SENSOR_MAX_HANDLES] = {};
    EXPECT_EQ(sensor_mgr_client_up(), 0);
    for (uint32_t &x : h) ASSERT_EQ(sensor_mgr_open(&x), 0);
    EXPECT_EQ(sensor_mgr_client_up(), 1);
    uint32_t sixth = 0;
    EXPECT_EQ(sensor_mgr_open(&sixth), -4);
    EXPECT_EQ(sensor_mgr_open(nullptr), -2);
    ASSERT_EQ(sensor_mgr_close(h[0]), 0);
    sensor_values2 v{};
    EXPECT_EQ(sensor_mgr_read_values(h[0], &v), -7);
    EXPECT_EQ(sensor_mgr_close(h[0]), -7);
    ASSERT_EQ(sensor_mgr_open(&h[0]), 0);  // room again
    for (uint32_t x : h) ASSERT_EQ(sensor_mgr_close(x), 0);
    EXPECT_EQ(sensor_mgr_client_up(), 0);
  });
}

TEST(SensorManager, ValuesConfigurationsAndReports) {
  svctest::in_image([] {
    Reports r;
    Reports::self = &r;
    uint32_t a = 0, b = 0;
    ASSERT_EQ(sensor_mgr_open(&a), 0);
    ASSERT_EQ(sensor_mgr_open(&b), 0);
    sensor_values3 all{};
    ASSERT_EQ(sensor_mgr_read_all_values(a, &all), 0);
    EXPECT_EQ(all.v[0].present, 1);
    EXPECT_EQ(all.v[0].value, 215);
    EXPECT_EQ(all.v[1].value, 3300);
    EXPECT_EQ(all.v[2].value, 42);
    sensor_values2 two{};
    ASSERT_EQ(sensor_mgr_read_values(a, &two), 0);
    EXPECT_EQ(two.v[1].value, 3300);

    sensor_config c[2] = {};
    c[0].id = 7;
    c[0].sets = 1;
    c[0].thresholds[0][0] = 1.5f;
    c[0].thresholds[0][2] = -40.25f;
    c[1].id = 9;
    ASSERT_EQ(sensor_mgr_configure(a, c, 2), 0);
    sensor_config_read back{};
    ASSERT_EQ(sensor_mgr_read_config(b, 7, &back), 0);
    EXPECT_EQ(back.id, 7u);
    EXPECT_EQ(back.sets, 1u);
    EXPECT_DOUBLE_EQ(back.thresholds[0][0], 1.5);
    EXPECT_DOUBLE_EQ(back.thresholds[0][2], -40.25);
    EXPECT_EQ(sensor_mgr_read_config(b, 8, &back), -1);  // no such sensor
    EXPECT_EQ(sensor_mgr_configure(a, c, 0), -2);
    EXPECT_EQ(sensor_mgr_configure(a, c, SENSOR_CONFIGS_MAX + 1), -2);
    EXPECT_EQ(sensor_mgr_configure(a, nullptr, 1), -2);

    // Both callbacks of both handles hear a trigger and a change.
    for (uint32_t h : {a, b}) {
      ASSERT_EQ(sensor_mgr_set_cb2(h, Reports::cb2), 0);
      ASSERT_EQ(sensor_mgr_set_cb3(h, Reports::cb3), 0);
    }
    ASSERT_EQ(sensor_mgr_trigger(a), 0);
    for (int i = 0; i < 20 && r.three.size() < 2; i++) r.flag.wait(100);
    ASSERT_EQ(r.three.size(), 2u);
    EXPECT_EQ(r.two.size(), 2u);
    EXPECT_EQ(r.three[0].v[2].value, 42);
    r.three.clear();
    r.two.clear();
    EXPECT_EQ(control("modem sensor 1 2 3"), "{\"ok\":true}");
    for (int i = 0; i < 20 && r.three.size() < 2; i++) r.flag.wait(100);
    ASSERT_EQ(r.three.size(), 2u);
    EXPECT_EQ(r.three[1].v[0].value, 1);
    EXPECT_EQ(r.two[1].v[1].value, 2);
    EXPECT_EQ(r.three[1].v[2].value, 3);
    EXPECT_EQ(sensor_mgr_close(a), 0);
    EXPECT_EQ(sensor_mgr_close(b), 0);
    Reports::self = nullptr;
  });
}

// A module's handle: its records checked against its memory, refused to
// another module, closed (and the client released) when it stops.
TEST(SensorManager, AModulesHandleIsItsOwnAndGoesWithIt) {
  svctest::in_image([] {
    static uint8_t rec_a[ZELT_MODULE_INSTANCE_BYTES], rec_b[ZELT_MODULE_INSTANCE_BYTES];
    rtos_module_instance *a = testsupport::tiny_module_started(0x534E5341, "sna", rec_a);
    rtos_module_instance *b = testsupport::tiny_module_started(0x534E5342, "snb", rec_b);
    ASSERT_TRUE(a && b);
    uint32_t h = 0;
    ASSERT_TRUE(testsupport::run_on_module_thread(a, [&h](rtos_module_instance *mod) {
      auto *out = reinterpret_cast<uint32_t *>(mod->data_start);
      EXPECT_EQ(rtos_module_kernel_call(SENSOR_REQ_OPEN, (uintptr_t)out, 0, PLIX_NO_ARGS), 0);
      h = *out;
      auto *v = reinterpret_cast<sensor_values3 *>(mod->data_start + 64);
      EXPECT_EQ(rtos_module_kernel_call(SENSOR_REQ_ALL_VALUES, h, (uintptr_t)v, PLIX_NO_ARGS), 0);
      EXPECT_EQ(v->v[1].value, 3300);
      EXPECT_EQ(rtos_module_kernel_call(SENSOR_REQ_ALL_VALUES, h, 0x10, PLIX_NO_ARGS), -1);  // not its memory
      EXPECT_EQ(rtos_module_kernel_call(SENSOR_REQ_FIRST + SENSOR_REQ_COUNT - 1, h, 0, PLIX_NO_ARGS), -1);
    }));
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(testsupport::run_on_module_thread(b, [h](rtos_module_instance *mod) {
      auto *v = reinterpret_cast<sensor_values3 *>(mod->data_start + 64);
      EXPECT_EQ(rtos_module_kernel_call(SENSOR_REQ_ALL_VALUES, h, (uintptr_t)v, PLIX_NO_ARGS), -7);
      EXPECT_EQ(rtos_module_kernel_call(SENSOR_REQ_CLOSE, h, 0, PLIX_NO_ARGS), -7);
    }));
    EXPECT_EQ(sensor_mgr_client_up(), 1);
    rtos_module_stop(a);
    for (int i = 0; i < 500 && sensor_mgr_client_up(); i++) zelt_sleep(1);
    EXPECT_EQ(sensor_mgr_client_up(), 0);
    sensor_values3 v{};
    EXPECT_EQ(sensor_mgr_read_all_values(h, &v), -7);
    rtos_module_stop(b);
  });
}

}  // namespace
