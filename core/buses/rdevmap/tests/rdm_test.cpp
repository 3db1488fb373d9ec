// Port map: start-up, persistence in rdm_config.csv, changes one at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "err.h"
#include "port_map_file.h"
#include "rdm_test_support.h"

using rdmtest::events;
using rdmtest::result;
using rdmtest::svc;

namespace {

const std::string kHeader = testsupport::kPortMapFileHeader;

// The map of a first boot, as rdm_init sets it.
const std::string kDefaultLines =
    "1,RDM_UART1_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
    "2,RDM_UART2_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
    "4,RDM_USB_VEXA_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
    "5,RDM_USB_VEXA2_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
    "7,RDM_USB_SER1_DEV,RDM_DIAG_SRVC,RDM_DIAG_SRVC,\n"
    "11,RDM_USB_NET_WWAN_DEV,RDM_DATA_WWAN_SRVC,RDM_DATA_WWAN_SRVC,\n"
    "12,RDM_SMD_DS_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "13,RDM_SMD_DATA1_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "14,RDM_SMD_DATA2_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "15,RDM_SMD_DATA3_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "16,RDM_SMD_DATA4_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "17,RDM_SMD_DATA11_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "20,RDM_MUX_PHYSICAL_DEV,RDM_DATA_MUX_SRVC,RDM_DATA_MUX_SRVC,\n"
    "61,RDM_USB_SER3_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "103,RDM_USB_SER4_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "104,RDM_USB_SER5_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "105,RDM_USB_SER6_DEV,RDM_RSP_SRVC,RDM_RSP_SRVC,\n"
    "134,RDM_USB_SMCT_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "135,RDM_USB_DCI_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "136,RDM_USB_IPCR_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "137,RDM_USB_LWIP_DEV,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "138, ,RDM_DATA_SRVC,RDM_DATA_SRVC,\n"
    "139,RDM_M2M_VSD_0_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
    "140,RDM_M2M_VSD_1_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
    "141,RDM_M2M_VSD_2_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
    "142,RDM_M2M_VSD_3_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
    "143,RDM_M2M_VSD_4_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n";

void diag_only() { rdmtest::register_single<RDM_DIAG_SRVC>(); }

void diag_and_dun() {
  rdmtest::register_single<RDM_DIAG_SRVC>();
  rdmtest::register_single<RDM_ALT_DIAG_SRVC>();
  rdmtest::register_multi<RDM_DUN_SRVC>();
  // As the data-service bridge declares it.
  for (rdm_device_enum_type d : {1, 2, 4, 5}) rdm_set_srv_compat(RDM_DUN_SRVC, d);
}

std::string line_of(const std::string &text, int device) {
  const std::string key = "\n" + std::to_string(device) + ",";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

}  // namespace

TEST(RdmPersistence, FirstBootWritesTheDefaultFileAndOpensMappedServices) {
  rdmtest::run([] {
    sio_init();
    rdmtest::register_ports();
    diag_only();
    rdm_persistence();
    // Written from the default map, exactly, zero filled to 2048 bytes.
    const std::string f = rdmtest::file(RDM_CONFIG_FILE);
    ASSERT_EQ(f.size(), RDM_CONFIG_FILE_SIZE);
    EXPECT_EQ(rdmtest::config_text(), kHeader + kDefaultLines);
    EXPECT_EQ(f.find_first_not_of('\0', (kHeader + kDefaultLines).size()), std::string::npos);

    rdm_opens();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0], "open RDM_DIAG_SRVC 0x0202");
    EXPECT_EQ(rdm_get_device(RDM_DIAG_SRVC), RDM_USB_SER1_DEV);
    // The file written once every start-up open has reported: the AT ports
    // are left to the AT engine, services of unavailable or incompatible
    // devices keep only their default (written as a blank mapped field).
    const std::string t = rdmtest::config_text();
    EXPECT_EQ(line_of(t, 1), "");
    EXPECT_EQ(line_of(t, 7), "7,RDM_USB_SER1_DEV,RDM_DIAG_SRVC,RDM_DIAG_SRVC,");
    EXPECT_EQ(line_of(t, 20), "20,RDM_MUX_PHYSICAL_DEV, ,RDM_DATA_MUX_SRVC,");
    EXPECT_EQ(line_of(t, 138), "138, , ,RDM_DATA_SRVC,");

    // Bytes received on the diagnostic port come back out of it.
    fakesio::receive(0x0202, "ping");
    EXPECT_EQ(fakesio::find(0x0202)->sent, "ping");

    uint8_t v = 0xAA;
    EXPECT_EQ(rdm_get_portcfg(&v), 1u);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(rdmtest::file(RDM_PORTCFG_FILE), std::string("\0\0", 2));
  });
}

