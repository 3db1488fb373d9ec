// The global context's cross-processor lock in the booted image: free, it
// is taken at once and the platform record is found; held by the modem
// (its hardware mutex), the lock gives up after 501 one-millisecond tries
// and answers -1, and is taken again once the modem lets go. A record is
// made once at the chain's end and found again; one without room is refused.
#include <gtest/gtest.h>

#include "DALGlbCtxt.h"
#include "glbctxt_layout.h"
#include "in_process_image.h"
#include "modem/modem.h"
#include "zelt_tick.h"
#include "zelt.h"

using testsupport::run_in_process_image;

TEST(GlbCtxtImage, TheLockGivesUpWhileTheModemHoldsItsMutex) {
  EXPECT_EQ(0, run_in_process_image([] {
    void *rec = nullptr;
    ASSERT_EQ(0, DALGLBCTXT_FindCtxt(GLBCTXT_PLATFORM_INFO_NAME, &rec));
    EXPECT_NE(nullptr, rec) << "the boot chain's platform record";
    EXPECT_EQ(0, DALGLBCTXT_FindCtxt("no such", &rec));
    EXPECT_EQ(nullptr, rec);
    modem_hw_mutex_lock(7);
    const uint64_t t0 = zelt_timetick_get();
    EXPECT_EQ(-1, DALGLBCTXT_FindCtxt(GLBCTXT_PLATFORM_INFO_NAME, &rec));
    const uint64_t ms = (zelt_timetick_get() - t0) / 19200;
    EXPECT_GE(ms, 500u) << "501 tries a millisecond apart " << t0;
    modem_hw_mutex_unlock(7);
    EXPECT_EQ(0, DALGLBCTXT_FindCtxt(GLBCTXT_PLATFORM_INFO_NAME, &rec));
    EXPECT_NE(nullptr, rec);
  }));
}

TEST(GlbCtxtImage, AllocFindsOrAppendsARecordAndRefusesOneWithoutRoom) {
  EXPECT_EQ(0, run_in_process_image([] {
    void *a = nullptr, *again = nullptr, *found = nullptr, *big = &a;
    ASSERT_EQ(0, DALGLBCTXT_AllocCtxt("allocprobe", 20, &a));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0u, *static_cast<uint32_t *>(a)) << "a new record's payload is zeroed";
    *static_cast<uint32_t *>(a) = 0x5A5A;
    ASSERT_EQ(0, DALGLBCTXT_AllocCtxt("allocprobe", 20, &again));
    EXPECT_EQ(a, again) << "the same record, not a second one";
    ASSERT_EQ(0, DALGLBCTXT_FindCtxt("allocprobe", &found));
    EXPECT_EQ(a, found);
    EXPECT_EQ(-1, DALGLBCTXT_AllocCtxt("toolarge", GLBCTXT_CHAIN_BYTES, &big));
    EXPECT_EQ(nullptr, big);
    ASSERT_EQ(0, DALGLBCTXT_FindCtxt(GLBCTXT_PLATFORM_INFO_NAME, &found));
    EXPECT_NE(nullptr, found) << "the chain before it is intact";
    EXPECT_EQ(0x5A5Au, *static_cast<uint32_t *>(a));
  }));
}
