// Data calls end to end in the booted image: up, addresses on the
// interface and through the API, down by the modem and by the caller,
// re-addressed, refused, shared and dual-family; and the parameter rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "data_call_client.h"
#include "modem/modem_data.h"
#include "net_if.h"
#include "netmgr.h"

namespace {

using dctest::Call;
using dctest::control;

// Plain substring match on the JSON text. The callers put the key and its quotes into the part
// they look for, so a value counts only under its own key and not wherever it happens to appear.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(DataCall, Ipv4CallComesUpOnItsLinkAndGoesDown) {
  svctest::in_image([] {
    Call c;
    ASSERT_EQ(c.rc(), 0);
    ASSERT_EQ(c.start("internet", 4), 0);
    ASSERT_EQ(c.next(), DSS_EVT_NET_CONN);
    const std::string list = control("modem call list");
    EXPECT_TRUE(has(list, "\"apn\":\"internet\"")) << list;
    dss_addr_info_t a{};
    ASSERT_EQ(dss_get_ip_addr_by_family(c.h(), &a, 4), 0);
    // The address from the API is the reference for the checks that follow: the modem's list and
    // the interface are both compared with it, so a disagreement between the three places shows
    // up.
    const std::string addr = dctest::ip4(a.iface_addr);
    EXPECT_TRUE(has(list, "\"address\":\"" + addr + "\"")) << addr << " " << list;
    EXPECT_TRUE(has(list, "\"gateway\":\"" + dctest::ip4(a.gtwy_addr) + "\""));
    EXPECT_TRUE(has(list, "\"dns\":[\"" + dctest::ip4(a.dnsp_addr) + "\",\"" + dctest::ip4(a.dnss_addr) + "\"]"));
    char name[16];
    ASSERT_EQ(dss_get_device_name(c.h(), name, sizeof name), 0);
    net_if *n = net_if_find(name);
    ASSERT_NE(n, nullptr);
    uint32_t want;
    // Copies the four address bytes as they lie in memory, with no byte-order conversion, because
    // the interface's ip_addr is compared in that same layout.
    std::memcpy(&want, a.iface_addr, 4);
    EXPECT_EQ(n->ip_addr, want);
    uint32_t mtu = 0;
    EXPECT_EQ(dss_get_link_mtu(c.h(), &mtu), 0);
    EXPECT_EQ(mtu, 1500u);
    // The two numbers are the end reason's type and code. They must come back unchanged from
    // dss_get_call_end_reason once the call is down: 3 as the type, 2050 as the code.
    EXPECT_EQ(control("modem call drop internet 3 2050"), "{\"ok\":true}");
    EXPECT_EQ(c.next(), DSS_EVT_NET_NO_NET);
    dss_ce_reason_t r{};
    EXPECT_EQ(dss_get_call_end_reason(c.h(), &r, 0), 0);
    EXPECT_EQ(r.reason_type, 3);
    EXPECT_EQ(r.reason_code, 2050u);
    // The interface record found while the call was up is read again after the end, through the
    // same pointer. A value of 2 is the state after the call; SharedCallAndItsPartialStop sees 1
    // while the interface is configured.
    EXPECT_EQ(n->ip4_admin, 2u);
    // A new start brings it up again.
    ASSERT_EQ(dss_start_data_call(c.h()), 0);
    EXPECT_EQ(c.next(), DSS_EVT_NET_CONN);
    EXPECT_EQ(dss_stop_data_call(c.h()), 0);
    EXPECT_EQ(c.next(), DSS_EVT_NET_NO_NET);
  });
}

}  // namespace

