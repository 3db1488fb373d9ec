// The device-access framework over a scripted driver of two device
// contexts: shared device contexts and reference counts, Init and DeInit
// on the first and last client, version checks, unknown devices and
// string devices whose names share a hash.
#include <gtest/gtest.h>

#include <array>

#include "DALSys.h"
#include "kernel_harness.h"

namespace {

constexpr uint32_t kDevA = 0x02000901, kDevB = 0x02000902, kDevC = 0x02000903, kUnknown = 0x02000999;

struct Script {
  int inits = 0, deinits = 0, driver_inits = 0, driver_deinits = 0;
  int32_t init_result = 0;
  uint32_t version = 0x00010001;
} g;

int32_t op_init(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  ++g.inits;
  return g.init_result;
}
int32_t op_deinit(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  ++g.deinits;
  return 0;
}
int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) { return DalStandard_Info(g.version, rec, len); }

const DalOp kTable[] = {DalStandard_Fail, DalStandard_Detach, op_init,          op_deinit,       DalStandard_Zero,
                        DalStandard_Zero, op_info,            DalStandard_Zero, DalStandard_Fail};

std::array<DalDeviceContext, 2> g_devices;
DalDriverContext g_driver{[](DalDriverContext *) -> int32_t {
                            ++g.driver_inits;
                            return 0;
                          },
                          [](DalDriverContext *) -> int32_t {
                            ++g.driver_deinits;
                            return 0;
                          },
                          2,
                          sizeof(DalDeviceContext),
                          0,
                          0,
                          g_devices.data()};

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable, sizeof(DalClientContext), nullptr, nullptr);
}

constexpr uint32_t kIds[] = {kDevA, kDevB, kDevC};
const DalDriverRecord kRecord{attach, 3, kIds};
const DalDriverRecord *const kDrivers[] = {&kRecord};
const DalDriverList kList{1, kDrivers};

// "Aa" and "B@" have the same djb2 hash; "Ab" does not share it.
constexpr uint32_t kShared[] = {0, 1};
const DalStringDevice kStrings[] = {
    {"Aa", dal_djb2("Aa"), 0, &kRecord, 2, kShared},
    {"B@", dal_djb2("B@"), 0, &kRecord, 2, kShared},
};
const DalStringDeviceTable kStringTable{2, kStrings};

template <typename F>
void in_kernel(F body) {
  g = Script{};
  EXPECT_EQ(0, ktest::run_in_kernel([&] {
              DALSYS_Init();
              ASSERT_GE(DALSYS_RegisterDriverList(&kList), 0);
              DALSYS_SetStringDevices(&kStringTable);
              body();
            }));
}

TEST(DalSys, TwoClientsShareADeviceContextAndTheLastDetachFreesItAndDeinitialisesTheDriver) {
  in_kernel([] {
    DalDeviceHandle *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, DAL_DeviceAttach(nullptr, kDevA, &a));
    ASSERT_EQ(0, DAL_DeviceAttach(nullptr, kDevA, &b));
    ASSERT_NE(a, b);
    EXPECT_EQ(DAL_DEVICE_HANDLE_ID, a->handle_id);
    EXPECT_EQ(dal_handle_device(a), dal_handle_device(b));
    EXPECT_EQ(2u, dal_handle_device(a)->refs);
    EXPECT_EQ(2u, g_driver.refs);
    EXPECT_EQ(1, g.inits);
    EXPECT_EQ(1, g.driver_inits);
    EXPECT_EQ(0, DAL_DeviceDetach(b));
    EXPECT_EQ(0, g.deinits);
    EXPECT_EQ(0, DAL_DeviceDetach(a));
    EXPECT_EQ(1, g.deinits);
    EXPECT_EQ(1, g.driver_deinits);
    EXPECT_EQ(0u, g_devices[0].device_id);
    EXPECT_EQ(0u, g_driver.initialised);
    EXPECT_EQ(-1, DAL_DeviceDetach(nullptr));
  });
}

TEST(DalSys, RefusedAttachesLeaveTheHandleClearedAndNoReferences) {
  in_kernel([] {
    DalDeviceHandle *keep = nullptr, *h = reinterpret_cast<DalDeviceHandle *>(1);
    ASSERT_EQ(0, DAL_DeviceAttach(nullptr, kDevA, &keep));
    struct Case {
      const char *what;
      int32_t (*attach)(DalDeviceHandle **);
      int32_t want;
    };
    const Case cases[] = {
        {"unknown id", [](DalDeviceHandle **o) { return DAL_DeviceAttach(nullptr, kUnknown, o); }, -82},
        {"newer major", [](DalDeviceHandle **o) { return DAL_DeviceAttachEx(nullptr, kDevA, 0x00020000, o); }, -83},
        {"newer minor", [](DalDeviceHandle **o) { return DAL_DeviceAttachEx(nullptr, kDevA, 0x00010002, o); }, -83},
        {"unknown name", [](DalDeviceHandle **o) { return DAL_StringDeviceAttach("Ab", o); }, -82},
        {"third device, two contexts", [](DalDeviceHandle **o) {
           DalDeviceHandle *b = nullptr;
           EXPECT_EQ(0, DAL_DeviceAttach(nullptr, kDevB, &b));
           const int32_t rc = DAL_DeviceAttach(nullptr, kDevC, o);
           DAL_DeviceDetach(b);
           return rc;
         }, -1},
    };
    for (const Case &c : cases) {
      h = reinterpret_cast<DalDeviceHandle *>(1);
      EXPECT_EQ(c.want, c.attach(&h)) << c.what;
      EXPECT_EQ(nullptr, h) << c.what;
      EXPECT_EQ(1u, g_driver.refs) << c.what;
    }
    h = nullptr;
    EXPECT_EQ(0, DAL_DeviceAttachEx(nullptr, kDevA, 0x00010000, &h));
    DAL_DeviceDetach(h);
    DAL_DeviceDetach(keep);
    EXPECT_EQ(0u, g_driver.refs);
  });
}

TEST(DalSys, AFailedInitDetachesAgainAndReturnsItsResult) {
  in_kernel([] {
    g.init_result = -7;
    DalDeviceHandle *h = nullptr;
    EXPECT_EQ(-7, DAL_DeviceAttach(nullptr, kDevA, &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(0u, g_devices[0].device_id);
    EXPECT_EQ(0u, g_driver.refs);
  });
}

TEST(DalSys, StringDevicesWithTheSameHashAreToldApartByName) {
  ASSERT_EQ(dal_djb2("Aa"), dal_djb2("B@"));
  in_kernel([] {
    DalDeviceHandle *a = nullptr, *b = nullptr, *a2 = nullptr;
    ASSERT_EQ(0, DAL_StringDeviceAttach("Aa", &a));
    ASSERT_EQ(0, DAL_StringDeviceAttach("B@", &b));
    ASSERT_EQ(0, DAL_StringDeviceAttachEx(nullptr, "Aa", 0x00010000, &a2));
    EXPECT_STREQ("Aa", dal_handle_device(a)->name);
    EXPECT_STREQ("B@", dal_handle_device(b)->name);
    EXPECT_EQ(dal_handle_device(a), dal_handle_device(a2));
    EXPECT_EQ(2, g.inits);  // one per device context
    for (DalDeviceHandle *h : {a, b, a2}) DAL_DeviceDetach(h);
    EXPECT_EQ(0u, g_driver.refs);
  });
}

}  // namespace
