// The modem's location service (0x50) beyond fix sessions, against a fake
// client on this processor's messaging stack that writes and reads the
// elements itself: batching with batch-full, distance tracking, geofences
// with breaches, ZPP, injections and queries answered from the record, the
// satellites and "$PZRN1" of a session, the modem's own requests, raw
// indications and the faults.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bxp_client.h"
#include "bxp_csi.h"
#include "kernel_harness.h"
#include "loc_elements.h"
#include "loc_service_v02.h"
#include "messaging_stack.h"
#include "modem/modem.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "run/control.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using ModemLoc = ktest::BootTest;

using Bytes = std::vector<uint8_t>;

// Waits bounded on the host's clock: the stand-in's sessions and batching
// run on it, and virtual time can run far ahead of them.
template <typename P>
bool wait_for(P pred, uint32_t ms = 5000) {
  // The deadline is taken once, on the steady clock, so setting the wall clock during a wait
  // neither shortens nor stretches it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    // Each round sleeps on both clocks: the tick lets kernel threads run in virtual time, and the
    // host millisecond lets work timed by the host move on.
    zelt_sleep_timetick(hw::kCounterTicksPerKernelTick);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts. With ms = 0 the loop is skipped and the predicate runs exactly once.
  return pred();
}
bool has(const std::string &reply, const std::string &part) { return reply.find(part) != std::string::npos; }

// Returns void because ASSERT_EQ leaves the function with a bare return. A failed start therefore
// ends boot() but not the case that called it.
void boot() {
  // The static initialiser registers the commands once per process, although each case calls
  // boot(). The comma expression only gives the variable a value to hold.
  static const bool registered = (modem_register_control_commands(), true);
  (void)registered;
  modem_config c;
  modem_config_default(&c);
  ASSERT_EQ(0, modem_start(&c));
  testsupport::messaging_stack_init();
}

std::string ctl(const std::string &line) { return control::execute(line); }
bool shows(const std::string &part) { return ctl("modem gnss show").find(part) != std::string::npos; }

