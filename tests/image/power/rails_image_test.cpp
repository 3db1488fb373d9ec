// The voltage rails in the booted image: corners voted on "/vdd/cx" reach
// the power processor as "ldoa" id 1 "vlvl" levels, clipped up to the
// rail's minimum; the CPU's corner goes through VCS_SetCPUCorner; the
// rails answer their queries.
#include <gtest/gtest.h>

#include "DalChipInfo.h"
#include "chipinfo_client.h"
#include "err.h"
#include "hw/hw.h"
#include "in_process_image.h"
#include "npa.h"
#include "rpm/rpm_standin.h"
#include "rpmclient.h"
#include "vcs.h"
#include "zelt.h"

using testsupport::run_in_process_image;

namespace {

constexpr uint32_t kLdoa = RPM_FOURCC('l', 'd', 'o', 'a');
constexpr uint32_t kVlvl = RPM_FOURCC('v', 'l', 'v', 'l');

// The level the power processor holds for "ldoa" id in the active set
// once it equals want (the table is written as answers come back).
uint32_t level_becomes(uint32_t id, uint32_t want) {
  uint32_t v = 0xDEAD;
  for (int i = 0; i < 500; i++) {
    if (rpm_standin_value(kLdoa, id, 0, kVlvl, &v, sizeof v) == 4 && v == want) return v;
    zelt_sleep(1);
  }
  return v;
}

TEST(RailsImage, CornersReachThePowerProcessorAsLevels) {
  EXPECT_EQ(0, run_in_process_image([] {
    ASSERT_TRUE(npa_resource_available("/vdd/cx"));
    ASSERT_TRUE(npa_resource_available("/vdd/mx/active_floor"));
    npa_query_result q{};
    ASSERT_EQ(0u, npa_query_by_name("/vdd/cx", VCS_QUERY_CORNER, &q));
    EXPECT_EQ(static_cast<uint32_t>(VCS_CORNER_TURBO), q.data.value) << "the CPU's level-9 entry holds TURBO";
    // The CPU parked at 499.2 MHz for the test: its vote and its PLL's are
    // then NOMINAL, the floor of the votes below.
    npa_client_handle cpu = npa_create_sync_client("/clk/cpu.test", "rails_test", NPA_CLIENT_REQUIRED);
    ASSERT_NE(nullptr, cpu);
    npa_issue_required_request(cpu, 450000);
    EXPECT_EQ(NPA_QUERY_UNSUPPORTED_QUERY_ID, npa_query_by_name("/vdd/cx", VCS_QUERY_CORNER_COUNT, &q))
        << "no corner table on this board";
    npa_client_handle c = npa_create_sync_client("/vdd/cx", "rails_test", NPA_CLIENT_REQUIRED);
    ASSERT_NE(nullptr, c);
    struct Vote {
      uint32_t corner, level;
    };
    // Above the clocks' NOMINAL: TURBO goes out as 384; NOMINAL and below
    // (3, raised to LOW, and 0) leave the clocks' 256.
    for (Vote v : {Vote{9, 384}, Vote{3, 256}, Vote{9, 384}, Vote{7, 256}, Vote{0, 256}}) {
      npa_issue_required_request(c, v.corner);
      EXPECT_EQ(v.level, level_becomes(1, v.level)) << "corner " << v.corner;
    }
    // The CPU's suppressible vote on the same rail.
    EXPECT_EQ(0, VCS_SetCPUCorner(2, VCS_CORNER_TURBO));
    EXPECT_EQ(384u, level_becomes(1, 384));
    EXPECT_EQ(VCS_ERROR_OUT_OF_RANGE, VCS_SetCPUCorner(6, 5));
    EXPECT_EQ(VCS_ERROR_OUT_OF_RANGE, VCS_SetCPUCorner(2, 10));
    EXPECT_EQ(VCS_ERROR_NOT_SUPPORTED, VCS_SetCPUCorner(1, 5));
    EXPECT_EQ(0, VCS_SetCPUCorner(2, VCS_CORNER_LOW));
    EXPECT_EQ(256u, level_becomes(1, 256));
    npa_issue_required_request(cpu, 0);
    EXPECT_EQ(384u, level_becomes(1, 384)) << "the CPU back at its level-9 entry";
    EXPECT_TRUE(rpm_is_mq_empty());
  }));
}

TEST(RailsImage, ChipInformationNamesTheChip) {
  EXPECT_EQ(0, run_in_process_image([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(0, DAL_DeviceAttachEx(nullptr, DALDEVICEID_CHIPINFO, CHIPINFO_INTERFACE_VERSION, &h));
    uint32_t chip = 0, family = 0;
    EXPECT_EQ(0, DalChipInfo_Get(h, CHIPINFO_SLOT_CHIP_ID, &chip));
    EXPECT_EQ(0, DalChipInfo_Get(h, CHIPINFO_SLOT_FAMILY, &family));
    EXPECT_EQ(388u, chip);
    EXPECT_EQ(99u, family);
    char name[16] = {};
    EXPECT_EQ(0, h->table[CHIPINFO_SLOT_NAME](reinterpret_cast<uintptr_t>(h), reinterpret_cast<uintptr_t>(name), sizeof name, 0));
    EXPECT_STREQ("VexaTarka", name);
    // The clock driver's client routines, each on its own handle.
    EXPECT_EQ(388u, ChipInfo_ClientChipId());
    EXPECT_EQ(99u, ChipInfo_ClientFamily());
    DalDeviceHandle *newer = nullptr;
    EXPECT_EQ(-83, DAL_DeviceAttachEx(nullptr, DALDEVICEID_CHIPINFO, 0x00020000, &newer));
    EXPECT_EQ(nullptr, newer);
    DAL_DeviceDetach(h);
  }));
}

}  // namespace

