// The assistance client's decisions on its own task, with a recording
// stand-in for the modem binding: the daily throttle, the time query's
// back-off, the modem's age of its data, a blocked data file.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "efs_api_harness.h"
#include "loc_cfg.h"
#include "loc_download_task.h"
#include "pravo_apis.h"
#include "pravo_client.h"
#include "time_genoff.h"
#include "time_harness.h"
#include "zelt_boot.h"

namespace {

class FakeBinding : public PravoModemBinding {
 public:
  MsgTask *task() override { return &task_; }
  void injectData(const std::string &data, uint32_t) override { injected.push_back(data.size()); }
  void injectTime(uint64_t t, uint64_t, uint32_t) override { times.push_back(t); }
  void queryPravoInfo(uint32_t, uint32_t) override { queries++; }
  void setVersionCheckMode(uint32_t) override {}
  void reportEngineStatus(uint32_t s) override { statuses.push_back(s); }
  bool getBackoffTime(uint32_t *s) override { return *s = 0, true; }
  bool isIntegritySupported() override { return true; }
  uint64_t clientId() override { return 0; }

  // Waits until everything posted to the task so far has run.
  void drain() {
    std::atomic<bool> done{false};
    loc_post_fn(&task_, [&] { done = true; });
    while (!done) ttest::sleep_ms(10);  // one kernel tick: the task runs below the body
  }
  template <typename Fn>
  void on_task(Fn fn) {
    loc_post_fn(&task_, fn);
    drain();
  }

  std::vector<uint32_t> statuses;
  std::vector<size_t> injected;
  std::vector<uint64_t> times;
  int queries = 0;

 private:
  MsgTask task_{"pravo_test_task", false};
};

// The body with the file system, the timer service and the settings.
void run(const std::string &conf, std::function<void(FakeBinding &, PravoClient &)> body) {
  // Each run stands for a boot: what the last one left in the services goes
  // first, as at a cold start.
  hw_board_init();
  zelt_boot_reset_run();
  efsapi::run([&] {
    dsr_init();
    ttest::start_timer_service();
    time_init_conf();
    efs_mkdir("/location", 0755);
    ASSERT_EQ(efsapi::put_file(LOC_CONF_PATH, conf), 0);
    PravoApis::instance().setPravoEnabled(true);
    // Both live for the rest of the run, as the engine's client does, and go
    // with it (the next run is another boot).
    auto *binding = new FakeBinding;
    auto *client = new PravoClient(binding);
    body(*binding, *client);
    binding->drain();
    delete client;
    delete binding;
  });
}

TEST(PravoClient, SecondDataFileOfTheDayIsThrottled) {
  run("PRAVO_TEST_ENABLED = 1\nPRAVO_THROTTLE_ENABLED = 1\n", [](FakeBinding &b, PravoClient &c) {
    c.setPravoServers({"http://127.0.0.1/pravo3.bin"});
    c.nv().incrementCount("pravo_request_rate");  // one file already today
    c.requestPravoDownload(false, 2);
    b.drain();
    b.drain();
    EXPECT_EQ(b.statuses, (std::vector<uint32_t>{PRAVO_STATUS_DL_THROTTLED, PRAVO_STATUS_DL_FAILED}));
    EXPECT_EQ(b.injected, (std::vector<size_t>{1})) << "the one-byte failure notice only";
    EXPECT_TRUE(c.timer(PravoClient::kPravoRetryTimer).isStarted());
    EXPECT_EQ(c.timer(PravoClient::kPravoRetryTimer).intervalSec(), c.config().retryLongInterval);
  });
}

TEST(PravoClient, ClientErrorBlocksTheDataFileUntilTheLongRetry) {
  run("", [](FakeBinding &b, PravoClient &c) {
    c.setPravoServers({"http://127.0.0.1/pravo3.bin"});
    b.on_task([&] { c.onDownloadResult(PRAVO_DL_CLIENT_ERROR, ""); });
    EXPECT_EQ(c.dataState(), PRAVO_BLOCKED);
    EXPECT_EQ(c.timer(PravoClient::kPravoRetryTimer).intervalSec(), 86400u);
    b.statuses.clear();
    c.requestPravoDownload(false, 2);
    b.drain();
    EXPECT_TRUE(b.statuses.empty()) << "no download starts while blocked";
  });
}

TEST(PravoClient, FailedTimeQueriesBackOffThenWaitTheInterval) {
  run("NTP_RETRY_TIMES_CAP = 3\nNTP_RETRY_INTERVAL = 240\n", [](FakeBinding &b, PravoClient &c) {
    const struct {
      uint32_t low, high;
    } steps[] = {{240, 299}, {480, 598}, {720, 897}, {86400, 86400}};
    for (const auto &s : steps) {
      b.on_task([&] { c.onTimeResult(false, 0, 0, 0); });
      const uint32_t at = c.timer(PravoClient::kNtpRetryTimer).intervalSec();
      EXPECT_GE(at, s.low);
      EXPECT_LE(at, s.high);
    }
    EXPECT_EQ(b.statuses, std::vector<uint32_t>(4, PRAVO_STATUS_NTP_DL_FAILED));
    EXPECT_TRUE(b.times.empty()) << "a failed query injects no time";
    b.on_task([&] { c.onTimeResult(true, 1800000000000ull, 5, 20); });
    EXPECT_EQ(b.times, (std::vector<uint64_t>{1800000000000ull}));
    EXPECT_EQ(c.timeRetries(), 0u);
  });
}

TEST(PravoClient, ModemDataAgeSetsTheNextDownload) {
  run("PRAVO_INTERVAL = 604800\n", [](FakeBinding &b, PravoClient &c) {
    PravoClient::PravoInfo info;
    info.mask = 0x1;
    info.hours = 100;
    c.onPravoInfo(info);
    b.drain();
    EXPECT_EQ(c.timer(PravoClient::kPravoTimer).intervalSec(), 68u * 3600u);
    EXPECT_TRUE(b.statuses.empty());
  });
}

}  // namespace
