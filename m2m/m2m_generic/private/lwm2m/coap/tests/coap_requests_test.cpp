// The CoAP seam's requests both ways, in the image against loopback peers:
// a server's large reads served in Block2 blocks from one answer of the
// core, its Block1 uploads collected and handed on once, locations,
// Observe registrations and block-wise notifications with their answers;
// the client's Block1 uploads and Block2 downloads as bytes, the paths its
// response handlers get, and the requests it refuses to send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lwm2m_coap_harness.h"

namespace {

using coaptest::Agent;
using coaptest::Bytes;
using coaptest::Peer;

// A core that answers what the test sets and counts its calls.
struct Core {
  // Holds the body the next calls return. A test sets answer, code and format before it asks, and
  // reads the fields below them afterwards.
  Bytes answer;
  int32_t code = 205;
  int32_t format = LWM2M_CT_TLV;
  int calls = 0;
  // A plain copy of the request struct, so its pointers still aim at the caller's memory. The
  // tests read only its method and contentFormat, and take path and payload from the copies below.
  Lwm2mRequest last{};
  std::string path;
  Bytes payload;
};
// The handler gets no context argument, so its state has to live in a static that fake_core and
// the tests both reach. It outlasts a single test, which is why serve_with_fake_core resets it.
Core &core() {
  static Core c;
  return c;
}
// The length field works both ways: on entry it is the room in the buffer, on return the number of
// bytes written. Each call is counted and recorded before the room is checked, so calls also
// includes requests whose answer did not fit.
int32_t fake_core(const Lwm2mRequest *r, Lwm2mResponse *a) {
  Core &c = core();
  c.calls++;
  c.last = *r;
  c.path = r->path ? r->path : "";
  // A null payload makes the range empty whatever payloadLength says, so no arithmetic is done on
  // a null pointer with a non-zero length.
  c.payload.assign(r->payload, r->payload + (r->payload ? r->payloadLength : 0));
  if (int32_t(c.answer.size()) > a->length) return 0;
  std::copy(c.answer.begin(), c.answer.end(), a->buffer);
  a->length = int32_t(c.answer.size());
  a->code = c.code;
  a->contentFormat = c.format;
  return 0;
}

// The term i / 256 keeps blocks apart. i * 13 alone repeats every 256 bytes, so every 1,024-byte
// block would look the same. With it, byte 0 is 0 and byte 1024 is 4 (13,312 is 0 modulo 256, plus
// 4), so a swapped or repeated block fails the comparison.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 13 + i / 256);
  return b;
}

// One request of the server and its decoded answer.
struct Reply {
  // Starts as a failure, so a Reply that was never decoded cannot pass for a good one; decode
  // returns 0 on success.
  int32_t rc = -1;
  CoapMessage m{};
  Bytes keep;
  // Built from pointer and length, so zero bytes in a body count like any others.
  Bytes payload() const { return Bytes(m.payload, m.payload + m.payloadLength); }
};
// One full round trip: encode the message, let the agent exchange it with the peer, decode what
// came back. The code of the answer is left to the caller, because many tests expect an error
// code.
Reply ask(const Agent &a, Peer &server, CoapMessage m) {
  Reply r;
  r.rc = coaptest::decode(a.exchange(server, coaptest::encode(m)), r.m, r.keep);
  return r;
}

// A block of -1 leaves the Block2 option out altogether, which differs from asking for block 0
// explicitly. A later block is asked for by its number with a size of 1,024 bytes.
CoapMessage get(uint16_t mid, const char *path, int32_t block = -1) {
  CoapMessage m = coaptest::request(COAP_TYPE_CON, COAP_GET, mid, path);
  coap_SetAccept(&m, uint16_t(LWM2M_CT_TLV));
  if (block >= 0) coap_SetBlock2(&m, uint32_t(block), 0, 1024);
  return m;
}

// Clears what an earlier test left in the static core before the handler is installed, so counts
// start at zero and the code is 205 again.
void serve_with_fake_core(Agent &a) {
  core() = Core{};
  coap_SetRequestHandler(a.coap, fake_core);
}

