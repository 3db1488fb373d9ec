// The CoAP engine of an agent task in the booted image on virtual time,
// against peers on the loopback: the retransmission schedule of a
// confirmable request and its end, the per-task parameters and message
// ids, what bad datagrams are answered with (and that the image goes on
// serving), datagrams of strangers, the bound on transactions, and an
// answer that finds no buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lwm2m_coap_harness.h"
#include "pkt_buf.h"

namespace {

using coaptest::Agent;
using coaptest::Bytes;
using coaptest::Peer;

TEST(CoapEngine, AnUnansweredRequestIsSentAgainAfter2_4_8_16SecondsAndEndsAt62) {
  coaptest::run_agent([](Agent &a) {
    Peer server(coaptest::kServerPort);
    coaptest::answers().clear();
    const uint8_t body[] = "</1/0>";
    const uint16_t mid = coap_createCoapPostRequest(a.server(), "coap://127.0.0.1:5683/rd?ep=e&lt=20", 40, body, 6,
                                                    coaptest::record_answer, 0);
    ASSERT_NE(mid, 0);
    const uint64_t start = coaptest::now_ms() / 1000;
    std::vector<std::pair<uint64_t, Bytes>> seen;
    a.run_for(70000, &server, &seen);
    std::vector<uint64_t> at;
    for (const auto &s : seen) {
      EXPECT_EQ(s.second, seen[0].second) << "every transmission carries the same bytes";
      at.push_back(s.first / 1000 - start);
    }
    EXPECT_EQ(at, (std::vector<uint64_t>{0, 2, 6, 14, 30}));
    ASSERT_EQ(coaptest::answers().size(), 1u);
    EXPECT_EQ(coaptest::answers()[0].code, 0);
    EXPECT_EQ(coaptest::answers()[0].mid, mid);
    EXPECT_EQ(coap_TransactionCount(a.coap), 0u);
  });
}

TEST(CoapEngine, ParametersAndMessageIdsOfATask) {
  coaptest::run_agent([](Agent &a) {
    struct Case {
      uint8_t ack, retransmit;
      int32_t rc;
    } cases[] = {{10, 3, -1}, {6, 3, 0}, {31, 1, -1}, {0, 3, -2}, {2, 0, -2}, {2, 4, 0}};
    for (const Case &c : cases)
      EXPECT_EQ(coap_set_param(a.coap, c.ack, c.retransmit), c.rc) << int(c.ack) << "/" << int(c.retransmit);
    EXPECT_EQ(coap_CheckParams(200, 0), 0);
    uint8_t ack = 0, retransmit = 0;
    ASSERT_EQ(coap_get_param(a.coap, &ack, &retransmit), 0);
    EXPECT_EQ(ack, 2);
    EXPECT_EQ(retransmit, 4);
    uint32_t total = 0;
    ASSERT_EQ(coap_GetTransactionTimeout(a.coap, &total), 0);
    EXPECT_EQ(total, 30u);
    coap_SetMsgID(a.coap, 65534);
    EXPECT_EQ(coap_PeekMid(a.coap->instance->engine), 1);
    EXPECT_EQ(coap_NextMid(a.coap->instance->engine), 1);
    EXPECT_EQ(coap_NextMid(a.coap->instance->engine), 2);
  });
}

// One datagram of the server and what comes back.
struct Exchange {
  const char *what;
  Bytes datagram;
  Bytes reply;  // empty: nothing comes back
};

TEST(CoapEngine, BadDatagramsAreAnsweredOrDroppedAndTheTaskGoesOnServing) {
  coaptest::run_agent([](Agent &a) {
    Peer server(coaptest::kServerPort);
    NetworkAddress *held = NetworkAddress_FromUri(coaptest::kServerUri, 21, 0);  // the server is known
    ASSERT_NE(held, nullptr);
    const uint32_t blocks = ymra_os_mem_blocks_in_use();
    // An error answer: an acknowledgement with the code and the message
    // id, no token, its text behind the payload marker.
    const Exchange cases[] = {
        {"an empty ping gets a reset", {0x40, 0x00, 0x12, 0x34}, {0x70, 0x00, 0x12, 0x34}},
        {"three bytes", {0x40, 0x01, 0x12}, {}},
        {"version 2", {0x80, 0x01, 0x12, 0x35}, {0x60, 0x80, 0x12, 0x35, 0xFF}},
        {"token length 9", {0x49, 0x01, 0x12, 0x36, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0x60, 0x80, 0x12, 0x36, 0xFF}},
        {"an option past the end, confirmable", {0x40, 0x01, 0x12, 0x37, 0xB5, 'a'}, {0x60, 0x80, 0x12, 0x37, 0xFF}},
        {"an option past the end, non-confirmable", {0x50, 0x01, 0x12, 0x38, 0xB5, 'a'}, {}},
        {"option 61", {0x40, 0x01, 0x12, 0x39, 0xD0, 0x30}, {0x60, 0x80, 0x12, 0x39, 0xFF}},
        {"Proxy-Uri", {0x40, 0x01, 0x12, 0x3A, 0xD1, 0x16, 'x'}, {0x60, 0xA5, 0x12, 0x3A, 0xFF}},
        {"a reset for an unknown message id", {0x70, 0x00, 0x43, 0x21}, {}},
        {"an acknowledgement for an unknown message id", {0x60, 0x00, 0x43, 0x22}, {}},
    };
    for (const Exchange &c : cases) {
      const Bytes got = a.exchange(server, c.datagram, 300);
      if (c.reply.empty()) {
        EXPECT_TRUE(got.empty()) << c.what;
      } else if (c.reply.size() > 4 && c.reply.back() == 0xFF) {
        // An error answer: its first bytes, then its text.
        ASSERT_GE(got.size(), c.reply.size()) << c.what;
        EXPECT_EQ(Bytes(got.begin(), got.begin() + long(c.reply.size())), c.reply) << c.what;
      } else {
        EXPECT_EQ(got, c.reply) << c.what;
      }
    }
    // Requests whose path or query cannot fit the request record: 4.14
    // (written by hand: our own encoder refuses headers this long).
    CoapMessage r;
    Bytes keep;
    Bytes long_path = {0x40, COAP_GET, 0x20, 0x01, 0xBD, 200 - 13};
    long_path.insert(long_path.end(), 200, 'p');
    ASSERT_EQ(coaptest::decode(a.exchange(server, long_path), r, keep), 0);
    EXPECT_EQ(r.code, COAP_414_URI_TOO_LONG);
    EXPECT_EQ(r.messageId, 0x2001);
    Bytes long_query = {0x40, COAP_PUT, 0x20, 0x02, 0xB1, '1', 0x01, '0', 0x01, '1', 0x4D, 130 - 13};
    long_query.insert(long_query.end(), 130, 'q');
    ASSERT_EQ(coaptest::decode(a.exchange(server, long_query), r, keep), 0);
    EXPECT_EQ(r.code, COAP_414_URI_TOO_LONG);
    CoapMessage m;
    // A payload of 1,500 bytes: read as far as the receive buffer, answered.
    m = coaptest::request(COAP_TYPE_CON, COAP_PUT, 0x2003, "1/0/1");
    coap_SetContentFormat(&m, 0);
    const Bytes big(1500, '7');
    m.payload = big.data();
    m.payloadLength = 1500;
    ASSERT_EQ(coaptest::decode(a.exchange(server, coaptest::encode(m)), r, keep), 0);
    EXPECT_EQ(r.code >> 5, 4) << int(r.code);
    // Block2 past the end of a small answer.
    m = coaptest::request(COAP_TYPE_CON, COAP_GET, 0x2004, "1/0/1");
    coap_SetAccept(&m, 0);
    coap_SetBlock2(&m, 5, 0, 1024);
    ASSERT_EQ(coaptest::decode(a.exchange(server, coaptest::encode(m)), r, keep), 0);
    EXPECT_EQ(r.code, COAP_402_BAD_OPTION);
    EXPECT_EQ(coaptest::payload_of(r), "BlockOutOfScope");
    // And the task still serves: the lifetime as plain text.
    m = coaptest::request(COAP_TYPE_CON, COAP_GET, 0x2005, "1/0/1");
    coap_SetAccept(&m, 0);
    ASSERT_EQ(coaptest::decode(a.exchange(server, coaptest::encode(m)), r, keep), 0);
    EXPECT_EQ(r.code, COAP_205_CONTENT);
    EXPECT_EQ(r.type, COAP_TYPE_ACK);
    EXPECT_EQ(r.tokenLength, 2);
    EXPECT_EQ(coaptest::payload_of(r), "20");
    EXPECT_EQ(coap_TransactionCount(a.coap), 0u);
    // At most as many: a block another task of the agent held at the first
    // count (a timer's or a socket's item in flight) may be back by now.
    EXPECT_LE(ymra_os_mem_blocks_in_use(), blocks) << "every block of the exchanges came back";
    NetworkAddress_Free(&held);
  });
}

TEST(CoapEngine, DatagramsOfAStrangerAreDroppedAndABurstIsServedInBoundedTransactions) {
  coaptest::run_agent([](Agent &a) {
    Peer server(coaptest::kServerPort), stranger(5999);
    NetworkAddress *held = NetworkAddress_FromUri(coaptest::kServerUri, 21, 0);
    ASSERT_NE(held, nullptr);
    CoapMessage m = coaptest::request(COAP_TYPE_CON, COAP_GET, 0x3001, "1/0/1");
    coap_SetAccept(&m, 0);
    EXPECT_TRUE(a.exchange(stranger, coaptest::encode(m), 300).empty());
    EXPECT_TRUE(a.exchange(stranger, {0x40, 0x00, 0x30, 0x02}, 300).empty()) << "not even a ping";

    // 1,000 confirmable requests in a burst: every one the stack delivers
    // is answered, transactions never pass their bound.
    const uint32_t blocks = ymra_os_mem_blocks_in_use();
    uint32_t answered = 0, most = 0;
    for (uint16_t i = 0; i < 1000; i++) {
      m = coaptest::request(COAP_TYPE_CON, COAP_GET, uint16_t(0x4000 + i), "1/0/1");
      coap_SetAccept(&m, 0);
      server.send(coaptest::encode(m), a.port());
      if (i % 8 == 7) {
        a.step(64);
        if (coap_TransactionCount(a.coap) > most) most = coap_TransactionCount(a.coap);
        while (!server.poll().empty()) answered++;
      }
    }
    for (int k = 0; k < 50; k++) {
      a.step(64);
      while (!server.poll().empty()) answered++;
      zelt_sleep(1);
    }
    EXPECT_GE(answered, 900u);
    EXPECT_LE(most, COAP_MAX_TRANSACTIONS);
    EXPECT_EQ(coap_TransactionCount(a.coap), 0u);
    EXPECT_EQ(ymra_os_mem_blocks_in_use(), blocks);
    NetworkAddress_Free(&held);
  });
}

TEST(CoapEngine, PastItsBoundOfTransactionsATaskAnswers503AndRefusesItsOwnSends) {
  coaptest::run_agent([](Agent &a) {
    Peer server(coaptest::kServerPort);
    NetworkAddress *held = NetworkAddress_FromUri(coaptest::kServerUri, 21, 0);
    ASSERT_NE(held, nullptr);
    CoapEndpointAddress observer;
    coap_AddressToEndpoint(held, &observer);
    const uint8_t token[2] = {1, 2}, value[] = "21";
    // Notifications the server never acknowledges fill the bound.
    for (uint32_t i = 0; i < COAP_MAX_TRANSACTIONS; i++)
      EXPECT_GT(coap_SendNotification(&observer, coaptest::kServerUri, token, 2, 0, value, 2, i, 0), 0) << i;
    EXPECT_EQ(coap_TransactionCount(a.coap), COAP_MAX_TRANSACTIONS);
    EXPECT_EQ(coap_SendNotification(&observer, coaptest::kServerUri, token, 2, 0, value, 2, 99, 0), 0);
    coaptest::answers().clear();
    auto post = [&] {
      return coap_createCoapPostRequest(a.server(), "coap://127.0.0.1:5683/rd", 40, value, 2, coaptest::record_answer,
                                        0);
    };
    EXPECT_EQ(post(), 0);
    const uint32_t blocks = ymra_os_mem_blocks_in_use();  // the server's slot keeps the last URI asked
    EXPECT_EQ(post(), 0);
    EXPECT_EQ(coap_SendNotification(&observer, coaptest::kServerUri, token, 2, 0, value, 2, 99, 0), 0);
    EXPECT_EQ(ymra_os_mem_blocks_in_use(), blocks) << "a refused send leaves the heap as it was";
    EXPECT_TRUE(coaptest::answers().empty());
    while (!server.poll().empty()) {
    }
    CoapMessage m = coaptest::request(COAP_TYPE_CON, COAP_GET, 0x5001, "1/0/1");
    CoapMessage r;
    Bytes keep;
    ASSERT_EQ(coaptest::decode(a.exchange(server, coaptest::encode(m)), r, keep), 0);
    EXPECT_EQ(r.code, COAP_503_UNAVAILABLE);
    EXPECT_EQ(r.messageId, 0x5001);
    EXPECT_EQ(coaptest::payload_of(r), "NoFreeTraBuffer");
    EXPECT_EQ(coap_IsOptionSet(&r, COAP_OPTION_MAX_AGE), 1) << "the server is told when to ask again";
    EXPECT_EQ(r.maxAge, COAP_BUSY_MAX_AGE_SECONDS);
    CoapFloodFigures f{};
    coap_FloodFiguresGet(&f);
    EXPECT_GE(f.busyAnswers, 1u);
    coap_ClearTaskTransactions(a.coap);
    EXPECT_EQ(coap_TransactionCount(a.coap), 0u);
    NetworkAddress_Free(&held);
  });
}

TEST(CoapEngine, AnAnswerThatFindsNoBufferIsDroppedAfterTheSendWaitAndServingGoesOn) {
  coaptest::run_agent([](Agent &a) {
    Peer server(coaptest::kServerPort);
    NetworkAddress *held = NetworkAddress_FromUri(coaptest::kServerUri, 21, 0);
    ASSERT_NE(held, nullptr);
    CoapEndpoint to{a.coap->instance->socketDeets->sockets[0], {}};
    coap_AddressToEndpoint(held, &to.address);
    CoapTransaction *t = coap_NewTransaction(a.coap->instance->engine, 0x7001, &to);
    ASSERT_NE(t, nullptr);
    CoapMessage ack;
    coap_InitMessage(&ack, COAP_TYPE_ACK, COAP_205_CONTENT, 0x7001);
    t->messageLength = uint16_t(coap_EncodeMessage(a.coap->instance->engine, &ack, t->message, COAP_TRANSACTION_MESSAGE_BYTES));
    // Every packet buffer of the stack taken, as a flood would hold them.
    std::vector<pkt_buf *> taken;
    while (pkt_buf *p = pk_alloc(1, 1)) taken.push_back(p);
    CoapFloodFigures before{}, after{};
    coap_FloodFiguresGet(&before);
    const uint64_t start = coaptest::now_ms();
    EXPECT_LT(coap_SendTransaction(t), 0);
    const uint64_t took = coaptest::now_ms() - start;
    coap_FloodFiguresGet(&after);
    for (pkt_buf *p : taken) pk_free(p);
    EXPECT_GE(took, NETWORK_SEND_WAIT_MS) << "it waited for a buffer";
    EXPECT_EQ(after.sendsDropped, before.sendsDropped + 1);
    EXPECT_EQ(after.repliesDropped, before.repliesDropped + 1);
    EXPECT_EQ(coap_TransactionCount(a.coap), 0u) << "the answer is not kept for a later pass";
    CoapMessage m = coaptest::request(COAP_TYPE_CON, COAP_GET, 0x7002, "1/0/1");
    coap_SetAccept(&m, 0);
    CoapMessage r;
    Bytes keep;
    ASSERT_EQ(coaptest::decode(a.exchange(server, coaptest::encode(m)), r, keep), 0);
    EXPECT_EQ(r.code, COAP_205_CONTENT);
    NetworkAddress_Free(&held);
  });
}

}  // namespace
