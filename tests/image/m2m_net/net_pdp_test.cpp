// PDP contexts over real data calls of the modem stand-in: one call shared
// by two handles, the enabling file, binding a socket to a context, and the
// traffic counters with their lifetime files across calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net_api_fixture.h"
#include "ymra_fs.h"
#include "ymra_pdp.h"
#include "dns.h"
#include "ymra_socket.h"
#include "rtos/rtos.h"

namespace {

using nettest_api::Pdp;
using svctest::control;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

void put(const char *path, const std::string &text) {
  ymra_fs_mkdir("/nv", 0777);
  ymra_fs_mkdir("/nv/item_files", 0777);
  ymra_fs_mkdir("/nv/item_files/ostrel", 0777);
  ymra_fs_mkdir("/nv/item_files/ostrel/pdp", 0777);
  ymra_fs_mkdir("/pdp", 0777);
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "w+");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(ymra_fs_fwrite(text.data(), 1, text.size(), f), text.size());
  ymra_fs_fclose(f);
}

// The context up (or down) for the handle, told by its event.
void up(Pdp &p, uint8_t cid, const char *apn = "internet") {
  ASSERT_EQ(ymra_pdp_activate(p.h(), cid, apn, nullptr, nullptr, 0), 1);
  ASSERT_EQ(p.next().first, YMRA_PDP_EVENT_UP);
}
void down(Pdp &p, uint8_t cid) {
  ASSERT_EQ(ymra_pdp_deactivate(p.h(), cid), 1);
  ASSERT_EQ(p.next().first, YMRA_PDP_EVENT_DOWN);
}

// The statistics task's threads (its name as the kernel keeps it, cut to
// 19 characters).
uint32_t stats_tasks() { return rtos_thread_count_named("_ymra_pdp_stats_tas"); }

// Waits (bounded) until the count of statistics tasks is n.
bool stats_tasks_become(uint32_t n) {
  for (int i = 0; i < 500 && stats_tasks() != n; i++) zelt_sleep(1);
  return stats_tasks() == n;
}

std::string get(const char *path) {
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "r");
  if (f == nullptr) return "<none>";
  char b[256];
  const size_t n = ymra_fs_fread(b, 1, sizeof b, f);
  ymra_fs_fclose(f);
  return std::string(b, n);
}

TEST(NetPdp, TwoHandlesShareOneCall) {
  svctest::in_image([] {
    Pdp a, b;
    ASSERT_EQ(a.rc(), 1);
    ASSERT_EQ(b.rc(), 1);
    ASSERT_EQ(ymra_pdp_activate(a.h(), 1, "internet", nullptr, nullptr, 0), 1);
    EXPECT_EQ(a.next(), std::make_pair(YMRA_PDP_EVENT_UP, 1));
    const std::string calls = control("modem call list");
    EXPECT_TRUE(has(calls, "\"apn\":\"internet\"")) << calls;
    // The second user is told at once, and no second call starts.
    ASSERT_EQ(ymra_pdp_activate(b.h(), 1, "internet", nullptr, nullptr, 0), 1);
    EXPECT_EQ(b.next(1000), std::make_pair(YMRA_PDP_EVENT_UP, 1));
    uint8_t up = 9;
    EXPECT_EQ(ymra_pdp_status_get(a.h(), 1, &up), 1);
    EXPECT_EQ(up, 1);
    // The context's own address: a socket bound to it shows it.
    uint32_t own = 0;
    ASSERT_EQ(ymra_pdp_get_addresses(nullptr, 1, 0, &own), 1);
    EXPECT_EQ(ymra_pdp_get_addresses(nullptr, 1, 5, &own), 0);
    const int32_t s = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_DGRAM, 0);
    ASSERT_EQ(ymra_socket_set_cid(s, 1), 0);
    ymra_socket_addr name{};
    int32_t nl = 0;
    ASSERT_EQ(ymra_socket_bsd_get_sock_name(s, &name, &nl), 0);
    EXPECT_EQ(name.u.v4.addr, own);
    EXPECT_EQ(ymra_socket_set_cid(s, 4), -1);  // a context that is down has no address
    ymra_socket_bsd_close(s);
    // The first to leave is told at once and the call stays for the other.
    ASSERT_EQ(ymra_pdp_deactivate(a.h(), 1), 1);
    EXPECT_EQ(a.next(1000), std::make_pair(YMRA_PDP_EVENT_DOWN, 1));
    EXPECT_TRUE(has(control("modem call list"), "\"apn\":\"internet\""));
    // The last one stops it and is told when it is down.
    ASSERT_EQ(ymra_pdp_deactivate(b.h(), 1), 1);
    EXPECT_EQ(b.next(), std::make_pair(YMRA_PDP_EVENT_DOWN, 1));
    EXPECT_EQ(ymra_pdp_status_get(a.h(), 1, &up), 1);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(a.pending() + b.pending(), 0u);
  });
}

