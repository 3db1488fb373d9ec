// A hundred up and down cycles on the firmware API leave the call slots,
// the link slots, the stand-in's live clients and the default heap (used
// bytes and blocks) as the first cycle left them; bad input from a caller
// and from the modem is refused or dropped and the image keeps working.
#include <gtest/gtest.h>

#include "data_call_client.h"
#include "memheap.h"
#include "modem/modem_bxp.h"
#include "modem/modem_data.h"
#include "netmgr.h"
#include "wds_service_v01.h"

namespace {

using dctest::Call;

struct Snapshot {
  uint32_t handles, links_in_use, live, used_bytes, used_blocks;
  bool operator==(const Snapshot &o) const {
    return handles == o.handles && links_in_use == o.links_in_use && live == o.live && used_bytes == o.used_bytes &&
           used_blocks == o.used_blocks;
  }
};

Snapshot snapshot() {
  Snapshot s{};
  s.handles = dss_handles_in_use();
  for (int i = 0; i < NETMGR_LINKS; i++) s.links_in_use += netmgr_global()->links[i].in_use;
  s.live = modem_data::live_clients();
  mem_heap_stats st{};
  mem_heap_stats_get(mem_default_heap(), &st);
  s.used_bytes = st.used_bytes;
  s.used_blocks = st.used_blocks;
  return s;
}

void one_cycle() {
  Call c;
  ASSERT_EQ(c.start("internet", 4), 0);
  ASSERT_EQ(c.next(), DSS_EVT_NET_CONN);
  ASSERT_EQ(dss_stop_data_call(c.h()), 0);
  ASSERT_EQ(c.next(), DSS_EVT_NET_NO_NET);
}

// The stand-in's clients leave a moment after their release (the router's
// REMOVE_CLIENT crosses to it); wait until the count stops moving.
Snapshot settled() {
  Snapshot s = snapshot();
  for (int i = 0; i < 50; i++) {
    zelt_sleep(2);
    const Snapshot t = snapshot();
    if (t == s) return s;
    s = t;
  }
  return s;
}

TEST(DataCallCycles, HundredCyclesLeaveWhatTheFirstLeft) {
  svctest::in_image([] {
    one_cycle();
    const Snapshot first = settled();
    for (int i = 0; i < 100 && !::testing::Test::HasFatalFailure(); i++) one_cycle();
    const Snapshot after = settled();
    EXPECT_EQ(after.handles, first.handles);
    EXPECT_EQ(after.links_in_use, 0u);
    EXPECT_EQ(after.live, first.live);
    EXPECT_EQ(after.used_bytes, first.used_bytes);
    EXPECT_EQ(after.used_blocks, first.used_blocks);
  });
}

TEST(DataCallBadInput, MalformedAnswersAndRequestsLeaveTheImageWorking) {
  svctest::in_image([] {
    // A start answer cut short does not decode: dropped with a log line.
    modem_bxp_service_garble_next(WDS_SERVICE_ID_V01, WDS_START_NETWORK_INTERFACE_REQ_V01, MODEM_BXP_GARBLE_TRUNCATE);
    Call spoiled;
    ASSERT_EQ(spoiled.start("spoiled", 4), 0);
    EXPECT_EQ(spoiled.next(1000), 0);
    // An unknown mandatory element: the same.
    modem_bxp_service_garble_next(WDS_SERVICE_ID_V01, WDS_START_NETWORK_INTERFACE_REQ_V01,
                                  MODEM_BXP_GARBLE_UNKNOWN_TLV);
    Call unknown;
    ASSERT_EQ(unknown.start("unknown", 4), 0);
    EXPECT_EQ(unknown.next(1000), 0);
    // Requests on handles nobody holds and arguments out of range.
    EXPECT_EQ(dss_stop_data_call(0x5A5A5A5A), -1);
    EXPECT_EQ(dss_get_link_mtu_by_family(spoiled.h(), 3, nullptr), -2);
    uint32_t mtu = 0;
    EXPECT_EQ(dss_get_link_mtu_by_family(spoiled.h(), 3, &mtu), -1);
    EXPECT_EQ(dss_set_data_transfer_status(spoiled.h(), 3), -2);
    // The image still makes calls.
    Call good;
    ASSERT_EQ(good.start("internet", 4), 0);
    EXPECT_EQ(good.next(), DSS_EVT_NET_CONN);
  });
}

TEST(DataCallFormat, ADataFormatEchoThatDiffersIsRetriedAtTheNextStart) {
  svctest::in_image([] {
    modem_data::format_spoil_next();
    Call c;
    EXPECT_EQ(c.start("internet", 4), -1);
    EXPECT_EQ(netmgr_global()->data_format_set, 0);
    EXPECT_EQ(dss_start_data_call(c.h()), 0);
    EXPECT_EQ(c.next(), DSS_EVT_NET_CONN);
    EXPECT_EQ(netmgr_global()->data_format_set, 1);
  });
}

}  // namespace