TEST(CoapServerRequests, LargeReadsAreServedInBlocksFromOneAnswer) {
  coaptest::run_agent([](Agent &a) {
    Peer server(coaptest::kServerPort);
    // Keeps one reference to the server's address for the whole test; it is given back by
    // NetworkAddress_Free at the end.
    NetworkAddress *held = NetworkAddress_FromUri(coaptest::kServerUri, 21, 0);
    serve_with_fake_core(a);
    // Each request takes a fresh message id. CoAP treats a repeated id from the same peer as a
    // retransmission, so reusing one would not test a new request.
    uint16_t mid = 0x100;
    // (answer length, blocks asked after the first, length of each, more flag of each)
    struct Case {
      // The lengths sit on the edges of a block: 1,024 fits in one message, 1,025 leaves a last
      // block of a single byte, and 3,000 splits into 1,024 + 1,024 + 952.
      size_t length;
      std::vector<size_t> blocks;
    } cases[] = {{1024, {1024}}, {1025, {1024, 1}}, {3000, {1024, 1024, 952}}};
    for (const Case &k : cases) {
      core().answer = pattern(k.length);
      core().calls = 0;
      for (size_t n = 0; n < k.blocks.size(); n++) {
        // The first read carries no Block2 option, so the agent itself has to decide to split the
        // answer. Only the following reads name a block.
        const Reply r = ask(a, server, get(mid++, "1/0", n ? int32_t(n) : -1));
        ASSERT_EQ(r.rc, 0) << k.length << " block " << n;
        EXPECT_EQ(r.m.code, COAP_205_CONTENT);
        // The expected slice of the full answer: for 3,000 bytes, block 2 runs from 2,048 to
        // 3,000.
        const Bytes want(core().answer.begin() + long(n * 1024), core().answer.begin() + long(n * 1024 + k.blocks[n]));
        EXPECT_EQ(r.payload(), want) << k.length << " block " << n;
        // 9 is neither a block number nor a flag that can occur here, so an output that was never
        // written shows up as a mismatch.
        uint32_t number = 9;
        uint8_t more = 9;
        // An answer that fits into one block goes out whole and must not carry the option.
        if (k.length <= 1024) {
          EXPECT_EQ(coap_IsOptionSet(&r.m, COAP_OPTION_BLOCK2), 0);
        } else {
          ASSERT_EQ(coap_GetBlock2(&r.m, &number, &more, nullptr, nullptr), 1);
          EXPECT_EQ(number, n);
          // Set on every block but the last: with three blocks it is 1, 1, 0.
          EXPECT_EQ(more, n + 1 < k.blocks.size()) << k.length << " block " << n;
          uint32_t size2 = 0;
          EXPECT_EQ(coap_GetSize2(&r.m, &size2), 1);
          EXPECT_EQ(size2, k.length);
        }
      }
      EXPECT_EQ(core().calls, 1) << "later blocks come from the copy, not the core";
    }
    // Past the last block: 4.02; the next read at block 0 starts over.
    Reply r = ask(a, server, get(mid++, "1/0", 3));
    // The answer is still 3,000 bytes long, so block 3 would begin at byte 3,072, beyond its end.
    EXPECT_EQ(r.m.code, COAP_402_BAD_OPTION);
    // A second large read while one is half served is refused.
    ask(a, server, get(mid++, "1/0"));
    r = ask(a, server, get(mid++, "1/1"));
    EXPECT_EQ(r.m.code, COAP_400_BAD_REQUEST);
    EXPECT_EQ(std::string(r.m.payload, r.m.payload + r.m.payloadLength), std::string("LastRequestUnderProcess"));
    EXPECT_EQ(coap_TransactionCount(a.coap), 0u);
    NetworkAddress_Free(&held);
  });
}

