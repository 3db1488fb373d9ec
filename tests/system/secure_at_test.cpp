// The secure-data AT commands from outside: appsimage booted on a state
// folder, AT lines typed on UART1, the host's P-256 key, the session key and
// the encrypted item made with openssl; the store's files looked at with
// fsput between boots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "boot_and_type.h"
#include "fsput_tool.h"
#include "host_command.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::ImageProcess;
using testsupport::read_host;
using testsupport::TempDir;
using testsupport::write_host;

std::string run(const std::string &cmd) { return testsupport::run_host(cmd); }
std::string hex_of_file(const std::string &path) { return run("od -An -v -tx1 " + path + " | tr -d ' \\n'"); }
std::string upper(std::string s) {
  for (char &c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

// The '<name>: "..."' value of an answer, or "-" when there is none.
std::string value(const std::string &r, const std::string &name) {
  const std::string key = name + ": \"";
  const size_t at = r.find(key);
  if (at == std::string::npos) return "-";
  return r.substr(at + key.size(), r.find('"', at + key.size()) - at - key.size());
}
bool ok(const std::string &r) { return r.find("\r\nOK\r\n") != std::string::npos; }
bool error(const std::string &r) { return r.find("ERROR") != std::string::npos; }

class SecureAt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    state_ = tmp_.path() + "/state";
    boot();
  }
  void TearDown() override { down(); }

  void boot() {
    img_ = std::make_unique<ImageProcess>(std::vector<std::string>{"--state", state_});
    ASSERT_TRUE(img_->wait_status("\"all_groups_done\":true", 30000)) << img_->console_log();
    pty_ = std::make_unique<HostPty>(testsupport::json_string(img_->command("uart 1 info"), "host"));
    ASSERT_TRUE(pty_->ok());
    // Every probe is answered in the end: a late OK left on the way would
    // pass for the next command's answer.
    ASSERT_TRUE(testsupport::at_ready(*pty_));
  }
  void down() {
    if (!img_) return;
    pty_.reset();
    EXPECT_NE(std::string::npos, img_->command("shutdown").find("\"ok\":true"));
    EXPECT_EQ(0, img_->wait_exit(30000));
    img_.reset();
  }
  std::string at(const std::string &line) { return pty_->command_final(line + "\r"); }
  testsupport::FsputResult fsput(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state", state_});
    return testsupport::run_fsput(FSPUT_PATH, tmp_.path(), args);
  }

  TempDir tmp_;
  std::string state_;
  std::unique_ptr<ImageProcess> img_;
  std::unique_ptr<HostPty> pty_;
};

TEST_F(SecureAt, SeckAndAnItemEncryptedByTheHostWithOpenssl) {
  EXPECT_EQ("", value(at("AT#SECK?"), "#SECK")) << "no key pair yet";
  EXPECT_TRUE(ok(at("AT#SECK=?")));
  std::string r = at("AT#SECK");
  const std::string x = value(r, "#SECK");
  ASSERT_EQ(64u, x.size()) << r;
  EXPECT_EQ(std::string::npos, x.find_first_not_of("0123456789ABCDEF")) << x;
  EXPECT_TRUE(ok(r)) << r;
  EXPECT_NE(std::string::npos, img_->command("tee").find("Quillon")) << "loaded by the store's preparation";

  // The host's key; its X || Y are the last 64 bytes of the public DER.
  const std::string key = tmp_.path() + "/host.pem";
  run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key + " 2>/dev/null");
  run("openssl pkey -in " + key + " -pubout -outform DER -out " + tmp_.path() + "/host.der 2>/dev/null");
  std::string xy = hex_of_file(tmp_.path() + "/host.der");
  ASSERT_GE(xy.size(), 128u);
  xy = xy.substr(xy.size() - 128);
  r = at("AT#SECK=" + xy);
  EXPECT_EQ(x, value(r, "#SECK")) << r;
  EXPECT_TRUE(ok(r)) << r;

  // The session key: openssl's ECDH with the module's X (either Y gives the
  // same secret, so the compressed form serves).
  write_host(tmp_.path() + "/module.hex",
             "3039301306072a8648ce3d020106082a8648ce3d030107032200" "02" + x);
  run("xxd -r -p " + tmp_.path() + "/module.hex " + tmp_.path() + "/module.der");
  run("openssl pkeyutl -derive -inkey " + key + " -peerkey " + tmp_.path() + "/module.der -peerform DER -out " +
      tmp_.path() + "/zz.bin 2>/dev/null");
  const std::string secret = hex_of_file(tmp_.path() + "/zz.bin");
  ASSERT_EQ(64u, secret.size()) << "openssl pkeyutl -derive";
  const std::string plain = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
  write_host(tmp_.path() + "/plain.hex", plain);
  run("xxd -r -p " + tmp_.path() + "/plain.hex " + tmp_.path() + "/plain.bin");
  const std::string enc = run("openssl enc -aes-256-cbc -nopad -K " + secret +
                              " -iv 00000000000000000000000000000000 -in " + tmp_.path() +
                              "/plain.bin | od -An -v -tx1 | tr -d ' \\n'");
  ASSERT_EQ(64u, enc.size());
  r = at("AT#SECEW=7,0,WN," + enc);
  EXPECT_TRUE(ok(r)) << r;
  EXPECT_EQ("-", value(r, "#SECEW")) << "no line";
  EXPECT_EQ(upper(plain), value(at("AT#SECR=7,0"), "#SECR"));

  const struct {
    const char *what;
    std::string line;
  } bad[] = {
      {"a point off the curve", "AT#SECK=" + xy.substr(0, 127) + (xy.back() == '0' ? "1" : "0")},
      {"an odd length", "AT#SECK=" + xy.substr(1)},
      {"not hexadecimal", "AT#SECK=ZZ"},
      {"too long", "AT#SECK=" + xy + "00"},
      {"an item id of more than five digits", "AT#SECK=" + xy + ",123456"},
      {"an item id of the store's own", "AT#SECK=" + xy + ",2"},
      {"#SECEW refuses E", "AT#SECEW=8,0,WNE," + enc},
      {"#SECEW of data not a block multiple", "AT#SECEW=8,0,WN,0011"},
  };
  for (const auto &b : bad) {
    r = at(b.line);
    EXPECT_TRUE(error(r)) << b.what << ": " << r;
    EXPECT_EQ("-", value(r, "#SECK")) << b.what;
  }
  // With an item id the secret is stored (restricted: never read out); a
  // second time the item exists: ERROR, and the session key agreed stays.
  r = at("AT#SECK=" + xy + ",50");
  EXPECT_TRUE(ok(r)) << r;
  EXPECT_EQ("-", value(r, "#SECK")) << "no line";
  EXPECT_TRUE(error(at("AT#SECR=50")));
  EXPECT_TRUE(error(at("AT#SECK=" + xy + ",50")));
  EXPECT_TRUE(ok(at("AT#SECEW=8,0,WN," + enc)));
  EXPECT_EQ(upper(plain), value(at("AT#SECR=8,0"), "#SECR"));
  // The stored secret is the session key: as an item key it decrypts what
  // openssl encrypted under it (#SECCK of data || SHA-256 || padding).
  std::string data = "secure item check";
  write_host(tmp_.path() + "/d.bin", data);
  run("(cat " + tmp_.path() + "/d.bin; openssl dgst -sha256 -binary " + tmp_.path() +
      "/d.bin) | openssl enc -aes-256-cbc -K " + secret + " -iv 00000000000000000000000000000000 -out " + tmp_.path() +
      "/f.bin");
  const std::string f = read_host(tmp_.path() + "/f.bin");
  pty_->command("AT#SECT=" + std::to_string(f.size()) + "\r", "> ");
  pty_->clear();
  pty_->send(f);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pty_->got().find("\r\nOK\r\n") == std::string::npos && std::chrono::steady_clock::now() < end)
    pty_->drain(20);
  EXPECT_TRUE(ok(at("AT#SECCK=/sect_data.der,50")));
}