TEST(RdmPersistence, ChangesPersistAcrossARestart) {
  rdmtest::run([] {
    rdmtest::boot(diag_and_dun);
    // Move the diagnostic service off its USB port onto the port of the
    // alternate one, then unmap the latter.
    rdmtest::result() = {};
    EXPECT_EQ(rdm_assign_port(RDM_ALT_DIAG_SRVC, RDM_USB_SER1_DEV, rdmtest::record_result), 1u);
    EXPECT_EQ(result().status, 0);
    EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), RDM_ALT_DIAG_SRVC);
    EXPECT_EQ(line_of(rdmtest::config_text(), 7),
              "7,RDM_USB_SER1_DEV,RDM_ALT_DIAG_SRVC,RDM_DIAG_SRVC,");

    // Restart: the map is read back and the moved service opened; the
    // device without a map name keeps its default service in its place.
    rdmtest::boot(diag_and_dun);
    EXPECT_EQ(line_of(rdmtest::config_text(), 138), "138, , ,RDM_DATA_SRVC,");
    EXPECT_EQ(rdm_get_device(RDM_ALT_DIAG_SRVC), RDM_USB_SER1_DEV);
    EXPECT_EQ(rdm_get_device(RDM_DIAG_SRVC), 0);
    EXPECT_NE(std::find(events().begin(), events().end(), "open RDM_ALT_DIAG_SRVC 0x0202"),
              events().end());

    rdmtest::result() = {};
    EXPECT_EQ(rdm_assign_port(RDM_ALT_DIAG_SRVC, RDM_NULL_DEV, rdmtest::record_result), 1u);
    EXPECT_EQ(result().status, 0);
    rdmtest::boot(diag_and_dun);
    EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), RDM_SRVC_NONE);
    for (const std::string &e : events()) EXPECT_EQ(e.find("DIAG"), std::string::npos) << e;
  });
}

TEST(RdmPersistence, EditedOrDamagedFilesAreHandled) {
  struct Case {
    const char *name;
    std::string text;
    bool regenerated;
    int dev7_service;
  } cases[] = {
      {"version numbers differ", "#Format Version:145.4.3\n7,X, ,RDM_DIAG_SRVC,\n", true,
       RDM_DIAG_SRVC},
      {"empty", "", true, RDM_DIAG_SRVC},
      {"AT port moved off dial-up",
       kHeader + "1,RDM_UART1_DEV,RDM_DIAG_SRVC,RDM_DUN_SRVC,\n7,RDM_USB_SER1_DEV, , ,\n", true,
       RDM_SRVC_NONE},
      {"valid edit: diagnostics unmapped",
       kHeader + "7,RDM_USB_SER1_DEV, ,RDM_DIAG_SRVC,\n0,RDM_NULL_DEV,RDM_DIAG_SRVC, ,\n"
                 "145,BAD,RDM_DIAG_SRVC, ,\n",
       false, RDM_SRVC_NONE},
      {"unknown and oversize names",
       kHeader + "7,RDM_USB_SER1_DEV,RDM_NO_SUCH_SRVC,RDM_DIAG_SRVC,\n"
                 "11,RDM_USB_NET_WWAN_DEV,RDM_DATA_WWAN_SRVC_AND_A_LOT_MORE_TEXT_HERE,,\n",
       false, RDM_SRVC_NONE},
      {"digits taken from the id", kHeader + "x7,RDM_USB_SER1_DEV,RDM_ALT_DIAG_SRVC, ,\n", false,
       RDM_ALT_DIAG_SRVC},
      {"ZIRK is never opened", kHeader + "7,RDM_USB_SER1_DEV,RDM_ZIRK_SRVC, ,\n", false,
       RDM_SRVC_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rdmtest::run([&] {
      rdmtest::put_config(c.text);
      sio_init();
      rdmtest::register_ports();
      diag_and_dun();
      rdm_register_open_func(RDM_ZIRK_SRVC, rdmtest::single_open<RDM_ZIRK_SRVC>);
      events().clear();
      rdm_persistence();
      const std::string after = rdmtest::config_text();
      if (c.regenerated) {
        EXPECT_EQ(after.substr(0, kHeader.size()), kHeader);
      } else {
        EXPECT_EQ(after, c.text);  // read as it stands, not rewritten
      }
      rdm_opens();
      EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), c.dev7_service);
      for (const std::string &e : events()) EXPECT_EQ(e.find("ZIRK"), std::string::npos);
      // The oversize line was skipped, so device 11 keeps its default map.
      EXPECT_EQ(rdm_get_service(RDM_USB_NET_WWAN_DEV), RDM_DATA_WWAN_SRVC);
    });
  }
}

