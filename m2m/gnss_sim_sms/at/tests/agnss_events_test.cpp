// The engine's status as the GNSS API's assistance events and the AT
// module's "$AGNSS:" URCs, in the in-process image. A test command
// "#TSTATUS=<n>" plays the engine's assistance client on an AT task: it
// reports status n to the trackers and answers the codes a handle of its
// own has seen so far; "#TTRACK" makes that handle a second tracker. The
// four mapped statuses give codes 1-4 while something tracks, once each
// however many track; UART1 gets the two download URCs while the report
// flag is set, and never one for a throttled download or the load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "at_pty.h"
#include "efs.h"
#include "ymra_gnss.h"
#include "ymra_gnss_internal.h"

namespace {

atptask_handle_t g_task;
YMRA_GNSS_HANDLE g_gnss;
std::string g_codes;  // the codes seen, as "1,2,..."

void on_code(YMRA_GNSS_HANDLE, uint32_t code) { g_codes += (g_codes.empty() ? "" : ",") + std::to_string(code); }
void on_event(YMRA_GNSS_HANDLE, uint32_t, uint16_t, void *, void *) {}

void tstatus(ymra_atp_handle_t h, uint8_t inst) {
  ymra_atp_request_t *req = nullptr;
  if (ymra_atp_get_input_data(h, inst, &req) != 1 || !req || req->count != 1) {
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
    return;
  }
  ymra_gnss::engine_status((uint8_t)std::atoi(req->params[0]));
  const std::string line = "#TSTATUS: " + g_codes;
  ymra_atp_msgout(h, inst, line.c_str());
  ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// "#TTRACK": the test's handle tracks too.
void ttrack(ymra_atp_handle_t h, uint8_t inst) {
  const uint32_t tbf = 1;
  const bool ok = ymra_gnss_set_config(g_gnss, 1, &tbf) == 1 && gnss_enable_mode(g_gnss, 1) == 1 &&
                  ymra_gnss_start(g_gnss) == 1;
  ymra_atp_release(h, inst, ok ? YMRA_ATP_RESULT_OK : YMRA_ATP_RESULT_ERROR, -1, nullptr);
}

void setup() {
  efs_mkdir("/location", 0755);  // as the firmware lays it in
  ymra_atp_handle_t h = nullptr;
  ASSERT_EQ(ymra_atp_get_atp_handle(&h), 1);
  ASSERT_EQ(ymra_gnss_init(&g_gnss, on_event, nullptr), 1);
  ASSERT_EQ(ymra_gnss_set_agnss_callback(g_gnss, on_code), 1);
  ASSERT_EQ(atptask_init(&g_task, 0, 0), 1);
  EXPECT_EQ(atptask_register(h, "#TSTATUS", 0, tstatus, nullptr, g_task), 1);
  EXPECT_EQ(atptask_register(h, "#TTRACK", 0, ttrack, nullptr, g_task), 1);
}

bool has(const std::string &s, const char *text) { return s.find(text) != std::string::npos; }

TEST(AgnssEvents, EngineStatusBecomesCodesAndUrcs) {
  attest::AtPty at(setup);
  ASSERT_TRUE(at.ok());
  ASSERT_TRUE(has(at.command("AT$AGNSSCFG=0,1,1\r"), "\r\nOK\r\n"));
  std::string r = at.command("AT#TSTATUS=4\r");
  EXPECT_TRUE(has(r, "#TSTATUS: \r\n")) << "nothing tracks, so nobody is told: " << r;
  EXPECT_FALSE(has(r, "$AGNSS:")) << r;

  ASSERT_TRUE(has(at.command("AT$GPSP=1\r"), "\r\nOK\r\n"));
  // Statuses in, codes out: download succeeded, failed, throttled, engine
  // loaded; start, fix success and weak signals are not passed on.
  for (const char *status : {"4", "5", "6", "17", "3", "22", "26"})
    r += at.command(std::string("AT#TSTATUS=") + status + "\r");
  EXPECT_TRUE(has(r, "#TSTATUS: 1,2,3,4\r\n")) << r;
  r += at.drain(200);
  const size_t ok = r.find("$AGNSS: GNSS Assistance successfully downloaded\r\n");
  const size_t failed = r.find("$AGNSS: GNSS Assistance download failed\r\n");
  EXPECT_NE(ok, std::string::npos) << r;
  EXPECT_NE(failed, std::string::npos) << r;
  size_t urcs = 0;
  for (size_t p = r.find("$AGNSS:"); p != std::string::npos; p = r.find("$AGNSS:", p + 1)) urcs++;
  EXPECT_EQ(urcs, 2u) << "one for each download outcome, none for the others: " << r;

  // A second tracker (the test's own handle): still one code and one URC
  // for each status.
  r = at.command("AT#TTRACK\r");
  ASSERT_TRUE(has(r, "\r\nOK\r\n")) << r;
  r = at.command("AT#TSTATUS=4\r");
  r += at.drain(200);
  EXPECT_TRUE(has(r, "#TSTATUS: 1,2,3,4,1\r\n")) << r;
  EXPECT_EQ(r.find("$AGNSS:"), r.rfind("$AGNSS:")) << r;
  EXPECT_TRUE(has(r, "$AGNSS: GNSS Assistance successfully downloaded\r\n")) << r;

  ASSERT_TRUE(has(at.command("AT$AGNSSCFG=0,1,0\r"), "\r\nOK\r\n"));
  r = at.command("AT#TSTATUS=4\r");
  r += at.command("AT#TSTATUS=5\r");
  r += at.drain(200);
  EXPECT_TRUE(has(r, "#TSTATUS: 1,2,3,4,1,1,2\r\n")) << "the handle still hears them: " << r;
  EXPECT_FALSE(has(r, "$AGNSS:")) << "the flag is clear: " << r;
}

}  // namespace
