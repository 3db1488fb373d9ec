// A kernel with the power processor's stand-in up and the RPM protocol
// resource defined: the harness of tests whose resources go to the power
// processor.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "dsr.h"
#include "glink.h"
#include "kernel_harness.h"
#include "modem/modem.h"
#include "npa.h"
#include "rpm/rpm_standin.h"
#include "rpmclient.h"
#include "xport_rpm.h"
#include "zelt_boot.h"

namespace npatest {

inline int run_with_rpm(const std::function<void()> &body) {
  zelt_boot_reset_run();  // each run stands for a boot
  return ktest::run_in_kernel([&] {
    modem_hw_install();
    ASSERT_EQ(0, rpm_standin_start());
    dsr_init();
    npa_init();
    glink_init();
    xport_rpm_init();
    rpm_init();
    ASSERT_TRUE(npa_resource_available(NPA_RPM_PROTOCOL));
    body();
  });
}

}  // namespace npatest