TEST(RdmPersistence, PortConfigurationItem) {
  struct Case {
    std::string stored;
    std::string after;
    uint8_t variant;
  } cases[] = {
      {std::string("\x03\x07", 2), std::string("\x03\x03", 2), 3},
      {std::string("\x0D\x0D", 2), std::string("\x0D\x0D", 2), 13},
      {std::string("\x05\x01", 2), std::string("\x05\x01", 2), 5},
      {std::string("\x08", 1), std::string("\x08\x00", 2), 8},
  };
  for (const Case &c : cases) {
    rdmtest::run([&] {
      ASSERT_EQ(file_seam_mem_put(RDM_PORTCFG_FILE, c.stored.data(), c.stored.size()), 0);
      rdmtest::boot();
      uint8_t v = 0;
      EXPECT_EQ(rdm_get_portcfg(&v), 1u);
      EXPECT_EQ(v, c.variant);
      EXPECT_EQ(rdmtest::file(RDM_PORTCFG_FILE), c.after);
      EXPECT_EQ(rdm_portcfg(1, 8), 8);
    });
  }
}

TEST(RdmStartup, AServiceThatFailsToOpenLosesItsMapping) {
  rdmtest::run([] {
    svc(RDM_DIAG_SRVC).open_status = 7;
    rdmtest::boot(diag_only);
    svc(RDM_DIAG_SRVC).open_status = 0;
    EXPECT_EQ(rdm_get_device(RDM_DIAG_SRVC), 0);
    EXPECT_EQ(line_of(rdmtest::config_text(), 7), "7,RDM_USB_SER1_DEV, ,RDM_DIAG_SRVC,");
  });
}

// Until the last start-up open has reported, requests are refused as busy
// and the pass is seen as running; its end rewrites the file from the map
// read at start-up, over whatever was stored meanwhile (so a tool that
// stores the file waits for it).
TEST(RdmStartup, RequestsWaitUntilTheStartupOpensHaveReported) {
  rdmtest::run([] {
    svc(RDM_DIAG_SRVC).defer = true;
    rdmtest::boot(diag_only);
    rdmtest::result() = {};
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART2_DEV, rdmtest::record_result), 0u);
    EXPECT_EQ(result().status, RDM_DEVMAP_BUSY_S);
    EXPECT_EQ(rdm_startup_opens_running(), 1u);
    const std::string edited(RDM_CONFIG_FILE_SIZE, '#');
    ASSERT_EQ(file_seam_mem_put(RDM_CONFIG_FILE, edited.data(), edited.size()), 0);
    rdm_notify(RDM_DIAG_SRVC, 0);
    EXPECT_EQ(rdm_startup_opens_running(), 0u);
    EXPECT_EQ(line_of(rdmtest::config_text(), 7), "7,RDM_USB_SER1_DEV,RDM_DIAG_SRVC,RDM_DIAG_SRVC,");
    svc(RDM_DIAG_SRVC).defer = false;
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART2_DEV, rdmtest::record_result), 1u);
    EXPECT_EQ(result().status, RDM_DONE_S);
  });
}

