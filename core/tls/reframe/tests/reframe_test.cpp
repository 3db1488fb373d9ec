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
