// What the modem does to calls on its own: non-IP data it receives for a
// non-IP call reaches the caller as event 6 with the bytes, and a modem
// restart takes every call down (event 2 with the modem's reason, the
// links and interfaces free) after which calls come up again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_call_client.h"
#include "net_if.h"
#include "netmgr.h"

namespace {

using dctest::Call;
using dctest::control;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(DataCallModem, NonIpDataFromTheModemReachesTheCaller) {
  svctest::in_image([] {
    Call c;
    ASSERT_EQ(c.set(PLIX_DSS_CALL_INFO_EXT_TECH_E, 1), 0);
    ASSERT_EQ(c.set_text(PLIX_DSS_CALL_INFO_APN_NAME_E, "nidd"), 0);
    ASSERT_EQ(dss_start_data_call(c.h()), 0);
    ASSERT_EQ(c.next(), DSS_EVT_NET_CONN);
    EXPECT_EQ(control("modem call nonip nidd 00017fff"), "{\"ok\":true,\"clients\":1}");
    EXPECT_EQ(c.next(), DSS_EVT_NIPD_DATA);
    EXPECT_EQ(c.next_data(), (std::vector<uint8_t>{0x00, 0x01, 0x7F, 0xFF}));
    const std::string big(2 * 1358, 'a');  // the largest datagram
    EXPECT_EQ(control("modem call nonip nidd " + big), "{\"ok\":true,\"clients\":1}");
    EXPECT_EQ(c.next(), DSS_EVT_NIPD_DATA);
    EXPECT_EQ(c.next_data(), std::vector<uint8_t>(1358, 0xAA));
    // Refused: no such call, odd or foreign digits, a block too large.
    const std::string refused[] = {"modem call nonip internet 01", "modem call nonip nidd 123",
                                   "modem call nonip nidd zz", "modem call nonip nidd " + big + "aa"};
    for (const std::string &bad : refused)
      EXPECT_TRUE(has(control(bad), "\"ok\":false")) << bad.substr(0, 40);
    EXPECT_EQ(c.pending(), 0u);
  });
}

TEST(DataCallModem, ARestartTakesEveryCallDownAndCallsComeBackAfter) {
  svctest::in_image([] {
    Call v4, dual;
    ASSERT_EQ(v4.start("internet", 4), 0);
    ASSERT_EQ(v4.next(), DSS_EVT_NET_CONN);
    ASSERT_EQ(dual.start("ims", 10), 0);
    ASSERT_EQ(dual.next(), DSS_EVT_NET_CONN);
    ASSERT_EQ(dual.next(), DSS_EVT_NET_FAMILY_UP);
    char name[16];
    ASSERT_EQ(dss_get_device_name(v4.h(), name, sizeof name), 0);
    const std::string dev = name;
    const std::string r = svctest::restart_modem(20);
    EXPECT_TRUE(has(r, "\"calls_dropped\":3")) << r;
    EXPECT_TRUE(has(r, "\"powerup\":true")) << r;
    EXPECT_EQ(v4.next(), DSS_EVT_NET_NO_NET);
    dss_ce_reason_t why{};
    EXPECT_EQ(dss_get_call_end_reason(v4.h(), &why, 0), 0);
    EXPECT_EQ(why.reason_type, 3);
    EXPECT_EQ(why.reason_code, 2009u);
    EXPECT_EQ(dual.next(), DSS_EVT_NET_FAMILY_DOWN);
    EXPECT_EQ(dual.next(), DSS_EVT_NET_NO_NET);
    for (int i = 0; i < NETMGR_LINKS; i++) EXPECT_EQ(netmgr_global()->links[i].in_use, 0) << i;
    const net_if *n = net_if_find(dev.c_str());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->ip4_admin, 2u);
    EXPECT_TRUE(has(control("modem call list"), "\"calls\":[]"));
    // Up again on the restarted modem.
    ASSERT_EQ(dss_start_data_call(v4.h()), 0);
    EXPECT_EQ(v4.next(), DSS_EVT_NET_CONN);
    EXPECT_EQ(dss_stop_data_call(v4.h()), 0);
    EXPECT_EQ(v4.next(), DSS_EVT_NET_NO_NET);
  });
}

}  // namespace