TEST_F(SecureAt, ItemsAcrossARestartAndADamagedRecord) {
  std::string r = at("AT#SECW=5,0,WN,0A0B");
  EXPECT_EQ("0A0B", value(r, "#SECW")) << r;
  EXPECT_TRUE(ok(r)) << r;
  EXPECT_EQ("0A0B", value(at("AT#SECR=5,0"), "#SECR"));
  // Staged items and a restricted one.
  EXPECT_TRUE(ok(at("AT#SECW=9,,WN,CAFEBABE")));
  EXPECT_TRUE(ok(at("AT#SECW=10,,WN,5151")));
  EXPECT_TRUE(ok(at("AT#SECW=6,,WNA,1122")));
  EXPECT_TRUE(error(at("AT#SECR=6"))) << "a restricted item stays inside";
  EXPECT_EQ("CAFEBABE", value(at("AT#SECR=9"), "#SECR"));
  // Overwrite and delete.
  EXPECT_TRUE(ok(at("AT#SECW=10,,W,6161")));
  EXPECT_EQ("6161", value(at("AT#SECR=10"), "#SECR"));
  EXPECT_TRUE(ok(at("AT#SECD=5,0")));
  EXPECT_TRUE(error(at("AT#SECR=5,0")));
  EXPECT_TRUE(ok(at("AT#SECD=5,0"))) << "deleting what is gone is OK";
  r = at("AT#SECM?");
  EXPECT_NE(std::string::npos, r.find("#SECM: 0")) << r;
  EXPECT_TRUE(ok(r));

  struct Line {
    const char *line, *want;  // want: "ERROR", or a line the answer holds
  };
  const Line table[] = {
      {"AT#SECW=?", "#SECW: (3-65535),(0-11),(\"A\",\"C\",\"E\",\"N\",\"R\",\"T\",\"W\"),512"},
      {"AT#SECEW=?", "#SECEW: (3-65535),(0-11),(\"A\",\"C\",\"N\",\"R\",\"W\"),512"},
      {"AT#SECR=?", "#SECR: (3-65535),(0-11)"},
      {"AT#SECD=?", "#SECD: (3-65535),(0-11)"},
      {"AT#SECM=?", "#SECM: (1-4)"},
      {"AT#SECW?", "ERROR"},
      {"AT#SECW", "ERROR"},
      {"AT#SECW=2,0,WN,00", "ERROR"},       // ids 1 and 2 are the store's
      {"AT#SECW=65536,0,WN,00", "ERROR"},
      {"AT#SECW=5,12,WN,00", "ERROR"},      // no list 12
      {"AT#SECW=5,0,WX,00", "ERROR"},       // not a letter of the command
      {"AT#SECW=5,0,,00", "ERROR"},
      {"AT#SECW=5,0,WN,0", "ERROR"},        // odd length
      {"AT#SECW=5,0,WN,0G", "ERROR"},
      {"AT#SECW=5,0", "ERROR"},
      {"AT#SECW=5,0,WN", "ERROR"},          // the data file (#SECT) is not built
      {"AT#SECW=9,,WN,00", "ERROR"},        // exists
      {"AT#SECW=11,,W,00", "ERROR"},        // does not exist
      {"AT#SECW=6,,W,00", "ERROR"},         // restricted without A
      {"AT#SECR=9,12", "ERROR"},
      {"AT#SECR=9,1,2", "ERROR"},
      {"AT#SECEW=12,0,WN,00112233445566778899AABBCCDDEEFF", "ERROR"},  // no session key yet
      {"AT#SECM=2", "ERROR"},               // stage 1 required
      {"AT#SECM=5", "ERROR"},
  };
  for (const Line &l : table) {
    r = at(l.line);
    if (std::string(l.want) == "ERROR") {
      EXPECT_TRUE(error(r)) << l.line << ": " << r;
    } else {
      EXPECT_NE(std::string::npos, r.find(l.want)) << l.line << ": " << r;
      EXPECT_TRUE(ok(r)) << l.line << ": " << r;
    }
  }

  // Restart: the staged items stay; the files hold no plain data.
  down();
  const auto ls = fsput({"ls", "/SDA/TSD"});
  EXPECT_EQ(0, ls.code) << ls.err;
  for (const char *name : {"1", "6", "9", "10"}) EXPECT_NE(std::string::npos, ls.out.find(name)) << ls.out;
  ASSERT_EQ(0, fsput({"get", "/SDA/TSD/9", tmp_.path() + "/9.bin"}).code);
  std::string rec = read_host(tmp_.path() + "/9.bin");
  EXPECT_EQ(40u + 16 + 40, rec.size()) << "header, one padded block and the version trailer";
  EXPECT_EQ(std::string::npos, rec.find("\xCA\xFE\xBA\xBE")) << "sealed";
  boot();
  EXPECT_EQ("CAFEBABE", value(at("AT#SECR=9"), "#SECR"));
  EXPECT_EQ("6161", value(at("AT#SECR=10"), "#SECR"));
  EXPECT_TRUE(error(at("AT#SECR=5,0"))) << "list 0 is kept in memory only";

  // One byte changed in a record: it is left out at load, the rest stays.
  down();
  rec[50] ^= 0x01;
  write_host(tmp_.path() + "/9.bad", rec);
  ASSERT_EQ(0, fsput({"put", tmp_.path() + "/9.bad", "/SDA/TSD/9"}).code);
  boot();
  EXPECT_TRUE(error(at("AT#SECR=9")));
  EXPECT_EQ("6161", value(at("AT#SECR=10"), "#SECR"));
  EXPECT_TRUE(ok(at("AT")));

  // A key record cut short: the store stays unavailable and the record is
  // left as it is (a new key would lose every item).
  down();
  write_host(tmp_.path() + "/1.short", std::string(55, '\x11'));
  ASSERT_EQ(0, fsput({"put", tmp_.path() + "/1.short", "/SDA/TSD/1"}).code);
  boot();
  EXPECT_TRUE(error(at("AT#SECR=10")));
  EXPECT_TRUE(error(at("AT#SECW=20,,WN,00")));
  down();
  ASSERT_EQ(0, fsput({"get", "/SDA/TSD/1", tmp_.path() + "/1.after"}).code);
  EXPECT_EQ(std::string(55, '\x11'), read_host(tmp_.path() + "/1.after"));
}