TEST(CoapServerRequests, AGetWhoseAcceptNoCodecWritesIsAnswered406WithoutTheCore) {
  coaptest::run_agent([](Agent &a) {
    Peer server(coaptest::kServerPort);
    NetworkAddress *held = NetworkAddress_FromUri(coaptest::kServerUri, 21, 0);
    serve_with_fake_core(a);
    core().answer = pattern(4);
    uint16_t mid = 0x600;
    // (Accept, or -1 for none; Observe 0, 1 or -1; the code; whether the core is asked)
    struct Case {
      // These are int32_t so that -1 can mean that the option is absent, beside the whole range of
      // 16-bit format numbers.
      int32_t accept;
      int32_t observe;
      uint8_t code;
      bool asked;
    } cases[] = {
        {-1, -1, COAP_205_CONTENT, true},           {LWM2M_CT_TLV, -1, COAP_205_CONTENT, true},
        {LWM2M_CT_PLAIN_TEXT, -1, COAP_205_CONTENT, true}, {LWM2M_CT_JSON, -1, COAP_205_CONTENT, true},
        {LWM2M_CT_LINK_FORMAT, -1, COAP_205_CONTENT, true}, {65000, -1, COAP_406_NOT_ACCEPTABLE, false},
        {41, -1, COAP_406_NOT_ACCEPTABLE, false},     {65000, 0, COAP_406_NOT_ACCEPTABLE, false},
        {65000, 1, COAP_205_CONTENT, true},           // a cancel writes nothing
    };
    for (const Case &k : cases) {
      // Reset for each case, so the count below is 0 or 1 for this request alone.
      core().calls = 0;
      CoapMessage m = coaptest::request(COAP_TYPE_CON, COAP_GET, mid++, "3/0");
      if (k.accept >= 0) coap_SetAccept(&m, uint16_t(k.accept));
      // Compared with >= 0 and not tested for truth, because Observe 0 is a real value: it asks
      // for a registration, while 1 cancels one.
      if (k.observe >= 0) coap_SetObserve(&m, uint32_t(k.observe));
      const Reply r = ask(a, server, m);
      ASSERT_EQ(r.rc, 0) << k.accept;
      EXPECT_EQ(r.m.code, k.code) << k.accept << " observe " << k.observe;
      // Zero calls for a 4.06 proves that the format is checked before the core is asked, not
      // after it has produced an answer.
      EXPECT_EQ(core().calls, k.asked ? 1 : 0) << k.accept << " observe " << k.observe;
    }
    EXPECT_EQ(coap_ObserverCount(), 0u) << "a refused Observe registers nothing";
    EXPECT_EQ(coap_TransactionCount(a.coap), 0u);
    NetworkAddress_Free(&held);
  });
}

