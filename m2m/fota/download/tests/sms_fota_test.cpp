// The SMS-ordered update in the in-process image against the FTP test
// peer on the far end of context 1: refused without a verified message,
// the parameters' URL forms, and a request that downloads the file into
// the update package area and ends (the file is no package: the check
// fails quietly and the active flag is cleared).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "at_test_commands.h"
#include "hw/hw.h"
#include "ftpbed.h"
#include "sms_fota.h"
#include "ymra_nv.h"
#include "zelt.h"

namespace {

using ftptest::FtpBed;
using ftptest::has;

// Each case reads the console from its own start: the console keeps the
// lines of the images booted before it in this process.
class SmsFota : public ::testing::Test {
 protected:
  void SetUp() override { hw_console_clear(); }
};

std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

TEST_F(SmsFota, ParametersNameTheServerOnceAsAnFtpUrl) {
  struct Row {
    const char *host, *path, *url;
  };
  for (const Row &r : {Row{"10.64.0.1:2121", "pkgs/p.bin", "ftp://10.64.0.1:2121/pkgs/p.bin"},
                       Row{"ftp://srv.test", "p.bin", "ftp://srv.test/p.bin"},
                       Row{"srv.test", "", "ftp://srv.test/"}}) {
    ymra_fota_ftp_params p{};
    sms_fota_build_ftp_params(&p, r.host, "u", "pw", r.path, 4);
    EXPECT_STREQ(r.url, p.url) << r.host;
    EXPECT_STREQ("u", p.user);
    EXPECT_STREQ("pw", p.password);
    EXPECT_EQ(4, p.cid);
    EXPECT_EQ(1, p.passive);
    EXPECT_EQ(300, p.values[0]);
    EXPECT_EQ(50, p.values[3]);
  }
}

// "#TSMS=<active>,<host>,<path>": sets the flag, makes the request and
// answers "#TSMS: <result>"; "#TSMSA" answers the active flag.
void tsms(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  ymra_atp_get_input_data(h, i, &r);
  auto unquoted = [](const char *t) {
    std::string s(t ? t : "");
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
  };
  sms_fota_set_active((uint8_t)std::strtoul(r->params[0], nullptr, 10));
  const std::string host = unquoted(r->params[1]), path = unquoted(r->params[2]);
  const int32_t rc = sms_fota_request(host.c_str(), "tester", "secret", path.c_str(), "");
  char line[48];
  std::snprintf(line, sizeof line, "#TSMS: %d", (int)rc);
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}
// "#TNV=<carrier>": the carrier name into NV item 50107, as the modem
// keeps it (the item's whole size, zero-padded); "#TNV: 1" once written.
struct NvDone {
  zelt_signal_t sig;
  uint8_t success;
};
void tnv_cb(YMRA_NV_HANDLE *, uint32_t event, uint32_t, void *record, void *user) {
  auto *d = static_cast<NvDone *>(user);
  if (event == YMRA_NV_EV_WRITE && record) d->success = static_cast<const YMRA_NV_WRITE_EVENT *>(record)->success;
  zelt_signal_set(&d->sig, 1u);
}
void tnv(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  ymra_atp_get_input_data(h, i, &r);
  std::string name(r->params[0] ? r->params[0] : "");
  if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
  static NvDone d;
  static const bool made = (zelt_signal_init(&d.sig), true);
  (void)made;
  d.success = 0;
  zelt_signal_clear(&d.sig, 1u);
  YMRA_NV_HANDLE *nv = nullptr;
  uint32_t bits = 0;
  if (ymra_nv_init(&nv, tnv_cb, &d) == 1 && nv) {
    std::string item(ymra_nv_select(nv, SMS_FOTA_CARRIER_ITEM), '\0');
    std::memcpy(item.data(), name.data(), std::min(name.size(), item.size()));
    if (ymra_nv_write(nv, SMS_FOTA_CARRIER_ITEM, (uint32_t)item.size(), item.data()) == 1)
      zelt_signal_wait_timed(&d.sig, 1u, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, hw::ms_to_ticks(5000));
    ymra_nv_deinit(nv);
  }
  char line[24];
  std::snprintf(line, sizeof line, "#TNV: %d", (int)d.success);
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}
void tsmsa(ymra_atp_handle_t h, uint8_t i) {
  char line[48];
  std::snprintf(line, sizeof line, "#TSMSA: %d,%d", (int)sms_fota_get_active(), (int)sms_fota_cid());
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

TEST_F(SmsFota, VerifiedRequestDownloadsAndEndsAndAnUnverifiedOneIsRefused) {
  FtpBed bed("", [] {
    attest::register_on_own_task("#TSMS", tsms);
    attest::register_on_own_task("#TSMSA", tsmsa);
    attest::register_on_own_task("#TFOTA", ftptest::tfota);
  });
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(at.ok());
  const std::string image = ftptest::random_bytes(300000, 5);
  bed.put_file("p.bin", image);
  at.command("AT+CMEE=1\r");
  ASSERT_TRUE(has(at.command("AT#SGACT=1,1\r", 30000), "\r\nOK\r\n"));
  // Without a verified message nothing starts.
  EXPECT_TRUE(has(at.command("AT#TSMS=0,\"10.64.0.1:2121\",\"p.bin\"\r"), "#TSMS: 0"));
  EXPECT_TRUE(has(at.command("AT#TSMSA\r"), "#TSMSA: 0,"));
  EXPECT_TRUE(has(at.command("AT#TSMS=1,\"10.64.0.1:2121\",\"p.bin\"\r"), "#TSMS: 1"));
  // The flag reads 1 while the request runs and 0 once it has ended (the
  // check of the file, which is no package, fails quietly).
  std::string a;
  for (int k = 0; k < 600 && !has(a, "#TSMSA: 0,1"); k++) {
    a = at.command("AT#TSMSA\r");
    if (!has(a, "#TSMSA: 0,1")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(has(a, "#TSMSA: 0,1")) << a << console();
  EXPECT_TRUE(has(at.command("AT#TFOTA=300000\r"), ftptest::tfota_line(image)));
}

}  // namespace

namespace {

// A request whose download fails at once (no host: result 2) under a
// carrier that retries: contexts 1 to 6 in turn, then the forced
// "DOWNLOAD FAILED" and the flag cleared.
TEST_F(SmsFota, FailedDownloadsGoThroughTheContextsToTheLastAndFail) {
  FtpBed bed("", [] {
    attest::register_on_own_task("#TSMS", tsms);
    attest::register_on_own_task("#TSMSA", tsmsa);
  });
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  EXPECT_TRUE(has(at.command("AT#TSMS=1,\"\",\"p.bin\"\r"), "#TSMS: 1"));
  const std::string failed = at.expect("#OTAEV: \"DOWNLOAD FAILED\"", 60000);
  EXPECT_TRUE(has(failed, "#OTAEV: \"DOWNLOAD FAILED\"")) << failed << console();
  EXPECT_TRUE(has(at.command("AT#TSMSA\r"), "#TSMSA: 0,6"));
  const std::string c = console();
  size_t tries = 0;
  for (size_t p = c.find("Download failed: 2 error"); p != std::string::npos; p = c.find("Download failed: 2 error", p + 1))
    tries++;
  EXPECT_EQ(6u, tries) << c;
  for (int cid = 2; cid <= 6; cid++)
    EXPECT_TRUE(has(c, "again on context " + std::to_string(cid))) << cid;
}

}  // namespace

namespace {

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Carriers that are not retried: a failed download (no host: result 2)
// runs once, on the carrier's context ("VZW" 3, "ATT" 1), and ends the
// request without the forced "DOWNLOAD FAILED" (that one follows the last
// context only).
void runs_once(const char *carrier, int cid) {
  FtpBed bed("", [] {
    attest::register_on_own_task("#TSMS", tsms);
    attest::register_on_own_task("#TSMSA", tsmsa);
    attest::register_on_own_task("#TNV", tnv);
  });
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  ASSERT_TRUE(has(at.command(std::string("AT#TNV=\"") + carrier + "\"\r", 10000), "#TNV: 1"));
  EXPECT_TRUE(has(at.command("AT#TSMS=1,\"\",\"p.bin\"\r"), "#TSMS: 1"));
  const std::string done = "#TSMSA: 0," + std::to_string(cid);
  std::string a;
  for (int k = 0; k < 300 && !has(a, done); k++) {
    a = at.command("AT#TSMSA\r");
    if (!has(a, done)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(has(a, done)) << carrier << " " << a << console();
  // A retry would start within a moment of the first end.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string c = console();
  EXPECT_EQ(1u, count(c, "Download failed: 2 error")) << carrier << c;
  EXPECT_EQ(0u, count(c, "again on context")) << carrier;
  EXPECT_FALSE(has(at.command("AT#TSMSA\r") + at.expect("DOWNLOAD FAILED", 1000), "DOWNLOAD FAILED")) << carrier;
}

TEST_F(SmsFota, VzwDownloadsOnceOnContextThree) { runs_once("VZW", 3); }
TEST_F(SmsFota, AttDownloadsOnceOnContextOne) { runs_once("ATT", 1); }

}  // namespace
