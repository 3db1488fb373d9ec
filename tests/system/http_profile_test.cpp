// The #HTTPCFG profiles of appsimage across restarts: a profile set on
// UART1 is there after the next boot, and the NV-reset marker put into the
// file system while the image is off brings every profile back to its
// defaults at the boot that finds it (and is gone afterwards).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fsput_tool.h"
#include "host_pty.h"
#include "net_image.h"

namespace {

using testsupport::HostPty;
using testsupport::NetImage;

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

class HttpProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{});
    ASSERT_TRUE(net_->ok()) << net_->why();
    attach();
  }
  void attach() {
    pty_ = std::make_unique<HostPty>(testsupport::json_string(net_->img().command("uart 1 info"), "host"));
    ASSERT_TRUE(pty_->ok());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && !has(at("AT\r", 500), "OK")) {
    }
  }
  std::string at(const std::string &line, int timeout_ms = 15000) { return pty_->command_final(line, timeout_ms); }
  void restart(const std::vector<std::string> &fsput_between = {}) {
    pty_.reset();
    ASSERT_TRUE(net_->restart(fsput_between)) << net_->why();
    attach();
  }

  std::unique_ptr<NetImage> net_;
  std::unique_ptr<HostPty> pty_;
};

TEST_F(HttpProfiles, KeptAcrossARestartAndResetByTheNvMarker) {
  const std::string set = "#HTTPCFG: 1,\"kept.test\",8081,1,\"user\",\"******\",0,30,1,700,0,0\r\n";
  const std::string dflt = "#HTTPCFG: 1,\"\",80,0,\"\",\"******\",0,120,1,300,0,0\r\n";
  ASSERT_TRUE(has(at("AT#HTTPCFG=1,\"kept.test\",8081,1,\"user\",\"secret\",0,30,1,700\r"), "\r\nOK\r\n"));
  restart();
  EXPECT_TRUE(has(at("AT#HTTPCFG?\r"), set));

  const std::string marker = net_->dir() + "/marker";
  testsupport::write_host(marker, "");
  restart({"put", marker, "/apps_nvfiles_reset"});
  EXPECT_TRUE(has(at("AT#HTTPCFG?\r"), dflt));

  // The marker is consumed: what is set after the reset stays.
  ASSERT_TRUE(has(at("AT#HTTPCFG=1,\"kept.test\",8081,1,\"user\",\"secret\",0,30,1,700\r"), "\r\nOK\r\n"));
  restart({"ls", "/"});
  EXPECT_FALSE(has(net_->last_fsput().out, "apps_nvfiles_reset")) << net_->last_fsput().out;
  EXPECT_TRUE(has(at("AT#HTTPCFG?\r"), set));
}

}  // namespace
