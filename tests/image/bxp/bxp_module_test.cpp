// The sample messaging application in the booted image: it creates a
// context and runs its event loop, a notifier and an identity client of the
// modem's device-management service; its synchronous request gives the
// profile's IMEI, its asynchronous answer and an indication reach its own
// callbacks on its loop's task, its client of this processor's AT-parser
// service is refused, and destroying the context ends the loop (kind 8)
// and leaves nothing of it in the firmware.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bxp_cci_shim.h"
#include "dms_service_v01.h"
#include "file_seam.h"
#include "hw/hw.h"
#include "in_process_image.h"
#include "listed_module.h"
#include "modem/modem_bxp.h"
#include "zelt.h"
#include "zelt_txm.h"

#define YMRA_FIRMWARE_SIDE 1
#include "ymra_bxp_api.h"

// The SDK's records are the firmware's, word for word.
static_assert(sizeof(ymra_bxp_event) == sizeof(bxp_cci_shim_event));
static_assert(offsetof(ymra_bxp_event, args) == offsetof(bxp_cci_shim_event, args));
static_assert(sizeof(ymra_bxp_service_object) == sizeof(bxp_idl_service_object) &&
              offsetof(ymra_bxp_service_object, p_type_table) == offsetof(bxp_idl_service_object, p_type_table) &&
              offsetof(ymra_bxp_service_object, parent_service_obj) ==
                  offsetof(bxp_idl_service_object, parent_service_obj));
static_assert(sizeof(ymra_bxp_type_table_object) == sizeof(bxp_idl_type_table_object) &&
              offsetof(ymra_bxp_type_table_object, p_ranges) == offsetof(bxp_idl_type_table_object, p_ranges));
static_assert(sizeof(ymra_bxp_service_info) == sizeof(bxp_service_info));
static_assert(YMRA_BXP_EV_END == BXP_CCI_SHIM_EV_END && YMRA_BXP_FETCH == BXP_CCI_SHIM_FETCH &&
              YMRA_BXP_CLIENT_INIT_WAIT == BXP_CCI_SHIM_CLIENT_INIT_WAIT);

namespace {

constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;

std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

bool wait_console(const std::string &text, uint32_t ms = 20000) {
  for (uint32_t i = 0; i < ms / 10; i++) {
    if (console().find(text) != std::string::npos) return true;
    zelt_sleep_timetick(10 * kTicksPerMs);
  }
  return console().find(text) != std::string::npos;
}

TEST(BxpModule, SampleApplicationTalksToTheModemThroughItsOwnEventLoop) {
  const int rc = testsupport::run_in_process_image([] {
    testsupport::start_listed_module(BXPAPP_MODULE_IMAGE, "bxpapp.bin");
    ASSERT_TRUE(wait_console("bxpapp: waiting for an indication")) << console();
    dms_event_report_ind_msg_v01 ev{0x1234};
    ASSERT_EQ(0, modem_bxp_send_ind(DMS_SERVICE_ID_V01, DMS_EVENT_REPORT_IND_V01, &ev));
    ASSERT_TRUE(wait_console("bxpapp: done")) << console();
    const std::string log = console();
    const char *const steps[] = {
        "bxpapp: context created",
        "bxpapp: identity service is there",
        "bxpapp: imei 356938035643809",
        "bxpapp: async answer Ymra (result 0)",
        "bxpapp: indication 0x1 event 0x1234",
        "bxpapp: AT-parser request answered 0, result 1 error 5",
        "bxpapp: event loop ended (kind 8) 0",
        "bxpapp: done",
    };
    size_t at = 0;
    for (const char *s : steps) {
      const size_t p = log.find(s, at);
      EXPECT_NE(std::string::npos, p) << s << "\n" << log;
      if (p != std::string::npos) at = p;
    }
    EXPECT_EQ(std::string::npos, log.find("bxpapp: FAILED")) << log;
    EXPECT_EQ(0u, bxp_cci_shim_live());
  });
  EXPECT_EQ(0, rc);
}

// Bad input from a module gets its error and loses nothing: pointers outside
// its memory (the descriptor's tables and streams included), numbers that
// name nothing of the caller's, an unused request; a context destroyed with
// two clients releases both.
TEST(BxpModule, BadInputFromAModuleIsRefusedAndTheImageGoesOn) {
  const int rc = testsupport::run_in_process_image([] {
    testsupport::start_listed_module(BXPBAD_MODULE_IMAGE, "bxpbad.bin");
    ASSERT_TRUE(wait_console("bxpbad: done")) << console();
    const std::string log = console();
    const std::pair<const char *, int> cases[] = {
        {"context to outside", -17},
        {"context to null", -17},
        {"context", 0},
        {"unused request", -1},
        {"wait on no context", 1},
        {"descriptor outside", -17},
        {"type table outside", -17},
        {"stream outside", -17},
        {"message table too big", -17},
        {"client out outside", -17},
        {"client", 0},
        {"second client", 0},
        {"request from outside", -17},
        {"response to outside", -17},
        {"no such client", -18},
        {"client on another context", -18},
        {"fetch nothing", 1},
        {"request", 0},
        {"destroy from outside", -17},
        {"destroy with two clients", 0},
        {"context word cleared", 0},
        {"released client", -18},
    };
    for (const auto &c : cases)
      EXPECT_NE(std::string::npos, log.find(std::string("bxpbad: ") + c.first + " " + std::to_string(c.second) + "\n"))
          << c.first << "\n" << log;
    EXPECT_NE(std::string::npos, log.find("bxpbad: imei 356938035643809")) << log;
    EXPECT_EQ(0u, bxp_cci_shim_live());
  });
  EXPECT_EQ(0, rc);
}

}  // namespace