namespace {

// C linkage keeps the name unmangled, so this declaration binds to the program's own function
// although it stands in an unnamed namespace.
extern "C" netmgr_slot *dss_slot_of(dss_hndl h);

// Returns a reference to the parameters stored in the slot, not a copy, so each use sees the
// effect of the latest set. Neither the slot nor its call is checked for null, so the handle must
// be one that is currently held.
const wds_start_network_interface_req_msg_v01 &params_of(dss_hndl h) { return dss_slot_of(h)->call->params; }

TEST(DataCall, ParameterRules) {
  svctest::in_image([] {
    Call c;
    ASSERT_EQ(c.rc(), 0);
    const std::string apn150(150, 'a');
    // The count is the length handed to the API, not the length of the text. The rows sit on both
    // sides of each limit: 150 and 151 for the APN, 127 and 128 for user name and password, and 0
    // for an empty APN.
    struct TextCase {
      int id;
      size_t count;
      int rc;
    } texts[] = {
        {PLIX_DSS_CALL_INFO_APN_NAME_E, 150, 0},  {PLIX_DSS_CALL_INFO_APN_NAME_E, 151, -1},
        {PLIX_DSS_CALL_INFO_APN_NAME_E, 0, -1},   {PLIX_DSS_CALL_INFO_USERNAME_E, 127, 0},
        {PLIX_DSS_CALL_INFO_USERNAME_E, 128, -1}, {PLIX_DSS_CALL_INFO_PASSWORD_E, 128, -1},
        {PLIX_DSS_CALL_INFO_PASSWORD_E, 127, 0},
    };
    // Longer than every count in the table and without a terminator at the count, so a setter that
    // relied on the terminating zero instead of the given length would store 200 characters.
    const std::string long_text(200, 'a');
    for (const TextCase &t : texts) {
      SCOPED_TRACE(std::to_string(t.id) + "/" + std::to_string(t.count));
      dss_call_param_value_t v{long_text.c_str(), (uint32_t)t.count};
      EXPECT_EQ(dss_set_data_call_param(c.h(), t.id, &v), t.rc);
    }
    // The 150-character APN was set first, and the refused lengths 151 and 0 came after it. A
    // length of 150 here shows that a refused set leaves the stored name alone.
    EXPECT_EQ(std::strlen(params_of(c.h()).apn_name), 150u);
    // Ids 0 and 11 are refused as ids; the other refused rows use a known id with a value it does
    // not take. For the authentication preference the limit is shown from both sides: 4 is
    // refused, 3 is accepted.
    struct NumCase {
      int id;
      uint32_t value;
      int rc;
    } nums[] = {{0, 1, -1},  {11, 1, -1}, {PLIX_DSS_CALL_INFO_AUTH_PREF_E, 4, -1},
                {PLIX_DSS_CALL_INFO_IP_VERSION_E, 5, -1}, {PLIX_DSS_CALL_INFO_EXT_TECH_E, 2, -1},
                {PLIX_DSS_CALL_INFO_CALL_OPTION_E, 3, -1}, {PLIX_DSS_CALL_INFO_AUTH_PREF_E, 3, 0}};
    for (const NumCase &n : nums) EXPECT_EQ(c.set(n.id, n.value), n.rc) << n.id << "=" << n.value;
    // A null value has its own result, -2, apart from the -1 of a bad id, length or number.
    EXPECT_EQ(dss_set_data_call_param(c.h(), PLIX_DSS_CALL_INFO_APN_NAME_E, nullptr), -2);
    // 9 then 8 drops the non-IP technology; 8 then 9 keeps it.
    EXPECT_EQ(c.set(PLIX_DSS_CALL_INFO_EXT_TECH_E, 1), 0);
    EXPECT_EQ(c.set(PLIX_DSS_CALL_INFO_IP_VERSION_E, 4), 0);
    EXPECT_EQ(params_of(c.h()).ext_technology_preference_valid, 0);
    EXPECT_EQ(c.set(PLIX_DSS_CALL_INFO_EXT_TECH_E, 1), 0);
    EXPECT_EQ(params_of(c.h()).ext_technology_preference_valid, 1);
    // The 1 passed in is translated before it is stored, so the request field holds -30588 and not
    // the caller's value.
    EXPECT_EQ(params_of(c.h()).ext_technology_preference, -30588);
    // Ids 1 and 6 set the one profile flag; 10 is stored as 8.
    EXPECT_EQ(c.set(PLIX_DSS_CALL_INFO_SECOND_PROFILE_IDX_E, 0x102), 0);
    EXPECT_EQ(params_of(c.h()).profile_valid, 1);
    // Only the low byte of the index is kept: 0x102 is accepted and stored as 0x02.
    EXPECT_EQ(params_of(c.h()).profile.second_profile, 2);
    EXPECT_EQ(c.set(PLIX_DSS_CALL_INFO_IP_VERSION_E, 10), 0);
    EXPECT_EQ(params_of(c.h()).ip_family_preference, 8u);
  });
}

TEST(DataCall, TwentyHandlesAtMostNeverZeroNeverEqual) {
  svctest::in_image([] {
    // Each Call keeps its handle for as long as it lives, so the vector of owners is what keeps
    // the slots occupied until it is cleared.
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < NETMGR_CALL_SLOTS; i++) {
      calls.push_back(std::make_unique<Call>());
      ASSERT_EQ(calls.back()->rc(), 0);
      EXPECT_NE(calls.back()->h(), 0u);
      for (int j = 0; j < i; j++) EXPECT_NE(calls[j]->h(), calls.back()->h());
    }
    // One more than there are slots. It reports -1 and its handle stays 0, which is why 0 must
    // never be given out as a real handle.
    Call extra;
    EXPECT_EQ(extra.rc(), -1);
    EXPECT_EQ(extra.h(), 0u);
    EXPECT_EQ(dss_handles_in_use(), (uint32_t)NETMGR_CALL_SLOTS);
    // Asked while all slots are still taken, yet the answer is -2 and not the -1 of a full table:
    // the null arguments decide the result.
    EXPECT_EQ(dss_get_data_srvc_hndl(nullptr, nullptr, nullptr), -2);
    // Destroying the Call objects must give the handles back; the count of 0 that follows depends
    // on it.
    calls.clear();
    EXPECT_EQ(dss_handles_in_use(), 0u);
    EXPECT_EQ(dss_start_data_call(0x1234), -1);  // a handle nobody holds
  });
}