// Uploads bytes with #SECT: the final answer.
std::string upload(HostPty &pty, const std::string &bytes) {
  pty.command("AT#SECT=" + std::to_string(bytes.size()) + "\r", "> ");
  pty.clear();
  pty.send(bytes);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pty.got().find("\r\nOK\r\n") == std::string::npos && pty.got().find("ERROR") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    pty.drain(20);
  return pty.got();
}

TEST_F(SecureAt, SecckChecksAnUploadedFileAgainstAStoredKey) {
  // The key as a restricted item: it stays inside Quillon.
  const std::string key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
  EXPECT_TRUE(ok(at("AT#SECW=21,,WNA," + key)));
  EXPECT_TRUE(error(at("AT#SECR=21")));
  EXPECT_TRUE(ok(at("AT#SECW=22,,WN,000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f")));
  // data || SHA-256(data), encrypted by openssl with its padding.
  std::string data;
  for (int k = 0; k < 100; k++) data += (char)(k * 7);
  write_host(tmp_.path() + "/data.bin", data);
  run("(cat " + tmp_.path() + "/data.bin; openssl dgst -sha256 -binary " + tmp_.path() + "/data.bin) | openssl enc -aes-256-cbc -K " +
      key + " -iv 00000000000000000000000000000000 -out " + tmp_.path() + "/file.bin");
  const std::string file = read_host(tmp_.path() + "/file.bin");
  ASSERT_EQ(144u, file.size());

  std::string r = upload(*pty_, file);
  EXPECT_TRUE(ok(r)) << r;
  r = at("AT#SECT?");
  EXPECT_NE(std::string::npos, r.find("#SECT: 144")) << r;
  EXPECT_TRUE(ok(at("AT#SECCK=\"/sect_data.der\",21")));
  EXPECT_EQ("sect_data.der", value(at("AT#SECCK?"), "#SECCK"));
  EXPECT_TRUE(error(at("AT#SECCK=/sect_data.der,22"))) << "another key";
  EXPECT_TRUE(error(at("AT#SECCK=/sect_data.der,23"))) << "no such item";
  // One byte changed anywhere: the check fails.
  for (size_t at_byte : {size_t{5}, size_t{100}, size_t{143}}) {
    std::string bad = file;
    bad[at_byte] ^= 0x01;
    EXPECT_TRUE(ok(upload(*pty_, bad)));
    EXPECT_TRUE(error(at("AT#SECCK=/sect_data.der,21"))) << at_byte;
  }
  // The name is kept whatever the check gives.
  EXPECT_TRUE(error(at("AT#SECCK=/a/b.bin,7")));
  EXPECT_EQ("b.bin", value(at("AT#SECCK?"), "#SECCK"));
  for (const char *line : {"AT#SECCK=\"/a/b\".bin,7", "AT#SECCK=,7", "AT#SECCK=/x,2", "AT#SECCK=/x,123456", "AT#SECCK=/x"})
    EXPECT_TRUE(error(at(line))) << line;
  EXPECT_TRUE(ok(at("AT+CMEE=1")));
  r = at("AT#SECT=abc");
  EXPECT_NE(std::string::npos, r.find("+CME ERROR: 4")) << r;
  EXPECT_NE(std::string::npos, at("AT#SECCK=?").find("#SECCK: (64),(3-65535)"));
  // #SECP: no session key yet, a wrong IV length: CME error 4; the
  // personalisation is not in the image yet: ERROR, the file stays.
  EXPECT_NE(std::string::npos, at("AT#SECP=00112233445566778899AABBCCDDEEFF").find("+CME ERROR: 4"));
  EXPECT_NE(std::string::npos, at("AT#SECP?").find("+CME ERROR: 4"));
  EXPECT_TRUE(ok(at("AT#SECP=?")));
  r = at("AT#SECP");
  EXPECT_TRUE(error(r)) << r;
  EXPECT_NE(std::string::npos, at("AT#SECT?").find("#SECT: 144")) << "the file stays";
    // #SECW without data takes the uploaded file.
  r = upload(*pty_, "hello");
  EXPECT_TRUE(ok(r)) << r;
  r = at("AT#SECW=30,,WN");
  EXPECT_EQ("68656C6C6F", value(r, "#SECW")) << r;
  EXPECT_EQ("68656C6C6F", value(at("AT#SECR=30"), "#SECR"));
  // A file of 256 bytes is an item; one of 257 is refused.
  for (const size_t n : {size_t{256}, size_t{257}}) {
    r = upload(*pty_, std::string(n, 'z'));
    EXPECT_TRUE(ok(r)) << r;
    r = at("AT#SECW=" + std::to_string(31 + n - 256) + ",,WN");
    EXPECT_EQ(n == 256, ok(r)) << n << r;
  }
}

