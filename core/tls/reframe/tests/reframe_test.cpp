// The handshake reframing: a server's flight re-cut into records of any
// size and fed in segments of any size comes out as records of whole
// messages (a message longer than a record alone, cut at 16384 with its
// header first), an incomplete message is held, and from the
// ChangeCipherSpec on the bytes pass as they came.
#include <gtest/gtest.h>

#include <vector>

#include "tls_reframe.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tls_reframe::InputBuffer;

Bytes handshake(uint8_t type, size_t len, uint8_t fill) {
  Bytes m{type, uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  for (size_t i = 0; i < len; i++) m.push_back(uint8_t(fill + i));
  return m;
}

// Records of type with payloads of at most max bytes.
Bytes records(uint8_t type, const Bytes &payload, size_t max) {
  Bytes out;
  for (size_t at = 0; at < payload.size(); at += max) {
    const size_t n = std::min(max, payload.size() - at);
    out.insert(out.end(), {type, 3, 3, uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), payload.begin() + long(at), payload.begin() + long(at + n));
  }
  return out;
}

struct Record {
  uint8_t type;
  Bytes payload;
};

std::vector<Record> parse(const Bytes &w) {
  std::vector<Record> out;
  for (size_t at = 0; at + 5 <= w.size();) {
    const size_t n = size_t(w[at + 3]) << 8 | w[at + 4];
    out.push_back({w[at], Bytes(w.begin() + long(at + 5), w.begin() + long(at + 5 + n))});
    at += 5 + n;
  }
  return out;
}

// Feeds wire in segments and reads whatever is ready after each.
Bytes through(InputBuffer &in, const Bytes &wire, size_t segment) {
  Bytes out;
  for (size_t at = 0; at < wire.size(); at += segment) {
    const size_t n = std::min(segment, wire.size() - at);
    if (in.space() < n) {
      EXPECT_TRUE(in.resize(in.buffered() + n));
    }
    std::copy(wire.begin() + long(at), wire.begin() + long(at + n), in.put_position());
    EXPECT_EQ(in.commit(n), 0);
    uint8_t buf[700];
    while (size_t got = in.read(buf, sizeof buf)) out.insert(out.end(), buf, buf + got);
  }
  return out;
}

TEST(Reframe, AnyCutOfAFlightGivesRecordsOfWholeMessages) {
  // ServerHello, a certificate longer than one record, two short ones.
  const Bytes msgs[] = {handshake(2, 70, 1), handshake(11, 20000, 2), handshake(12, 300, 3), handshake(14, 0, 4)};
  Bytes flight;
  for (const Bytes &m : msgs) flight.insert(flight.end(), m.begin(), m.end());
  const Bytes after = records(23, Bytes(50, 9), 50);
  const Bytes ccs = records(20, {1}, 1);
  for (size_t record : {1, 2, 3, 4, 5, 77, 16384}) {
    for (size_t segment : {1, 6, 1460}) {
      SCOPED_TRACE(testing::Message() << "records of " << record << ", segments of " << segment);
      InputBuffer in(true);
      ASSERT_TRUE(in.resize(1024));
      Bytes wire = records(22, flight, record);
      wire.insert(wire.end(), ccs.begin(), ccs.end());
      Bytes protected_part = records(22, Bytes(40, 7), 3);  // after the CCS: passes re-cut as it came
      wire.insert(wire.end(), protected_part.begin(), protected_part.end());
      wire.insert(wire.end(), after.begin(), after.end());
      const std::vector<Record> got = parse(through(in, wire, segment));
      Bytes joined;
      size_t k = 0;
      for (; k < got.size() && got[k].type == 22; k++) {
        // Each record starts with a message header and holds whole messages,
        // or the 16384-byte first piece of the long one.
        ASSERT_GE(got[k].payload.size(), 4u) << k;
        ASSERT_LE(got[k].payload.size(), 16384u) << k;
        joined.insert(joined.end(), got[k].payload.begin(), got[k].payload.end());
        if (joined.size() == flight.size()) break;
      }
      EXPECT_EQ(joined, flight);
      ASSERT_LT(k + 1, got.size());
      EXPECT_EQ(got[k + 1].type, 20);
      EXPECT_EQ(in.buffered(), 0u);
      // From the CCS on, the records are those that came.
      Bytes rest;
      for (size_t j = k + 1; j < got.size(); j++) {
        const Bytes one = records(got[j].type, got[j].payload, 16384);
        rest.insert(rest.end(), one.begin(), one.end());
      }
      Bytes want = ccs;
      want.insert(want.end(), protected_part.begin(), protected_part.end());
      want.insert(want.end(), after.begin(), after.end());
      EXPECT_EQ(rest, want);
    }
  }
}

TEST(Reframe, AnIncompleteMessageIsHeldUntilItsLastByte) {
  const Bytes m = handshake(11, 3000, 5);
  const Bytes wire = records(22, m, 1);
  InputBuffer in(true);
  ASSERT_TRUE(in.resize(1024));
  EXPECT_TRUE(through(in, Bytes(wire.begin(), wire.end() - 1), 97).empty());
  EXPECT_TRUE(in.holding());
  const std::vector<Record> got = parse(through(in, Bytes(wire.end() - 1, wire.end()), 1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, m);
  EXPECT_FALSE(in.holding());
}

// A ServerHello whose random is that of a HelloRetryRequest (RFC 8446).
Bytes server_hello(bool retry, uint8_t fill) {
  static const uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  Bytes m = handshake(2, 80, fill);
  if (retry) std::copy(kRetryRandom, kRetryRandom + 32, m.begin() + 6);
  return m;
}

// TLS 1.3 after a HelloRetryRequest: the ChangeCipherSpec that follows it
// passes alone and the second ServerHello, plaintext too, is made whole
// again; the encrypted records after it pass as they came. The
// ChangeCipherSpec after an ordinary ServerHello (TLS 1.3, or TLS 1.2
// whose Finished is protected) still ends the reframing.
TEST(Reframe, AfterAHelloRetryRequestItsChangeCipherSpecPassesAndTheSecondServerHelloIsWhole) {
  const Bytes retry = server_hello(true, 1), second = server_hello(false, 2);
  const Bytes ccs = records(20, {1}, 1), encrypted = records(23, Bytes(30, 9), 30);
  for (size_t record : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "records of " << record);
    Bytes wire = records(22, retry, record);
    wire.insert(wire.end(), ccs.begin(), ccs.end());
    const Bytes cut_second = records(22, second, record);
    wire.insert(wire.end(), cut_second.begin(), cut_second.end());
    wire.insert(wire.end(), encrypted.begin(), encrypted.end());
    const Bytes protected_cut = records(22, Bytes(10, 4), 3);  // no ServerHello comes after a second CCS
    wire.insert(wire.end(), ccs.begin(), ccs.end());
    wire.insert(wire.end(), protected_cut.begin(), protected_cut.end());
    InputBuffer in(true);
    ASSERT_TRUE(in.resize(1024));
    const std::vector<Record> got = parse(through(in, wire, 7));
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0].type, 22);
    EXPECT_EQ(got[0].payload, retry);
    EXPECT_EQ(got[1].type, 20);
    EXPECT_EQ(got[2].type, 22);
    EXPECT_EQ(got[2].payload, second);
    EXPECT_EQ(got[3].type, 23);
    EXPECT_EQ(got[4].type, 20);
    EXPECT_TRUE(in.passing());
    EXPECT_EQ(got.size(), 5u + 4u);  // the records after the second CCS as they came
  }
}

// An alert between the records of a message is the peer interleaving: the
// buffer stops judging and lets the library say so.
TEST(Reframe, AnythingButHandshakeRecordsInsideAMessagePassesAsItCame) {
  const Bytes m = handshake(2, 10, 1);
  Bytes wire = records(22, Bytes(m.begin(), m.begin() + 6), 6);
  const Bytes alert = records(21, {2, 40}, 2);
  wire.insert(wire.end(), alert.begin(), alert.end());
  InputBuffer in(true);
  ASSERT_TRUE(in.resize(1024));
  const Bytes out = through(in, wire, wire.size());
  EXPECT_EQ(out, wire);
  EXPECT_TRUE(in.passing());
}

}  // namespace