TEST(RdmChange, MoveClosesOldPortAndOccupantThenOpensWithFileRewrites) {
  rdmtest::run([] {
    rdmtest::boot(diag_and_dun);
    rdmtest::result() = {};
    ASSERT_EQ(rdm_assign_port(RDM_DUN_SRVC, RDM_UART2_DEV, rdmtest::record_result), 1u);
    ASSERT_EQ(result().status, 0);
    events().clear();
    rdmtest::result() = {};
    // Each step is reported later, so the rewrites can be seen one by one.
    svc(RDM_DIAG_SRVC).defer = true;
    svc(RDM_DUN_SRVC).defer = true;
    ASSERT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART2_DEV, rdmtest::record_result), 1u);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0], "close RDM_DIAG_SRVC");
    // A second change while this one runs is refused and changes nothing.
    rdmtest::Result first = result();
    static rdmtest::Result second;
    EXPECT_EQ(rdm_assign_port(RDM_ALT_DIAG_SRVC, RDM_USB_SER1_DEV,
                              [](int32_t st, rdm_service_enum_type, rdm_device_enum_type) {
                                second.calls++;
                                second.status = st;
                              }),
              0u);
    EXPECT_EQ(second.status, RDM_DEVMAP_BUSY_S);
    EXPECT_EQ(result().calls, first.calls);
    EXPECT_EQ(events().size(), 1u);

    rdm_notify(RDM_DIAG_SRVC, 0);
    EXPECT_EQ(line_of(rdmtest::config_text(), 7), "7,RDM_USB_SER1_DEV, ,RDM_DIAG_SRVC,");
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(events()[1], "close RDM_DUN_SRVC 0x0102");
    rdm_notify(RDM_DUN_SRVC, 0);
    ASSERT_EQ(events().size(), 3u);
    EXPECT_EQ(events()[2], "open RDM_DIAG_SRVC 0x0102");
    EXPECT_EQ(result().calls, 0);
    rdm_notify(RDM_DIAG_SRVC, 0);
    EXPECT_EQ(result().calls, 1);
    EXPECT_EQ(result().status, RDM_DONE_S);
    EXPECT_EQ(result().service, RDM_DIAG_SRVC);
    EXPECT_EQ(result().device, RDM_UART2_DEV);
    EXPECT_EQ(rdm_get_service(RDM_UART2_DEV), RDM_DIAG_SRVC);
    EXPECT_EQ(line_of(rdmtest::config_text(), 2), "2,RDM_UART2_DEV,RDM_DIAG_SRVC, ,");
    // The diagnostic service now loops bytes on UART2.
    fakesio::receive(0x0102, "at");
    EXPECT_EQ(fakesio::find(0x0102)->sent, "at");
  });
}

TEST(RdmChange, RequestsThatCannotProceedChangeNothing) {
  rdmtest::run([] {
    rdmtest::boot(diag_and_dun);
    struct Case {
      int service;
      int device;
      int32_t status;
    } cases[] = {
        {RDM_DIAG_SRVC, RDM_USB_SER1_DEV, RDM_DONE_S},  // already there: no close, no open
        {20, RDM_UART2_DEV, RDM_NOT_ALLOWED_S},
        {-1, RDM_UART2_DEV, RDM_NOT_ALLOWED_S},
        {RDM_DIAG_SRVC, 145, RDM_NOT_ALLOWED_S},
        {RDM_DIAG_SRVC, RDM_USB_NET_WWAN_DEV, RDM_NOT_ALLOWED_S},  // not compatible
        {RDM_DIAG_SRVC, RDM_UART3_DEV, RDM_NOT_ALLOWED_S},         // not available
        {RDM_RPC_SRVC, RDM_NULL_DEV, RDM_DONE_S},                  // nothing to unmap
        {RDM_DATA_SRVC, RDM_SMD_DS_DEV, RDM_DONE_S},
    };
    const std::string before = rdmtest::config_text();
    events().clear();
    for (const Case &c : cases) {
      rdmtest::result() = {};
      rdm_assign_port(static_cast<rdm_service_enum_type>(c.service),
                      static_cast<rdm_device_enum_type>(c.device), rdmtest::record_result);
      EXPECT_EQ(result().calls, 1) << c.service << "," << c.device;
      EXPECT_EQ(result().status, c.status) << c.service << "," << c.device;
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(rdmtest::config_text(), before);
    // With interrupts masked the scheduler counts as locked.
    rdmtest::result() = {};
    const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART2_DEV, rdmtest::record_result), 0u);
    rtos_interrupt_control(posture);
    EXPECT_EQ(result().status, RDM_RESTRICTED_S);
    // A service that never registered cannot be closed: -1, map unchanged.
    rdmtest::result() = {};
    EXPECT_EQ(rdm_assign_port(RDM_DATA_WWAN_SRVC, RDM_NULL_DEV, rdmtest::record_result), 0u);
    EXPECT_EQ(result().status, RDM_NOT_ALLOWED_S);
    EXPECT_EQ(rdm_get_service(RDM_USB_NET_WWAN_DEV), RDM_DATA_WWAN_SRVC);
    rdmtest::result() = {};
    EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART2_DEV, rdmtest::record_result), 1u);
    EXPECT_EQ(result().status, RDM_DONE_S);  // the pending change was released
    // Failure reported by the service during a change.
    svc(RDM_ALT_DIAG_SRVC).open_status = 9;
    rdmtest::result() = {};
    rdm_assign_port(RDM_ALT_DIAG_SRVC, RDM_USB_SER1_DEV, rdmtest::record_result);
    EXPECT_EQ(result().status, 9);
    svc(RDM_ALT_DIAG_SRVC).open_status = 0;
    // Bad lookups and registrations.
    EXPECT_EQ(rdm_get_service(0), RDM_SRVC_NONE);
    EXPECT_EQ(rdm_get_service(145), RDM_SRVC_NONE);
    EXPECT_EQ(rdm_register_open_close_funcs(20, rdmtest::multi_open<1>, rdmtest::multi_close<1>,
                                            nullptr),
              0u);
    EXPECT_EQ(rdm_register_open_close_funcs(RDM_DATA_SRVC, nullptr, nullptr, nullptr), 0u);
    rdm_register_open_func(25, rdmtest::single_open<1>);
    EXPECT_EQ(rdm_send_service_cmd(RDM_MMC_SRVC, RDM_OPEN_PORT, RDM_UART1_DEV), 0u);
    EXPECT_EQ(rdm_send_service_cmd(RDM_DIAG_SRVC, 7, RDM_UART1_DEV), 0u);
  });
}