TEST_F(SecureAt, StagesSealAndDrop) {
  std::string r = at("AT#SECM?");
  EXPECT_NE(std::string::npos, r.find("#SECM: 0")) << r;
  EXPECT_TRUE(ok(at("AT#SECW=40,,WN,0404")));
  EXPECT_TRUE(ok(at("AT#SECM=1")));
  r = at("AT#SECM?");
  EXPECT_NE(std::string::npos, r.find("#SECM: 1")) << r;
  EXPECT_TRUE(error(at("AT#SECM=1"))) << "stage 0 is sealed";
  // Stage 1: new items and new versions go to its list; the sealed ones stay.
  EXPECT_TRUE(ok(at("AT#SECW=41,,WN,4141")));
  EXPECT_TRUE(ok(at("AT#SECW=40,,W,4040")));
  EXPECT_EQ("4040", value(at("AT#SECR=40"), "#SECR"));
  EXPECT_TRUE(error(at("AT#SECW=5,1,WN,00"))) << "lists 1..11 only at stage 0";
  EXPECT_TRUE(ok(at("AT#SECW=5,0,WN,00"))) << "list 0 always";
  EXPECT_TRUE(ok(at("AT#SECD=40")));
  EXPECT_EQ("0404", value(at("AT#SECR=40"), "#SECR")) << "the sealed version shows again";
  EXPECT_TRUE(error(at("AT#SECD=40"))) << "a sealed item stays";

  down();
  const auto ls = fsput({"ls", "/SDA/CSD"});
  EXPECT_NE(std::string::npos, ls.out.find("41")) << ls.out;
  // A file shorter than a record in stage 2's folder: skipped at load,
  // removed with the rest when stage 2 is dropped.
  write_host(tmp_.path() + "/50.short", std::string(55, '\x50'));
  ASSERT_EQ(0, fsput({"mkdir", "/SDA/OSD", "put", tmp_.path() + "/50.short", "/SDA/OSD/50"}).code);
  boot();
  r = at("AT#SECM?");
  EXPECT_NE(std::string::npos, r.find("#SECM: 1")) << "the stage survives a restart: " << r;
  EXPECT_EQ("4141", value(at("AT#SECR=41"), "#SECR"));
  // Dropping stage 1 loses what it held.
  EXPECT_TRUE(ok(at("AT#SECM=2")));
  EXPECT_TRUE(error(at("AT#SECR=41")));
  EXPECT_NE(std::string::npos, at("AT#SECM?").find("#SECM: 1"));
  // Sealing stage 1 moves to stage 2.
  EXPECT_TRUE(ok(at("AT#SECW=42,,WN,4242")));
  EXPECT_TRUE(ok(at("AT#SECM=3")));
  EXPECT_NE(std::string::npos, at("AT#SECM?").find("#SECM: 2"));
  EXPECT_EQ("4242", value(at("AT#SECR=42"), "#SECR"));
  EXPECT_EQ("0404", value(at("AT#SECR=40"), "#SECR"));
  EXPECT_TRUE(ok(at("AT#SECW=43,,WN,4343")));
  EXPECT_TRUE(error(at("AT#SECR=50"))) << "not a record";
  EXPECT_TRUE(ok(at("AT#SECM=4")));
  EXPECT_TRUE(error(at("AT#SECR=43")));
  EXPECT_EQ("4242", value(at("AT#SECR=42"), "#SECR"));
  EXPECT_TRUE(error(at("AT#SECM=3")));
  down();
  const auto dropped = fsput({"ls", "/SDA/OSD"});
  EXPECT_EQ(0, dropped.code) << dropped.err;
  for (const char *name : {"43", "50"}) EXPECT_EQ(std::string::npos, dropped.out.find(name)) << dropped.out;
}


// Records that a build of the format before filed (no version, their tags
// not covering their list), with the device key they were sealed under:
// staged items 9 (CAFEBABE) and 6 (restricted, 1122), item 5 of list 1
// (0A0B0C) and item 7 of list 2 (77).
const char *const kLegacyFiles[][2] = {{"TSD_1", "/SDA/TSD/1"},   {"TSD_6", "/SDA/TSD/6"}, {"TSD_9", "/SDA/TSD/9"},
                                       {"USD1_5", "/SDA/USD1/5"}, {"USD2_7", "/SDA/USD2/7"}};

