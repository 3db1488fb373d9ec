// GP time and waits over the fake normal world: REE time from listener 11,
// system time kept monotonic with the uptime, the TA persistent time in
// its private object across a restart, and waits through listener 0x1100.
#include <gtest/gtest.h>

#include "gp/gp_storage_internal.h"
#include "gp_host.h"

namespace {

using gptest::Bytes;
using gptest::Files;
using gptest::rd32;
using gptest::TaHost;

const Bytes kApp(32, 0x5C);

TEST(GpTime, ReeTimeComesFromTheListenerAndSystemTimeNeverGoesBack) {
  Files files;
  TaHost ta(files, kApp);
  ASSERT_TRUE(ta.ok);
  TEE_Time t{};
  TEE_GetREETime(&t);
  EXPECT_EQ(t.seconds, ta.ree_seconds);
  EXPECT_EQ(t.millis, ta.ree_millis);
  TEE_GetREETime(nullptr);  // ignored
  TEE_Time s1{}, s2{};
  TEE_GetSystemTime(&s1);
  // The normal world's clock steps back 5 s while 1.5 s pass.
  ta.ree_seconds -= 5;
  ta.host_.uptime_ms += 1500;
  TEE_GetSystemTime(&s2);
  const uint64_t a = s1.seconds * 1000ull + s1.millis, b = s2.seconds * 1000ull + s2.millis;
  EXPECT_EQ(b - a, 1500u) << "grows with the uptime";
}

TEST(GpTime, PersistentTimeIsSetOnceAndSurvivesARestart) {
  Files files;
  {
    TaHost ta(files, kApp);
    TEE_Time t{};
    EXPECT_EQ(TEE_GetTAPersistentTime(&t), TEE_ERROR_TIME_NOT_SET);
    const TEE_Time set{1000, 500};
    ASSERT_EQ(TEE_SetTAPersistentTime(&set), TEE_SUCCESS);
  }
  TaHost ta(files, kApp);
  ta.ree_seconds += 3;  // three seconds later
  TEE_Time t{};
  ASSERT_EQ(TEE_GetTAPersistentTime(&t), TEE_SUCCESS);
  EXPECT_EQ(t.seconds, 1003u);
  EXPECT_EQ(t.millis, 500u);
}

TEST(GpTime, AClockThatWentBackAcrossARestartAsksForAResetInsteadOfStoppingTheTa) {
  Files files;
  {
    TaHost ta(files, kApp);
    const TEE_Time set{77, 0};
    ASSERT_EQ(TEE_SetTAPersistentTime(&set), TEE_SUCCESS);
  }
  TaHost ta(files, kApp);
  ta.ree_seconds -= 10;
  TEE_Time t{};
  EXPECT_EQ(TEE_GetTAPersistentTime(&t), TEE_ERROR_TIME_NEEDS_RESET);
}

TEST(GpTime, AShortRecordNeedsAResetAndATooLateTimeOverflows) {
  Files files;
  {
    TaHost ta(files, kApp);
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    const char id[] = "gp_app_lib-Persistent-Time";
    ASSERT_EQ(TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, id, sizeof id - 1, 0x17, TEE_HANDLE_NULL, nullptr, 0,
                                         &h),
              TEE_SUCCESS);
    uint8_t *rec = static_cast<uint8_t *>(TEE_Malloc(10, 0));
    ASSERT_EQ(TEE_WriteObjectData(h, rec, 10), TEE_SUCCESS);
    TEE_Free(rec);
    TEE_CloseObject(h);
    TEE_Time t{};
    EXPECT_EQ(TEE_GetTAPersistentTime(&t), TEE_ERROR_TIME_NEEDS_RESET);
    const TEE_Time late{0xFFFFFFFFu, 0};
    ASSERT_EQ(TEE_SetTAPersistentTime(&late), TEE_SUCCESS);
    ta.ree_seconds += 2;
    EXPECT_EQ(TEE_GetTAPersistentTime(&t), TEE_ERROR_OVERFLOW);
    EXPECT_EQ(t.seconds, 1u) << "the seconds cut to 32 bits";
  }
}

TEST(GpTime, AWaitWithoutAWaitObjectGoesToTheNormalWorldAndMustLastItsTime) {
  Files files;
  TaHost ta(files, kApp);
  const uint64_t before = ta.host_.uptime_ms;
  ASSERT_EQ(TEE_Wait(100), TEE_SUCCESS);
  EXPECT_EQ(ta.host_.uptime_ms - before, 100u);
  ASSERT_FALSE(ta.requests.empty());
  const auto &[id, req] = ta.requests.back();
  EXPECT_EQ(id, 0x1100u);
  ASSERT_EQ(req.size(), 9u);
  EXPECT_EQ(rd32(req.data()), 0xFFFFFFFFu) << "no session to cancel";
  EXPECT_EQ(rd32(req.data() + 4), 100u);
  EXPECT_EQ(req[8], 1);
  // A legacy session's wait of 0 asks for 100 ms.
  EXPECT_EQ(GPTime_legacyWait(0, 7), TEE_SUCCESS);
  EXPECT_EQ(rd32(ta.requests.back().second.data() + 4), 100u);
  ta.wait_answer = TEE_ERROR_CANCEL;
  EXPECT_EQ(GPTime_legacyWait(10, 7), TEE_ERROR_CANCEL);
  EXPECT_EQ(GPTime_legacyWait(TEE_TIMEOUT_INFINITE, 0xFFFFFFFFu), TEE_ERROR_GENERIC) << "masked and forever";
}

TEST(GpTime, AWaitThatEndsEarlyStopsTheTa) {
  Files files;
  TaHost ta(files, kApp);
  ta.host_.classes[TEE_OS_CLASS_LISTENER] = [](uint32_t, BroltArg *a, uint32_t) -> int32_t {
    std::memcpy(a[2].b.ptr, a[1].b.ptr, 4);  // answers at once: no time passes
    return 0;
  };
  EXPECT_THROW(TEE_Wait(50), teetest::FarrowHost::Fatal);
  ta.ok = false;
}

}  // namespace