TEST(CoapServerRequests, UploadsAreCollectedAndHandedOnOnceAndBadBlocksRefused) {
  coaptest::run_agent([](Agent &a) {
    Peer server(coaptest::kServerPort);
    NetworkAddress *held = NetworkAddress_FromUri(coaptest::kServerUri, 21, 0);
    serve_with_fake_core(a);
    core().code = 204;
    const Bytes upload = pattern(2500);
    // Sends one slice of a body as a Block1 upload. The offset must not lie past the end of the
    // body, or the unsigned subtraction all.size() - at would wrap. The payload points into the
    // body without a copy, which holds because ask encodes it before returning. For 2,500 bytes
    // the slices are 1,024, 1,024 and 452.
    auto block = [&](uint16_t mid, uint32_t number, bool more, const Bytes &all, uint8_t code = COAP_PUT) {
      CoapMessage m = coaptest::request(COAP_TYPE_CON, code, mid, "1/0");
      coap_SetContentFormat(&m, uint16_t(LWM2M_CT_TLV));
      coap_SetBlock1(&m, number, more, 1024);
      const size_t at = number * 1024, n = std::min<size_t>(1024, all.size() - at);
      m.payload = all.data() + at;
      m.payloadLength = uint16_t(n);
      return ask(a, server, m);
    };
    // 2.31 asks for the next block; the code set in the core appears only on the answer to the
    // last one.
    const uint8_t want[] = {COAP_231_CONTINUE, COAP_231_CONTINUE, COAP_204_CHANGED};
    for (uint32_t n = 0; n < 3; n++) {
      const Reply r = block(uint16_t(0x200 + n), n, n < 2, upload);
      EXPECT_EQ(r.m.code, want[n]) << n;
      uint32_t number = 9;
      // Each answer, 2.31 included, has to repeat the Block1 number it confirms.
      EXPECT_EQ(coap_GetBlock1(&r.m, &number, nullptr, nullptr, nullptr), 1);
      EXPECT_EQ(number, n);
    }
    EXPECT_EQ(core().calls, 1);
    EXPECT_EQ(core().payload, upload);
    EXPECT_EQ(core().last.method, LWM2M_METHOD_WRITE);
    // A block that would end past 6,144 bytes: 4.13; a later block without
    // block 0: 4.08.
    const Bytes huge = pattern(8000);
    // Opens an upload with block 0, so that the refusal on the next line is about size and not
    // about a missing start.
    block(0x210, 0, true, huge);
    // Block 6 starts at 6 * 1,024 = 6,144 and would end at 7,168. The size is judged first,
    // although blocks 1 to 5 were never sent.
    EXPECT_EQ(block(0x211, 6, true, huge).m.code, COAP_413_TOO_LARGE);
    // Block 1 would have been the right successor of the block 0 sent above, so this answer shows
    // that the 4.13 dropped the collected upload. 0x88 is class 4 in the top three bits (4 * 32 =
    // 128) plus detail 8.
    EXPECT_EQ(block(0x212, 1, true, huge).m.code, 0x88);
    // A created instance's path goes back as a Location-Path of two
    // segments; a DELETE reaches the core with format 0xFFFF.
    core().code = 201;
    // For a create, the core's answer is the path of the new instance as text. It moves into the
    // Location-Path options, which is why the payload length below must be 0.
    core().answer = {'5', '/', '0'};
    CoapMessage m = coaptest::request(COAP_TYPE_CON, COAP_POST, 0x220, "5");
    coap_SetContentFormat(&m, uint16_t(LWM2M_CT_TLV));
    const uint8_t tlv[] = {0xC1, 0x00, 0x01};
    coap_SetPayload(&m, tlv, 3);
    Reply r = ask(a, server, m);
    EXPECT_EQ(r.m.code, COAP_201_CREATED);
    EXPECT_EQ(std::string(r.m.locationPath, r.m.locationPathLength), "5/0");
    EXPECT_EQ(r.m.payloadLength, 0);
    core().code = 202;
    // Without this the DELETE would be answered with the path left over from the create.
    core().answer.clear();
    r = ask(a, server, coaptest::request(COAP_TYPE_CON, COAP_DELETE, 0x221, "5/0"));
    EXPECT_EQ(r.m.code, COAP_202_DELETED);
    EXPECT_EQ(core().last.contentFormat, 0xFFFF);
    // The core gets its path with a leading slash, whereas the location read back from the message
    // above has none.
    EXPECT_EQ(core().path, "/5/0");
    NetworkAddress_Free(&held);
  });
}

// What the two hooks below were told. results keeps the order of arrival, which the test relies on
// when it compares by index.
struct Outcome {
  int cancels = 0;
  uint16_t cancelled = 0;
  std::vector<std::pair<uint16_t, int32_t>> results;
};
Outcome &outcome() {
  static Outcome o;
  return o;
}
// Handed to run_agent to replace two functions of the core's port. The lambdas capture nothing and
// write into the static outcome().
void observation_port(Lwm2mCorePort &p) {
  p.cancel_observe_by_mid = [](Lwm2mContext *, const Lwm2mAddress *, uint16_t mid) {
    outcome().cancels++;
    outcome().cancelled = mid;
    return 0;
  };
  p.notify_result = [](Lwm2mContext *, const Lwm2mAddress *, uint16_t mid, int32_t result) {
    outcome().results.push_back({mid, result});
  };
}

