// The PSM daemon in the booted image: a client registers and hears that
// the modem is up but PSM is off; the modem switches PSM on; votes that
// cannot be met are refused, each with its reason; a vote that can be
// met gets READY, the active time reaches the modem, the active timer
// runs, and the modem gets the ready request with the PSM time. The PSM
// time is kept within the boot-up delay, so the module stays up (the
// power cycle itself is the system test's).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "efs.h"
#include "psm.h"
#include "services_fixture.h"
#include "zelt.h"

namespace {

using svctest::control;

std::mutex g_m;
std::vector<psm_cb_msg> g_msgs;

void on_status(psm_cb_msg *m) {
  std::lock_guard<std::mutex> l(g_m);
  g_msgs.push_back(*m);
}

// Waits (virtual time, bounded) for a message of status; its reason, or -1.
int32_t wait_status(int32_t status, uint32_t ms = 20000) {
  for (uint32_t t = 0; t < ms; t += 10) {
    {
      std::lock_guard<std::mutex> l(g_m);
      for (size_t i = 0; i < g_msgs.size(); i++)
        if (g_msgs[i].status == status) {
          const int32_t r = g_msgs[i].reason;
          g_msgs.erase(g_msgs.begin() + static_cast<long>(i));
          return r;
        }
    }
    zelt_sleep(1);
  }
  return -1;
}

psm_vote_time_req vote(int32_t active, uint32_t seconds) {
  psm_vote_time_req v{};
  v.active_time = active;
  v.modem_required = 1;
  v.time_in_psm.format = 1;
  v.time_in_psm.seconds = seconds;
  return v;
}

TEST(PsmImage, VotesReachTheModem) {
  svctest::in_image([] {
    int32_t id = -1;
    ASSERT_EQ(psm_client_register(&id, on_status), 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(wait_status(PSM_ST_MODEM_UP), 0);
    EXPECT_EQ(wait_status(PSM_ST_REJECT), PSM_REJECT_NOT_SUPPORTED) << "the profile leaves PSM off";

    EXPECT_EQ(control("modem psm cfg 1 36 33"), "{\"ok\":true}");
    EXPECT_EQ(wait_status(PSM_ST_PSM_ENABLED), 0);

    // Refused by the library, nothing sent.
    psm_vote_time_req v = vote(63, 100);
    EXPECT_EQ(psm_client_vote_time(id, &v), PSM_ERR_ACTIVE_TIME);
    v = vote(-2, 100);
    EXPECT_EQ(psm_client_vote_time(id, &v), PSM_ERR_INVALID_ARG);
    EXPECT_EQ(psm_client_vote_time(id + 1, &v), PSM_ERR_INVALID_ID);
    // Refused by the daemon: a PSM time shorter than the active time.
    v = vote(60, 30);
    ASSERT_EQ(psm_client_vote_time(id, &v), 0);
    EXPECT_EQ(wait_status(PSM_ST_REJECT), PSM_REJECT_WINDOW);

    // 12 s of PSM: within the 13 s boot-up delay, so no shutdown follows.
    v = vote(2, 12);
    ASSERT_EQ(psm_client_vote_time(id, &v), 0);
    EXPECT_EQ(wait_status(PSM_ST_READY), 0);
    // A second vote while the first is live.
    ASSERT_EQ(psm_client_vote_time(id, &v), 0);
    EXPECT_EQ(wait_status(PSM_ST_REJECT), PSM_REJECT_ALREADY_VOTED);
    EXPECT_EQ(wait_status(PSM_ST_COMPLETE), 0) << "the modem entered PSM after the active time";
    const std::string show = control("modem psm show");
    EXPECT_NE(show.find("\"active\":2,"), std::string::npos) << show;
    EXPECT_NE(show.find("\"ready_status\":1,"), std::string::npos) << show;
    // The active timer ran (2 s) before the ready request: 10 s were left.
    EXPECT_NE(show.find("\"ready_time\":10"), std::string::npos) << show;
    // The modem's configuration and the accepted active time, in the
    // backup's order.
    char text[300] = {};
    const int fd = efs_open("/ril/psm/psm_nv_backup.txt", EFS_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    efs_read(fd, text, sizeof text - 1);
    efs_close(fd);
    EXPECT_STREQ(text,
                 "PSM_ENABLED=1\nPSM_THRESHOLD=0\nPSM_OOS_DURATION=0\nPSM_RANDOMIZATION_WINDOW=0\n"
                 "PSM_PERIODIC_TAU_TIMER=0\nPSM_PERIODIC_TAU_RCVD_TIME=0\nPSM_APP_ACTIVE_TIME=2\n"
                 "PSM_BOOTUP_DELAY=-1\nPSM_MODEM_CAP_VERSION=1\n");
    EXPECT_EQ(psm_client_unregister(id), 0);
    EXPECT_EQ(psm_client_unregister(id), PSM_ERR_INVALID_ID);
  });
}

TEST(PsmImage, TheTwentyFirstClientIsRefused) {
  hw_console_set_echo(1);
  svctest::in_image([] {
    int32_t ids[PSM_MAX_CLIENTS];
    for (int32_t &i : ids) ASSERT_EQ(psm_client_register(&i, on_status), 0);
    int32_t extra = -1;
    EXPECT_EQ(psm_client_register(&extra, on_status), PSM_ERR_NO_RESOURCES);
    EXPECT_EQ(psm_client_register(nullptr, on_status), PSM_ERR_INVALID_ARG);
    ASSERT_EQ(psm_client_unregister(ids[7]), 0);
    ASSERT_EQ(psm_client_register(&extra, on_status), 0);
    EXPECT_EQ(extra, 7) << "the lowest free slot";
    for (int32_t i : ids) psm_client_unregister(i);
  });
}

}  // namespace
