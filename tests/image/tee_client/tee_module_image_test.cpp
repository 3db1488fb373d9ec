// Object invocation seen from application modules (requests 0x1047A to
// 0x1047C): each module opens its own root connection, its handle ids are
// its own (another module's ids are refused as target, as input object and
// on release), records and buffers must lie in its memory, and the
// credentials tell the trusted side which module calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "in_process_image.h"
#include "lorn_invoke.h"
#include "rtos/rtos_module.h"
#include "tee_test_util.h"
#include "trusted_os_sends.h"
#include "tiny_module.h"
#include "veskcom.h"
#include "zelt_txm.h"

namespace {

constexpr uint32_t kModA = 0x54454541, kModB = 0x54454542;  // "TEEA", "TEEB"

uint32_t low(const void *p) { return (uint32_t)reinterpret_cast<uintptr_t>(p); }

// A module's scratch: the out word of the open, one invoke record, its
// argument array, and buffers, all in the module's data.
struct Scratch {
  int32_t open_id;
  uint8_t rec[LORN_MODULE_RECORD_BYTES];
  uint32_t pad;
  uint32_t arr[2 * 20];
  uint8_t in[64];
  uint8_t out[256];
};

struct Caller {
  Scratch *s;
  uintptr_t *args;
  explicit Caller(rtos_module_instance *m)
      : s(reinterpret_cast<Scratch *>(m->data_start)), args(reinterpret_cast<uintptr_t *>(m->data_start + 4096)) {
    std::memset(s, 0, sizeof *s);
  }
  int32_t call(uint32_t request, uintptr_t p0, uintptr_t p1 = 0) {
    for (uint32_t i = 0; i < PLIX_ARG_WORDS; i++) args[i] = 0;
    return rtos_module_kernel_call(request, p0, p1, reinterpret_cast<uintptr_t>(args));
  }
  // The record {op, counts, result, entry size, array}; entries filled by
  // the caller in s->arr.
  int32_t invoke(int32_t id, uint32_t op, uint32_t counts, uint32_t entry = LORN_MODULE_ENTRY_BYTES,
                 uint32_t array = 0) {
    teetest::put32v(s->rec, 0, op);
    teetest::put32v(s->rec, 4, counts);
    teetest::put32v(s->rec, 8, 0xDEAD);
    teetest::put32v(s->rec, 12, entry);
    teetest::put32v(s->rec, 16, array ? array : low(s->arr));
    return call(LORN_REQ_INVOKE, (uintptr_t)id, reinterpret_cast<uintptr_t>(s->rec));
  }
  int32_t result() const { return (int32_t)teetest::get32v(s->rec, 8); }
  // The root opened and the test application's class opened through it.
  int32_t open_service(int32_t *root) {
    if (call(LORN_REQ_OPEN, reinterpret_cast<uintptr_t>(&s->open_id)) != 0) return -1;
    *root = s->open_id;
    const uint32_t cls = teetest::kClass;
    std::memcpy(s->in, &cls, 4);
    s->arr[0] = low(s->in);
    s->arr[1] = 4;
    s->arr[2] = (uint32_t)LORN_NO_OBJECT;
    s->arr[3] = 0;
    if (invoke(*root, 0, 0x1001) != 0 || result() != 0) return -1;
    return (int32_t)s->arr[2];
  }
  // The caller identity the application sees in its credentials.
  std::vector<uint8_t> creds(int32_t svc) {
    s->arr[0] = low(s->out);
    s->arr[1] = sizeof s->out;
    if (invoke(svc, teetest::kCreds, 0x10) != 0 || result() != 0) return {};
    return {s->out, s->out + s->arr[1]};
  }
};

int32_t g_root_a = -1, g_svc_a = -1;
std::vector<uint8_t> g_creds_a, g_creds_b;

void module_a(rtos_module_instance *m) {
  Caller c(m);
  g_svc_a = c.open_service(&g_root_a);
  ASSERT_GE(g_svc_a, VESKCOM_HANDLE_FIRST);
  // Echo through the module's record.
  std::memcpy(c.s->in, "hello", 5);
  c.s->arr[0] = low(c.s->in);
  c.s->arr[1] = 5;
  c.s->arr[2] = low(c.s->out);
  c.s->arr[3] = sizeof c.s->out;
  EXPECT_EQ(c.invoke(g_svc_a, teetest::kEcho, 0x11), 0);
  EXPECT_EQ(c.result(), 0);
  EXPECT_EQ(c.s->arr[3], 5u) << "the produced size is written back";
  EXPECT_EQ(std::memcmp(c.s->out, "hello", 5), 0);
  g_creds_a = c.creds(g_svc_a);
  EXPECT_FALSE(g_creds_a.empty());

  // Refused before anything is sent: the entry size, a buffer outside the
  // module, an argument array outside it, an unknown request.
  const bool none_sent = testsupport::sends_only(0, [&] {
    EXPECT_EQ(c.invoke(g_svc_a, teetest::kEcho, 0x11, 4), LORN_E_REFUSED);
    c.s->arr[0] = low(&g_creds_a);  // firmware memory
    EXPECT_EQ(c.invoke(g_svc_a, teetest::kEcho, 0x11), LORN_E_REFUSED);
    c.s->arr[0] = low(c.s->in);
    EXPECT_EQ(c.invoke(g_svc_a, teetest::kEcho, 0x11, LORN_MODULE_ENTRY_BYTES, low(&g_svc_a)), LORN_E_REFUSED);
    EXPECT_EQ(c.call(LORN_REQ_OPEN, reinterpret_cast<uintptr_t>(&g_root_a)), LORN_E_REFUSED)
        << "out word in firmware memory";
    EXPECT_EQ(c.call(0x1047D, 0), LORN_E_REFUSED);
  });
  EXPECT_TRUE(none_sent) << "a refused call reached the trusted OS";
  // Fifteen input objects (all "none") is the most a call carries.
  for (uint32_t k = 0; k < 15; k++) {
    c.s->arr[2 * k] = (uint32_t)LORN_NO_OBJECT;
    c.s->arr[2 * k + 1] = 0;
  }
  EXPECT_EQ(c.invoke(g_svc_a, teetest::kNull, BROLT_COUNTS(0, 0, 15, 0)), 0);
}

void module_b(rtos_module_instance *m) {
  Caller c(m);
  // Module A's ids: as target, as input object and on release.
  c.s->arr[0] = low(c.s->out);
  c.s->arr[1] = sizeof c.s->out;
  EXPECT_EQ(c.invoke(g_svc_a, teetest::kCreds, 0x10), LORN_E_REFUSED);
  EXPECT_EQ(c.invoke(g_root_a, 0, 0x10), LORN_E_REFUSED);
  EXPECT_EQ(c.call(LORN_REQ_RELEASE, (uintptr_t)g_svc_a), 1);
  int32_t root = -1;
  const int32_t svc = c.open_service(&root);
  ASSERT_GE(svc, VESKCOM_HANDLE_FIRST);
  EXPECT_NE(svc, g_svc_a);
  c.s->arr[0] = (uint32_t)g_svc_a;
  c.s->arr[1] = 0;
  EXPECT_EQ(c.invoke(svc, teetest::kNull, BROLT_COUNTS(0, 0, 1, 0)), LORN_E_REFUSED) << "another module's input object";
  g_creds_b = c.creds(svc);
  EXPECT_FALSE(g_creds_b.empty());
  // The driver's own requests are not a module's.
  const int32_t h = c.call(VESKCOM_REQ_OPEN_HANDLE, 0);
  EXPECT_LT(h, VESKCOM_HANDLE_FIRST);
  EXPECT_EQ(c.call(LORN_REQ_RELEASE, (uintptr_t)svc), 0);
  EXPECT_EQ(c.call(LORN_REQ_RELEASE, (uintptr_t)root), 0);
}

TEST(TeeModuleImage, HandleIdsBelongToTheirModuleAndCredentialsTellModulesApart) {
  teetest::boot([] {
    // The test application loaded by the kernel, as Morvane is.
    BroltObject controller = ta_util_load_ta(teetest::kImage);
    ASSERT_NE(controller.invoke, nullptr);
    static uint8_t rec_a[ZELT_MODULE_INSTANCE_BYTES], rec_b[ZELT_MODULE_INSTANCE_BYTES];
    auto *a = reinterpret_cast<rtos_module_instance *>(rec_a);
    auto *b = reinterpret_cast<rtos_module_instance *>(rec_b);
    ASSERT_EQ(testsupport::tiny_module_start(a, testsupport::tiny_module_image(kModA, 16384), "teea", "/datatx/teea.bin"), 0);
    ASSERT_EQ(testsupport::tiny_module_start(b, testsupport::tiny_module_image(kModB, 16384), "teeb", "/datatx/teeb.bin"), 0);
    veskcom_status before{};
    veskcom_status_get(&before);
    ASSERT_TRUE(testsupport::run_on_module_thread(a, module_a));
    ASSERT_TRUE(testsupport::run_on_module_thread(b, module_b));
    EXPECT_NE(g_creds_a, g_creds_b) << "the trusted side tells the two modules apart";
    // Stopping module A leaves its ids to the table until the kernel drops
    // them; module B released its own.
    veskcom_status after{};
    veskcom_status_get(&after);
    EXPECT_EQ(after.handles, before.handles + 2) << "A's root and service remain, B's are gone";
    rtos_module_stop(b);
    rtos_module_stop(a);
    teetest::release(controller);
  });
}

}  // namespace
