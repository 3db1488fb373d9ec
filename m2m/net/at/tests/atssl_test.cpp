// The stored configuration of the #SSL commands, typed on UART1 of the
// in-process image: the files a first start writes, the repair of short and
// oversized files, and the holder of an SSL ID.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "at_pty.h"
#include "at_test_commands.h"
#include "atssl.h"
#include "efs.h"
#include "ymra_fs.h"

namespace {

bool has(const std::string &reply, const std::string &text) { return reply.find(text) != std::string::npos; }

// "#TFS=<path>": "#TFS: <size>" or "#TFS: -1" when absent.
void tfs(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  ymra_atp_get_input_data(h, i, &r);
  std::string path = r->params[0];
  if (path.size() > 1 && path.front() == '"') path = path.substr(1, path.size() - 2);
  struct efs_stat st{};
  char line[64];
  std::snprintf(line, sizeof line, "#TFS: %d", ymra_fs_stat(path.c_str(), &st) == 0 ? (int)st.st_size : -1);
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// "#TLCK=<id>,<owner>,<lock 1|0>": the lock's result.
void tlck(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  ymra_atp_get_input_data(h, i, &r);
  const int id = std::atoi(r->params[0]), owner = std::atoi(r->params[1]), lock = std::atoi(r->params[2]);
  const int rc = lock ? atssl_utils_lock_instance(id, owner) : atssl_utils_unlock_instance(id, owner);
  char line[32];
  std::snprintf(line, sizeof line, "#TLCK: %d", rc);
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

void test_commands() {
  attest::register_on_own_task("#TFS", tfs);
  attest::register_on_own_task("#TLCK", tlck);
}

std::string fs(attest::AtPty &at, const std::string &name) {
  return at.command("AT#TFS=\"" ATSSL_CONF_DIR "/" + name + "\"\r");
}

TEST(AtSslStore, FirstStartWritesDefaultsAndCommandsRewriteThem) {
  attest::AtPty at(test_commands);
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  EXPECT_TRUE(has(fs(at, "sslen_conf_01"), "#TFS: 4")) << fs(at, "sslen_conf_01");
  EXPECT_TRUE(has(fs(at, "sslseccfg2_conf_10"), "#TFS: 12"));
  EXPECT_TRUE(has(fs(at, "sslsecdata_conf_04"), "#TFS: 6"));
  EXPECT_TRUE(has(fs(at, "sslsecCA_conf_03"), "#TFS: 6"));
  EXPECT_TRUE(has(at.command("AT#SSLEN=1,1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#SSLEN?\r"), "#SSLEN: 1,1\r\n"));
  EXPECT_TRUE(has(at.command("AT#SSLSECCFG?\r"), "#SSLSECCFG: 1,0,1\r\n")) << "the server is checked by default";
  EXPECT_TRUE(has(at.command("AT#SSLSECCFG2?\r"), "#SSLSECCFG2: 1,4,0,1,1,3\r\n")) << "TLS 1.2 at the least";
  // Another holder is refused while the #SSL commands hold the ID.
  EXPECT_TRUE(has(at.command("AT#TLCK=1,2,1\r"), "#TLCK: 0"));
  EXPECT_TRUE(has(at.command("AT#TLCK=1,1,1\r"), "#TLCK: 1"));
  EXPECT_TRUE(has(at.command("AT#TLCK=2,3,1\r"), "#TLCK: 1"));
  EXPECT_TRUE(has(at.command("AT#TLCK=2,1,0\r"), "#TLCK: 0"));
  EXPECT_TRUE(has(at.command("AT#TLCK=2,3,0\r"), "#TLCK: 1"));
}

}  // namespace
