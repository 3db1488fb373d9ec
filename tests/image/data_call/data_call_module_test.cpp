// Bad input from an application module to the data-call requests: a
// handle the firmware holds, numbers that name nothing of the module's,
// pointers outside its memory, out-of-range parameters and an unused
// request are each refused, and nothing of the module's stays behind.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data_call_client.h"
#include "file_seam.h"
#include "listed_module.h"
#include "modem/modem_data.h"
#include "netmgr.h"
#include "tiny_module.h"
#include "hw/hw.h"
#include "zelt_txm.h"

namespace {

std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

bool wait_console(const std::string &text, uint32_t ms = 20000) {
  for (uint32_t i = 0; i < ms / 10 && console().find(text) == std::string::npos; i++) zelt_sleep(1);
  return console().find(text) != std::string::npos;
}

TEST(DataCallModuleInput, BadRequestsAreRefusedAndNothingStays) {
  svctest::in_image([] {
    dctest::Call firmware;
    ASSERT_EQ(firmware.rc(), 0);
    const std::string number = std::to_string(firmware.h());
    ASSERT_EQ(0, file_seam_mem_put("/mod/foreign", number.data(), number.size()));
    testsupport::start_listed_module(DATACALLBAD_MODULE_IMAGE, "datacallbad.bin");
    ASSERT_TRUE(wait_console("datacallbad: done")) << console();
    const std::string log = console();
    const std::pair<const char *, int> cases[] = {
        {"foreign stop", -1},          {"foreign release", -1},        {"foreign mtu", -1},
        {"handle", 0},                 {"handle to outside", -2},      {"callback outside the code", -1},
        {"no such handle", -1},        {"zero handle", -2},            {"value record outside", -2},
        {"apn text outside", -2},      {"apn of 151", -1},             {"apn", 0},
        {"ip version 7", -1},          {"statistics to outside", -1},  {"unused request", -1},
        {"release", 0},                {"released handle", -1},
    };
    for (const auto &c : cases) {
      const std::string line = std::string("datacallbad: ") + c.first + " " + std::to_string(c.second) + "\n";
      EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
    EXPECT_EQ(dss_handles_in_use(), 1u);  // the firmware's own, untouched
    EXPECT_EQ(firmware.start("internet", 4), 0);
    EXPECT_EQ(firmware.next(), DSS_EVT_NET_CONN);
  });
}

// A module that stops with its call up: the call is stopped on the modem
// and its handle released, as the module host releases the module's timers
// and queues.
TEST(DataCallModuleInput, AStoppedModuleLeavesNoCallOrHandle) {
  svctest::in_image([] {
    static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
    auto *m = reinterpret_cast<rtos_module_instance *>(record);
    ASSERT_EQ(testsupport::tiny_module_start(m, testsupport::tiny_module_image(0x44434C53, 16384), "dcs",
                                             "/datatx/dcs.bin"),
              0);
    dss_hndl h = 0;
    ASSERT_TRUE(testsupport::run_on_module_thread(m, [&h](rtos_module_instance *mod) {
      auto *data = reinterpret_cast<uint8_t *>(mod->data_start);
      const uintptr_t handler = mod->code_start + testsupport::kTinyModuleEntryOffset;  // returns at once
      auto *out = reinterpret_cast<dss_hndl *>(data);
      char *apn = reinterpret_cast<char *>(data + 16);
      std::strcpy(apn, "internet");
      auto *value = reinterpret_cast<dss_call_param_value_t *>(data + 64);
      *value = {apn, 8};
      uintptr_t args[PLIX_ARG_WORDS] = {handler, handler};
      std::memcpy(data + 128, args, sizeof args);
      EXPECT_EQ(rtos_module_kernel_call(DSS_REQ_GET_HANDLE, (uintptr_t)out, 0, (uintptr_t)(data + 128)), 0);
      h = *out;
      args[0] = (uintptr_t)value;
      std::memcpy(data + 128, args, sizeof args);
      EXPECT_EQ(rtos_module_kernel_call(DSS_REQ_SET_PARAM, h, PLIX_DSS_CALL_INFO_APN_NAME_E, (uintptr_t)(data + 128)),
                0);
      EXPECT_EQ(rtos_module_kernel_call(DSS_REQ_START, h, 0, PLIX_NO_ARGS), 0);
    }));
    ASSERT_NE(h, 0u);
    // Up on the modem, then the module goes.
    for (int i = 0; i < 500 && dctest::control("modem call list").find("\"families\":[\"v4\"]") == std::string::npos;
         i++)
      zelt_sleep(1);
    ASSERT_NE(dctest::control("modem call list").find("\"families\":[\"v4\"]"), std::string::npos);
    EXPECT_EQ(dss_handles_in_use(), 1u);
    rtos_module_stop(m);
    for (int i = 0; i < 500 && dss_handles_in_use() != 0; i++) zelt_sleep(1);
    EXPECT_EQ(dss_handles_in_use(), 0u);
    EXPECT_NE(dctest::control("modem call list").find("\"calls\":[]"), std::string::npos)
        << dctest::control("modem call list");
    for (int i = 0; i < NETMGR_LINKS; i++) EXPECT_EQ(netmgr_global()->links[i].in_use, 0) << i;
  });
}

}  // namespace
