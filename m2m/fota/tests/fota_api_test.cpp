// The FOTA API's rules: handles sharing one context, the result code read
// once, the busy refusal, the start that needs a check, and the release of
// the context with the last handle.
#include <gtest/gtest.h>

#include "fota_api.h"
#include "fota_fixture.h"

namespace {

uint8_t result(YMRA_FOTA_HANDLE *h) {
  uint8_t code = 0xEE;
  EXPECT_EQ(1, ymra_fota_result_get(h, &code));
  return code;
}

TEST(FotaApi, HandlesShareOneContextAndTheResultIsReadOnce) {
  EXPECT_EQ(0, fotatest::run([] {
    YMRA_FOTA_HANDLE *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, ymra_fota_init(&a, nullptr, 0)) << "no callback is only logged";
    ASSERT_EQ(1, ymra_fota_init(&b, nullptr, 0));
    EXPECT_NE(a, b);
    EXPECT_EQ(a->context, b->context);
    // A start without a check in this boot, even with a package stored.
    EXPECT_EQ(0, ymra_fota_start(a));
    EXPECT_EQ(YMRA_FOTA_RESULT_WRITE, result(b));
    EXPECT_EQ(YMRA_FOTA_RESULT_OK, result(b));
    // While a check of another handle runs, every call of this one is
    // refused with 22, result and deinit included.
    a->context->busy = 1;
    uint16_t s = 0;
    EXPECT_EQ(0, ymra_fota_state_get(b, &s));
    EXPECT_EQ(0, ymra_fota_deinit(b));
    uint8_t code = 0;
    EXPECT_EQ(0, ymra_fota_result_get(b, &code));
    EXPECT_EQ(0, ymra_fota_download_path_set(b, "x"));
    a->context->busy = 0;
    EXPECT_EQ(YMRA_FOTA_RESULT_BUSY, result(b));
    // A handle that is not open is refused without being read.
    auto *bogus = reinterpret_cast<YMRA_FOTA_HANDLE *>(uintptr_t{0x10});
    EXPECT_EQ(0, ymra_fota_state_get(bogus, &s));
    EXPECT_EQ(-1, ymra_fota_download_path_set(bogus, "x"));
    EXPECT_EQ(1, ymra_fota_download_path_set(a, "/fw/pkg.bin"));
    EXPECT_STREQ("/fw/pkg.bin", a->download_path);
    EXPECT_EQ(1, ymra_fota_deinit(a));
    EXPECT_EQ(0, ymra_fota_state_get(a, &s)) << "a released handle is not open";
    EXPECT_EQ(1, ymra_fota_deinit(b));
    // The last handle took the context along: a new one starts clean.
    YMRA_FOTA_HANDLE *c = nullptr;
    ASSERT_EQ(1, ymra_fota_init(&c, nullptr, 0));
    EXPECT_EQ(0, c->context->package_checked);
    EXPECT_EQ(YMRA_FOTA_RESULT_OK, c->context->last_result);
    EXPECT_EQ(1, ymra_fota_deinit(c));
  }));
}

// Two handles with the same callback and user data are two handles: the
// release of one leaves the other open.
TEST(FotaApi, IdenticalHandlesAreKeptApart) {
  EXPECT_EQ(0, fotatest::run([] {
    YMRA_FOTA_HANDLE *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, ymra_fota_init(&a, nullptr, 7));
    ASSERT_EQ(1, ymra_fota_init(&b, nullptr, 7));
    ASSERT_EQ(1, ymra_fota_deinit(b));
    uint16_t s = 0;
    EXPECT_EQ(1, ymra_fota_state_get(a, &s));
    EXPECT_EQ(1, ymra_fota_deinit(a));
  }));
}

// The agent's trace settings in the record: 4 and 0 keep what is stored,
// 65535 is refused with its own code and changes nothing.
TEST(FotaApi, TraceSettingsKeepOrRefuseByTheirSpecialValues) {
  EXPECT_EQ(0, fotatest::run([] {
    YMRA_FOTA_HANDLE *h = nullptr;
    ASSERT_EQ(1, ymra_fota_init(&h, nullptr, 0));
    struct Case {
      uint16_t verbose, speed;
      uint8_t code;
      uint16_t want_verbose, want_speed;
    };
    const Case cases[] = {
        {2, 5, YMRA_FOTA_RESULT_OK, 2, 5},           {4, 0, YMRA_FOTA_RESULT_OK, 2, 5},
        {3, 0, YMRA_FOTA_RESULT_OK, 3, 5},           {4, 7, YMRA_FOTA_RESULT_OK, 3, 7},
        {65535, 1, YMRA_FOTA_RESULT_VERBOSE, 3, 7}, {1, 65535, YMRA_FOTA_RESULT_SPEED, 3, 7},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.verbose << "," << c.speed);
      EXPECT_EQ(c.code == YMRA_FOTA_RESULT_OK ? 1 : 0, ymra_fota_config_set(h, c.verbose, c.speed));
      EXPECT_EQ(c.code, result(h));
      uint16_t v = 0, sp = 0;
      ASSERT_EQ(1, ymra_fota_config_get(h, &v, &sp));
      EXPECT_EQ(c.want_verbose, v);
      EXPECT_EQ(c.want_speed, sp);
    }
    EXPECT_EQ(1, ymra_fota_deinit(h));
  }));
}

}  // namespace