TEST_F(SecureAt, RecordsOfTheFormatBeforeAreReadAndFiledAgainBound) {
  down();
  run("rm -rf " + state_ + " && mkdir -p " + state_ + "/secure && cp " SECURE_LEGACY_DIR "/km_hw.key " + state_ +
      "/secure/");
  ASSERT_EQ(0, fsput({"mkdir", "/SDA/TSD", "mkdir", "/SDA/USD1", "mkdir", "/SDA/USD2"}).code);
  for (const auto &f : kLegacyFiles) ASSERT_EQ(0, fsput({"put", SECURE_LEGACY_DIR "/" + std::string(f[0]), f[1]}).code);
  boot();
  EXPECT_EQ("CAFEBABE", value(at("AT#SECR=9"), "#SECR")) << img_->console_log();
  EXPECT_EQ("0A0B0C", value(at("AT#SECR=5,1"), "#SECR"));
  EXPECT_EQ("77", value(at("AT#SECR=7,2"), "#SECR"));
  EXPECT_TRUE(error(at("AT#SECR=6"))) << "still restricted";
  EXPECT_TRUE(ok(at("AT#SECW=6,,WA,3344"))) << "and still written with A";
  EXPECT_FALSE(has(img_->console_log(), "refused")) << img_->console_log();
  // Filed again bound, they read the same after a restart; the key record
  // stays as it was.
  down();
  for (const char *p : {"/SDA/TSD/9", "/SDA/USD1/5", "/SDA/TSD/1"})
    ASSERT_EQ(0, fsput({"get", p, tmp_.path() + "/now.bin"}).code) << p;
  EXPECT_EQ(read_host(SECURE_LEGACY_DIR "/TSD_1"), read_host(tmp_.path() + "/now.bin"));
  ASSERT_EQ(0, fsput({"get", "/SDA/TSD/9", tmp_.path() + "/9.bin"}).code);
  EXPECT_EQ(40u + 16 + 40, read_host(tmp_.path() + "/9.bin").size());
  // The record of the format before put back is an older copy.
  ASSERT_EQ(0, fsput({"put", SECURE_LEGACY_DIR "/USD1_5", "/SDA/USD1/5"}).code);
  boot();
  EXPECT_EQ("CAFEBABE", value(at("AT#SECR=9"), "#SECR"));
  EXPECT_EQ("77", value(at("AT#SECR=7,2"), "#SECR"));
  EXPECT_TRUE(error(at("AT#SECR=5,1")));
  EXPECT_TRUE(has(img_->console_log(), "secure store: /SDA/USD1/5 refused: an older copy (a record without a version)"))
      << img_->console_log();
}

TEST_F(SecureAt, ACopyFromAnotherListOrAnOlderCopyIsRefused) {
  EXPECT_TRUE(ok(at("AT#SECW=9,,WN,AA01")));
  EXPECT_TRUE(ok(at("AT#SECW=9,1,WN,BB01")));
  EXPECT_TRUE(ok(at("AT#SECW=10,,WN,1010")));
  EXPECT_TRUE(ok(at("AT#SECW=11,,WN,1111")));
  down();
  const std::string t = tmp_.path();
  ASSERT_EQ(0, fsput({"get", "/SDA/TSD/9", t + "/9.v1", "get", "/SDA/TSD/10", t + "/10.v1"}).code);
  boot();
  EXPECT_TRUE(ok(at("AT#SECW=9,,W,AA02")));
  EXPECT_TRUE(ok(at("AT#SECD=10")));
  down();
  ASSERT_EQ(0, fsput({"get", "/SDA/TSD/9", t + "/9.v2", "get", "/SDA/TSD/11", t + "/11.v1"}).code);
  // The normal world's moves: the newest TSD/9 copied over USD1/9, TSD/11
  // into USD2 (a list it never had), the first TSD/9 put back, and the
  // deleted TSD/10 put back (its delete is finished again).
  ASSERT_EQ(0, fsput({"put", t + "/9.v2", "/SDA/USD1/9", "mkdir", "/SDA/USD2", "put", t + "/11.v1", "/SDA/USD2/11",
                      "put", t + "/9.v1", "/SDA/TSD/9", "put", t + "/10.v1", "/SDA/TSD/10"})
                   .code);
  boot();
  EXPECT_TRUE(ok(at("AT+CMEE=1")));
  for (const char *line : {"AT#SECR=9", "AT#SECR=9,1", "AT#SECR=11,2"})
    EXPECT_TRUE(has(at(line), "+CME ERROR: 23")) << line;
  std::string r = at("AT#SECR=10");
  EXPECT_TRUE(error(r) && !has(r, "+CME ERROR: 23")) << "deleted, not refused: " << r;
  EXPECT_EQ("1111", value(at("AT#SECR=11"), "#SECR")) << "the original stays";
  const std::string console = img_->console_log();
  for (const char *line : {"secure store: /SDA/TSD/9 refused: an older copy (version 1, kept 2)",
                           "secure store: /SDA/USD1/9 refused: a record of list TSD",
                           "secure store: /SDA/USD2/11 refused: a record of list TSD",
                           "secure store: /SDA/TSD/10 removed: its item was deleted"})
    EXPECT_TRUE(has(console, line)) << line << "\n" << console;
  // A refused record goes with its item; another is written anew over it.
  EXPECT_TRUE(ok(at("AT#SECD=11,2")));
  r = at("AT#SECR=11,2");
  EXPECT_TRUE(error(r) && !has(r, "+CME ERROR: 23")) << "gone, not refused: " << r;
  EXPECT_TRUE(error(at("AT#SECW=9,,W,AA03"))) << "not served, not overwritten";
  EXPECT_TRUE(ok(at("AT#SECW=9,,WN,AA03")));
  EXPECT_EQ("AA03", value(at("AT#SECR=9"), "#SECR"));
  down();
  boot();
  EXPECT_EQ("AA03", value(at("AT#SECR=9"), "#SECR"));

  // Quillon's trusted storage (the version table) taken away: every record
  // is refused, and stays refused when the table is made anew.
  down();
  const auto ls = fsput({"ls", "/persist/data"});
  ASSERT_EQ(0, ls.code) << ls.err;
  const std::string folder = "/persist/data/" + ls.out.substr(ls.out.rfind(' ') + 1, ls.out.find('\n') - ls.out.rfind(' ') - 1);
  const auto files = fsput({"ls", folder});
  ASSERT_EQ(0, files.code) << folder << ": " << files.err;
  std::vector<std::string> rm;
  for (size_t at = 0; at < files.out.size();) {
    const size_t end = files.out.find('\n', at), name = files.out.rfind(' ', end);
    rm.insert(rm.end(), {"rm", folder + "/" + files.out.substr(name + 1, end - name - 1)});
    at = end + 1;
  }
  rm.insert(rm.end(), {"rm", folder});
  ASSERT_EQ(0, fsput(rm).code);
  boot();
  EXPECT_TRUE(ok(at("AT+CMEE=1")));
  EXPECT_TRUE(has(at("AT#SECR=9"), "+CME ERROR: 23"));
  EXPECT_TRUE(has(img_->console_log(), "secure store: /SDA/TSD/9 refused: the version table is missing"));
  down();
  boot();
  EXPECT_TRUE(ok(at("AT+CMEE=1")));
  EXPECT_TRUE(has(at("AT#SECR=9"), "+CME ERROR: 23")) << "still refused";
  EXPECT_TRUE(has(img_->console_log(), "secure store: /SDA/TSD/9 refused: an older copy (version 3, kept 4)"))
      << img_->console_log();
  EXPECT_TRUE(ok(at("AT#SECW=9,,WN,AA04")));
  EXPECT_EQ("AA04", value(at("AT#SECR=9"), "#SECR"));
}