using loctest::Tlv;
// The elements of a message by id.
std::map<uint8_t, Bytes> elements(const Bytes &m) {
  // An element is an id byte, a 16-bit length with its low byte first, then the value. The bytes
  // 01 02 00 00 AB give element 1 with the value 00 AB, and i goes from 0 to 5.
  std::map<uint8_t, Bytes> e;
  for (size_t i = 0; i + 3 <= m.size();) {
    const size_t n = m[i + 1] | m[i + 2] << 8;
    // A length that runs past the end stops the walk; the elements read so far are kept.
    if (i + 3 + n > m.size()) break;
    // Assignment, not insertion: if an id occurs twice, the later value wins.
    e[m[i]] = Bytes(m.begin() + i + 3, m.begin() + i + 3 + n);
    i += 3 + n;
  }
  return e;
}
template <typename T>
T at(const Bytes &b, size_t off = 0) {
  // A value too short for T at this offset reads as zero instead of failing, so a check against 0
  // also passes for a short element. memcpy is used because offsets such as 2 + 12 need not be
  // aligned for a double.
  T v{};
  if (b.size() >= off + sizeof v) std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// Collects the indications sent to one connection. The callback appends to inds from the messaging
// stack while the case reads it, so both sides take m.
struct Client {
  bxp_client_handle h = 0;
  std::mutex m;
  // Kept in order of arrival and not trimmed, so the index given to ind() counts from the moment
  // the client opened.
  std::vector<std::pair<uint16_t, Bytes>> inds;

  // The last argument is the Client that open() registered. The bytes are copied into inds, so
  // nothing refers to buf after the callback returns.
  static void on_ind(bxp_client_handle, uint32_t msg, const void *buf, uint32_t len, void *d) {
    auto *c = static_cast<Client *>(d);
    std::lock_guard<std::mutex> l(c->m);
    const auto *p = static_cast<const uint8_t *>(buf);
    c->inds.emplace_back((uint16_t)msg, Bytes(p, p + len));
  }
  // Waits up to 5 s for the service, then registers the event mask. A mask of 0 does not silence
  // the client: the cases below still receive batch-full (0x3E), breaches (0x35) and the answers
  // to their requests.
  void open(uint64_t mask = 0) {
    ASSERT_EQ(BXP_NO_ERR, bxp_client_init_wait(loc_get_service_object_v02(), BXP_CLIENT_INSTANCE_ANY, on_ind, this,
                                               nullptr, 5000, &h));
    loc_reg_events_req_msg_v02 q{};
    q.event_mask = mask;
    loc_result_resp_msg_v02 r{};
    ASSERT_EQ(BXP_NO_ERR, bxp_client_send_msg_sync(h, LOC_REG_EVENTS_REQ_V02, &q, sizeof q, &r, sizeof r, 5000));
  }
  // The response's {result, error}.
  std::pair<uint16_t, uint16_t> send(uint16_t id, const Tlv &q) {
    // One buffer serves every Client, so two threads must not be in send() at once. Responses have
    // to fit in 64 bytes.
    static uint8_t out[64];
    uint32_t n = 0;
    EXPECT_EQ(BXP_NO_ERR, bxp_client_send_raw_msg_sync(h, id, q.b.data(), (uint32_t)q.b.size(), out, sizeof out, &n,
                                                       5000));
    const auto e = elements(Bytes(out, out + n));
    // Element 0x02 holds the result and then the error, 16 bits each. If it is absent, both read
    // as 0.
    const Bytes r = e.count(0x02) ? e.at(0x02) : Bytes{};
    return {at<uint16_t>(r), at<uint16_t>(r, 2)};
  }
  // Takes m itself, and std::mutex is not recursive, so it must not be called with m held.
  size_t count(uint16_t id) {
    std::lock_guard<std::mutex> l(m);
    size_t n = 0;
    for (const auto &[i, b] : inds) n += i == id;
    return n;
  }
  // The n-th (from 0) indication of that id, waiting for it.
  std::map<uint8_t, Bytes> ind(uint16_t id, size_t nth = 0) {
    // The wait comes before the lock because its predicate calls count(), which locks m. On a
    // timeout the expectation fails and the empty map is returned, so a later at() on it throws.
    EXPECT_TRUE(wait_for([&] { return count(id) > nth; })) << "indication 0x" << std::hex << id;
    std::lock_guard<std::mutex> l(m);
    // nth drops only on a matching id, since && stops early otherwise. With nth = 1 the first
    // match lowers it to 0 and the second is returned.
    for (const auto &[i, b] : inds)
      if (i == id && nth-- == 0) return elements(b);
    return {};
  }
  // Sends a request that is answered by an indication of its id; its
  // elements.
  std::map<uint8_t, Bytes> ask(uint16_t id, const Tlv &q = {}) {
    // Counted before sending, because the answer may arrive before send() returns. With two
    // earlier 0x3F indications, before is 2 and ind() waits for the third, so an old answer is not
    // taken for the new one.
    const size_t before = count(id);
    const auto r = send(id, q);
    EXPECT_EQ(0, r.first) << "request 0x" << std::hex << id << " error " << std::dec << r.second;
    return ind(id, before);
  }
};

// The three values are joined one by one, so no struct padding can get in between or after them.
Bytes circle(double lat, double lon, uint32_t radius) {
  Bytes b = Tlv::of(lat);
  const Bytes o = Tlv::of(lon), r = Tlv::of(radius);
  b.insert(b.end(), o.begin(), o.end());
  b.insert(b.end(), r.begin(), r.end());
  return b;
}
// The cell-data list: a 16-bit count, then `entries` zeroed entries of
// `size` bytes.
Bytes cells(uint16_t count, size_t size, size_t entries = SIZE_MAX) {
  // SIZE_MAX means as many entries as count says. cells(2, 62) is 2 + 124 = 126 bytes, while
  // cells(0, 62, 1) is 64 bytes whose count denies the entry that follows.
  Bytes b(2 + size * (entries == SIZE_MAX ? count : entries), 0);
  b[0] = (uint8_t)count;
  b[1] = (uint8_t)(count >> 8);
  return b;
}
// In mask, bit 0x1 asks for breaches on entering and 0x2 for those on leaving. txn comes back in
// element 0x10 of the answer.
Tlv geofence(uint32_t txn, double lat, double lon, uint32_t radius, uint8_t mask) {
  return Tlv().num<uint32_t>(0x01, txn).el(0x02, circle(lat, lon, radius)).num<uint8_t>(0x03, mask).num<uint8_t>(0x04, 1);
}

TEST_F(ModemLoc, BatchingKeepsFixesUntilFullAndReadsThemNewestFirst) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    // Static because its address went to the stack as the callback's argument and the connection
    // is not released when the case ends.
    static Client c;
    c.open();
    // Without a size there is nothing to start.
    EXPECT_EQ(48, c.send(0x3D, Tlv().num<uint32_t>(0x10, 100)).second);
    const auto size = c.ask(0x3C, Tlv().num<uint32_t>(0x01, 1).num<uint32_t>(0x02, 12));
    EXPECT_EQ(12u, at<uint32_t>(size.at(0x03)));
    EXPECT_EQ(100u, at<uint32_t>(c.ask(0x3C, Tlv().num<uint32_t>(0x01, 1).num<uint32_t>(0x02, 5000)).at(0x03)))
        << "granted at most 100";
    // Back to 12 after the grant of 100: the batch-full count and the reads below depend on it.
    c.ask(0x3C, Tlv().num<uint32_t>(0x01, 1).num<uint32_t>(0x02, 12));
    ctl("modem gnss fix 45.4642 9.19 122 10 87.5 8");
    c.ask(0x3D, Tlv().num<uint32_t>(0x10, 100).num<uint32_t>(0x15, 7));
    const auto full = c.ind(0x3E);
    EXPECT_EQ(12u, at<uint32_t>(full.at(0x01)));
    EXPECT_TRUE(shows("\"batching\":1")) << ctl("modem gnss show");
    // Read back as 5, 5 and 2, after a 16-bit count, newest first.
    size_t total = 0;
    uint64_t last = UINT64_MAX;
    // Reading takes entries out of the batch, hence 5, 5 and 2. The fourth read shows that an
    // empty batch still answers with status 0 and a list of just its count: 2 + 87 * 0 = 2 bytes.
    for (uint32_t expect : {5u, 5u, 2u, 0u}) {
      const auto r = c.ask(0x3F, Tlv().num<uint32_t>(0x01, 5).num<uint32_t>(0x02, 1));
      EXPECT_EQ(0u, at<uint32_t>(r.at(0x01)));
      EXPECT_EQ(expect, at<uint32_t>(r.at(0x10)));
      ASSERT_EQ(2 + 87 * expect, r.at(0x11).size()) << "entries of 87 bytes on the wire";
      EXPECT_EQ(expect, at<uint16_t>(r.at(0x11)));
      if (expect) {
        EXPECT_NEAR(45.4642, at<double>(r.at(0x11), 2 + 12), 1e-9);
      }
      for (uint32_t i = 0; i < expect; i++) {
        // The timestamp sits 60 bytes into an entry, so for i = 1 it is at 2 + 87 + 60 = 149. last
        // carries over from one read to the next, which checks the order across the whole batch.
        const uint64_t ts = at<uint64_t>(r.at(0x11), 2 + 87 * i + 60);
        EXPECT_LT(ts, last) << "entry " << i;
        last = ts;
      }
      total += expect;
    }
    EXPECT_EQ(12u, total);
    c.ask(0x40, Tlv().num<uint32_t>(0x01, 0));
    c.ask(0x41, Tlv().num<uint32_t>(0x01, 1));
    EXPECT_TRUE(shows("\"batch\":[]"));
    EXPECT_EQ(1u, c.count(0x3E));
  }));
}

