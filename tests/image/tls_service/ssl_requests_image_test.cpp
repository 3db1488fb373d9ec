// The secure-socket request family seen from application modules: handles
// are checked against the calling module (another module's object or
// connection is refused, nothing changes), names and data are copied in
// from the module's own memory and results copied out.
#include <gtest/gtest.h>

#include <cstring>

#include "in_process_image.h"
#include "plix.h"
#include "plix_ssl.h"
#include "rtos/rtos_module.h"
#include "ssl_test_util.h"
#include "tiny_module.h"
#include "zelt_txm.h"

namespace {

constexpr uint32_t kOwnerId = 0x53534C31, kOtherId = 0x53534C32;  // "SSL1", "SSL2"

uint32_t g_obj = 0, g_con = 0;
uintptr_t *g_args = nullptr;  // the further argument words, in module memory

uintptr_t at(const void *p) { return reinterpret_cast<uintptr_t>(p); }
int32_t call(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0 = 0, uintptr_t a1 = 0) {
  for (uint32_t i = 0; i < PLIX_ARG_WORDS; i++) g_args[i] = 0;
  g_args[0] = a0;
  g_args[1] = a1;
  return rtos_module_kernel_call(request, p0, p1, at(g_args));
}

// The owner: an object with a stored PSK table, a connection on it, the
// store's names listed out to module memory.
void owner_body(rtos_module_instance *m) {
  auto *data = reinterpret_cast<uint8_t *>(m->data_start);
  g_args = reinterpret_cast<uintptr_t *>(data + 4096);
  char *name = reinterpret_cast<char *>(data);
  std::strcpy(name, "mod.psk");
  // The stored format of a PSK table: one entry "id" : 01 02.
  const uint8_t table[] = {0xB7, 0x00, 0x00, 0x01, 0x00, 0x02, 'i', 'd', 0x00, 0x02, 0x01, 0x02};
  std::memcpy(data + 64, table, sizeof table);
  EXPECT_EQ(call(0x102B7, at(name), SSL_CERT_TYPE_PSK, at(data + 64), sizeof table), 0);
  EXPECT_EQ(call(0x102C3, at(name), SSL_CERT_TYPE_PSK), 0) << "the file exists";
  auto *names = reinterpret_cast<char(*)[64]>(data + 1024);
  std::memset(names, 0xAA, 640);
  EXPECT_EQ(call(0x102B9, SSL_CERT_TYPE_PSK, at(names)), 1);
  EXPECT_STREQ(names[0], "mod.psk");
  g_obj = uint32_t(call(0x102B3, PLIX_SSL_ROLE_CLIENT, 0));
  ASSERT_NE(g_obj, 0u);
  EXPECT_EQ(call(0x102B8, g_obj, SSL_CERT_TYPE_PSK, at(name)), 0);
  EXPECT_EQ(call(0x102B8, g_obj, SSL_CERT_TYPE_PSK, at(&g_obj) /* firmware memory */), -1);
  g_con = uint32_t(call(0x102B4, g_obj, PLIX_SSL_TRANSPORT_TLS));
  ASSERT_NE(g_con, 0u);
  const uint32_t lifetime = 100;
  std::memcpy(data + 128, &lifetime, 4);
  EXPECT_EQ(call(0x102C4, g_con, 1, at(data + 128), 4), 0);
  EXPECT_EQ(call(0x102C5, 0, 0), -1) << "not served";
}

// Another module: the owner's handles are refused, and nothing changes.
void other_body(rtos_module_instance *m) {
  auto *data = reinterpret_cast<uint8_t *>(m->data_start);
  g_args = reinterpret_cast<uintptr_t *>(data + 4096);
  EXPECT_EQ(call(0x102BE, g_obj, 0), -1);
  EXPECT_EQ(call(0x102B4, g_obj, PLIX_SSL_TRANSPORT_TLS), -1);
  EXPECT_EQ(call(0x102BD, g_con, 0), -1);
  EXPECT_EQ(call(0x102BC, g_con, 0), -1);
  EXPECT_EQ(call(0x102C0, g_con, at(data), 4), -1);
  EXPECT_EQ(call(0x102C4, g_con, 1, at(data), 4), -1);
  char *name = reinterpret_cast<char *>(data);
  std::strcpy(name, "mod.psk");
  EXPECT_EQ(call(0x102C3, at(name), SSL_CERT_TYPE_PSK), -1) << "its own store folder has no such file";
}

TEST(SslRequests, HandlesBelongToTheirModuleAndArgumentsAreCopied) {
  EXPECT_EQ(0, testsupport::run_in_process_image([] {
    static uint8_t own_rec[ZELT_MODULE_INSTANCE_BYTES], other_rec[ZELT_MODULE_INSTANCE_BYTES];
    auto *own = reinterpret_cast<rtos_module_instance *>(own_rec);
    auto *other = reinterpret_cast<rtos_module_instance *>(other_rec);
    ASSERT_EQ(testsupport::tiny_module_start(own, testsupport::tiny_module_image(kOwnerId, 16384), "sslown",
                                             "/datatx/sslown.bin"),
              0);
    ASSERT_EQ(testsupport::tiny_module_start(other, testsupport::tiny_module_image(kOtherId, 16384), "sslother",
                                             "/datatx/sslother.bin"),
              0);
    ASSERT_TRUE(testsupport::run_on_module_thread(own, owner_body));
    ASSERT_TRUE(testsupport::run_on_module_thread(other, other_body));
    rtos_module_stop(other);
    rtos_module_stop(own);
    EXPECT_EQ(plix_Net_SSL_Shutdown(g_con), 0) << "the connection was still there";
    EXPECT_EQ(plix_Net_SSL_Obj_Free(g_obj), 0) << "the object was still there";
  }));
}

}  // namespace
