// The NTP client in the booted image: the reply checks and the MAC of the
// SNTP core as a table of replies, the keys file, a socket of another
// network domain, and the handle calls with their one callback per query.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "net_api_fixture.h"
#include "sntp_core.h"
#include "ymra_fs.h"
#include "ymra_ntp.h"

namespace {

// The transmit time a request carries, which a reply has to echo in its originate field. Its eight
// bytes all differ, so a swapped or misplaced byte shows; the lowest, 0x66, is the one the tests
// look at or alter.
constexpr uint64_t kTx = 0xEB00112233445566ull;

// Both directory calls go unchecked, since an earlier call may already have made them. The ASSERTs
// return from this helper alone, so the caller runs on after a failure.
void put_file(const char *path, const std::string &text) {
  ymra_fs_mkdir("/settings", 0777);
  ymra_fs_mkdir("/settings/sntp", 0777);
  const int fd = ymra_fs_open(path, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ymra_fs_write(fd, text.data(), (uint32_t)text.size()), (int32_t)text.size());
  ymra_fs_close(fd);
}

void be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}

// A server's answer to the request of kTx: leap 0, mode 4, stratum 2,
// transmit seconds `secs`; with a key its id and MAC follow.
std::string reply(uint32_t secs, const sntp_key *key) {
  uint8_t m[68] = {};
  m[0] = (4 << 3) | 4;
  m[1] = 2;
  be32(m + 24, (uint32_t)(kTx >> 32));
  be32(m + 28, (uint32_t)kTx);
  be32(m + 40, secs);
  if (!key) return std::string((const char *)m, 48);
  be32(m + 48, key->id);
  // The digest covers just the first 48 bytes, so they must be final by now; the key id lies
  // outside it.
  EXPECT_EQ(ntp_make_mac(m + 52, "MD5", m, 48, key->key, key->len), 16);
  // The length is passed because the packet holds zero bytes, at which a plain C string would end.
  return std::string((const char *)m, 68);
}

TEST(NtpCore, RepliesThatDoNotCountAreTold) {
  svctest::in_image([] {
    sntp_key key{5, 10, {}};
    std::memcpy(key.key, "secretkey5", 10);
    // A known digest: MD5 of the key then 48 zero bytes.
    uint8_t zero[48] = {}, d[16];
    // The name given is SHA1, yet the MD5 digest is expected: the name does not pick the
    // algorithm.
    ASSERT_EQ(ntp_make_mac(d, "SHA1", zero, 48, key.key, key.len), 16);
    EXPECT_EQ(d[0], 0x66);
    EXPECT_EQ(d[15], 0xc4);
    // NTP counts seconds from 1900, so the offset turns a Unix time into the packet's form;
    // sntp_check_reply has to take it off again.
    const uint32_t t = SNTP_UNIX_OFFSET + 1700000000u;
    struct Case {
      const char *what;
      std::string msg;
      const sntp_key *key;
      int32_t verdict;
    };
    // Takes the packet by value, so each case alters its own copy and good and signed_good stay
    // intact for the next.
    auto edit = [](std::string m, size_t at, uint8_t v) {
      m[at] = (char)v;
      return m;
    };
    const std::string good = reply(t, nullptr), signed_good = reply(t, &key);
    // Verdict 0 accepts, 1 refuses the header and 2 refuses the authentication. Each bad row
    // spoils one thing: byte 31 is the last of the originate time, 51 the low byte of the key id,
    // 60 lies within the MAC, and 20 is a header byte that the MAC covers.
    const Case cases[] = {
        {"good", good, nullptr, 0},
        {"good, signed", signed_good, &key, 0},
        {"mode 3", edit(good, 0, (4 << 3) | 3), nullptr, 1},
        {"leap 3", edit(good, 0, (3 << 6) | (4 << 3) | 4), nullptr, 1},
        {"stratum 0", edit(good, 1, 0), nullptr, 1},
        {"no transmit time", std::string(good.substr(0, 40)) + std::string(8, '\0'), nullptr, 1},
        {"another originate time", edit(good, 31, 0x67), nullptr, 1},
        {"47 bytes", good.substr(0, 47), nullptr, 1},
        {"no MAC", good, &key, 2},
        {"another key id", edit(signed_good, 51, 6), &key, 2},
        {"one bit of the MAC", edit(signed_good, 60, (uint8_t)(signed_good[60] ^ 1)), &key, 2},
        {"MAC over other data", edit(signed_good, 20, 1), &key, 2},
    };
    for (const Case &c : cases) {
      uint32_t secs = 0;
      EXPECT_EQ(sntp_check_reply((const uint8_t *)c.msg.data(), (uint32_t)c.msg.size(), kTx, c.key, &secs), c.verdict)
          << c.what;
      if (c.verdict == 0) {
        EXPECT_EQ(secs, 1700000000u) << c.what;
      }
    }
    // A transmit time of the next era (after 2036) stays right.
    uint32_t secs = 0;
    const std::string next = reply(1, nullptr);
    ASSERT_EQ(sntp_check_reply((const uint8_t *)next.data(), 48, kTx, nullptr, &secs), 0);
    // Transmit second 1 is read as 2^32 + 1; less the 2208988800 seconds from 1900 to 1970 that
    // gives 2085978497.
    EXPECT_EQ(secs, 2085978497u);
    // The request: leap 3, version 4, mode 3, poll 8, our time, key id, MAC.
    uint8_t req[68];
    // 48 bytes of header, 4 of key id and 16 of MAC make 68; without a key the header goes alone.
    ASSERT_EQ(sntp_build_request(req, kTx, &key), 68u);
    // 3 << 6 | 4 << 3 | 3 is 192 + 32 + 3 = 0xE3.
    EXPECT_EQ(req[0], 0xE3);
    EXPECT_EQ(req[2], 8);
    // The low byte of kTx, at the end of the transmit field in bytes 40 to 47.
    EXPECT_EQ(req[47], 0x66);
    EXPECT_EQ(req[51], 5);
    EXPECT_EQ(sntp_build_request(req, kTx, nullptr), 48u);
  });
}