TEST(DataCall, DualCallFamiliesComeAndGoApart) {
  svctest::in_image([] {
    Call c;
    ASSERT_EQ(c.start("internet", 10), 0);
    // Initialisers in one declaration run from left to right, so first is the earlier event. A
    // call for both families announces the connection once and the other family separately.
    const int first = c.next(), second = c.next();
    EXPECT_EQ(first, DSS_EVT_NET_CONN);
    EXPECT_EQ(second, DSS_EVT_NET_FAMILY_UP);
    uint32_t n = 0;
    EXPECT_EQ(dss_get_ip_addr_count(c.h(), &n), 0);
    EXPECT_EQ(n, 2u);
    // Room for one record although the call has two addresses. The request still succeeds, and the
    // record returned is the IPv4 one, recognised by its mask: bytes FF FF FF FC, read as a
    // little-endian word, give 0xFCFFFFFF.
    dss_addr_info_t one[1];
    EXPECT_EQ(dss_get_ip_addr(c.h(), one, 1), 0);
    EXPECT_EQ(one[0].iface_mask, 0xFCFFFFFFu);  // the IPv4 record, /30 in network order
    // Only one family goes, so the event is FAMILY_DOWN and the IPv4 address stays readable.
    // NO_NET comes only when the last family ends, as the stop below shows.
    EXPECT_EQ(control("modem call drop internet v6"), "{\"ok\":true}");
    EXPECT_EQ(c.next(), DSS_EVT_NET_FAMILY_DOWN);
    dss_addr_info_t a{};
    EXPECT_EQ(dss_get_ip_addr_by_family(c.h(), &a, 4), 0);
    EXPECT_TRUE(has(control("modem call list"), "\"families\":[\"v4\"]"));
    EXPECT_EQ(dss_stop_data_call(c.h()), 0);
    EXPECT_EQ(c.next(), DSS_EVT_NET_NO_NET);
  });
}

