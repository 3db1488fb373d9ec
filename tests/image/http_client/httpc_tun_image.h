// The HTTP client's tests against Linux servers: the image booted
// in-process with data link 0 on a TUN of the test's own namespace
// (tun_image.h), cid 1 up, and the body run on a module-API task.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "net_api_fixture.h"
#include "tun_image.h"
#include "ymra_pdp.h"

namespace httpc_test {

inline void in_tun_image(const std::function<void()> &body) {
  EXPECT_EQ(testsupport::run_in_tun_image([&] {
              nettest_api::Pdp pdp;
              ASSERT_EQ(pdp.rc(), 1);
              ASSERT_EQ(ymra_pdp_activate(pdp.h(), 1, "internet", nullptr, nullptr, 0), 1);
              ASSERT_EQ(pdp.next().first, YMRA_PDP_EVENT_UP);
              body();
            }),
            "");
}

}  // namespace httpc_test
