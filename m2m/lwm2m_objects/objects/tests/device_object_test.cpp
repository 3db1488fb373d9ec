// The Device object (3) through its handler on a client of the booted
// image: identity from the module, the time zone kept by the clock, the
// writes it refuses, its executables and its one instance.
#include <vector>

#include "objects_harness.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ymra_rtc.h"

namespace {

using objtest::as;
using objtest::bytes;
using objtest::call;
using objtest::execute;
using objtest::read;
using objtest::write;

int16_t clock_zone() {
  const int32_t h = ymra_rtc_open("/dev/rtc0", 0);
  ymra_rtc_time t{};
  ymra_rtc_ioctl(h, YMRA_RTC_GET_TIME, reinterpret_cast<uintptr_t>(&t), 0);
  ymra_rtc_close(h);
  return t.zone;
}

void set_clock_zone(int16_t q) {
  const int32_t h = ymra_rtc_open("/dev/rtc0", 0);
  ASSERT_GE(h, 0);
  ymra_rtc_time t{};
  ASSERT_GE(ymra_rtc_ioctl(h, YMRA_RTC_GET_TIME, reinterpret_cast<uintptr_t>(&t), 0), 0);
  t.zone = q;
  ASSERT_GE(ymra_rtc_ioctl(h, YMRA_RTC_SET_TIME, reinterpret_cast<uintptr_t>(&t), 0), 0);
  ymra_rtc_close(h);
}

TEST(DeviceObject, IdentityTimeZoneAndRefusedWrites) {
  objtest::run([] {
    objtest::setup_agent(3);
    KiriStaticClient *c = objtest::client();
    ASSERT_TRUE(Lwm2mCore_EntityExists(c->context, 3, 0, 14, -1)) << "the instance and its resources exist";
    char manufacturer[256] = {}, imei[256] = {};
    ASSERT_EQ(0, ostrel_lwm2m_utils_get_manufacturer(manufacturer, sizeof manufacturer));
    ASSERT_EQ(0, ostrel_lwm2m_utils_get_imei(imei, sizeof imei));
    EXPECT_EQ(objtest::Answer({205, manufacturer}).value, read(c, 3, 0, 0).value);
    EXPECT_EQ(imei, read(c, 3, 0, 2).value);
    EXPECT_EQ(lwm2m_block_text(ostrel_lwm2m_appconfig_get_config_block(), LWM2M_BLOCK_DM_BINDING_MODE),
              read(c, 3, 0, 16).value)
        << "the binding of the configuration";
    EXPECT_EQ(100, as<int32_t>(read(c, 3, 0, 9).value)) << "battery level default from the store";

    // The clock's zone as text, and texts into quarter hours.
    set_clock_zone(-2);
    EXPECT_EQ("-00:30", read(c, 3, 0, 14).value);
    struct Case {
      const char *text;
      int32_t code;
      int16_t zone;  // after the write
    };
    const Case cases[] = {
        {"+05:45", 204, 23}, {"+05:40", 400, 23}, {"05:00", 400, 23}, {"+25:00", 400, 23},
        {"-03:30", 204, -14}, {"UTC+01:00", 400, -14}, {"+00:00", 204, 0},
    };
    for (const Case &k : cases) {
      EXPECT_EQ(k.code, write(c, 3, 0, 14, k.text).code) << k.text;
      EXPECT_EQ(k.zone, clock_zone()) << k.text;
    }
    EXPECT_EQ(204, write(c, 3, 0, 14, "+05:45").code);
    EXPECT_EQ("+05:45", read(c, 3, 0, 14).value);

    EXPECT_EQ(500, write(c, 3, 0, 13, bytes(int64_t(0))).code) << "time 0 leaves the clock alone";
    EXPECT_EQ(500, write(c, 3, 0, 0, "x").code) << "a read-only resource";
    EXPECT_EQ(500, read(c, 3, 0, 11, 10).code) << "ErrorCode has ten instances";
    EXPECT_EQ(0, as<int32_t>(read(c, 3, 0, 11, 0).value));
    EXPECT_EQ(500, read(c, 3, 0, 30000, 0).code) << "the carrier resource is custom mode 0's";
    EXPECT_EQ(200, execute(c, 3, 0, 12).code);
    EXPECT_EQ(204, write(c, 3, 0, 9, bytes(int64_t(57))).code) << "an 8-byte value keeps its low word";
    EXPECT_EQ(57, as<int32_t>(read(c, 3, 0, 9).value));
    EXPECT_EQ(500, write(c, 3, 0, 9, "ab").code);
    EXPECT_EQ(500, call(c, 9, 3, 0, 0).code) << "an unknown operation";
    uint8_t *v = nullptr;
    int32_t n = 0;
    EXPECT_EQ(500, Ostrel_DeviceObject_Handler(c, KIRI_OP_READ, 4, 0, 0, 0, &v, &n, nullptr)) << "another object";

    // One instance only: a second one is refused and the first stays.
    EXPECT_NE(0, Ostrel_DeviceObject_CreateInstance(c, 1));
    EXPECT_EQ(500, read(c, 3, 1, 0).code);
    EXPECT_EQ(205, read(c, 3, 0, 0).code);
    set_clock_zone(0);
  });
}

TEST(DeviceObject, CustomModeZeroFormsAndMemory) {
  objtest::run([] {
    objtest::setup_agent(0);
    KiriStaticClient *c = objtest::client();
    set_clock_zone(-2);
    EXPECT_EQ("UTC-00:30", read(c, 3, 0, 14).value);
    EXPECT_EQ(204, write(c, 3, 0, 14, "UTC+05:45").code);
    EXPECT_EQ(400, write(c, 3, 0, 14, "+05:45").code) << "mode 0 asks for the prefix";
    EXPECT_TRUE(Lwm2mCore_EntityExists(c->context, 3, 0, 30000, -1));
    const int32_t total = as<int32_t>(read(c, 3, 0, 21).value), free = as<int32_t>(read(c, 3, 0, 10).value);
    EXPECT_GT(total, 0);
    EXPECT_GT(free, 0);
    EXPECT_LE(free, total);
    set_clock_zone(0);
  });
}

// The definition layer under the objects: a second define changes
// nothing, instance records keep to their maximum, an existing instance is
// created again without a handler call.
TEST(ObjectLayer, DefineOnceCreateOnceAndTheirBounds) {
  objtest::run([] {
    objtest::setup_agent(3);
    KiriStaticClient *c = objtest::client();
    Lwm2mDefinitionRegistry *reg = Lwm2mDefinition_GetRegistry(c->context);
    const Lwm2mObjectDefinition *before = Lwm2mDefinition_LookupObject(reg, 3);
    ASSERT_NE(nullptr, before);
    Ostrel_DeviceObject_Define(c);
    EXPECT_EQ(before, Lwm2mDefinition_LookupObject(reg, 3));
    EXPECT_EQ(Ostrel_DeviceObject_Handler, before->staticHandler);
    EXPECT_EQ(19, KiriStaticClient_AddObjectDefinition(c, 4000, "x", 2, 1));
    EXPECT_EQ(nullptr, Lwm2mDefinition_LookupObject(reg, 4000));
    EXPECT_EQ(0, KiriStaticClient_CreateObjectInstance(c, 3, 0)) << "exists: 0";
    EXPECT_EQ(nullptr, ostrel_lwm2m_static_get_instance(c, 3, 7, nullptr, 1)) << "maximum 1 reached";
    EXPECT_EQ(19, KiriStaticClient_BindResourceHandler(c, 3, 999, Ostrel_DeviceObject_Handler));
    uint16_t ids[4] = {};
    uint32_t n = 0;
    EXPECT_EQ(0, KiriStaticClient_GetObjectInstanceList(c, 3, ids, 4, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(1, KiriStaticClient_GetObjectInstanceList(c, 4000, ids, 4, &n)) << "none";
  });
}

// Which objects a client has, by custom mode (one image per mode).
struct ModeCase {
  uint32_t mode;
  std::vector<int32_t> with, without;
};

void PrintTo(const ModeCase &k, std::ostream *os) { *os << "custom mode " << k.mode; }

class ObjectTable : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ObjectTable, ObjectsOfTheCustomMode) {
  const ModeCase &k = GetParam();
  objtest::run([&] {
    objtest::setup_agent(k.mode);
    KiriStaticClient *c = objtest::client();
    Lwm2mDefinitionRegistry *reg = Lwm2mDefinition_GetRegistry(c->context);
    for (int32_t o : k.with) EXPECT_NE(nullptr, Lwm2mDefinition_LookupObject(reg, o)) << "/" << o;
    for (int32_t o : k.without) EXPECT_EQ(nullptr, Lwm2mDefinition_LookupObject(reg, o)) << "/" << o;
    for (int32_t o : k.with) EXPECT_TRUE(Lwm2mCore_EntityExists(c->context, o, -1, -1, -1)) << "/" << o;
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, ObjectTable,
                         ::testing::Values(ModeCase{0, {3, 4, 6}, {7, 10, 11, 16, 500, 10308}},
                                           ModeCase{1, {3, 4, 6, 7, 11, 16, 10308}, {10, 500}},
                                           ModeCase{2, {3, 4, 6, 7, 10, 11}, {16, 500, 10308}},
                                           ModeCase{3, {3, 4, 6, 7, 10, 11, 500}, {16, 10308, 10255}},
                                           ModeCase{4, {3, 4, 6, 7}, {10, 11, 500}}),
                         [](const ::testing::TestParamInfo<ModeCase> &i) { return "Mode" + std::to_string(i.param.mode); });

}  // namespace