TEST(DataCall, Ipv6CallAndItsLinkLocalAddress) {
  svctest::in_image([] {
    Call c;
    ASSERT_EQ(c.start("v6net", 6), 0);
    ASSERT_EQ(c.next(), DSS_EVT_NET_CONN);
    char name[16];
    ASSERT_EQ(dss_get_device_name(c.h(), name, sizeof name), 0);
    // A 12-byte buffer is refused, although a name such as rmnet_data2 would just fit with its
    // terminator; callers need to offer more, as with the 16 bytes above.
    EXPECT_EQ(dss_get_device_name(c.h(), name, 12), -1);
    EXPECT_EQ(control("modem call addr v6net v6 2001:db8::1:2:3:4/64 gw 2001:db8::1 dns 2001:db8::53 mtu 1280"),
              "{\"ok\":true}");
    EXPECT_EQ(c.next(), DSS_EVT_NET_RECONFIG);
    const net_if *n = net_if_find(name);
    ASSERT_NE(n, nullptr);
    // fe80::/64 joined to the low 64 bits of the new address: from 2001:db8::1:2:3:4 the part
    // 1:2:3:4 is kept, giving fe80::1:2:3:4.
    const uint8_t ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4};
    EXPECT_EQ(std::memcmp(n->ip6_addr_ll, ll, 16), 0);
    uint32_t mtu = 0;
    EXPECT_EQ(dss_get_link_mtu(c.h(), &mtu), 0);
    EXPECT_EQ(mtu, 1280u);
  });
}

TEST(DataCall, ReaddressedAndRefusedAddresses) {
  svctest::in_image([] {
    Call c;
    ASSERT_EQ(c.start("internet", 4), 0);
    ASSERT_EQ(c.next(), DSS_EVT_NET_CONN);
    EXPECT_EQ(control("modem call addr internet v4 10.9.8.7/24 gw 10.9.8.1 dns 10.9.8.53 10.9.8.54"), "{\"ok\":true}");
    // The event has to be awaited before the addresses are read, since the control command's reply
    // only says that the modem took the change.
    EXPECT_EQ(c.next(), DSS_EVT_NET_RECONFIG);
    dss_addr_info_t a{};
    ASSERT_EQ(dss_get_ip_addr_by_family(c.h(), &a, 4), 0);
    EXPECT_EQ(dctest::ip4(a.iface_addr), "10.9.8.7");
    EXPECT_EQ(dctest::ip4(a.dnss_addr), "10.9.8.54");
    char name[16];
    ASSERT_EQ(dss_get_device_name(c.h(), name, sizeof name), 0);
    uint32_t want;
    std::memcpy(&want, a.iface_addr, 4);
    EXPECT_EQ(net_if_find(name)->ip_addr, want);
    // A gateway of 0.0.0.0 is refused by the interface: the call is down.
    EXPECT_EQ(control("modem call addr internet v4 10.9.8.7/24 gw 0.0.0.0 dns 10.9.8.53"), "{\"ok\":true}");
    EXPECT_EQ(c.next(), DSS_EVT_NET_NO_NET);
  });
}

