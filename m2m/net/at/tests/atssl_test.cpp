// The stored configuration of the #SSL commands, typed on UART1 of the
// in-process image: the files a first start writes, the repair of short and
// oversized files, and the holder of an SSL ID.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "at_pty.h"
#include "at_test_commands.h"
#include "atssl.h"
#include "atssl_internal.h"
#include "efs.h"
#include "secure/secure_tee.h"
#include "ymra_fs.h"
#include "ymra_os.h"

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

// "#TKEY": an older image's plain key file at index 2 is sealed by the
// start-up pass and reads back as it was; a key written twice at index 3
// is sealed under a fresh nonce each time. "#TKEY: <sealed>,<read back>,
// <plain text gone>,<nonces differ>".
std::string raw_file(uint32_t index) {
  char path[64];
  uint8_t *data = nullptr;
  uint16_t n = 0;
  if (atssl_utils_get_sec_data_path(index, ATSSL_SEC_CLIENT_KEY, path, sizeof path) != 1 ||
      atssl_utils_fs_read_sec_data(&data, path, &n) != 1)
    return "";
  std::string s(reinterpret_cast<char *>(data), n);
  ymra_os_free(data);
  return s;
}

std::string read_key(uint32_t index) {
  uint8_t *key = nullptr;
  uint32_t n = 0;
  if (atssl_read_client_key(index, &key, &n) != 1) return "";
  std::string s(reinterpret_cast<char *>(key), n);
  ymra_os_free(key);
  return s;
}

void tkey(ymra_atp_handle_t h, uint8_t i) {
  static const char kPlain[] = "-----BEGIN PRIVATE KEY-----\nplain key of an older image\n";
  char path[64];
  atssl_utils_get_sec_data_path(2, ATSSL_SEC_CLIENT_KEY, path, sizeof path);
  const int fd = ymra_fs_open(path, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  ymra_fs_write(fd, kPlain, sizeof kPlain - 1);
  ymra_fs_close(fd);
  atssl_seal_plain_keys();
  const std::string sealed = raw_file(2);
  const bool marked = sealed.compare(0, 4, "SKY1") == 0;
  const bool back = read_key(2) == kPlain;
  const bool gone = sealed.find("PRIVATE KEY") == std::string::npos && sealed.find("older image") == std::string::npos;
  const uint8_t other[] = "another key";
  atssl_write_client_key(3, other, sizeof other - 1);
  const std::string first = raw_file(3);
  atssl_write_client_key(3, other, sizeof other - 1);
  const std::string second = raw_file(3);
  const bool fresh = first.size() == second.size() && first.compare(4, 12, second, 4, 12) != 0 &&
                     read_key(3) == "another key";
  char line[48];
  std::snprintf(line, sizeof line, "#TKEY: %d,%d,%d,%d", marked, back, gone, fresh);
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

void put(const std::string &path, const std::string &bytes) {
  const int fd = ymra_fs_open(path.c_str(), YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  ymra_fs_write(fd, bytes.data(), (uint32_t)bytes.size());
  ymra_fs_close(fd);
}

// A state folder from before the key master: a 64-byte key blob of the
// earlier secure-world service and a key sealed under it. The old key
// reads as absent, the next store makes a new key; a key the secure world
// refuses later is replaced the same way.
void told(ymra_atp_handle_t h, uint8_t i) {
  const std::string blob_path = ATSSL_CONF_DIR "/KeyBlob";
  char path[64];
  atssl_utils_get_sec_data_path(4, ATSSL_SEC_CLIENT_KEY, path, sizeof path);
  put(blob_path, "KMB1" + std::string(60, 'x'));
  put(path, "SKY1" + std::string(12, 'n') + std::string(40, 'c'));
  const bool absent = read_key(4).empty();
  const uint8_t k1[] = "key one";
  const bool stored = atssl_write_client_key(1, k1, sizeof k1 - 1) == 1 && read_key(1) == "key one";
  uint8_t *blob = nullptr;
  uint16_t n = 0;
  const bool dkmk = atssl_utils_fs_read_sec_data(&blob, blob_path.c_str(), &n) == 1 && n > 8 &&
                    std::memcmp(blob, "DKMK\0\0\0\0", 8) == 0;
  if (blob) ymra_os_free(blob);
  secure_km_reject(1);
  const uint8_t k2[] = "key two";
  const bool replaced = atssl_write_client_key(2, k2, sizeof k2 - 1) == 1 && read_key(2) == "key two" &&
                        read_key(1).empty();
  char line[48];
  std::snprintf(line, sizeof line, "#TOLD: %d,%d,%d,%d", absent, stored, dkmk, replaced);
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

void test_commands() {
  attest::register_on_own_task("#TOLD", told);
  attest::register_on_own_task("#TFS", tfs);
  attest::register_on_own_task("#TLCK", tlck);
  attest::register_on_own_task("#TKEY", tkey);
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

// The client key is kept sealed, under a fresh nonce for each write, and
// a plain key an older image left is sealed at start-up.
TEST(AtSslStore, TheClientKeyIsSealed) {
  attest::AtPty at(test_commands);
  ASSERT_TRUE(at.ok());
  const std::string r = at.command("AT#TKEY\r");
  EXPECT_TRUE(has(r, "#TKEY: 1,1,1,1")) << r;
}

TEST(AtSslStore, AKeyBlobOfAnEarlierImageIsReplaced) {
  attest::AtPty at(test_commands);
  ASSERT_TRUE(at.ok());
  const std::string r = at.command("AT#TOLD\r");
  EXPECT_TRUE(has(r, "#TOLD: 1,1,1,1")) << r;
}

}  // namespace