TEST_F(ModemLoc, GeofencesBreachTheirOwnerWhenTheFixCrossesAndTheFaultRefusesTheNthAdd) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    static Client owner, other;
    owner.open();
    other.open();
    // Set before the geofences are added, so the third one starts with the fix already inside it
    // and can later be left.
    ctl("modem gnss fix 45.0 9.0 100 0 0 8");
    ctl("modem gnss fault geofence 2");
    struct Add {
      double lat, lon;
      uint32_t radius;
      uint8_t mask;
      uint32_t status;
    } const adds[] = {
        {45.5, 9.5, 1000, 0x3, 0},  // entering and leaving
        {46.0, 9.0, 1000, 0x3, 3},  // the second add: refused
        {45.0, 9.0, 500, 0x2, 0},   // around the fix: leaving only
    };
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 3; i++) {
      const auto r = owner.ask(0x36, geofence(10 + i, adds[i].lat, adds[i].lon, adds[i].radius, adds[i].mask));
      EXPECT_EQ(adds[i].status, at<uint32_t>(r.at(0x01))) << i;
      EXPECT_EQ(10 + i, at<uint32_t>(r.at(0x10)));
      // A refused add may leave out the id element; 0 stands for that here.
      ids.push_back(r.count(0x11) ? at<uint32_t>(r.at(0x11)) : 0);
    }
    EXPECT_EQ(0u, ids[1]);
    EXPECT_EQ(shows("\"inside\":true"), true) << "the fix is inside the third";
    // Into the first circle: entered the first, left the third; nothing to
    // the other client.
    ctl("modem gnss fix 45.5005 9.5 100 0 0 8");
    const auto b1 = owner.ind(0x35, 0), b2 = owner.ind(0x35, 1);
    // Keyed by geofence id because the two breaches may arrive in either order. The value is 1 for
    // entered and 2 for left. Two breaches of the same geofence would collapse into one entry and
    // fail the comparison.
    std::map<uint32_t, uint32_t> breaches{{at<uint32_t>(b1.at(0x01)), at<uint32_t>(b1.at(0x02))},
                                          {at<uint32_t>(b2.at(0x01)), at<uint32_t>(b2.at(0x02))}};
    EXPECT_EQ((std::map<uint32_t, uint32_t>{{ids[0], 1}, {ids[2], 2}}), breaches);
    ASSERT_EQ(61u, b1.at(0x10).size()) << "the position record";
    EXPECT_NEAR(45.5005, at<double>(b1.at(0x10), 8), 1e-9);
    EXPECT_EQ(0u, other.count(0x35));
    // Back out of the third, which does not ask for entering: one more
    // breach only (leaving the first).
    ctl("modem gnss fix 45.0 9.0 100 0 0 8");
    // Index 2 is the third breach since the owner opened, after the two of the previous move.
    EXPECT_EQ(2u, at<uint32_t>(owner.ind(0x35, 2).at(0x02)));
    // When the case passes, this takes the full 300 ms, giving an unwanted fourth breach time to
    // show up.
    EXPECT_FALSE(wait_for([&] { return owner.count(0x35) > 3; }, 300));
    // Deleting: a known id, then the same again.
    EXPECT_EQ(0u, at<uint32_t>(owner.ask(0x37, Tlv().num<uint32_t>(0x01, ids[0]).num<uint32_t>(0x02, 1)).at(0x01)));
    EXPECT_NE(0u, at<uint32_t>(owner.ask(0x37, Tlv().num<uint32_t>(0x01, ids[0]).num<uint32_t>(0x02, 2)).at(0x01)));
    // Unlike a breach, an alert goes to both clients, not to one owner.
    EXPECT_TRUE(has(ctl("modem gnss alert 5"), "\"told\":2"));
    EXPECT_EQ(5u, at<uint32_t>(other.ind(0x34).at(0x01)));
  }));
}

