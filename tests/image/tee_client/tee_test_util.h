// Helpers of the trusted-environment client's image tests: the image booted
// with the test images, the test application loaded through the app loader,
// and its operations (tests/support/tee/teetest_ta.c) called through proxy
// objects, as kernel code calls trusted applications.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "in_process_image.h"
#include "lorn_invoke.h"
#include "tee_os.h"

namespace teetest {

constexpr uint32_t kClass = 0x7e5, kOtherClass = 0x7e6;
constexpr const char *kImage = "/firmware/image/teetest.mbn";
constexpr const char *kOtherImage = "/firmware/image/teeother.mbn";
enum Op : uint32_t { kEcho = 0, kLog = 1, kListener = 2, kKdf = 3, kCreds = 4, kExit = 5, kSvc = 6, kNull = 9, kUptime = 10 };

inline void boot(const std::function<void()> &scenario) {
  testsupport::InProcessImageOptions opt;
  opt.tee_images = TEST_TEE_IMAGES_DIR;
  ASSERT_EQ(testsupport::run_in_process_image(scenario, opt), 0);
}

inline void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  if (v.size() < at + 4) v.resize(at + 4);
  for (int i = 0; i < 4; i++) v[at + i] = (uint8_t)(x >> (8 * i));
}
inline uint32_t get32(const std::vector<uint8_t> &v, size_t at) {
  return (uint32_t)v[at] | v[at + 1] << 8 | v[at + 2] << 16 | (uint32_t)v[at + 3] << 24;
}
inline void put32v(uint8_t *p, size_t at, uint32_t x) {
  for (int i = 0; i < 4; i++) p[at + i] = (uint8_t)(x >> (8 * i));
}
inline uint32_t get32v(const uint8_t *p, size_t at) {
  return (uint32_t)p[at] | p[at + 1] << 8 | p[at + 2] << 16 | (uint32_t)p[at + 3] << 24;
}
inline void put_path(std::vector<uint8_t> &v, size_t at, const std::string &p) {
  if (v.size() < at + 256) v.resize(at + 256);
  std::memcpy(v.data() + at, p.data(), p.size());
}

inline void release(BroltObject &o) {
  if (o.invoke) o.invoke(o.context, BROLT_OP_RELEASE, nullptr, 0);
  o = BroltObject{};
}

// The test application loaded, and its service opened through the kernel's
// client opener.
struct Session {
  BroltObject opener{}, controller{}, svc{};
  explicit Session(const char *image = kImage, uint32_t cls = kClass) {
    EXPECT_EQ(lorn_get_client_opener(&opener), 0);
    controller = ta_util_load_ta(image);
    EXPECT_NE(controller.invoke, nullptr) << image;
    svc = IOpener_open(opener, cls);
    EXPECT_NE(svc.invoke, nullptr) << cls;
  }
  ~Session() {
    release(svc);
    release(controller);
    release(opener);
  }
  // One input buffer, one output buffer of out_cap bytes: the result, *out
  // the bytes produced.
  int32_t call(uint32_t op, const std::vector<uint8_t> &in, size_t out_cap, std::vector<uint8_t> *out) {
    std::vector<uint8_t> o(out_cap);
    BroltArg a[2] = {};
    a[0].b = BroltBuf{const_cast<uint8_t *>(in.data()), in.size()};
    a[1].b = BroltBuf{o.data(), o.size()};
    const int32_t r = svc.invoke(svc.context, op, a, BROLT_COUNTS(1, 1, 0, 0));
    o.resize(a[1].b.size);
    if (out) *out = o;
    return r;
  }
  // A request to a listener through the trusted OS: the result, *resp the
  // response.
  int32_t listener(uint32_t id, const std::vector<uint8_t> &req, size_t resp_cap, std::vector<uint8_t> *resp) {
    std::vector<uint8_t> lid;
    put32(lid, 0, id);
    std::vector<uint8_t> r(resp_cap);
    BroltArg a[3] = {};
    a[0].b = BroltBuf{lid.data(), lid.size()};
    a[1].b = BroltBuf{const_cast<uint8_t *>(req.data()), req.size()};
    a[2].b = BroltBuf{r.data(), r.size()};
    const int32_t rc = svc.invoke(svc.context, kListener, a, BROLT_COUNTS(2, 1, 0, 0));
    r.resize(a[2].b.size);
    if (resp) *resp = r;
    return rc;
  }
};

}  // namespace teetest
