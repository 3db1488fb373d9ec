// The flash log in the booted image, frames handed to its dispatcher
// directly (no host link: replies go nowhere): the configuration's port,
// received files and their failures, the connection tag, names refused
// outside "/datatx/", and the log handles' buffers and files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "efs.h"
#include "in_process_image.h"
#include "plix_ssl.h"
#include "plume.h"
#include "temp_dir.h"

namespace {

std::vector<uint8_t> frame(uint8_t tag, uint8_t code, uint16_t seq, uint32_t total, const std::string &payload) {
  std::vector<uint8_t> f(12, 0);
  f[0] = tag;
  f[1] = code;
  f[2] = (uint8_t)seq;
  f[3] = (uint8_t)(seq >> 8);
  for (int i = 0; i < 4; i++) f[4 + i] = (uint8_t)(total >> (8 * i));
  f[8] = (uint8_t)payload.size();
  f[9] = (uint8_t)(payload.size() >> 8);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
void cmd(uint8_t tag, uint8_t code, uint16_t seq, uint32_t total, const std::string &payload) {
  const auto f = frame(tag, code, seq, total, payload);
  PLUME_Process_Cmd((uint32_t)f.size(), f.data());
}

// The file's text, or "<none>".
std::string file(const char *path) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return "<none>";
  std::string s;
  char buf[512];
  for (int n; (n = efs_read(fd, buf, sizeof buf)) > 0;) s.append(buf, (size_t)n);
  efs_close(fd);
  return s;
}

std::string records(int from, int to, const std::string &prefix = "m") {
  std::string s;
  for (int i = from; i <= to; i++) s += prefix + std::to_string(i) + "\x03";
  return s;
}

// One file pushed in frames of 500 bytes.
void push(uint8_t tag, uint8_t code, const std::string &name, const std::string &data) {
  cmd(tag, code, 1, (uint32_t)data.size(), name);
  uint16_t seq = 2;
  for (size_t at = 0; at < data.size(); at += 500) cmd(tag, code, seq++, (uint32_t)data.size(), data.substr(at, 500));
}

std::string read_host(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A certificate with its key, made with openssl in dir; empty when that fails.
std::pair<std::string, std::string> make_cert(const std::string &dir) {
  const std::string sh = "cd " + dir +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem"
                         " -out c.pem -days 30 -subj /CN=flog.test >certs.log 2>&1";
  if (std::system(sh.c_str()) != 0) return {};
  return {read_host(dir + "/c.pem"), read_host(dir + "/k.pem")};
}

std::string g_host_dir;

// Certificate pushes (codes 17, 20, 23, 26): the files land in "/datatx/",
// go to the secure-socket store under the first file's name, and are
// deleted whether the store took them or not.
void cert_pushes() {
  const auto [cert, key] = make_cert(g_host_dir);
  ASSERT_FALSE(cert.empty()) << "openssl";
  struct Case {
    uint8_t code;
    const char *first, *first_data, *second, *second_data;
    const char *name;
    uint32_t type;
    bool stored;
  };
  const Case cases[] = {
      {23, "p/tbl", "id1:00112233\n", nullptr, nullptr, "tbl", SSL_CERT_TYPE_PSK, true},
      {23, "p/bad", "id1:0", nullptr, nullptr, "bad", SSL_CERT_TYPE_PSK, false},
      {17, "c/dev", cert.c_str(), "c/dev.key", key.c_str(), "dev", SSL_CERT_TYPE_CERT, true},
      {17, "c/junk", "not a certificate", "c/junk.key", "not a key", "junk", SSL_CERT_TYPE_CERT, false},
      {20, "a/ca", cert.c_str(), "a/unused", "x", "ca", SSL_CERT_TYPE_CA, true},
  };
  for (const Case &c : cases) {
    cmd(5, 0, 0, 0, "");
    push(5, c.code, c.first, c.first_data);
    const std::string first = std::string("/datatx/") + c.first;
    if (c.second) {
      EXPECT_EQ(c.first_data, file(first.c_str())) << "the certificate waits for its partner: " << c.first;
      EXPECT_NE(0, Is_SSL_cert_file_exist(c.name, c.type)) << c.first;
      push(5, c.code, c.second, c.second_data);
      EXPECT_EQ("<none>", file((std::string("/datatx/") + c.second).c_str())) << c.second;
    }
    EXPECT_EQ("<none>", file(first.c_str())) << c.first;
    EXPECT_EQ(c.stored ? 0 : -1, Is_SSL_cert_file_exist(c.name, c.type)) << c.first;
  }
  // A stored certificate loads into an object with its key.
  const uint32_t obj = plix_Net_SSL_Obj_New(1);
  ASSERT_NE(0u, obj);
  EXPECT_EQ(0, SSL_cert_load(obj, SSL_CERT_TYPE_CERT, "dev"));
  plix_Net_SSL_Obj_Free(obj);
}

void scenario() {
  // The configuration's port.
  struct Port {
    const char *text;
    uint32_t port;
  };
  for (const Port &c : {Port{"1;UART", PLUME_PORT_UART}, Port{"1;USB_SER3", PLUME_PORT_USB_SER3}, Port{"1", PLUME_PORT_DEFAULT},
                        Port{"1;USB", PLUME_PORT_DEFAULT}, Port{"0;UART", 0}, Port{"", 0}})
    EXPECT_EQ(c.port, plume_config_port(c.text, (uint32_t)std::strlen(c.text))) << c.text;

  // Nothing before a connection is opened; then a connection with tag 9, a
  // file in two data frames; a frame of another tag is ignored; an
  // out-of-order frame leaves no file.
  cmd(0, 8, 1, 2, "early.txt");
  cmd(0, 8, 2, 2, "no");
  EXPECT_EQ("<none>", file("/datatx/early.txt"));
  cmd(9, 0, 0, 0, "");
  cmd(9, 8, 1, 10, "a.txt");
  cmd(3, 8, 2, 10, "XXXXX");  // another tag
  cmd(9, 8, 2, 10, "hello");
  cmd(9, 8, 3, 10, "world");
  EXPECT_EQ("helloworld", file("/datatx/a.txt"));
  cmd(9, 8, 1, 10, "b.txt");
  cmd(9, 8, 3, 10, "hello");
  EXPECT_EQ("<none>", file("/datatx/b.txt"));
  // Code 2 makes the directories of a whole path; code 14 a subdirectory
  // of "/datatx/"; names leading out of "/datatx/" are refused.
  cmd(9, 2, 1, 2, "/x/y/z.txt");
  cmd(9, 2, 2, 2, "ok");
  EXPECT_EQ("ok", file("/x/y/z.txt"));
  cmd(9, 14, 1, 2, "sub/c.txt");
  cmd(9, 14, 2, 2, "cc");
  EXPECT_EQ("cc", file("/datatx/sub/c.txt"));
  cmd(9, 8, 1, 2, "../evil");
  cmd(9, 8, 2, 2, "no");
  EXPECT_EQ("<none>", file("/evil"));
  cmd(9, 10, 0, 0, "../x/y/z.txt");
  EXPECT_EQ("ok", file("/x/y/z.txt")) << "a delete outside /datatx/";
  cmd(9, 10, 0, 0, "a.txt");
  EXPECT_EQ("<none>", file("/datatx/a.txt"));
  for (uint8_t code : {37, 0xFF}) cmd(9, code, 1, 0, "ignored");

  // Handles: one id per name, refusals, the tenth message flushes.
  uint32_t id = 0, again = 0;
  ASSERT_EQ(0, plume_open_handle(&id, "app"));
  ASSERT_EQ(0, plume_open_handle(&again, "app"));
  EXPECT_EQ(id, again);
  EXPECT_NE(0u, id);
  EXPECT_EQ(-2, plume_close_handle(0));
  EXPECT_EQ(-7, plume_close_handle(id + 1));
  EXPECT_EQ(-2, plume_open_handle(nullptr, "x"));
  for (int i = 1; i <= 11; i++) plume_printf_handle(id, ("m" + std::to_string(i)).c_str());
  EXPECT_EQ(records(1, 10), file("/datatx/app/app.log"));
  // Code 29 flushes the eleventh before it sends (tag of the connection).
  cmd(9, 29, 1, 0, "app");
  EXPECT_EQ(records(1, 11), file("/datatx/app/app.log"));
  // More than 1,024 bytes: the file keeps the newest records within it.
  const std::string big(90, 'b');
  for (int i = 1; i <= 30; i++) plume_printf_handle(id, (big + std::to_string(i)).c_str());
  const std::string log = file("/datatx/app/app.log");
  EXPECT_LE(log.size(), 1024u);
  EXPECT_EQ(big + "30\x03", log.substr(log.size() - big.size() - 3));
  // Code 34: threshold 2, capacity 0 keeps the buffer.
  std::string cfg = "app:";
  const uint8_t words[9] = {2, 0, 0, 0, ';', 0, 0, 0, 0};
  cfg.append(reinterpret_cast<const char *>(words), sizeof words);
  cmd(1, 34, 0, 0, cfg);
  efs_unlink("/datatx/app/app.log");
  plume_printf_handle(id, "t1");
  EXPECT_EQ("<none>", file("/datatx/app/app.log"));
  plume_printf_handle(id, "t2");
  EXPECT_EQ(records(1, 2, "t"), file("/datatx/app/app.log"));
  // A file grown past its bound is deleted at the next flush.
  const int fd = efs_open("/datatx/app/app.log", EFS_O_RDWR | EFS_O_TRUNC, 0644);
  const std::string huge(2000, 'h');
  efs_write(fd, huge.data(), (uint32_t)huge.size());
  efs_close(fd);
  plume_printf_handle(id, "u1");
  plume_printf_handle(id, "u2");
  EXPECT_EQ("<none>", file("/datatx/app/app.log"));
  EXPECT_EQ(0, plume_close_handle(id));
  EXPECT_EQ(-7, plume_close_handle(id));
  // Only plain file names become log paths.
  char path[300];
  for (const char *bad : {"a/b", "..", ".", ""}) EXPECT_EQ(-1, plume_log_path(bad, path, sizeof path)) << bad;
  EXPECT_EQ(0, plume_log_path("ok", path, sizeof path));
  EXPECT_STREQ("/datatx/ok/ok.log", path);
  cert_pushes();
}

TEST(FlogImage, FilesTagsNamesAndLogHandles) {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  g_host_dir = dir.path();
  const std::string nand = dir.path() + "/nand.img";
  testsupport::InProcessImageOptions opt;
  opt.nand_image = nand.c_str();
  EXPECT_EQ(testsupport::run_in_process_image(scenario, opt), 0);
}

}  // namespace