TEST_F(ModemLoc, DistanceTrackingReportsOnlyWhenTheFixMovedFarEnough) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    static Client c;
    c.open();
    const auto r = c.ask(0x47, Tlv()
                                   .num<uint8_t>(0x01, 4)
                                   .num<uint32_t>(0x02, 100)
                                   .num<uint32_t>(0x03, 1)
                                   .num<uint8_t>(0x04, 0));
    EXPECT_EQ(4, r.at(0x10)[0]);
    // reports is the running total after the move, not the number that move adds.
    struct Move {
      double lat;
      size_t reports;
    } const moves[] = {
        {45.0, 1},      // the first fix is always reported
        {45.0005, 1},   // about 56 m: not far enough
        {45.001, 2},    // about 111 m from the last reported
        {45.0015, 2},
    };
    // Distance counts from the last reported fix, not from the previous one. 45.001 is only about
    // 56 m from 45.0005 but about 111 m from 45.0, so it is reported; 45.0015 is then about 56 m
    // from 45.001 and is not.
    for (const Move &m : moves) {
      ctl("modem gnss fix " + std::to_string(m.lat) + " 9.0 100 0 0 8");
      // First wait for the expected total, then watch a little longer for one too many. When no
      // report is due, the first wait succeeds at once.
      EXPECT_TRUE(wait_for([&] { return c.count(0x48) == m.reports; }, 1000)) << m.lat;
      EXPECT_FALSE(wait_for([&] { return c.count(0x48) > m.reports; }, 200)) << m.lat;
    }
    const auto second = c.ind(0x48, 1);
    EXPECT_NEAR(45.001, at<double>(second.at(0x02), 8), 1e-9);
    // Every element the indication must carry: request id, position, value.
    ASSERT_EQ(1u, second.count(0x01));
    EXPECT_EQ(4, second.at(0x01).at(0));
    EXPECT_EQ(61u, second.at(0x02).size());
    ASSERT_EQ(1u, second.count(0x03));
    EXPECT_EQ(4u, second.at(0x03).size());
    c.ask(0x4A, Tlv().num<uint8_t>(0x01, 4));
    // About 111 km away, far over the threshold, so silence here can only come from the stop
    // request before it.
    ctl("modem gnss fix 46.0 9.0 100 0 0 8");
    EXPECT_FALSE(wait_for([&] { return c.count(0x48) > 2; }, 200));
  }));
}