// ---- power cuts inside a write ------------------------------------------------------------

constexpr int kCutExit = 75;  // the run's exit at a power cut

int env_int(const char *name, int fallback) {
  const char *e = std::getenv(name);
  return e && *e ? std::atoi(e) : fallback;
}

std::string random_hex(size_t bytes, unsigned seed) {
  static const char *d = "0123456789ABCDEF";
  std::mt19937 g(seed);
  std::string s;
  for (size_t i = 0; i < bytes; i++) {
    const unsigned v = g() & 0xFF;
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

long nand_ops(ImageProcess &img) {
  const std::string info = img.command("nand info");
  return testsupport::json_number(info, "programs") + testsupport::json_number(info, "erases");
}

// A booted image on a state folder with its AT port.
struct Booted {
  std::unique_ptr<ImageProcess> img;
  std::unique_ptr<HostPty> pty;
  explicit Booted(const std::string &state) {
    img = std::make_unique<ImageProcess>(std::vector<std::string>{"--state", state});
    if (!img->wait_status("\"all_groups_done\":true", 30000)) return;
    pty = std::make_unique<HostPty>(testsupport::json_string(img->command("uart 1 info"), "host"));
    if (!pty->ok() || !testsupport::at_ready(*pty)) pty.reset();
  }
  bool ok() const { return pty != nullptr; }
  std::string at(const std::string &line) { return pty->command_final(line + "\r"); }
  int down() {
    pty.reset();
    img->command("shutdown");
    return img->wait_exit(30000);
  }
};

// The write a campaign cuts, on the staged list: item 9 overwritten by
// another value, created or deleted (at stage 0); stage 0 sealed (#SECM=1,
// items 9 and 10 in it); item 9 sealed at stage 0 written again at stage 1
// ("staged": the new version goes to stage 1's list); stage 1 dropped
// (#SECM=2: its item 41 and its version of 9 go, the sealed 9 shows again).
// The state a boot reads is the stage (where the step can move it) and the
// step's items, "" for no item.
struct Step {
  std::string name;
  std::vector<std::string> setup;  // AT lines that make the state before
  std::string line;                // the step
  bool stage = false;              // the state holds the stage
  std::vector<int> items;          // and these staged items
  std::string before, after;       // the state before and after the step
};

std::string state_text(bool stage, int stage_now, const std::vector<std::pair<int, std::string>> &items) {
  std::string s = stage ? "stage " + std::to_string(stage_now) : std::string();
  for (const auto &[id, v] : items) s += (s.empty() ? "" : ", ") + std::to_string(id) + "=" + (v.empty() ? "-" : v);
  return s;
}

Step step_of(const std::string &name, unsigned seed) {
  const std::string a = random_hex(32, seed), b = random_hex(48, seed + 1), c = random_hex(16, seed + 2);
  const std::string w9a = "AT#SECW=9,,WN," + a;
  if (name == "create") return {name, {}, "AT#SECW=9,,WN," + b, false, {9}, "9=-", "9=" + b};
  if (name == "delete") return {name, {w9a}, "AT#SECD=9", false, {9}, "9=" + a, "9=-"};
  if (name == "seal")
    return {name, {w9a, "AT#SECW=10,,WN," + c}, "AT#SECM=1", true, {9, 10},
            state_text(true, 0, {{9, a}, {10, c}}), state_text(true, 1, {{9, a}, {10, c}})};
  if (name == "staged")
    return {name, {w9a, "AT#SECM=1"}, "AT#SECW=9,,W," + b, true, {9}, state_text(true, 1, {{9, a}}),
            state_text(true, 1, {{9, b}})};
  if (name == "drop")
    return {name, {w9a, "AT#SECM=1", "AT#SECW=9,,W," + b, "AT#SECW=41,,WN," + c}, "AT#SECM=2", true, {9, 41},
            state_text(true, 1, {{9, b}, {41, c}}), state_text(true, 1, {{9, a}, {41, ""}})};
  return {"overwrite", {w9a}, "AT#SECW=9,,W," + b, false, {9}, "9=" + a, "9=" + b};
}

// The step's state folder before it, and what it takes.
struct Prepared {
  Step step;
  std::string base;  // the state folder before the step
  long ops = -1;     // the flash operations the step takes
  long page = 0;     // octets of a page and its spare area
  std::string trouble;
};

struct CutPoint {
  long cut = 0;
  long torn = 0;
  uint32_t noise = 0;  // the torn page's noise seed (0: a clean prefix)
  int exit = -1;
  std::string value, trouble, console;  // value: the state the next boot reads
};

// What an item reads as: its value, "" when there is none, "refused".
std::string read_item(Booted &b, int id) {
  const std::string r = b.at("AT#SECR=" + std::to_string(id));
  if (has(r, "#SECR: ")) return value(r, "#SECR");
  return has(r, "+CME ERROR: 23") ? "refused" : "";
}

// The step's state as a boot reads it (state_text).
std::string read_state(Booted &b, const Step &step) {
  int stage = -1;
  if (step.stage) {
    const std::string r = b.at("AT#SECM?");
    const size_t at = r.find("#SECM: ");
    if (at != std::string::npos) stage = std::atoi(r.c_str() + at + 7);
  }
  std::vector<std::pair<int, std::string>> items;
  for (int id : step.items) items.emplace_back(id, read_item(b, id));
  return state_text(step.stage, stage, items);
}

Prepared prepare_step(const std::string &dir, const Step &step) {
  Prepared o;
  o.step = step;
  o.base = dir + "/base";
  {
    Booted b(o.base);
    if (!b.ok() || !has(b.at("AT+CMEE=1"), "OK")) {
      o.trouble = "no boot";
      return o;
    }
    for (const std::string &line : step.setup)
      if (!has(b.at(line), "\r\nOK\r\n")) {
        o.trouble = line + " failed";
        return o;
      }
    if (read_state(b, step) != step.before) o.trouble = "the state before reads " + read_state(b, step);
    if (b.down() != 0) o.trouble = "no clean shutdown";
    if (!o.trouble.empty()) return o;
  }
  // Measured once without a cut, on a copy.
  const std::string probe = dir + "/probe";
  run("cp -a --sparse=always " + o.base + " " + probe);
  Booted b(probe);
  if (!b.ok()) {
    o.trouble = "no boot";
    return o;
  }
  const std::string info = b.img->command("nand info");
  o.page = testsupport::json_number(info, "page_size") + testsupport::json_number(info, "spare_size");
  const long before = nand_ops(*b.img);
  if (!has(b.at(step.line), "\r\nOK\r\n")) o.trouble = step.line + " failed";
  o.ops = nand_ops(*b.img) - before;
  if (o.trouble.empty() && read_state(b, step) != step.after)
    o.trouble = "the state after reads " + read_state(b, step);
  b.down();
  run("rm -rf " + probe);
  return o;
}

// One cut: a copy of the base, the power cut after `cut` flash operations
// of the step (the last program tearing `torn` octets, arbitrary bits
// after them from `noise` when it is not 0), then the state as the next
// boot reads it.
CutPoint run_cut(const Prepared &o, const std::string &dir, long cut, long torn, uint32_t noise) {
  CutPoint pt;
  pt.cut = cut;
  pt.torn = torn;
  pt.noise = noise;
  run("rm -rf " + dir + " && cp -a --sparse=always " + o.base + " " + dir);
  {
    Booted b(dir);
    if (!b.ok()) {
      pt.trouble = "no boot before the cut";
      return pt;
    }
    b.img->command("nand cut " + std::to_string(cut) + " " + std::to_string(torn) + " " + std::to_string(noise));
    b.pty->clear();
    b.pty->send(o.step.line + "\r");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end && !has(b.pty->got(), "\r\nOK\r\n") &&
           !has(b.pty->got(), "ERROR") && b.img->wait_exit(20) < 0)
      b.pty->drain(20);
    if (has(b.pty->got(), "ERROR")) pt.trouble = o.step.line + " answered " + b.pty->got();
    if (has(b.pty->got(), "\r\nOK\r\n")) {
      b.img->command("nand cut off");
      b.img->command("shutdown");
    }
    pt.exit = b.img->wait_exit(30000);
    b.pty.reset();
  }
  Booted b(dir);
  if (!b.ok() || !has(b.at("AT+CMEE=1"), "OK")) {
    pt.trouble = "no boot after the cut";
    return pt;
  }
  pt.value = read_state(b, o.step);
  pt.console = b.img->console_log();
  b.down();
  return pt;
}

// A point of a campaign: the cut, the torn octets, the noise seed.
struct Cut {
  long cut, torn;
  uint32_t noise;
};

// `n` cuts over the step's operations (spread: 0 to all of them; else each
// in turn from 0 when there are more cuts than operations, so that every
// one is cut, and spread when there are fewer), each torn at a random
// length over a page and its spare, every other one with noise.
std::vector<Cut> cuts_of(const Prepared &o, long n, bool spread, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<Cut> pts;
  spread = spread || n <= o.ops;
  for (long i = 0; i < n; i++) {
    const long torn = (long)(g() % (o.page + 1));
    const uint32_t noise = i % 2 ? g() | 1 : 0;
    pts.push_back({spread ? i * o.ops / std::max(1L, n - 1) : i % (o.ops + 1), torn, noise});
  }
  return pts;
}

// Runs the points `jobs` at a time, each job in its own folder.
std::vector<CutPoint> run_cuts(const Prepared &o, const std::string &dir, const std::vector<Cut> &pts, int jobs) {
  std::vector<CutPoint> done(pts.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; j++)
    workers.emplace_back([&, j] {
      const std::string mine = dir + "/point" + std::to_string(j);
      for (size_t i; (i = next++) < pts.size();) done[i] = run_cut(o, mine, pts[i].cut, pts[i].torn, pts[i].noise);
      run("rm -rf " + mine);
    });
  for (auto &w : workers) w.join();
  return done;
}

// What is wrong with a point: "" when the state is as before or as after
// the step, and no record was refused.
std::string judge(const Prepared &o, const CutPoint &pt) {
  if (!pt.trouble.empty()) return pt.trouble;
  if (pt.exit != kCutExit && pt.exit != 0) return "exit " + std::to_string(pt.exit);
  if (pt.value != o.step.before && pt.value != o.step.after)
    return "neither the state before (" + o.step.before + ") nor after (" + o.step.after + "): " + pt.value;
  if (has(pt.console, "secure store:") && has(pt.console, "refused")) return "a record refused:\n" + pt.console;
  return "";
}

// Cut at points spread over each step's flash operations (the power going
// after 0 .. all of them), each with a random torn length from 0 to a page
// and its spare (every other one with arbitrary bits after it): the state
// is as before the step or as after it (after an overwrite the old value
// or the new, never none; a seal or a drop whole or not at all), and
// nothing is refused. SECURE_CUT_POINTS sets how many points the overwrite
// gets (default 8; the other steps half as many);
// scripts/power-loss.d/secure_store runs the long campaign.
TEST(SecureStorePowerCut, WritesLeaveTheValueBeforeOrAfterAtEveryCut) {
  const long points = std::max(2, env_int("SECURE_CUT_POINTS", 8));
  for (const char *name : {"overwrite", "create", "delete", "seal", "staged", "drop"}) {
    TempDir tmp("secure_cut_");
    const Prepared o = prepare_step(tmp.path(), step_of(name, 7));
    ASSERT_TRUE(o.trouble.empty()) << name << ": " << o.trouble;
    ASSERT_GT(o.ops, 0) << name;
    const long n = std::string(name) == "overwrite" ? points : std::max(2L, points / 2);
    const auto done = run_cuts(o, tmp.path(), cuts_of(o, n, true, 11), std::max(1, env_int("SECURE_CUT_JOBS", 4)));
    int before_seen = 0, after_seen = 0, cuts = 0;
    for (const CutPoint &pt : done) {
      EXPECT_EQ("", judge(o, pt)) << name << ": cut after " << pt.cut << " of " << o.ops << ", " << pt.torn
                                  << " octets torn, noise " << pt.noise;
      before_seen += pt.value == o.step.before;
      after_seen += pt.value == o.step.after;
      cuts += pt.exit == kCutExit;
    }
    std::printf("secure store power cut, %s: %ld points over %ld flash operations: %d before, %d after\n", name, n,
                o.ops, before_seen, after_seen);
    EXPECT_GE(cuts, n / 2) << name << ": the cuts did not come inside the step";
    EXPECT_GT(before_seen, 0) << name;
    EXPECT_GT(after_seen, 0) << name;
  }
}

// The long campaign (scripts/power-loss.d/secure_store): for each step of
// SECURE_STORE_POWER_LOSS_STEPS (default all: overwrite, create, delete,
// seal, staged, drop), every cut point of it in turn (spread over them when
// the count is below the step's operations), each time with a random torn
// length (every other one with noise after it), until
// SECURE_STORE_POWER_LOSS_COUNT points (default 200) have run,
// SECURE_STORE_POWER_LOSS_JOBS at a time; SECURE_STORE_POWER_LOSS_SEED
// sets the values and tears. A failing point is printed with its cut and
// tear and run again into a folder kept under SECURE_STORE_POWER_LOSS_KEEP
// (default /tmp).
TEST(SecureStorePowerCut, DISABLED_Campaign) {
  const long count = std::max(1, env_int("SECURE_STORE_POWER_LOSS_COUNT", 200));
  const unsigned seed = (unsigned)env_int("SECURE_STORE_POWER_LOSS_SEED", (int)std::time(nullptr));
  const char *steps_env = std::getenv("SECURE_STORE_POWER_LOSS_STEPS");
  std::string steps = steps_env && *steps_env ? steps_env : "overwrite,create,delete,seal,staged,drop";
  const char *keep_env = std::getenv("SECURE_STORE_POWER_LOSS_KEEP");
  const std::string keep = keep_env && *keep_env ? keep_env : "/tmp";
  long total = 0, failures = 0;
  for (size_t at = 0; at < steps.size();) {
    const size_t comma = std::min(steps.find(',', at), steps.size());
    const std::string name = steps.substr(at, comma - at);
    at = comma + 1;
    TempDir tmp("secure_campaign_");
    const Prepared o = prepare_step(tmp.path(), step_of(name, seed));
    if (!o.trouble.empty() || o.ops <= 0) {
      ADD_FAILURE() << name << ": " << o.trouble;
      failures++;
      continue;
    }
    const auto done =
        run_cuts(o, tmp.path(), cuts_of(o, count, false, seed), std::max(1, env_int("SECURE_STORE_POWER_LOSS_JOBS", 4)));
    long failed = 0, before_seen = 0, after_seen = 0;
    for (const CutPoint &pt : done) {
      before_seen += pt.value == o.step.before;
      after_seen += pt.value == o.step.after;
      const std::string why = judge(o, pt);
      if (why.empty()) continue;
      failed++;
      const std::string kept = keep + "/secure_store_cut_" + o.step.name + "_" + std::to_string(seed) + "_" +
                               std::to_string(pt.cut) + "_" + std::to_string(pt.torn) + "_" + std::to_string(pt.noise);
      run_cut(o, kept, pt.cut, pt.torn, pt.noise);
      ADD_FAILURE() << o.step.name << ", seed " << seed << ", cut after " << pt.cut << " of " << o.ops << ", "
                    << pt.torn << " octets torn, noise " << pt.noise << ": " << why << " (folder " << kept << ")";
    }
    std::printf("secure store power loss, %s: %ld points over %ld flash operations: %ld before, %ld after, %ld "
                "failed\n",
                o.step.name.c_str(), count, o.ops, before_seen, after_seen, failed);
    total += count;
    failures += failed;
  }
  // The tally line of scripts/power-loss.
  std::printf("power-loss secure_store: %ld points (seed %u, steps %s), %ld failed\n", total, seed, steps.c_str(),
              failures);
}

}  // namespace