TEST(NetPdp, ReleasedHandleLeavesItsContexts) {
  svctest::in_image([] {
    Pdp keep;
    auto *gone = new Pdp;
    ASSERT_EQ(ymra_pdp_activate(gone->h(), 2, "internet", nullptr, nullptr, 0), 1);
    EXPECT_EQ(gone->next().first, YMRA_PDP_EVENT_UP);
    ASSERT_EQ(ymra_pdp_activate(keep.h(), 2, "internet", nullptr, nullptr, 0), 1);
    EXPECT_EQ(keep.next(1000).first, YMRA_PDP_EVENT_UP);
    delete gone;  // deinit: no event may reach the released handle
    ASSERT_EQ(ymra_pdp_deactivate(keep.h(), 2), 1);
    EXPECT_EQ(keep.next().first, YMRA_PDP_EVENT_DOWN);
    // Overlong texts never reach the modem.
    const std::string apn151(151, 'a'), pw128(128, 'p');
    EXPECT_EQ(ymra_pdp_activate(keep.h(), 3, apn151.c_str(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(ymra_pdp_activate(keep.h(), 3, "internet", "u", pw128.c_str(), 0), 0);
    EXPECT_EQ(ymra_pdp_activate(keep.h(), 0, "internet", nullptr, nullptr, 0), -1);
    EXPECT_EQ(ymra_pdp_activate(keep.h(), 21, "internet", nullptr, nullptr, 0), -1);
    // cid 20 passes the enabling check but has no data-call slot.
    EXPECT_EQ(ymra_pdp_activate(keep.h(), 20, "internet", nullptr, nullptr, 0), 0);
    EXPECT_FALSE(has(control("modem call list"), "\"apn\":\"internet\""));
    uint8_t cid = 0;
    EXPECT_EQ(ymra_pdp_apnclass_to_cid(keep.h(), 6, &cid), 1);
    EXPECT_EQ(cid, 5);
    EXPECT_EQ(ymra_pdp_apnclass_to_cid(keep.h(), 5, &cid), 0);
  });
}

TEST(NetPdp, EnablingFileGuardsActivation) {
  svctest::in_image([] {
    Pdp p;
    // A damaged file stops every activation until it is fixed.
    put(YMRA_PDP_ENABLING_FILE, "0=1\r\n3=2\r\n");
    EXPECT_EQ(ymra_pdp_activate(p.h(), 1, "internet", nullptr, nullptr, 0), 0);
    put(YMRA_PDP_ENABLING_FILE, "0=0\r\n");
    EXPECT_EQ(ymra_pdp_activate(p.h(), 1, "internet", nullptr, nullptr, 0), 0);
    EXPECT_FALSE(has(control("modem call list"), "\"apn\":\"internet\""));
    uint8_t flag = 9;
    EXPECT_EQ(ymra_pdp_getEnabling(p.h(), 2, &flag), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(ymra_pdp_getEnabling(p.h(), 21, &flag), -1);
    // Enabling stores the whole table.
    ASSERT_EQ(ymra_pdp_setEnabling(p.h(), 1, 1), 1);
    const std::string saved = get(YMRA_PDP_ENABLING_FILE);
    EXPECT_EQ(saved.substr(0, 15), "0=1\r\n1=1\r\n2=1\r\n") << saved;
    EXPECT_TRUE(has(saved, "19=1\r\n"));
    ASSERT_EQ(ymra_pdp_activate(p.h(), 1, "internet", nullptr, nullptr, 0), 1);
    EXPECT_EQ(p.next().first, YMRA_PDP_EVENT_UP);
    // Disabling deactivates the context in the modem first; a context the
    // modem refuses (no such profile) keeps its flag.
    EXPECT_EQ(ymra_pdp_setEnabling(p.h(), 7, 0), 0);
    EXPECT_TRUE(has(get(YMRA_PDP_ENABLING_FILE), "6=1\r\n"));
    ASSERT_EQ(ymra_pdp_setEnabling(p.h(), 1, 0), 1);
    EXPECT_TRUE(has(get(YMRA_PDP_ENABLING_FILE), "0=0\r\n"));
    EXPECT_EQ(ymra_pdp_activate(p.h(), 1, "internet", nullptr, nullptr, 0), 0);
  });
}

TEST(NetPdp, StatisticsAddUpAcrossCalls) {
  svctest::in_image([] {
    Pdp p;
    uint32_t tx = 0, rx = 0;
    EXPECT_EQ(ymra_pdp_datavol_get(p.h(), 9, 2, &tx, &rx), -1);
    EXPECT_EQ(ymra_pdp_datavol_get(p.h(), 0, 1, &tx, &rx), -1);
    EXPECT_EQ(ymra_pdp_datavol_get(p.h(), 0, 0, &tx, &rx), -1);  // the reset itself refuses cid 0
    EXPECT_EQ(ymra_pdp_datavol_get(p.h(), 1, 3, &tx, &rx), -1);
    // A lifetime file with four values fails the total of a context that is down.
    put("/pdp/stats1", std::string("1,2,3,4", 8));
    YMRA_PDP_STATS st{};
    EXPECT_EQ(ymra_pdp_stats(p.h(), 1, YMRA_PDP_STATS_TOTAL, &st), 0);
    put("/pdp/stats1", std::string("1000,2000,10,20,1400", 21));
    ASSERT_EQ(ymra_pdp_stats(p.h(), 1, YMRA_PDP_STATS_TOTAL, &st), 1);
    EXPECT_EQ(st.bytes_received, 1000u);
    EXPECT_EQ(st.bytes_sent, 2000u);
    EXPECT_EQ(st.mtu, 1400u);
    // A call's traffic is current while up, and joins the file once.
    up(p, 1);
    EXPECT_EQ(control("modem call traffic internet 3 2"), "{\"ok\":true}");
    ASSERT_EQ(ymra_pdp_stats(p.h(), 1, YMRA_PDP_STATS_LAST, &st), 1);
    EXPECT_EQ(st.bytes_sent, 300u);
    EXPECT_EQ(st.bytes_received, 200u);
    EXPECT_EQ(st.mtu, 1500u);
    ASSERT_EQ(ymra_pdp_datavol_get(p.h(), 1, 2, &tx, &rx), 1);
    EXPECT_EQ(tx, 2300u);
    EXPECT_EQ(rx, 1200u);
    down(p, 1);
    EXPECT_EQ(get("/pdp/stats1"), std::string("1200,2300,12,23,1500", 21));
    ASSERT_EQ(ymra_pdp_datavol_get(p.h(), 1, 2, &tx, &rx), 1);
    EXPECT_EQ(tx, 2300u);
    // A second call adds its own on top; one statistics task serves it,
    // whether or not the first call's task had left.
    up(p, 1);
    EXPECT_TRUE(stats_tasks_become(1)) << stats_tasks();
    EXPECT_EQ(control("modem call traffic internet 1 0"), "{\"ok\":true}");
    ASSERT_EQ(ymra_pdp_datavol_get(p.h(), 1, 2, &tx, &rx), 1);
    EXPECT_EQ(tx, 2400u);
    EXPECT_EQ(ymra_pdp_backup_stats(), 1);  // as before a reboot
    EXPECT_EQ(get("/pdp/stats1"), std::string("1200,2400,12,24,1500", 21));
    // A reset zeroes the call and the file.
    ASSERT_EQ(ymra_pdp_datavol_get(p.h(), 1, 0, &tx, &rx), 1);
    EXPECT_EQ(tx, 0u);
    EXPECT_EQ(get("/pdp/stats1"), std::string("0,0,0,0,0", 10));
    down(p, 1);
    EXPECT_TRUE(stats_tasks_become(0)) << stats_tasks();
  });
}

}  // namespace

namespace {

TEST(NetPdp, NameQueriesUseTheContextsInterfaceAndLeaveItsServers) {
  svctest::in_image([] {
    Pdp p;
    up(p, 1);
    char ifname[16];
    ASSERT_GE(ymra_socket_cid_ifname(1, ifname, sizeof ifname), 0);
    const int dns_if = ifname[10] - '0';
    // The custom pair of cid 1: a server nobody answers on.
    std::string file(YMRA_SOCKET_CUSTOM_DNS_BYTES, '\0');
    std::memcpy(&file[1], "192.0.2.53", 10);
    ymra_fs_mkdir("/nv", 0777);
    ymra_fs_mkdir("/nv/item_files", 0777);
    ymra_fs_mkdir("/nv/item_files/ostrel", 0777);
    ymra_fs_mkdir(YMRA_SOCKET_CUSTOM_DNS_DIR, 0777);
    put(YMRA_SOCKET_CUSTOM_DNS_FILE, file);
    YMRA_SOCKET_CUSTOM_DNS c{};
    ASSERT_EQ(ymra_socket_get_custom_DNS(1, &c), 1);
    EXPECT_STREQ(c.primary, "192.0.2.53");
    EXPECT_EQ(ymra_socket_get_custom_DNS(2, &c), 0);
    // A server the interface had before the query stays after it; the one
    // the query added goes, whether or not the name resolved.
    ASSERT_EQ(plix_Net_DNSc_Command(1), 0);
    ASSERT_EQ(plix_Net_DNSc_Add_Server("198.51.100.7", 0xFFFF, ifname), 0);
    plix_dns_server_list before{}, after{};
    ASSERT_EQ(plix_Net_DNSc_Get_Server_List(&before, dns_if), 0);
    dns_client_stats s0{}, s1{};
    dns_client_stats_get(&s0);
    YMRA_SOCKET_BSD_HOSTENT he{}, *res = nullptr;
    char buf[128];
    int32_t err = -1;
    EXPECT_EQ(ymra_socket_bsd_get_host_by_name_2_r_cid("www.test", YMRA_AF_INET, &he, buf, sizeof buf, &res, &err, 1),
              -1);
    dns_client_stats_get(&s1);
    EXPECT_GE(s1.requests_sent, s0.requests_sent + 2);  // both servers were asked
    EXPECT_EQ(err, YMRA_DNS_ERR_NOT_RESOLVED);
    EXPECT_EQ(res, nullptr);
    ASSERT_EQ(plix_Net_DNSc_Get_Server_List(&after, dns_if), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    int32_t type = YMRA_PDP_TYPE_IPV4V6;
    YMRA_SOCKET_HOST_ADDR h{};
    EXPECT_EQ(ymra_socket_host_to_sockaddr("www.test", 8, 1, 80, &type, &h), 3);
    // A file of the wrong size counts as missing, and deleting it is kept.
    put(YMRA_SOCKET_CUSTOM_DNS_FILE, file.substr(1));
    EXPECT_EQ(ymra_socket_get_custom_DNS(1, &c), -2);
    EXPECT_EQ(ymra_socket_cust_DNS_delete_file(), 1);
    EXPECT_EQ(ymra_socket_cust_DNS_delete_file(), 1);
    EXPECT_EQ(ymra_socket_get_custom_DNS(1, &c), -2);
    down(p, 1);
  });
}

}  // namespace

#include "ymra_ipraw.h"

namespace {

TEST(NetRawIp, OpenRulesOverAContext) {
  svctest::in_image([] {
    Pdp p;
    up(p, 1);
    ymra_ipraw_handle h = nullptr;
    ASSERT_EQ(ymra_ipraw_init(&h, [](ymra_ipraw_handle, uint32_t, uint16_t, void *) {}, nullptr), 1);
    EXPECT_EQ(ymra_ipraw_info_get(h, nullptr, nullptr, nullptr), -1);  // no socket yet
    EXPECT_EQ(ymra_ipraw_open(h, 2, 100, 1), -1);
    EXPECT_EQ(ymra_ipraw_open(h, 0, 100, 0), -1);
    ASSERT_EQ(ymra_ipraw_open(h, 0, 250, 1), 1);
    const int32_t s = ymra_ipraw_socket(h);
    EXPECT_GT(s, 0);
    // Bound to the context's own address, with the receive time-out set.
    plix_sockaddr_in name{};
    int32_t nl = sizeof name;
    ASSERT_EQ(plix_getsockname(s, &name, &nl), 0);
    uint32_t own = 0;
    ASSERT_EQ(ymra_pdp_get_addresses(nullptr, 1, 0, &own), 1);
    EXPECT_EQ(name.addr, own);
    uint8_t fam = 9, cid = 0;
    uint16_t to = 0;
    ASSERT_EQ(ymra_ipraw_info_get(h, &fam, &to, &cid), 1);
    EXPECT_EQ(fam, 0);
    EXPECT_EQ(to, 250);
    EXPECT_EQ(cid, 1);
    // A second open keeps the socket it has.
    EXPECT_EQ(ymra_ipraw_open(h, 0, 100, 1), -1);
    EXPECT_EQ(ymra_ipraw_socket(h), s);
    // A context with no address: the socket stays open, the open fails.
    ymra_ipraw_handle g = nullptr;
    ASSERT_EQ(ymra_ipraw_init(&g, nullptr, nullptr), 1);
    EXPECT_EQ(ymra_ipraw_open(g, 1, 100, 3), 0);
    EXPECT_GT(ymra_ipraw_socket(g), 0);
    EXPECT_EQ(ymra_ipraw_deinit(g), 1);
    EXPECT_EQ(ymra_ipraw_deinit(g), 0);  // released already
    EXPECT_EQ(ymra_ipraw_deinit(h), 1);
    EXPECT_EQ(plix_errno(s), -1);  // the socket went with its handle
    // The task stays: a new handle works again.
    ASSERT_EQ(ymra_ipraw_init(&h, nullptr, nullptr), 1);
    EXPECT_EQ(ymra_ipraw_deinit(h), 1);
    down(p, 1);
  });
}

}  // namespace

namespace {

TEST(NetPdp, ActivationWritesTheProfileTheModemKeeps) {
  svctest::in_image([] {
    Pdp p;
    // cid 1 is a profile of the modem ("internet"): the APN given is
    // written into it and the call uses the profile.
    up(p, 1, "web.example");
    EXPECT_TRUE(has(control("modem call list"), "\"apn\":\"web.example\"")) << control("modem call list");
    down(p, 1);
    // Without an APN the profile's own stands.
    up(p, 1, nullptr);
    EXPECT_TRUE(has(control("modem call list"), "\"apn\":\"web.example\""));
    down(p, 1);
  });
}

}  // namespace

namespace {

std::string profiles() { return control("modem profile"); }

TEST(NetPdp, ProfileCallsReadAndWriteTheModemsTable) {
  svctest::in_image([] {
    Pdp p;
    char apn[160] = {};
    // The APN must fit with its NUL.
    EXPECT_EQ(ymra_pdp_APN_get(p.h(), 1, apn, 8), 0);
    ASSERT_EQ(ymra_pdp_APN_get(p.h(), 1, apn, 9), 1);
    EXPECT_STREQ(apn, "internet");
    ASSERT_EQ(ymra_pdp_APN_set(p.h(), 1, "web.example"), 1);
    EXPECT_TRUE(has(profiles(), "{\"cid\":1,\"type\":\"IP\",\"apn\":\"web.example\"")) << profiles();
    // Type: 1 is no profile type; 3 shows as IPv4v6 in the modem's table.
    EXPECT_EQ(ymra_pdp_type_set(p.h(), 1, 1), -1);
    ASSERT_EQ(ymra_pdp_type_set(p.h(), 1, 3), 1);
    uint8_t v = 0;
    ASSERT_EQ(ymra_pdp_type_get(p.h(), 1, &v), 1);
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(has(profiles(), "{\"cid\":1,\"type\":\"IPV4V6\",\"apn\":\"web.example\"")) << profiles();
    EXPECT_EQ(ymra_pdp_type_get(p.h(), 1, nullptr), 0);
    ASSERT_EQ(ymra_pdp_profile_option_set(p.h(), 1, 7), 1);
    ASSERT_EQ(ymra_pdp_profile_option_get(p.h(), 1, &v), 1);
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(has(profiles(), "\"c\":7}")) << profiles();
    // The attach profile is the default cid's.
    EXPECT_EQ(ymra_pdp_get_attach_APN(p.h(), apn, 4), 0);
    ASSERT_EQ(ymra_pdp_get_attach_APN(p.h(), apn, sizeof apn), 1);
    EXPECT_STREQ(apn, "web.example");
    ymra_pdp_apn_ip entry{};
    EXPECT_EQ(ymra_cid2APNIP(1, &entry), 1);
    EXPECT_EQ(entry.ip_type, 3u);
    EXPECT_EQ(ymra_cid2APNIP(12, &entry), -1);  // beyond the modem's list

    // Profiles: a cid without one is not found, created it is.
    uint8_t prof = 9;
    EXPECT_EQ(ymra_pdp_cid2Profile(p.h(), 9, &prof), 0);
    EXPECT_EQ(prof, 0);
    EXPECT_EQ(ymra_pdp_APN_set(p.h(), 9, "x"), 0);
    ASSERT_EQ(ymra_pdp_createProfile(p.h(), 9, &prof), 1);
    EXPECT_EQ(prof, 9);
    ASSERT_EQ(ymra_pdp_cid2Profile(p.h(), 9, &prof), 1);
    EXPECT_EQ(prof, 9);
    EXPECT_TRUE(has(profiles(), "{\"cid\":9,\"type\":\"IP\",\"apn\":\"\"")) << profiles();
    EXPECT_EQ(ymra_pdp_APN_set(p.h(), 9, "nine"), 1);
    EXPECT_EQ(ymra_pdp_APN_get(p.h(), 9, apn, sizeof apn), 1);
    EXPECT_STREQ(apn, "nine");

    // The request router: its word counts and ops.
    uint8_t up = 9;
    EXPECT_EQ(ymra_pdp_request(0, YMRA_PDP_OP_STATUS), -1);
    EXPECT_EQ(ymra_pdp_request(2, YMRA_PDP_OP_STATUS, (uintptr_t)p.h(), (uintptr_t)1), -1);
    EXPECT_EQ(ymra_pdp_request(1, 5, (uintptr_t)0), -1);
    EXPECT_EQ(ymra_pdp_request(9, YMRA_PDP_OP_STATUS, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(ymra_pdp_request_op(p.h(), 1, &up), 1);
    EXPECT_EQ(up, 0);
    std::memset(apn, 'x', sizeof apn);
    EXPECT_EQ(ymra_pdp_request(5, YMRA_PDP_OP_APN, (uintptr_t)1, (uintptr_t)p.h(), (uintptr_t)apn, (uintptr_t)9,
                               (uintptr_t)sizeof apn),
              1);
    EXPECT_STREQ(apn, "nine");
    EXPECT_EQ(ymra_pdp_request(5, YMRA_PDP_OP_NAME, (uintptr_t)1, (uintptr_t)p.h(), (uintptr_t)apn, (uintptr_t)9,
                               (uintptr_t)sizeof apn),
              1);
    EXPECT_STREQ(apn, "");

    // The #SGACT ownership write.
    EXPECT_EQ(ymra_pdp_sgact_lock_modem(3, 1), 1);
    EXPECT_EQ(ymra_pdp_sgact_lock_modem(21, 1), -1);
    EXPECT_EQ(ymra_pdp_sgact_lock_modem(3, 5), 0);  // the modem refuses the value
    EXPECT_TRUE(has(control("modem applock"), "\"sgact\":{\"3\":1}")) << control("modem applock");
    EXPECT_EQ(control("modem applock ssl 1"), "{\"ok\":true}");
    EXPECT_TRUE(has(control("modem applock"), "\"ssl_locked\":1")) << control("modem applock");
    EXPECT_EQ(control("modem applock ssl 0"), "{\"ok\":true}");

    // Back to what the other tests expect.
    EXPECT_EQ(ymra_pdp_type_set(p.h(), 1, 0), 1);
    EXPECT_EQ(ymra_pdp_APN_set(p.h(), 1, "internet"), 1);
  });
}

}  // namespace
