// The trusted environment of a booted appsimage, read through the control
// socket's `tee`: a fresh folder gets the images put into /firmware/image/
// and starts with Farrow loaded, the log buffer and the four listeners; the
// version `tee version` sets for the next boot decides what that boot
// loads and starts; bad arguments are refused and change nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "image_process.h"

using testsupport::ImageProcess;

namespace {

constexpr int kBootMs = 30000;
constexpr int kExitMs = 30000;

bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

std::vector<std::string> with_images(std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--tee-images", TEST_TEE_IMAGES_DIR};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The listener entry of a `tee` reply, "" when it has none.
std::string listener(const std::string &tee, uint32_t id) {
  const std::string k = "{\"id\":" + std::to_string(id) + ",";
  const size_t p = tee.find(k);
  return p == std::string::npos ? std::string() : tee.substr(p, tee.find('}', p) - p + 1);
}

// Shuts the image down and boots the next on the same state folder; the
// first image, which made the folder, is kept (it removes it at the end).
void restart(std::vector<std::unique_ptr<ImageProcess>> &boots) {
  ImageProcess &last = *boots.back();
  ASSERT_TRUE(has(last.command("shutdown"), "\"ok\":true"));
  ASSERT_EQ(0, last.wait_exit(kExitMs));
  boots.push_back(std::make_unique<ImageProcess>(with_images({"--state", boots.front()->state_dir()})));
  ASSERT_TRUE(boots.back()->wait_status("\"all_groups_done\":true", kBootMs)) << boots.back()->console_log();
}

TEST(SystemTee, FreshFolderStartsTheTrustedEnvironmentAndTheVersionDecidesTheNextBoot) {
  std::vector<std::unique_ptr<ImageProcess>> boots;
  boots.push_back(std::make_unique<ImageProcess>(with_images()));
  auto img = [&] { return boots.back().get(); };
  ASSERT_TRUE(img()->wait_status("\"all_groups_done\":true", kBootMs)) << img()->console_log();
  std::string tee = img()->command("tee");
  EXPECT_TRUE(has(tee, "\"ok\":true")) << tee;
  EXPECT_TRUE(has(tee, "\"version\":\"0x01401000\"")) << tee;
  EXPECT_TRUE(has(tee, "\"farrow\":true")) << tee;
  EXPECT_TRUE(has(tee, "\"log_bytes\":4100")) << tee;
  EXPECT_TRUE(has(listener(tee, 10), "\"size\":8192")) << tee;
  EXPECT_TRUE(has(listener(tee, 0x7000), "\"size\":12288")) << tee;
  EXPECT_FALSE(listener(tee, 11).empty()) << tee;
  EXPECT_FALSE(listener(tee, 0x1100).empty()) << tee;
  EXPECT_TRUE(has(tee, "\"blocked\":0")) << tee;
  EXPECT_TRUE(has(tee, "\"gcc_crypto_clk\":{\"on\":false")) << tee;
  // Loading the applications voted the engine's bus bandwidth and gave it
  // back: the power processor holds none for the engine's route.
  EXPECT_TRUE(has(tee, "\"bus\":{\"client\":true,\"ib\":0,\"ab\":0,")) << tee;
  EXPECT_FALSE(has(tee, "\"requests\":0}")) << tee;
  const std::string bw = img()->command("rpm value bmas 23 0 bw");
  EXPECT_TRUE(has(bw, "\"value\":0,")) << bw;
  const std::string console = img()->command("console 4000");
  EXPECT_TRUE(has(console, "/firmware/image/Farrow.mbn put")) << console;
  EXPECT_TRUE(has(console, "Failed to load Key Master TA")) << console;

  // Refused, nothing kept.
  for (const char *bad : {"tee version", "tee version zz", "tee fips 2", "tee speed 1", "tee version 1 2"})
    EXPECT_TRUE(has(img()->command(bad), "\"ok\":false")) << bad;

  // The version set for the next boot: above 0x400000 Farrow loads; from
  // 0x01401000 on the file listeners start (the GP-storage listener's
  // 12,288-byte buffer is refused below it, and both stop). Start-up
  // completes either way, and unchanged images are not put again.
  const struct {
    const char *set, *shown;
    bool farrow, file_listeners;
  } boots_with[] = {{"0x01400FFF", "0x01400FFF", true, false},
                    {"400000", "0x00400000", false, false},
                    {"0x01401000", "0x01401000", true, true}};
  for (const auto &b : boots_with) {
    EXPECT_TRUE(has(img()->command(std::string("tee version ") + b.set), "\"ok\":true")) << b.set;
    ASSERT_NO_FATAL_FAILURE(restart(boots));
    tee = img()->command("tee");
    EXPECT_TRUE(has(tee, std::string("\"version\":\"") + b.shown + "\"")) << tee;
    EXPECT_TRUE(has(tee, b.farrow ? "\"farrow\":true" : "\"farrow\":false")) << b.set << ": " << tee;
    for (uint32_t id : {10u, 0x7000u}) EXPECT_EQ(!listener(tee, id).empty(), b.file_listeners) << b.set << ": " << tee;
    EXPECT_FALSE(has(img()->command("console 4000"), "Farrow.mbn put")) << "the images in flash are unchanged";
  }
  EXPECT_TRUE(has(img()->command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, img()->wait_exit(kExitMs));
}

TEST(SystemTee, NoImagesPutNothingAndStartUpGoesOnWithoutFarrow) {
  ImageProcess img({"--tee-images", "none"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  const std::string tee = img.command("tee");
  EXPECT_TRUE(has(tee, "\"farrow\":false")) << tee;
  EXPECT_TRUE(has(tee, "\"log_bytes\":4100")) << tee;
  EXPECT_FALSE(listener(tee, 10).empty()) << "the listeners need no image: " << tee;
  const std::string console = img.command("console 4000");
  EXPECT_FALSE(has(console, "trusted-environment image")) << console;
  EXPECT_TRUE(has(console, "failed to load Farrow")) << console;
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, img.wait_exit(kExitMs));
}

}  // namespace
