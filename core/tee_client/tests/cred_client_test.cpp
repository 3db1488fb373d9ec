// The credential manager's LWM2M personalisation record, from the control
// command's setter through the secure monitor call into the caller's
// 99-byte record, on a kernel thread against the secure world stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "hw/hw.h"
#include "kernel_harness.h"
#include "scm.h"
#include "secure/secure.h"
#include "secure/secure_cred.h"
#include "temp_dir.h"
#include "ymra_cred.h"

namespace {

std::string text_at(const uint8_t *r, uint32_t at) { return reinterpret_cast<const char *>(r + at); }

TEST(CredClient, ThePersonalisationRecordReachesTheCallersRecordOnlyWhenSet) {
  testsupport::TempDir dir("cred_");
  hw_board_init();
  secure_set_convention(SECURE_CONVENTION_NEW);
  scm_reset_state();
  ASSERT_EQ(0, secure_cred_start(dir.path().c_str()));
  const std::string sms(32, 'A');
  ASSERT_EQ(0, ktest::run_in_kernel([&] {
    uint8_t r[YMRA_CRED_LWM2M_RECORD_BYTES];
    std::memset(r, 0x55, sizeof r);
    EXPECT_EQ(0, ymra_cred_get_lwm2m_keys(r)) << "no record yet";
    for (uint8_t b : r) EXPECT_EQ(b, 0) << "cleared";
    EXPECT_EQ(0, ymra_cred_get_lwm2m_keys(nullptr));

    ASSERT_EQ(0, secure_cred_set_lwm2m_keys("dev1", "73656372657431323334", sms.c_str()));
    EXPECT_EQ(1, ymra_cred_get_lwm2m_keys(r));
    EXPECT_EQ(text_at(r, YMRA_CRED_LWM2M_IDENTITY_AT), "dev1");
    EXPECT_EQ(text_at(r, YMRA_CRED_LWM2M_PSK_AT), "73656372657431323334");
    EXPECT_EQ(text_at(r, YMRA_CRED_LWM2M_SMS_KEY_AT), sms);
    const std::string longest(32, '7');
    ASSERT_EQ(0, secure_cred_set_lwm2m_keys(std::string(32, 'i').c_str(), longest.c_str(), sms.c_str()));
    EXPECT_EQ(1, ymra_cred_get_lwm2m_keys(r));
    EXPECT_EQ(text_at(r, 0), std::string(32, 'i')) << "32 characters and their zero";
    EXPECT_EQ(text_at(r, YMRA_CRED_LWM2M_PSK_AT), longest);

    struct Bad {
      std::string identity, psk, sms;
    } bad[] = {{"", "00", sms},
               {"has space", "00", sms},
               {std::string(33, 'i'), "00", sms},
               {"dev1", "0", sms},
               {"dev1", "zz", sms},
               {"dev1", std::string(34, '0'), sms},
               {"dev1", "00", "0123"}};
    for (const Bad &b : bad)
      EXPECT_EQ(-1, secure_cred_set_lwm2m_keys(b.identity.c_str(), b.psk.c_str(), b.sms.c_str())) << b.identity;
    EXPECT_EQ(1, ymra_cred_get_lwm2m_keys(r)) << "a refused setting leaves the record";
    EXPECT_EQ(text_at(r, 0), std::string(32, 'i'));

    ASSERT_EQ(0, secure_cred_set_lwm2m_keys(nullptr, nullptr, nullptr));
    EXPECT_EQ(0, ymra_cred_get_lwm2m_keys(r)) << "removed";
  }));
  EXPECT_FALSE(std::ifstream(dir.path() + "/secure/lwm2m_keys").good()) << "no file left";
}

}  // namespace