TEST(CoapServerRequests, ObserveRegistrationsAndBlockWiseNotificationsWithTheirAnswers) {
  // Cleared before the agent starts, because the hooks write into a static.
  outcome() = Outcome{};
  coaptest::run_agent(
      [](Agent &a) {
        Peer server(coaptest::kServerPort);
        NetworkAddress *held = NetworkAddress_FromUri(coaptest::kServerUri, 21, 0);
        serve_with_fake_core(a);
        core().answer = {'2', '0'};
        CoapMessage m = get(0x300, "1/0/1");
        coap_SetObserve(&m, 0);
        Reply r = ask(a, server, m);
        uint32_t seq = 9;
        ASSERT_EQ(r.m.code, COAP_205_CONTENT);
        EXPECT_EQ(coap_GetObserve(&r.m, &seq), 1);
        EXPECT_EQ(seq, 0u);
        EXPECT_EQ(core().last.method, LWM2M_METHOD_OBSERVE);
        EXPECT_EQ(coap_ObserverCount(), 1u);
        // Only the message id changes, so this counts as a new request for the same path and not
        // as a retransmission.
        m.messageId = 0x301;
        ask(a, server, m);
        EXPECT_EQ(coap_ObserverCount(), 1u) << "a newer registration of the path replaces the older";

        // A notification of 3,000 bytes: block 0, then the server's GETs.
        CoapEndpointAddress observer;
        coap_AddressToEndpoint(held, &observer);
        const Bytes big = pattern(3000);
        const uint8_t token[2] = {0xA1, 0xB2};
        // The last arguments include the length of 3,000 and the Observe number 7, which is read
        // back from the datagram below. A positive result is the message id of the notification,
        // and the acknowledgement and the results are matched by it.
        const int32_t mid = coap_SendNotification(&observer, coaptest::kServerUri, token, 2, LWM2M_CT_TLV, big.data(),
                                                  3000, 7, 0);
        ASSERT_GT(mid, 0);
        Bytes keep;
        CoapMessage n;
        ASSERT_EQ(coaptest::decode(a.await(server), n, keep), 0);
        EXPECT_EQ(n.type, COAP_TYPE_CON);
        EXPECT_EQ(n.messageId, mid);
        EXPECT_EQ(Bytes(n.payload, n.payload + n.payloadLength), Bytes(big.begin(), big.begin() + 1024));
        uint32_t number = 9, observe = 0;
        uint8_t more = 0;
        EXPECT_EQ(coap_GetBlock2(&n, &number, &more, nullptr, nullptr), 1);
        EXPECT_EQ(more, 1);
        EXPECT_EQ(coap_GetObserve(&n, &observe), 1);
        EXPECT_EQ(observe, 7u);
        // A bare four-byte header: 0x60 is version 1, type acknowledgement and no token, 0x00 is
        // the empty code, then the id with its high byte first. An id of 0x1234 ends in 0x12,
        // 0x34.
        server.send({0x60, 0x00, uint8_t(mid >> 8), uint8_t(mid)}, a.port());  // acknowledged
        a.run_for(100);
        // Taken after the agent has had time to handle the acknowledgement, so the comparison
        // after the loop covers only the two block reads.
        const int calls = core().calls;
        for (int k = 1; k <= 2; k++) {
          r = ask(a, server, get(uint16_t(0x310 + k), "1/0/1", k));
          // Block 1 is bytes 1,024 to 2,048. For block 2 the end is min(3000, 3072), which leaves
          // 952 bytes.
          EXPECT_EQ(r.payload(), Bytes(big.begin() + 1024 * k, big.begin() + std::min(3000, 1024 * (k + 1)))) << k;
        }
        EXPECT_EQ(core().calls, calls) << "blocks of a notification come from its copy";
        // A reset in answer to a notification cancels its observation.
        const int32_t small = coap_SendNotification(&observer, coaptest::kServerUri, token, 2, 0,
                                                    reinterpret_cast<const uint8_t *>("21"), 2, 8, 0);
        ASSERT_GT(small, 0);
        // Takes the notification off the peer's socket, so it has gone out before the reset refers
        // to its id.
        a.await(server);
        // The same empty header with type reset: 0x70 instead of 0x60.
        server.send({0x70, 0x00, uint8_t(small >> 8), uint8_t(small)}, a.port());
        a.run_for(100);
        EXPECT_EQ(outcome().cancels, 1);
        EXPECT_EQ(outcome().cancelled, small);
        EXPECT_EQ(coap_ObserverCount(), 0u) << "the reset takes the registration with it";
        // One result for each notification. The two block GETs in between are requests of their
        // own and add none.
        ASSERT_EQ(outcome().results.size(), 2u);
        EXPECT_EQ(outcome().results[0], std::make_pair(uint16_t(mid), COAP_NOTIFY_ACKNOWLEDGED));
        EXPECT_EQ(outcome().results[1], std::make_pair(uint16_t(small), COAP_NOTIFY_RESET));
        // Cancelling an observation removes its registration.
        m = get(0x31F, "1/0/1");
        // The reset removed the registration, so a new one is needed before there is anything to
        // cancel.
        coap_SetObserve(&m, 0);
        ask(a, server, m);
        EXPECT_EQ(coap_ObserverCount(), 1u);
        m = get(0x320, "1/0/1");
        coap_SetObserve(&m, 1);
        ask(a, server, m);
        EXPECT_EQ(coap_ObserverCount(), 0u);
        EXPECT_EQ(coap_TransactionCount(a.coap), 0u);
        NetworkAddress_Free(&held);
      },
      coaptest::loopback_values(), observation_port);
}

