// The key master seen from application modules (requests 0x1047A to
// 0x1047C): a module's blob opens for that module only; another module's
// blob, and the kernel's, are refused as blobs it cannot use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "in_process_image.h"
#include "km_client.h"
#include "lorn_invoke.h"
#include "rtos/rtos_module.h"
#include "tiny_module.h"
#include "ymra_tee_api.h"
#include "zelt_txm.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kModA = 0x4B4D4141, kModB = 0x4B4D4142;  // "KMAA", "KMAB"

uint32_t low(const void *p) { return (uint32_t)reinterpret_cast<uintptr_t>(p); }

// A module's scratch in its data: the open's out word, one invoke record,
// its argument array, and the buffers of one call.
struct Scratch {
  int32_t open_id;
  ymra_tee_invoke rec;
  ymra_tee_arg arr[8];
  uint32_t word;
  uint8_t params[64];
  uint8_t blob[1024];
  uint8_t out[512];
};

struct Module {
  Scratch *s;
  uintptr_t *args;
  int32_t root = -1, svc = -1;
  explicit Module(rtos_module_instance *m)
      : s(reinterpret_cast<Scratch *>(m->data_start)), args(reinterpret_cast<uintptr_t *>(m->data_start + 8192)) {
    std::memset(s, 0, sizeof *s);
  }
  int32_t call(uint32_t request, uintptr_t p0, uintptr_t p1 = 0) {
    for (uint32_t i = 0; i < PLIX_ARG_WORDS; i++) args[i] = 0;
    return rtos_module_kernel_call(request, p0, p1, reinterpret_cast<uintptr_t>(args));
  }
  int32_t invoke(int32_t id, uint32_t op, uint32_t counts) {
    s->rec = ymra_tee_invoke{op, counts, (int32_t)0xDEAD, sizeof(ymra_tee_arg), low(s->arr)};
    const int32_t r = call(YMRA_TEE_INVOKE, (uintptr_t)id, reinterpret_cast<uintptr_t>(&s->rec));
    return r ? r : s->rec.result;
  }
  bool open() {
    if (call(YMRA_TEE_OPEN, reinterpret_cast<uintptr_t>(&s->open_id)) != 0) return false;
    root = s->open_id;
    s->word = YMRA_KM_CLASS;
    s->arr[0] = {low(&s->word), 4};
    s->arr[1] = {(uint32_t)YMRA_TEE_NO_OBJECT, 0};
    if (invoke(root, YMRA_KM_OPEN_OP, YMRA_KM_OPEN_COUNTS) != 0) return false;
    svc = (int32_t)s->arr[1].a;
    return true;
  }
  // A 256-bit AES-GCM key: its blob.
  Bytes generate() {
    const uint8_t map[] = {0xA6, 0x18, 0x33, 0x18, 0x20, 0x18, 0x34, 0x19, 0x01, 0x00, 0x18, 0x35, 0x81, 0x00, 0x18,
                           0x38, 0x81, 0x18, 0x20, 0x18, 0x37, 0x81, 0x01, 0x18, 0x3C, 0x18, 0x80};
    std::memcpy(s->params, map, sizeof map);
    s->arr[0] = {low(s->params), sizeof map};
    s->arr[1] = {low(s->blob), sizeof s->blob};
    if (invoke(svc, YMRA_KM_GENERATE, 0x11) != 0) return {};
    return Bytes(s->blob, s->blob + s->arr[1].b);
  }
  // An encryption's begin with the blob: the service's result.
  int32_t begin(const Bytes &blob) {
    const uint8_t map[] = {0xA3, 0x18, 0x38, 0x18, 0x20, 0x18, 0x3C, 0x18, 0x80, 0x18, 0x37, 0x01};
    std::memcpy(s->params, map, sizeof map);
    std::memcpy(s->blob, blob.data(), blob.size());
    s->word = 0;
    s->arr[0] = {low(&s->word), 4};
    s->arr[1] = {low(s->blob), (uint32_t)blob.size()};
    s->arr[2] = {low(s->params), sizeof map};
    s->arr[3] = {low(s->out), sizeof s->out};
    s->arr[4] = {(uint32_t)YMRA_TEE_NO_OBJECT, 0};
    const int32_t r = invoke(svc, YMRA_KM_BEGIN_CIPHER, 0x1013);
    if (r == 0 && (int32_t)s->arr[4].a >= 0) call(YMRA_TEE_RELEASE, s->arr[4].a);
    return r;
  }
  void close() {
    call(YMRA_TEE_RELEASE, (uintptr_t)svc);
    call(YMRA_TEE_RELEASE, (uintptr_t)root);
  }
};

Bytes g_blob_a, g_kernel_blob;

TEST(KeyMasterModules, ABlobOpensForItsOwnModuleOnly) {
  testsupport::InProcessImageOptions opt;
  ASSERT_EQ(0, testsupport::run_in_process_image(
                   [] {
                     uint8_t *kb = nullptr;
                     uint32_t kn = 0;
                     ASSERT_EQ(0, km_generate_key_blob(&kb, &kn));
                     g_kernel_blob.assign(kb, kb + kn);
                     std::free(kb);
                     static uint8_t rec_a[ZELT_MODULE_INSTANCE_BYTES], rec_b[ZELT_MODULE_INSTANCE_BYTES];
                     auto *a = reinterpret_cast<rtos_module_instance *>(rec_a);
                     auto *b = reinterpret_cast<rtos_module_instance *>(rec_b);
                     ASSERT_EQ(0, testsupport::tiny_module_start(a, testsupport::tiny_module_image(kModA, 16384),
                                                                 "kma", "/datatx/kma.bin"));
                     ASSERT_EQ(0, testsupport::tiny_module_start(b, testsupport::tiny_module_image(kModB, 16384),
                                                                 "kmb", "/datatx/kmb.bin"));
                     ASSERT_TRUE(testsupport::run_on_module_thread(a, [](rtos_module_instance *m) {
                       Module c(m);
                       ASSERT_TRUE(c.open());
                       g_blob_a = c.generate();
                       ASSERT_EQ(427u, g_blob_a.size());
                       EXPECT_EQ(0, c.begin(g_blob_a)) << "its own blob";
                       EXPECT_EQ(-33, c.begin(g_kernel_blob)) << "the kernel's blob";
                       c.close();
                     }));
                     ASSERT_TRUE(testsupport::run_on_module_thread(b, [](rtos_module_instance *m) {
                       Module c(m);
                       ASSERT_TRUE(c.open());
                       EXPECT_EQ(-33, c.begin(g_blob_a)) << "module A's blob";
                       EXPECT_EQ(427u, c.generate().size());
                       c.close();
                     }));
                     // The kernel cannot use module A's blob either.
                     const uint8_t nonce[KM_NONCE_BYTES] = {};
                     uint8_t *out = nullptr;
                     uint32_t n = 0;
                     EXPECT_EQ(-33, km_cipher_with_blob(g_blob_a.data(), (uint32_t)g_blob_a.size(), nonce, nonce,
                                                        sizeof nonce, &out, &n, KM_MODE_ENCRYPT));
                     rtos_module_stop(b);
                     rtos_module_stop(a);
                   },
                   opt));
}

}  // namespace