TEST_F(ModemLoc, InjectionsAreRecordedAndQueriesAnsweredFromTheRecord) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    static Client c;
    c.open();
    // shown is the piece of the state that the injection must leave behind.
    struct Inject {
      uint16_t id;
      Tlv q;
      const char *shown;
    } const injections[] = {
        {0x2D, Tlv().num<uint64_t>(0x01, 1798459200000ull).num<uint32_t>(0x02, 50), "\"time\":1"},
        {0x2E, Tlv().num<double>(0x10, 45.1).num<double>(0x11, 9.1).num<float>(0x12, 30.f), "\"position\":1"},
        {0x2F, Tlv().num<uint8_t>(0x01, 0xA5), "\"steps\":1"},
        {0x4F, Tlv().num<uint64_t>(0x01, 0x1122334455667788ull), "\"client_id\":1"},
        {0x44, Tlv().num<uint32_t>(0x01, 2), "\"version_mode\":2"},
        {0x56, Tlv().el(0x01, cells(2, 62)).num<uint32_t>(0x02, 0).num<uint32_t>(0x03, 7),
         "\"cell_entries\":2,\"cell_result\":7"},
    };
    for (const Inject &i : injections) {
      EXPECT_EQ(0u, at<uint32_t>(c.ask(i.id, i.q).at(0x01))) << std::hex << i.id;
      EXPECT_TRUE(shows(i.shown)) << i.shown << " " << ctl("modem gnss show");
    }
    // Requests the stand-in cannot read are refused and change nothing.
    struct Bad {
      uint16_t id;
      Bytes raw;
      uint16_t error;
    } const bad[] = {
        {0x2D, {0x01, 8, 0, 1, 2}, 1},                    // an element cut short
        {0x2D, Tlv().num<uint32_t>(0x01, 1).b, 1},        // the wrong width
        {0x44, Tlv().num<uint32_t>(0x01, 4).b, 48},       // no such mode
        {0x56, Tlv().el(0x01, cells(0, 62, 1)).num<uint32_t>(0x02, 0).num<uint32_t>(0x03, 1).b, 1},  // count 0, one entry
        {0x56, Tlv().el(0x01, cells(1, 72)).num<uint32_t>(0x02, 0).num<uint32_t>(0x03, 1).b, 1},  // entries not packed
        {0x56, Tlv().el(0x01, cells(1, 62)).num<uint32_t>(0x03, 1).b, 1},  // no 0x02
    };
    for (const Bad &b : bad) {
      Tlv q;
      q.b = b.raw;
      // send(), not ask(): a refusal is in the response itself, and waiting for an indication
      // would run into the timeout.
      EXPECT_EQ(b.error, c.send(b.id, q).second) << std::hex << b.id;
    }
    // The comma closes the number, so a count of 10 or more would not match.
    EXPECT_TRUE(shows("\"time\":1,")) << "a refused injection is not recorded";
    // Queries: what each answer carries.
    const auto servers = c.ask(0x2B);
    ASSERT_GE(servers.at(0x11).size(), 4u);
    EXPECT_EQ(1, at<uint16_t>(servers.at(0x11)));
    const auto supported = c.ask(0x50);
    const Bytes &bits = supported.at(0x02);
    // A 16-bit byte count, then one bit per message id. For 0x36 = 54 that is byte 54 / 8 = 6, bit
    // 54 % 8 = 6, found at bits[8].
    ASSERT_EQ(2u + at<uint16_t>(bits), bits.size());
    for (int id : {0x22, 0x36, 0x3F, 0x42, 0x64}) EXPECT_TRUE(bits[2 + id / 8] & (1 << (id % 8))) << std::hex << id;
    EXPECT_EQ(1u, at<uint32_t>(c.ask(0x51, Tlv().num<uint32_t>(0x01, 1)).at(0x02)));
    EXPECT_EQ(1u, at<uint32_t>(c.ask(0x59, Tlv().num<uint32_t>(0x01, 1)).at(0x01)));
    EXPECT_EQ(1, c.ask(0x59, Tlv().num<uint32_t>(0x01, 1)).at(0x10)[0]) << "the time is valid";
    EXPECT_TRUE(c.ask(0x62).count(0x02));
    for (uint16_t id : {0x55, 0x5E}) EXPECT_EQ(0u, at<uint32_t>(c.ask(id, Tlv().num<uint16_t>(0x10, 1)).at(0x01)));
    // count() on a map gives 0 or 1, so a sum of 2 means that both elements were there.
    EXPECT_EQ(2u, c.ask(0x61, Tlv().num<uint32_t>(0x01, 1)).count(0x11) + c.ask(0x61, Tlv().num<uint32_t>(0x01, 1)).count(0x12));
    EXPECT_TRUE(
        c.ask(0x64, Tlv().num<uint16_t>(0x01, 1).num<uint8_t>(0x02, 2).num<uint32_t>(0x03, 3)).count(0x11));
    // ZPP with and without a fix.
    EXPECT_EQ(2u, at<uint32_t>(c.ask(0x42, Tlv().num<uint32_t>(0x01, 1)).at(0x01)));
    ctl("modem gnss fix 45.4642 9.19 122 10 87.5 8");
    const auto z = c.ask(0x42, Tlv().num<uint32_t>(0x01, 2));
    EXPECT_EQ(0u, at<uint32_t>(z.at(0x01)));
    EXPECT_NEAR(9.19, at<double>(z.at(0x12)), 1e-9);
  }));
}