// ---- the client's requests ---------------------------------------------------------------
// The peer's answer to a request: an acknowledgement with its id and token.
CoapMessage answer_to(const CoapMessage &req, uint8_t code) {
  // CoAP pairs an answer with its request by message id and token, so both are copied from the
  // request; otherwise the client could not match it.
  CoapMessage m;
  coap_InitMessage(&m, COAP_TYPE_ACK, code, req.messageId);
  coap_SetToken(&m, req.token, req.tokenLength);
  return m;
}

TEST(CoapClientRequests, UploadsGoInBlocksOfBytesAndTheHandlerHearsTheEnd) {
  coaptest::run_agent([](Agent &a) {
    Peer server(coaptest::kServerPort);
    // 1,024 is the longest body that still goes without Block1; 2,500 needs three blocks.
    for (const size_t length : {size_t(1024), size_t(2500)}) {
      coaptest::answers().clear();
      Bytes body = pattern(length);
      body[10] = 0;  // bytes, not text: a zero goes along
      ASSERT_NE(coap_createCoapRequest(COAP_METHOD_PUT, "coap://127.0.0.1:5683/1/0", LWM2M_CT_TLV, 0, body.data(),
                                       int32_t(length), coaptest::record_answer, a.server(), 0),
                0);
      Bytes got;
      // The loop has no condition of its own. It ends on a message without Block1 or on the block
      // whose more flag is 0, and the ASSERT_LT at its end stops a client that never sends a last
      // block.
      for (int n = 0;; n++) {
        Bytes keep;
        CoapMessage req;
        ASSERT_EQ(coaptest::decode(a.await(server), req, keep), 0) << length << " block " << n;
        got.insert(got.end(), req.payload, req.payload + req.payloadLength);
        uint32_t number = 0, size1 = 0;
        uint8_t more = 0;
        const bool blocks = coap_GetBlock1(&req, &number, &more, nullptr, nullptr) == 1;
        EXPECT_EQ(blocks, length > 1024);
        if (blocks) {
          EXPECT_EQ(number, uint32_t(n));
          EXPECT_EQ(coap_GetSize1(&req, &size1), 1);
          EXPECT_EQ(size1, length);
        }
        // 2.31 keeps the upload going. The final 2.04 is the one answer the handler may hear,
        // reported as decimal 204.
        CoapMessage ack = answer_to(req, blocks && more ? COAP_231_CONTINUE : COAP_204_CHANGED);
        if (blocks) coap_SetBlock1(&ack, number, more, 1024);
        server.send(coaptest::encode(ack), a.port());
        // Lets the client take in the acknowledgement and send its next block before the loop
        // waits for it.
        a.run_for(50);
        if (!blocks || !more) break;
        ASSERT_LT(n, 3);
      }
      EXPECT_EQ(got, body) << length;
      ASSERT_EQ(coaptest::answers().size(), 1u) << length;
      EXPECT_EQ(coaptest::answers()[0].code, 204);
      EXPECT_TRUE(server.poll().empty()) << "no block after the last";
    }
  });
}