TEST(NtpCore, KeysFile) {
  svctest::in_image([] {
    // One character over the limit and exactly at it, to pin both sides of the boundary.
    const std::string long_key(YMRA_NTP_KEY_MAX + 1, 'k'), max_key(YMRA_NTP_KEY_MAX, 'm');
    // Key 1 ends in CR LF and is expected back as "one", so the CR must not become part of the
    // key.
    put_file("/settings/sntp/keys.txt", "# comment\n\n1 MD5 one\r\n5 MD5 secretkey5\n7 MD5 " + long_key + "\n8 MD5 " +
                                            max_key + "\n9 MD5\n");
    put_file("/settings/sntp/empty.txt", "");
    put_file("/settings/sntp/comments.txt", "# nothing\n");
    struct Case {
      const char *file;
      uint32_t id;
      int32_t rc;
      const char *key;
    };
    const Case cases[] = {
        {"keys.txt", 5, 0, "secretkey5"},
        {"/settings/sntp/keys.txt", 1, 0, "one"},
        {"keys.txt", 8, 0, nullptr},  // a key of the longest length
        {"keys.txt", 7, YMRA_NTP_ERR_PARAM, nullptr},  // longer: refused, not cut
        {"keys.txt", 9, YMRA_NTP_ERR_PARAM, nullptr},  // no key text
        {"keys.txt", 6, YMRA_NTP_ERR_PARAM, nullptr},  // no such id
        {"missing.txt", 5, YMRA_NTP_ERR_KEYS_FILE, nullptr},
        {"empty.txt", 5, YMRA_NTP_ERR_KEYS_FILE, nullptr},
        {"comments.txt", 5, YMRA_NTP_ERR_KEYS_FILE, nullptr},
        {"", 5, YMRA_NTP_ERR_KEYS_FILE, nullptr},
    };
    for (const Case &c : cases) {
      sntp_key k{};
      EXPECT_EQ(sntp_load_key(c.file, c.id, &k), c.rc) << c.file << " " << c.id;
      if (c.rc == 0 && c.key) {
        EXPECT_EQ(std::string((const char *)k.key, k.len), c.key);
      }
      // The longest key has no text in the table, so its length is checked here instead.
      if (c.id == 8 && c.rc == 0) {
        EXPECT_EQ(k.len, YMRA_NTP_KEY_MAX);
      }
    }
  });
}