TEST(RdmFatal, ANotificationOutsideTheRunningStepStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ktest::echo_console();
        rdmtest::run([] {
          rdmtest::boot(diag_only);
          rdm_notify(RDM_DIAG_SRVC, 0);  // no change is running
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL rdevmap");
  EXPECT_EXIT(
      {
        ktest::echo_console();
        rdmtest::run([] { sio_init(); rdm_set_srv_compat(RDM_DIAG_SRVC, 145); });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL rdevmap");
}

// UART2 is the AT engine's under port configuration 0 only: under 13 the
// start-up opens give it to the dial-up service before the five virtual
// devices. A failed report of that service (the last device's open, as the
// serial data bridge, out of records, answers it) unmaps the device that
// failed, not the service's lowest one.
TEST(RdmStartup, Uart2IsADialUpPortOutsideConfigurationZero) {
  const std::vector<std::string> vsd_opens = {"open RDM_DUN_SRVC 0x1c00", "open RDM_DUN_SRVC 0x1c01",
                                              "open RDM_DUN_SRVC 0x1c02", "open RDM_DUN_SRVC 0x1c03",
                                              "open RDM_DUN_SRVC 0x1c04"};
  constexpr rdm_device_enum_type kLastVsd = RDM_M2M_VSD_0_DEV + 4;
  for (const uint8_t variant : {0, 13}) {
    SCOPED_TRACE(static_cast<int>(variant));
    rdmtest::run([&] {
      const std::string item(2, static_cast<char>(variant));
      ASSERT_EQ(file_seam_mem_put(RDM_PORTCFG_FILE, item.data(), item.size()), 0);
      svc(RDM_DUN_SRVC).defer = true;
      rdmtest::boot(diag_and_dun);
      std::vector<std::string> dun;
      for (const std::string &e : events())
        if (e.find("DUN") != std::string::npos) dun.push_back(e);
      std::vector<std::string> want = vsd_opens;
      if (variant != 0) want.insert(want.begin(), "open RDM_DUN_SRVC 0x0102");
      EXPECT_EQ(dun, want);
      for (size_t k = 0; k + 1 < want.size(); k++) rdm_notify(RDM_DUN_SRVC, 0);
      rdm_notify(RDM_DUN_SRVC, variant != 0 ? -1 : 0);
      EXPECT_EQ(rdm_startup_opens_running(), 0u);
      EXPECT_EQ(rdm_get_service(RDM_UART2_DEV), variant != 0 ? RDM_DUN_SRVC : RDM_SRVC_NONE);
      EXPECT_EQ(rdm_get_service(RDM_M2M_VSD_0_DEV), RDM_DUN_SRVC);
      EXPECT_EQ(rdm_get_service(kLastVsd), variant != 0 ? RDM_SRVC_NONE : RDM_DUN_SRVC);
      svc(RDM_DUN_SRVC).defer = false;
    });
  }
}
