// The booted image's RPM client: up at start-up with "/init/rpm" defined,
// and its requests as the power processor receives them.
#include <gtest/gtest.h>

#include <cstring>

#include "in_process_image.h"
#include "npa.h"
#include "rpm/rpm_standin.h"
#include "rpmclient.h"

using testsupport::run_in_process_image;

TEST(RpmImage, RequestsReachThePowerProcessorAsEncoded) {
  EXPECT_EQ(0, run_in_process_image([] {
    EXPECT_TRUE(rpm_is_up());
    EXPECT_TRUE(npa_resource_available("/init/rpm"));
    // The power votes of start-up leave sleep-set requests of their own:
    // flushed first, so that the sync below carries this one alone.
    if (const uint32_t pending = rpm_force_sync(RPM_SLEEP_SET)) rpm_barrier(pending);
    const uint32_t before = rpm_standin_request_count();
    kvp_t *k = kvp_create(0);
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    kvp_write_pair(k, RPM_FOURCC('v', 'a', 'l', '5'), 5, five);
    const uint32_t m = rpm_post_request(RPM_SLEEP_SET, RPM_FOURCC('s', 'm', 'p', 'a'), 0x1234, k);
    EXPECT_EQ(0u, m);  // sleep requests wait for the sync
    const uint32_t s = rpm_force_sync(RPM_SLEEP_SET);
    ASSERT_NE(0u, s);
    rpm_barrier(s);
    kvp_destroy(k);
    ASSERT_EQ(before + 1, rpm_standin_request_count());
    rpm_standin_req r{};
    ASSERT_EQ(0, rpm_standin_request(before, &r));
    const uint8_t expect[32] = {28,  0,   0,   1,   (uint8_t)s, (uint8_t)(s >> 8), 0, 0, 's', 'm', 'p',
                                'a', 16,  0,   0x34, 0x12,      'v', 'a', 'l', '5', 5, 0,   0,   0,
                                1,   2,   3,   4,   5,          0,   0,   0};
    ASSERT_EQ(32u, r.bytes);
    EXPECT_EQ(0, std::memcmp(expect, r.raw, 32));  // id 0x234, set 1
    uint8_t v[5] = {};
    EXPECT_EQ(5, rpm_standin_value(RPM_FOURCC('s', 'm', 'p', 'a'), 0x234, RPM_SLEEP_SET, RPM_FOURCC('v', 'a', 'l', '5'), v, 5));
    EXPECT_EQ(0, std::memcmp(five, v, 5));
  }));
}