TEST(CoapClientRequests, DownloadsAreJoinedByLengthAndPathsReachTheHandler) {
  coaptest::run_agent([](Agent &a) {
    Peer server(coaptest::kServerPort);
    coaptest::answers().clear();
    Bytes body = pattern(2100);
    // One zero in block 0 and one in block 1 (1,500 - 1,024 = 476). Joining the blocks as C
    // strings would cut the body short at either.
    body[0] = body[1500] = 0;
    ASSERT_NE(coap_createCoapRequest(COAP_METHOD_GET, "coap://127.0.0.1:5683/bs", LWM2M_CT_TLV, 0, nullptr, 0,
                                     coaptest::record_answer, a.server(), 0),
              0);
    for (uint32_t n = 0; n < 3; n++) {
      Bytes keep;
      CoapMessage req;
      ASSERT_EQ(coaptest::decode(a.await(server), req, keep), 0) << n;
      uint32_t number = 0;
      // The first request names no block; the client asks by number only once an answer has shown
      // more to come. number stays at its initial 0 for that first pass, so the check below holds
      // there too.
      EXPECT_EQ(n > 0, coap_GetBlock2(&req, &number, nullptr, nullptr, nullptr) == 1) << n;
      EXPECT_EQ(number, n);
      CoapMessage rsp = answer_to(req, COAP_205_CONTENT);
      // 2,100 bytes make blocks of 1,024, 1,024 and 52, so the more flag is set for the first two.
      coap_SetBlock2(&rsp, n, n < 2, 1024);
      coap_SetContentFormat(&rsp, uint16_t(LWM2M_CT_TLV));
      const size_t at = n * 1024;
      coap_SetPayload(&rsp, body.data() + at, uint32_t(std::min<size_t>(1024, body.size() - at)));
      server.send(coaptest::encode(rsp), a.port());
      a.run_for(50);
    }
    ASSERT_EQ(coaptest::answers().size(), 1u);
    EXPECT_EQ(coaptest::answers()[0].payload, body);
    // Without a Location-Path the handler gets the path of the request itself.
    EXPECT_EQ(coaptest::answers()[0].path, "/bs");

    // Locations: two segments, none, one too long to keep; codes as decimals.
    const std::string too_long(140, 'l');
    // The handler sees the code as class * 100 + detail, so 5.04 arrives as 504. With no location
    // it gets the request's path without the query, and an overlong location is cut after
    // COAP_LOCATION_MAX + 1 characters behind the slash.
    struct Case {
      const char *location;  // null: none
      uint8_t code;
      std::string path;
      int32_t decimal;
    } cases[] = {{"rd/5a3f", COAP_201_CREATED, "/rd/5a3f", 201},
                 {nullptr, COAP_CODE(5, 4), "/rd", 504},
                 {too_long.c_str(), COAP_201_CREATED, "/" + too_long.substr(0, COAP_LOCATION_MAX + 1), 201}};
    for (const Case &k : cases) {
      coaptest::answers().clear();
      ASSERT_NE(coap_createCoapPostRequest(a.server(), "coap://127.0.0.1:5683/rd?ep=e", 40,
                                           reinterpret_cast<const uint8_t *>("</1>"), 4, coaptest::record_answer, 0),
                0);
      Bytes keep;
      CoapMessage req;
      ASSERT_EQ(coaptest::decode(a.await(server), req, keep), 0);
      EXPECT_EQ(std::string(req.uriQuery, req.uriQueryLength), "ep=e");
      CoapMessage rsp = answer_to(req, k.code);
      if (k.location) {
        // Written by hand: a Location-Path past the header limit.
        Bytes raw = coaptest::encode(rsp);
        const size_t n = std::strlen(k.location);
        // An option length above 12 does not fit the short form and needs an extra byte. In 0x8D
        // the 8 is the option number of Location-Path and the 13 announces that byte, which holds
        // the length minus 13: for 140 characters, 127.
        if (n > 12) {
          // Clears the token length in the header, and the resize below drops the token bytes
          // themselves; both are needed, or the option would be read from the wrong place.
          raw[0] &= 0xF0;  // no token
          raw.resize(4);
          raw.insert(raw.end(), {0x8D, uint8_t(n - 13)});
          raw.insert(raw.end(), k.location, k.location + n);
          // the answer matches by message id and peer alone
        } else {
          coap_SetLocationPath(&rsp, k.location);
          raw = coaptest::encode(rsp);
        }
        server.send(raw, a.port());
      } else {
        server.send(coaptest::encode(rsp), a.port());
      }
      a.run_for(50);
      ASSERT_EQ(coaptest::answers().size(), 1u) << k.path;
      EXPECT_EQ(coaptest::answers()[0].path, k.path);
      EXPECT_EQ(coaptest::answers()[0].code, k.decimal);
    }
  });
}