TEST(DataCall, RefusedApnAndTheLinkTheModemChose) {
  svctest::in_image([] {
    // The modem's rules for the three APNs are laid down before any call starts, because they take
    // effect when a call is attempted.
    EXPECT_EQ(control("modem apn refuse closed 3 2001"), "{\"ok\":true}");
    EXPECT_EQ(control("modem apn refuse lenient 3 236"), "{\"ok\":true}");
    EXPECT_EQ(control("modem apn link third 3"), "{\"ok\":true}");
    Call refused, lenient, third;
    ASSERT_EQ(refused.start("closed", 4), 0);
    EXPECT_EQ(refused.next(), DSS_EVT_NET_NO_NET);
    dss_ce_reason_t r{};
    EXPECT_EQ(dss_get_call_end_reason(refused.h(), &r, 2), 0);  // 2 answers as IPv4
    EXPECT_EQ(r.reason_type, 3);
    EXPECT_EQ(r.reason_code, 2001u);
    EXPECT_EQ(dss_slot_of(refused.h())->link_rec, nullptr);  // the link record went
    // Checked before the next two calls start, as those would occupy link records of their own.
    for (int i = 0; i < NETMGR_LINKS; i++) EXPECT_EQ(netmgr_global()->links[i].in_use, 0) << i;
    ASSERT_EQ(lenient.start("lenient", 4), 0);
    // This APN has a refusal rule too, but with code 236 the caller's first event is a connection,
    // whereas code 2001 above ended in NO_NET.
    EXPECT_EQ(lenient.next(), DSS_EVT_NET_CONN);
    ASSERT_EQ(third.start("third", 4), 0);
    EXPECT_EQ(third.next(), DSS_EVT_NET_CONN);
    char name[16];
    ASSERT_EQ(dss_get_device_name(third.h(), name, sizeof name), 0);
    // Links count from 1 and interface names from 0, so the link 3 chosen by the modem is
    // rmnet_data2.
    EXPECT_STREQ(name, "rmnet_data2");
    // Before any end: no reason yet.
    EXPECT_EQ(dss_get_call_end_reason(third.h(), &r, 1), 0);
    // r still holds 3 and 2001 from the refused call, so these values show that the query
    // overwrites the record even when there is no reason to report.
    EXPECT_EQ(r.reason_type, -2);
    EXPECT_EQ(r.reason_code, 0xFFFFFFFFu);
  });
}

TEST(DataCall, SharedCallAndItsPartialStop) {
  svctest::in_image([] {
    Call a, b;
    ASSERT_EQ(a.start("internet", 4), 0);
    ASSERT_EQ(a.next(), DSS_EVT_NET_CONN);
    ASSERT_EQ(b.start("internet", 4), 0);
    ASSERT_EQ(b.next(), DSS_EVT_NET_CONN);
    EXPECT_EQ(dss_slot_of(a.h())->link, dss_slot_of(b.h())->link);
    EXPECT_TRUE(has(control("modem call list"), "\"shares\":2"));
    EXPECT_EQ(dss_stop_data_call(b.h()), 0);
    EXPECT_EQ(b.next(), DSS_EVT_NET_NO_NET);
    // A result of 0 means that no event arrived within the wait.
    EXPECT_EQ(a.next(500), 0);  // the first caller hears nothing
    char name[16];
    ASSERT_EQ(dss_get_device_name(a.h(), name, sizeof name), 0);
    EXPECT_EQ(net_if_find(name)->ip4_admin, 1u);  // the interface stays configured
    EXPECT_EQ(dss_stop_data_call(a.h()), 0);
    EXPECT_EQ(a.next(), DSS_EVT_NET_NO_NET);
    EXPECT_EQ(net_if_find(name)->ip4_admin, 2u);
  });
}

