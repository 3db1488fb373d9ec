// The compare and free callbacks a handle list of application records
// takes: the name order with nulls and records without an entry, and what
// freeing a configured or a reserved record clears (a started delay timer
// goes with it).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "hw/hw.h"
#include "kernel_harness.h"
#include "ymra_appmng.h"
#include "ymra_os.h"

namespace {

void run(std::function<void()> body) {
  hw_board_init();
  EXPECT_EQ(ktest::run_in_kernel([&] {
              ASSERT_EQ(ymra_os_memInit(YMRA_OS_HEAP_DEFAULT_BYTES), 0u);
              body();
            }),
            0);
}

ymra_appmng_entry entry_named(const char *name) {
  ymra_appmng_entry e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.used = 1;
  return e;
}

void never(uintptr_t) {}

TEST(AppListCallbacks, CompareByEntryName) {
  ymra_appmng_entry e = entry_named("beta.bin");
  ymra_appmng_app a{};
  a.entry = &e;
  ymra_appmng_app bare{};
  struct Case {
    char *name;
    ymra_appmng_app *app;
    int want;
  };
  char alpha[] = "alpha.bin", beta[] = "beta.bin", gamma[] = "gamma.bin", empty[] = "", longer[] = "beta.bin2";
  for (const Case &k : {Case{beta, &a, 0}, Case{alpha, &a, -1}, Case{gamma, &a, 1}, Case{empty, &a, -1},
                        Case{longer, &a, 1}, Case{nullptr, &a, -1}, Case{beta, nullptr, -1}, Case{beta, &bare, -1}})
    EXPECT_EQ(ymra_appMng_cmp_name(k.name, k.app), k.want) << (k.name ? k.name : "(null)");
}

TEST(AppListCallbacks, FreeClearsTheRecordItsTimerAndAnOwnedEntry) {
  run([] {
    ymra_appMng_free_app(nullptr);
    for (bool reserved : {false, true}) {
      SCOPED_TRACE(reserved ? "reserved" : "configured");
      ymra_appmng_entry e = entry_named("own.bin");
      ymra_appmng_app a{};
      a.entry = &e;
      a.used = 1;
      a.state = YMRA_APPMNG_STATE_STARTING | (reserved ? YMRA_APPMNG_RESERVED_BIT : 0);
      YMRA_OS_TMR_ATTR_HANDLE attr = nullptr;
      ASSERT_EQ(ymra_os_tmr_setAttrItem(&attr, 7, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TMR_ATTR_CALLBACK,
                                        YMRA_OS_TMR_ATTR_ARG, YMRA_OS_TMR_ATTR_PERIOD, YMRA_OS_TMR_ATTR_PERIODIC,
                                        YMRA_OS_TMR_ATTR_START, YMRA_OS_V(0), YMRA_OS_V("tmr_app_start"),
                                        YMRA_OS_V(never), YMRA_OS_V(&a), YMRA_OS_V(ymra_os_ms2ticks(3600u * 1000u)),
                                        YMRA_OS_V(0), YMRA_OS_V(1)),
                0u);
      ASSERT_EQ(ymra_os_tmr_init(&a.timer, &attr), 0u);
      ymra_appMng_free_app(&a);
      EXPECT_EQ(a.timer, nullptr);
      EXPECT_EQ(a.used, 0);
      EXPECT_EQ(a.entry, nullptr);
      EXPECT_EQ(a.state, 0u);
      // Only a reserved record owns its entry; a configured one's belongs
      // to the configuration list.
      EXPECT_EQ(e.used, reserved ? 0 : 1);
      EXPECT_STREQ(e.name, reserved ? "" : "own.bin");
    }
  });
}

}  // namespace
