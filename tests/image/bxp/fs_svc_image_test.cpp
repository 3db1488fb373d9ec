// The file service hosted for the modem (0xE5) inside the booted image:
// a client on this processor (as an application's messaging client would
// be) gets neither file access nor a power-off; the LWM2M host commands
// reach the hooks with their texts kept inside their buffers, and the
// command channel's reads are prepared for once by the LWM2M agent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bxp_client.h"
#include "bxp_fs_svc.h"
#include "control_from_kernel.h"
#include "efs.h"
#include "fs_svc_v01.h"
#include "in_process_image.h"
#include "modem/modem_control.h"
#include "run/control.h"
#include "zelt.h"

namespace {

bxp_fs_svc_lwm2m_req g_seen;
std::string g_text;
int g_flag = -1;
int write_hook(const bxp_fs_svc_lwm2m_req *r, const char *text, int flag) {
  g_seen = *r;
  g_text = text;
  g_flag = flag;
  return 0;
}
// The read hook, and the preparation that must come once before it.
int g_prepared = 0, g_reads = 0, g_prepared_at_first_read = -1;
void prepare_hook() { g_prepared++; }
int read_hook(const bxp_fs_svc_lwm2m_req *, bxp_fs_svc_lwm2m_value *out) {
  if (g_reads++ == 0) g_prepared_at_first_read = g_prepared;
  out->kind = 2;
  out->length = 1;
  out->bytes[0] = 7;
  return 0;
}
int cmd_hook(const bxp_fs_svc_lwm2m_req *r) {
  g_seen = *r;
  return r->v[4] == 5 ? 0 : 1;
}

// A modem file request from the control side waits for the image's answer.
std::string modem_says(const std::string &line) { return testsupport::control_from_kernel(line); }

TEST(FsSvcImage, LocalClientsAreRefusedAndLwm2mTextsStayInTheirBuffers) {
  static const bool registered = (modem_register_control_commands(), true);
  (void)registered;
  ASSERT_EQ(testsupport::run_in_process_image([] {
              const bxp_idl_service_object *svc = bxp_fs_svc_get_service_object(1, 0, BXP_IDL_LIB_VERSION);
              ASSERT_NE(svc, nullptr);
              bxp_client_handle h = 0;
              ASSERT_EQ(bxp_client_init_wait(svc, 1, nullptr, nullptr, nullptr, 5000, &h), BXP_NO_ERR);
              static fs_svc_open_req_msg_v01 open{};
              std::strcpy(open.path, "/local.bin");
              open.flags = EFS_O_CREAT | EFS_O_RDWR;
              fs_svc_open_resp_msg_v01 opened{};
              bxp_client_send_msg_sync(h, FS_SVC_OPEN_V01, &open, sizeof open, &opened, sizeof opened, 5000);
              EXPECT_EQ(opened.resp.result, 1);
              EXPECT_EQ(opened.resp.error, 5);
              static fs_svc_command_req_msg_v01 cmd{};
              std::strcpy(cmd.text, "shutdown -P -h now");
              fs_svc_result_resp_msg_v01 done{};
              bxp_client_send_msg_sync(h, FS_SVC_COMMAND_V01, &cmd, sizeof cmd, &done, sizeof done, 5000);
              EXPECT_EQ(done.resp.result, 1);
              EXPECT_EQ(done.resp.error, 5);
              EXPECT_EQ(bxp_client_release(h), 0);
              struct efs_stat st{};
              EXPECT_EQ(efs_stat("/local.bin", &st), -1);
              zelt_sleep(200);  // no power-off came of it: the image runs on

              // Without hooks the LWM2M commands fail; "lwm2m-read" only stores.
              EXPECT_EQ(bxp_fs_svc_host_command("lwm2m-cfg 1,1,coap://s"), 1);
              EXPECT_EQ(bxp_fs_svc_host_command("lwm2m-cmd 1,2,3,4,5"), 1);
              EXPECT_EQ(bxp_fs_svc_host_command("lwm2m-read 6,7,8,9,10"), 0);
              EXPECT_EQ(bxp_fs_svc_lwm2m_read_request()->v[4], 10);
              bxp_fs_svc_set_lwm2m_hooks(nullptr, write_hook, cmd_hook);
              EXPECT_EQ(bxp_fs_svc_host_command("lwm2m-cfg 4,1,coap://s"), 0);
              EXPECT_EQ(g_text, "coap://sXXXXX1");
              EXPECT_EQ(g_seen.v[0], 4);
              EXPECT_EQ(g_flag, 1);
              EXPECT_EQ(bxp_fs_svc_host_command("lwm2m-cfg 4,0,coap://s"), 0);
              EXPECT_EQ(g_text, "coap://sXXXXX0");
              // A server text far longer than its buffer is cut to 255 characters.
              EXPECT_EQ(bxp_fs_svc_host_command(("lwm2m-cfg 4,1," + std::string(600, 'u')).c_str()), 0);
              EXPECT_EQ(g_text, std::string(255, 'u') + "XXXXX1");
              EXPECT_EQ(bxp_fs_svc_host_command("lwm2m-cmd 1,2,3,4,5"), 0);
              EXPECT_EQ(bxp_fs_svc_host_command("lwm2m-cmd 1,2,3,4,6"), 1);
              EXPECT_EQ(bxp_fs_svc_host_command("lwm2m-cmd 1,2"), 1) << "fewer than five numbers";
              EXPECT_EQ(bxp_fs_svc_lwm2m_read_request()->v[4], 0) << "cleared by the command";
              bxp_fs_svc_set_lwm2m_hooks(nullptr, nullptr, nullptr);
              EXPECT_EQ(bxp_fs_svc_special_get(2), -1);

              // The command channel's reads: the agent prepares the task
              // once, before the first read reaches the read hook.
              bxp_fs_svc_set_lwm2m_prepare(prepare_hook);
              bxp_fs_svc_set_lwm2m_hooks(read_hook, nullptr, nullptr);
              const std::string opened_json =
                  modem_says("modem file open /sys/lwm2m/lwcommand " + std::to_string(EFS_O_CREAT | EFS_O_RDWR));
              const size_t at = opened_json.find("\"fd\":");
              ASSERT_NE(at, std::string::npos) << opened_json;
              const std::string fd = std::to_string(std::atol(opened_json.c_str() + at + 5));
              for (int i = 0; i < 3; i++) {
                const std::string r = modem_says("modem file read " + fd + " 2");
                EXPECT_NE(r.find("\"result\":0"), std::string::npos) << i << r;
                EXPECT_NE(r.find("\"data\":\"0207\""), std::string::npos) << i << r;
              }
              modem_says("modem file close " + fd);
              EXPECT_EQ(g_reads, 3);
              EXPECT_EQ(g_prepared, 1);
              EXPECT_EQ(g_prepared_at_first_read, 1);
              bxp_fs_svc_set_lwm2m_hooks(nullptr, nullptr, nullptr);
              bxp_fs_svc_set_lwm2m_prepare(nullptr);
            }),
            0);
}

}  // namespace