TEST(DataCall, StatisticsLiveSavedAndReset) {
  svctest::in_image([] {
    Call never;
    ASSERT_EQ(never.set_text(PLIX_DSS_CALL_INFO_APN_NAME_E, "never"), 0);
    dss_data_pkt_stats_t s{};
    // A handle that was set up but never started has no statistics, live or saved, unlike the
    // ended call at the bottom of this test.
    EXPECT_EQ(dss_get_pkt_stats(never.h(), &s), -1);
    Call c;
    ASSERT_EQ(c.start("internet", 10), 0);
    ASSERT_EQ(c.next(), DSS_EVT_NET_CONN);
    ASSERT_EQ(c.next(), DSS_EVT_NET_FAMILY_UP);
    EXPECT_EQ(control("modem call traffic internet 3 5"), "{\"ok\":true}");
    EXPECT_EQ(control("modem call traffic internet 2 1 v6"), "{\"ok\":true}");
    ASSERT_EQ(dss_get_pkt_stats(c.h(), &s), 0);
    // Sent packets are 3 over IPv4 and 2 over IPv6, received ones 5 and 1, hence 5 and 6. The
    // modem counts 100 bytes a packet, hence 500 bytes sent.
    EXPECT_EQ(s.pkts_tx, 5u);  // both families summed
    EXPECT_EQ(s.pkts_rx, 6u);
    EXPECT_EQ(s.bytes_tx, 500u);
    EXPECT_EQ(dss_reset_pkt_stats(c.h()), 0);
    ASSERT_EQ(dss_get_pkt_stats(c.h(), &s), 0);
    EXPECT_EQ(s.pkts_tx, 0u);
    EXPECT_EQ(control("modem call traffic internet 4 4"), "{\"ok\":true}");
    EXPECT_EQ(control("modem call drop internet"), "{\"ok\":true}");
    EXPECT_EQ(c.next(), DSS_EVT_NET_FAMILY_DOWN);
    EXPECT_EQ(c.next(), DSS_EVT_NET_NO_NET);
    ASSERT_EQ(dss_get_pkt_stats(c.h(), &s), 0);  // the APN's saved totals
    // The saved totals count from the reset: 4 packets, not the 9 sent since the call came up.
    EXPECT_EQ(s.pkts_tx, 4u);
    EXPECT_EQ(s.bytes_rx, 400u);
  });
}

}  // namespace

namespace {

// A non-IP call: its MTU is the smaller of the modem's and the data
// service's capability; a block takes the release assistance set for it
// once; a second non-IP call on the APN is refused, the APN over IPv4 not.
TEST(DataCall, NonIpCallSendsWithItsReleaseAssistance) {
  svctest::in_image([] {
    Call c;
    ASSERT_EQ(c.set(PLIX_DSS_CALL_INFO_TECH_PREF_E, 0), 0);
    ASSERT_EQ(c.set(PLIX_DSS_CALL_INFO_EXT_TECH_E, 1), 0);
    ASSERT_EQ(c.set_text(PLIX_DSS_CALL_INFO_APN_NAME_E, "nidd"), 0);
    ASSERT_EQ(dss_start_data_call(c.h()), 0);
    ASSERT_EQ(c.next(), DSS_EVT_NET_CONN);
    uint32_t mtu = 0;
    EXPECT_EQ(dss_get_link_mtu(c.h(), &mtu), 0);
    EXPECT_EQ(mtu, 1358u);
    const uint8_t block[100] = {1, 2, 3};
    EXPECT_EQ(dss_set_nipd_rai(c.h(), 3), -1);
    EXPECT_EQ(dss_set_nipd_rai(c.h(), 2), 0);
    EXPECT_EQ(dss_send_nipd_data(c.h(), block, sizeof block, 0), 0);
    EXPECT_EQ(dss_send_nipd_data(c.h(), block, sizeof block, 0), 0);
    // One byte more than the 1358 reported as the MTU. The list of sent blocks is read after this
    // attempt, so its size of 2 also shows that the refused block never reached the modem.
    std::vector<uint8_t> big(1359);
    EXPECT_EQ(dss_send_nipd_data(c.h(), big.data(), (uint32_t)big.size(), 0), -1);  // past the capability
    const auto sent = modem_data::nipd_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].len, 100u);
    EXPECT_EQ(sent[0].flag1, 1);
    EXPECT_EQ(sent[1].flag1, 0);
    Call second, over_ip;
    ASSERT_EQ(second.set(PLIX_DSS_CALL_INFO_EXT_TECH_E, 1), 0);
    ASSERT_EQ(second.set_text(PLIX_DSS_CALL_INFO_APN_NAME_E, "nidd"), 0);
    // The second non-IP call is refused by the start itself, so there is no event to wait for.
    EXPECT_EQ(dss_start_data_call(second.h()), -1);
    EXPECT_EQ(over_ip.start("nidd", 4), 0);
    EXPECT_EQ(over_ip.next(), DSS_EVT_NET_CONN);  // bound before its handle goes
  });
}

}  // namespace