TEST(CoapClientRequests, RequestsThatCannotGoAreNotSent) {
  coaptest::run_agent([](Agent &a) {
    Peer server(coaptest::kServerPort);
    // Both are too long for a request. The result 0 stands for a refusal here and below, while a
    // request that was accepted returns its message id.
    const std::string path(200, 'p');
    const std::string query(300, 'q');
    const uint8_t body[] = "x";
    EXPECT_EQ(coap_createCoapPostRequest(a.server(), ("coap://127.0.0.1:5683/" + path).c_str(), 0, body, 1,
                                         coaptest::record_answer, 0),
              0);
    EXPECT_EQ(coap_createCoapPostRequest(a.server(), ("coap://127.0.0.1:5683/rd?" + query).c_str(), 0, body, 1,
                                         coaptest::record_answer, 0),
              0);
    EXPECT_EQ(coap_createCoapPostRequest(a.server(), "coaps://127.0.0.1:5684/rd", 0, body, 1, coaptest::record_answer,
                                         0),
              0) << "no DTLS in this build";
    EXPECT_EQ(coap_createCoapPostRequest(a.server(), "coap://127.0.0.1:5683/rd", 0, body, 1, coaptest::record_answer,
                                         7),
              0) << "no such socket";
    // A request equal to a pending one, message id included, is not sent.
    const uint16_t first = coap_createCoapPostRequest(a.server(), "coap://127.0.0.1:5683/rd", 0, body, 1,
                                                      coaptest::record_answer, 0);
    ASSERT_NE(first, 0);
    // The next id is one above the value set here, so the following request is given the id of the
    // pending one again.
    coap_SetMsgID(a.coap, uint16_t(first - 1));
    EXPECT_EQ(coap_createCoapPostRequest(a.server(), "coap://127.0.0.1:5683/rd", 0, body, 1, coaptest::record_answer,
                                         0),
              0);
    // Moves the counter back to where it was, so the next three requests get ids of their own.
    coap_SetMsgID(a.coap, first);
    // Four pending requests hold the four entries of the ring: a fifth waits.
    for (int k = 0; k < 3; k++)
      EXPECT_NE(coap_createCoapPostRequest(a.server(), "coap://127.0.0.1:5683/rd", 0, body, 1,
                                           coaptest::record_answer, 0),
                0)
          << k;
    EXPECT_EQ(coap_createCoapPostRequest(a.server(), "coap://127.0.0.1:5683/rd", 0, body, 1, coaptest::record_answer,
                                         0),
              0);
    // Exactly four: none of the refused requests above left an entry behind.
    EXPECT_EQ(coap_TransactionCount(a.coap), 4u);
    coap_ClearTaskTransactions(a.coap);
    EXPECT_NE(coap_createCoapPostRequest(a.server(), "coap://127.0.0.1:5683/rd", 0, body, 1, coaptest::record_answer,
                                         0),
              0)
        << "the entries are free again";
    // Removes the request just accepted, so nothing is pending when the agent stops.
    coap_ClearTaskTransactions(a.coap);
  });
}

}  // namespace
