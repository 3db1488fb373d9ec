// The port-range text of "/datatx/apps_emb_port_filter_list" as the
// manager's parser takes or refuses it.
#include <gtest/gtest.h>

#include <string>

#include "kernel_harness.h"
#include "netmgr.h"

namespace {

TEST(NetmgrSettings, PortFilterListCases) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              struct Case {
                std::string text;
                int rc;
                uint16_t start, count;
              } cases[] = {
                  {"1024-1044", 0, 1024, 20},       {"1024-1043", -1, 0, 0},    {"1023-2000", -1, 0, 0},
                  {"2000-1000", -1, 0, 0},          {"50000-50100", 0, 50000, 100},
                  {"5000-6000;more text", 0, 5000, 1000}, {"5000-6000\n", 0, 5000, 1000},
                  {"50000", -1, 0, 0},              {std::string(1024, '1'), -1, 0, 0},
              };
              for (const Case &c : cases) {
                SCOPED_TRACE(c.text.substr(0, 40));
                EXPECT_EQ(netmgr_process_apps_emb_port_filter_list(c.text.data(), (uint32_t)c.text.size()), c.rc);
                if (c.rc == 0) {
                  netmgr_global()->port_range_valid = 1;
                  uint16_t s = 0, n = 0;
                  EXPECT_EQ(netmgr_get_apps_emb_port_filter(&s, &n), 0);
                  EXPECT_EQ(s, c.start);
                  EXPECT_EQ(n, c.count);
                }
              }
              EXPECT_EQ(netmgr_process_apps_emb_port_filter_list(nullptr, 4), -1);
              EXPECT_EQ(netmgr_get_apps_emb_port_filter(nullptr, nullptr), -1);
            }),
            0);
}

}  // namespace
