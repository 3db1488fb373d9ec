// Reading "/mod/appcfg.ini": the value rules of the "[exe]" keys, names out
// of range, repeated sections, and the order by start delay.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hw/hw.h"
#include "kernel_harness.h"
#include "ymra_appmng.h"
#include "ymra_os.h"

namespace {

void parse(const std::string &text) {
  ymra_appMng_reset();
  ASSERT_EQ(ymra_appMng_parseConfig(text.data(), (uint32_t)text.size()), 1u);
}

void run(std::function<void()> body) {
  hw_board_init();
  EXPECT_EQ(ktest::run_in_kernel([&] {
              ASSERT_EQ(ymra_os_memInit(YMRA_OS_HEAP_DEFAULT_BYTES), 0u);
              body();
            }),
            0);
}

}  // namespace

TEST(AppConfig, AddressValuesFollowTheirDigits) {
  run([] {
    const struct {
      const char *value;
      uint32_t want;
    } cases[] = {{"0x40000000", 0x40000000u}, {"12ab", 0x12ABu}, {"12g", 0}, {"1000", 1000}, {"", 0},
                 {"0x", 0},                   {"0X1F", 0x1F}};
    for (const auto &c : cases) {
      parse(std::string("\r\n[exe]\r\nname=first.bin\r\naddress=") + c.value + "\r\n");
      ASSERT_EQ(ymra_appMng_configCount(), 1u);
      EXPECT_EQ(ymra_appMng_configAt(0)->address, c.want) << c.value;
    }
  });
}

TEST(AppConfig, NamesRepeatsOtherSectionsAndDelayOrder) {
  run([] {
    parse("[m2m]\nrun=4\ndelay=12x\n[other]\nname=skip.bin\n"
          "[exe]\nname=app\nrun=1\n"
          "[exe]\nname=late.bin\ndelay=30\nargs=a b\n"
          "[exe]\nname=early.bin\ndelay=2\nrun=7z\n"
          "[exe]\nname=late.bin\nrun=1\n");
    uint32_t delay = 99, mode = 99;
    ymra_appMng_getRun(&delay, &mode);
    EXPECT_EQ(mode, 4u);
    EXPECT_EQ(delay, 0u) << "a delay with a letter reads as 0";
    ASSERT_EQ(ymra_appMng_configCount(), 3u) << "other sections are ignored, repeated names merge";
    EXPECT_STREQ(ymra_appMng_configAt(0)->name, YMRA_APPMNG_ERROR_NAME);
    EXPECT_STREQ(ymra_appMng_configAt(1)->name, "early.bin");
    EXPECT_EQ(ymra_appMng_configAt(1)->run, 0u);
    EXPECT_STREQ(ymra_appMng_configAt(2)->name, "late.bin");
    EXPECT_EQ(ymra_appMng_configAt(2)->run, 1u) << "later keys go to the existing entry";
    EXPECT_STREQ(ymra_appMng_configAt(2)->args, "a b");
    // A key before any name is refused.
    parse("[exe]\naddress=10\n");
    EXPECT_EQ(ymra_appMng_configCount(), 0u);
  });
}
