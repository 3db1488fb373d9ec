// The clock driver up on the board's clock controller model, inside the
// kernel, for tests of the clock driver and of the drivers that take their
// clocks from it. The test names the device drivers to register (the clock
// driver among them) and the power-resource nodes that stand in for
// resources the image would get from elsewhere (the rail, the power
// processor's bus resources); each node is defined unless its first
// resource is already there, so a second run in one process reuses it.
#ifndef TESTS_SUPPORT_CLOCK_BOARD_H
#define TESTS_SUPPORT_CLOCK_BOARD_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <type_traits>

#include "DDIClock.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "npa.h"
#include "zelt_boot.h"

namespace ktest {

// Runs body(handle) (or body()) in the kernel once the clock driver is
// attached and the stand-in nodes are defined. The handle stays attached:
// the image's own clients keep the driver up for good as well.
template <typename F>
void with_clocks(const DalDriverList &drivers, std::initializer_list<npa_node_definition *> nodes, F body) {
  hw_board_init();
  // Each run stands for a boot: what the last one left in the drivers'
  // state goes first, as at a cold start.
  zelt_boot_reset_run();
  EXPECT_EQ(0, run_in_kernel([&] {
              npa_init();
              DALSYS_Init();
              ASSERT_GE(DALSYS_RegisterDriverList(&drivers), 0);
              DalDeviceHandle *h = nullptr;
              ASSERT_EQ(0, DAL_DeviceAttachEx(nullptr, DALDEVICEID_CLOCK, CLOCK_INTERFACE_VERSION, &h));
              ASSERT_NE(nullptr, h);
              // Nodes the clock driver's own nodes wait for may come after it.
              for (npa_node_definition *n : nodes)
                if (!npa_resource_available(n->resources[0].name)) npa_define_node(n, nullptr, nullptr, nullptr);
              if constexpr (std::is_invocable_v<F, DalDeviceHandle *>)
                body(h);
              else
                body();
            }));
}

}  // namespace ktest
#endif