TEST(NtpCore, AnotherNetworkDomainSendsAndReceivesNothing) {
  svctest::in_image([] {
    sntp_net_ctx ctx{};
    ctx.socket = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_DGRAM, 0);
    uint8_t buf[48] = {};
    // 77 is a marker that tells an untouched output from one set to 0: the send leaves it, the
    // receive overwrites it.
    uint32_t sent = 77, got = 77;
    EXPECT_EQ(sntp_core_send_to(&ctx, buf, sizeof buf, &sent), SNTP_ST_PARTIAL);
    EXPECT_EQ(sent, 77u);  // no length stored
    EXPECT_EQ(sntp_core_recv_from(&ctx, buf, sizeof buf, 0, &got, nullptr), SNTP_ST_EMPTY);
    EXPECT_EQ(got, 0u);
    ymra_socket_bsd_close(ctx.socket);
  });
}

// Atomic because the callback may write these while the test's task polls them.
struct Answers {
  std::atomic<int> count{0};
  std::atomic<int32_t> last{1};
};

void on_answer(YMRA_NTP_HANDLE, int32_t error, uint32_t, const uint32_t *, void *user) {
  auto *a = static_cast<Answers *>(user);
  // The error is stored before the count goes up, so a poller that sees the new count also reads
  // that answer's error.
  a->last = error;
  a->count++;
}

TEST(NtpClient, HandlesOptionsAndOneAnswerPerQuery) {
  nettest_api::on_api_task([] {
    // One handle more than there are slots, for the init that must find none free.
    YMRA_NTP_HANDLE h[YMRA_NTP_CLIENTS + 1] = {};
    Answers a;
    // Refused for the null handle pointer, and without using up a slot: the loop below still gets
    // all of them.
    EXPECT_EQ(ymra_ntp_init(nullptr, on_answer, &a), -1);
    for (uint32_t i = 0; i < YMRA_NTP_CLIENTS; i++) ASSERT_EQ(ymra_ntp_init(&h[i], on_answer, &a), 1);
    EXPECT_EQ(ymra_ntp_init(&h[YMRA_NTP_CLIENTS], on_answer, &a), 0) << "every slot is taken";
    char v[16] = {};
    EXPECT_EQ(ymra_ntp_get_version(h[0], v, sizeof v), 1);
    EXPECT_STREQ(v, "NTP.00.9");
    const uint32_t timeout = 1;
    EXPECT_EQ(ymra_ntp_set_param(h[0], 6, &timeout), -1);
    EXPECT_EQ(ymra_ntp_set_param(h[0], YMRA_NTP_OPT_TIMEOUT, nullptr), -1);
    EXPECT_EQ(ymra_ntp_set_cid(h[0], 0), 0);
    // No server: one answer, invalid parameter.
    ASSERT_EQ(ymra_ntp_queryServerTime(h[0]), 1);
    // Gives up after 500 ticks, so a lost answer fails the count check below instead of hanging
    // the test.
    for (int i = 0; i < 500 && a.count == 0; i++) zelt_sleep(1);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.last, YMRA_NTP_ERR_PARAM);
    // A context that is down: the socket has no address to bind.
    EXPECT_EQ(ymra_ntp_set_param(h[0], YMRA_NTP_OPT_SERVER, "10.64.0.1"), 1);
    EXPECT_EQ(ymra_ntp_set_param(h[0], YMRA_NTP_OPT_TIMEOUT, &timeout), 1);
    ASSERT_EQ(ymra_ntp_queryServerTime(h[0]), 1);
    for (int i = 0; i < 500 && a.count == 1; i++) zelt_sleep(1);
    // Exactly 2 also shows that the first query was not answered a second time in the meantime.
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(a.last, YMRA_NTP_ERR_SOCKET);
    for (uint32_t i = 0; i < YMRA_NTP_CLIENTS; i++) EXPECT_EQ(ymra_ntp_deinit(h[i]), 1);
    EXPECT_EQ(ymra_ntp_deinit(h[0]), -1) << "released already";
    EXPECT_EQ(ymra_ntp_deinit(nullptr), -1);
    EXPECT_EQ(ymra_ntp_queryServerTime(h[1]), -1);
    // Leaves time for a late callback to show up while the Answers object it would write to still
    // exists.
    zelt_sleep(50);
    EXPECT_EQ(a.count, 2) << "no answer after the release";
  });
}

}  // namespace
