// The SMS API from an application's side: examples/smsapp in
// "/mod/appcfg.ini" opens a handle of module 2 and enables new-message
// events; a message the network stores reaches it as event 12 and its
// read as event 5 with the stored TPDU, a routed one as event 12 with the
// message, which it acknowledges. Bad requests are refused and the image
// runs on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_console.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

constexpr int kBootMs = 30000;
// "hello" from +15550100002 through +15550100001.
const std::string kDeliver = "07915155100000F1040B915155100000F20000621020304050000" "5E8329BFD06";

TEST(SmsApp, StoredAndRoutedMessagesReachTheApplication) {
  const testsupport::TempDir tmp("sms_app_test_");
  const std::string state = tmp.path() + "/state";
  std::filesystem::create_directories(state);
  const auto r = testsupport::install_app(FSPUT_PATH, tmp.path(), state, SMSAPP_MODULE_SIGNED_IMAGE, "smsapp.bin");
  ASSERT_EQ(r.code, 0) << r.err;
  testsupport::AppConsole app(state, "MODULE smsapp.bin: smsapp: ");
  testsupport::ImageProcess img({"--state", state});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << app.text();
  ASSERT_TRUE(app.wait_line("bad requests refused", kBootMs)) << app.text();
  ASSERT_TRUE(app.wait_line("waiting for messages", kBootMs)) << app.text();

  EXPECT_EQ(img.command("modem sms store 0 " + kDeliver), "{\"ok\":true,\"index\":0}");
  ASSERT_TRUE(app.wait_line("read 0 1 " + kDeliver, kBootMs)) << app.text();
  EXPECT_NE(app.text().find("smsapp: stored 1 0\n"), std::string::npos) << app.text();
  EXPECT_NE(img.command("modem sms show").find("{\"index\":0,\"tag\":0,"), std::string::npos);  // read now

  EXPECT_EQ(img.command("modem sms deliver " + kDeliver), "{\"ok\":true}");
  ASSERT_TRUE(app.wait_line("done", kBootMs)) << app.text();
  // Transaction 1, 33 bytes: a 0 byte and the 32 of the message.
  EXPECT_NE(app.text().find("smsapp: routed 1 33 " + kDeliver + "\n"), std::string::npos) << app.text();
  EXPECT_NE(app.text().find("smsapp: ack 0 0\n"), std::string::npos) << app.text();
  const std::string shown = img.command("modem sms show");
  EXPECT_NE(shown.find("\"awaiting_ack\":[],\"acks\":[[1,1]]"), std::string::npos) << shown;
}

}  // namespace