TEST_F(ModemLoc, ASessionReportsSatellitesAndPzrn1AndTheModemAsksAndFaults) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    static Client c;
    c.open(LOC_EVENT_POSITION_REPORT_V02 | LOC_EVENT_SATELLITE_REPORT_V02 | LOC_EVENT_NMEA_V02);
    loc_start_req_msg_v02 q{};
    q.session_id = 1;
    // An optional field travels with its valid flag; the value is set together with it.
    q.min_interval_valid = 1;
    q.min_interval = 1000;
    loc_result_resp_msg_v02 r{};
    ASSERT_EQ(BXP_NO_ERR, bxp_client_send_msg_sync(c.h, LOC_START_REQ_V02, &q, sizeof q, &r, sizeof r, 5000));
    // A field that is not a number is refused; the command takes the fields alone, and the
    // sentence around them is added on the way out.
    EXPECT_FALSE(has(ctl("modem gnss pzrn1 1,x"), "\"ok\":true"));
    EXPECT_TRUE(has(ctl("modem gnss pzrn1 1,2,3"), "\"ok\":true"));
    ctl("modem gnss fix 45.4642 9.19 122 10 87.5 8");
    const auto sv = c.ind(0x63);
    ASSERT_EQ(2u + 8 * 47, sv.at(0x10).size()) << "eight entries of 47 bytes on the wire";
    EXPECT_EQ(8, at<uint16_t>(sv.at(0x10)));
    // Looks through everything received, since other sentences may come first. The ending 3B is
    // the XOR of the characters between $ and *: "PZRN1" gives 27, and ",1,2,3" takes it to 3B.
    EXPECT_TRUE(wait_for([&] {
      std::lock_guard<std::mutex> l(c.m);
      for (const auto &[id, b] : c.inds)
        if (id == LOC_NMEA_IND_V02 && elements(b)[0x01] == Bytes({'$', 'P', 'Z', 'R', 'N', '1', ',', '1', ',', '2', ',',
                                                                 '3', '*', '3', 'B', '\r', '\n'}))
          return true;
      return false;
    }));
    struct Ask {
      const char *what;
      uint16_t id;
    } const asks[] = {{"time", 0x25}, {"pravo", 0x26}, {"observed", 0x54}};
    for (const Ask &a : asks) {
      EXPECT_TRUE(has(ctl(std::string("modem gnss request ") + a.what), "\"asked\":1"));
      EXPECT_FALSE(c.ind(a.id).empty()) << a.what;
    }
    // The servers the modem names (0x2B, 0x26): set, refused beyond three.
    EXPECT_TRUE(has(ctl("modem gnss pravo-servers http://pravo.test/pravo3.bin https://pravo.test/pravo3c.bin"),
                    "\"servers\":2"));
    EXPECT_FALSE(has(ctl("modem gnss pravo-servers a b c d"), "\"servers\""));
    {
      // Read after the refused command with four names, so finding two also shows that the refusal
      // left the list alone.
      const Bytes list = c.ask(0x2B, Tlv()).at(0x11);
      ASSERT_GE(list.size(), 2u);
      EXPECT_EQ(2, at<uint16_t>(list));
      // The element mixes binary counts with the addresses, hence a search in it and not a
      // comparison.
      const std::string text(list.begin(), list.end());
      EXPECT_NE(text.find("http://pravo.test/pravo3.bin"), std::string::npos);
      EXPECT_NE(text.find("https://pravo.test/pravo3c.bin"), std::string::npos);
    }
    EXPECT_TRUE(has(ctl("modem gnss raw 126 01020000AB"), "\"sent\":1"));
    {
      // Waits for the arrival before m is locked, because ind() locks it too. The id is decimal
      // here and in the command: 126 is 0x7E.
      c.ind(126);
      std::lock_guard<std::mutex> l(c.m);
      for (const auto &[id, b] : c.inds)
        if (id == 126) {
          EXPECT_EQ(Bytes({0x01, 0x02, 0x00, 0x00, 0xAB}), b) << "the bytes as given";
        }
    }
    EXPECT_FALSE(has(ctl("modem gnss raw 126 0G"), "\"sent\""));
    // A client that leaves takes its session, batch, tracking and
    // geofences with it.
    static Client leaving;
    leaving.open();
    leaving.ask(0x3C, Tlv().num<uint32_t>(0x01, 1).num<uint32_t>(0x02, 3));
    leaving.ask(0x36, geofence(1, 10.0, 10.0, 100, 0x1));
    leaving.ask(0x47, Tlv().num<uint8_t>(0x01, 1).num<uint32_t>(0x02, 1).num<uint32_t>(0x03, 1).num<uint8_t>(0x04, 0));
    // Checked while the client is still there, so that the 0 after its release means something.
    EXPECT_TRUE(shows("\"distance\":1"));
    ASSERT_EQ(BXP_NO_ERR, bxp_client_release(leaving.h));
    // The service may clean up after the release call has returned, so the state is polled.
    EXPECT_TRUE(wait_for([] { return shows("\"batch\":[],\"geofences\":[]") && shows("\"distance\":0"); }))
        << ctl("modem gnss show");
    EXPECT_TRUE(shows("\"fix\":1,")) << "the other client's session stays";
    // Gone until off.
    ctl("modem gnss fault gone");
    EXPECT_TRUE(shows("\"gone\":true"));
    {
      const Bytes zpp = Tlv().num<uint32_t>(0x01, 3).b;
      uint8_t out[64];
      uint32_t n = 0;
      // Called directly because send() expects success. The shorter limit of 2 s bounds the wait
      // if no answer comes.
      EXPECT_NE(BXP_NO_ERR, bxp_client_send_raw_msg_sync(c.h, 0x42, zpp.data(), (uint32_t)zpp.size(), out, sizeof out,
                                                         &n, 2000))
          << "no service while gone";
    }
    ctl("modem gnss fault off");
    EXPECT_TRUE(shows("\"gone\":false"));
    static Client again;  // the service is back for a client that opens anew
    again.open();
    // Status 0 shows that the fix set earlier in the case outlived the outage.
    EXPECT_EQ(0u, at<uint32_t>(again.ask(0x42, Tlv().num<uint32_t>(0x01, 3)).at(0x01)));
  }));
}

}  // namespace