// A corner above TURBO is a caller's fault the rail does not survive.
TEST(RailsImage, ACornerOfTenStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hw_console_set_echo(1);
        run_in_process_image([] {
          npa_client_handle c = npa_create_sync_client("/vdd/cx", "rails_fatal", NPA_CLIENT_REQUIRED);
          npa_issue_required_request(c, 10);
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL VCSRails");
}

// A vote on a PMIC mode node reaches the power processor as its rail's
// key/value vector: the USB PHY supply's node (the USB stack's regulator
// manager votes it active at its power-up) puts LDO 3 on at 3.075 V.
TEST(RailsImage, APmicModeNodeVotesItsRailsVector) {
  EXPECT_EQ(0, run_in_process_image([] {
    ASSERT_TRUE(npa_resource_available("/pmic/client/usb_hs1"));
    constexpr uint32_t kUv = RPM_FOURCC('u', 'v', 0, 0), kSwen = RPM_FOURCC('s', 'w', 'e', 'n');
    npa_client_handle c = npa_create_sync_client("/pmic/client/usb_hs1", "rails_test", NPA_CLIENT_REQUIRED);
    ASSERT_NE(nullptr, c);
    npa_issue_required_request(c, 1);
    uint32_t uv = 0, swen = 0;
    for (int i = 0; i < 500 && uv != 3075000; i++) {
      rpm_standin_value(kLdoa, 3, 0, kUv, &uv, sizeof uv);
      zelt_sleep(1);
    }
    EXPECT_EQ(3075000u, uv);
    EXPECT_EQ(4, rpm_standin_value(kLdoa, 3, 0, kSwen, &swen, sizeof swen));
    EXPECT_EQ(1u, swen);
    npa_query_result q{};
    ASSERT_EQ(0u, npa_query_by_name("/pmic/client/usb_hs1", NPA_QUERY_CURRENT_STATE, &q));
    EXPECT_EQ(1u, q.data.state);
    npa_complete_request(c);
    npa_destroy_client(c);
  }));
}
