// Farrow's platform API in the test process (farrow_host.h): listener
// requests and key derivation, the log, time and the cooperative yield,
// the file client over listener 10, the device services, fixed-answer
// stubs, supervisor-call wrappers and sessions with other TAs, each
// against what the test's trusted OS and listeners answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "farrow_host.h"

// The file client and two stubs by their exported names (the test's own C
// library owns the POSIX names, so farrow_fs.h is not for it).
extern "C" {
typedef uint32_t farrow_dir;
int farrow_open(const char *path, uint32_t flags);
int farrow_read(int fd, void *buffer, uint32_t count);
int farrow_write(int fd, const void *buffer, uint32_t count);
int farrow_unlink(const char *path);
int farrow_get_error_number(void);
farrow_dir farrow_opendir(const char *path);
int farrow_closedir(farrow_dir dir);
int farrow_file_get_partition_free_size(const char *path, uint64_t *free_bytes);
int32_t vesk_set_hdcp_min_enc_level(void);
int32_t vesk_get_hdcp_min_enc_level(void);
uint8_t vesk_ese_service_get_cmd_nad(void);
}

namespace {

using teetest::FarrowHost;
using teetest::FarrowInit;

// Each test gets its own host and an initialised library. A fatal failure in SetUp skips the test
// body, but TearDown still runs, and the members outlive it, so the release still has its host.
class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    init_.info.props.app_name = "Quillon";
    ASSERT_EQ(Farrow_init(&init_.info), 0);
  }
  void TearDown() override { EXPECT_NO_THROW(Farrow_release()); }

  // Requests to one listener, without the id in front.
  std::vector<std::vector<uint8_t>> requests_to(uint32_t id) const {
    // Each recorded request starts with the listener id in four bytes. Dropping them makes the
    // offsets in the tests count from the request's own first word, as the listener lambdas see
    // it. The result is a copy, so it stays valid after host_.requests is cleared.
    std::vector<std::vector<uint8_t>> out;
    for (const auto &r : host_.requests)
      if (farrow_rd32(r.data()) == id) out.emplace_back(r.begin() + 4, r.end());
    return out;
  }

  // Declared before init_, which is built from it: members are constructed in declaration order
  // and destroyed in reverse.
  FarrowHost host_;
  FarrowInit init_{host_};
};

TEST_F(Platform, ListenerAndKeyDerivationResultsMapAsTheirCallersExpect) {
  struct Row {
    // One service code, and what vesk_request_service and vesk_kdf must each make of it.
    int32_t service, request, kdf;
  };
  // The two callers map the same code differently: 3 becomes -2 for a request and -3 for a
  // derivation, 7 becomes -1 and -3, while 2 becomes -1 for both.
  const Row rows[] = {{0, 0, 0}, {3, -2, -3}, {7, -1, -3}, {2, -1, -1}, {5, -1, -3}};
  uint8_t out[8];
  for (const Row &r : rows) {
    host_.listener = [&r](uint32_t, const uint8_t *, size_t, uint8_t *, size_t) { return r.service; };
    EXPECT_EQ(vesk_request_service(10, "x", 1, out, sizeof out), r.request) << r.service;
    // A start value no correct call leaves behind: if the handler did not run, the check for 0
    // below would fail.
    size_t key_len = 99;
    // The counts word holds one nibble per kind of argument, lowest first: input buffers, output
    // buffers, input objects, output objects. So 0x13 is three inputs (key, label, context) and
    // one output. Another operation or shape gets TEE_OS_EINVAL, and the row with code 0 would
    // then fail.
    host_.classes[TEE_OS_CLASS_CRYPTO_DEVICE] = [&r, &key_len](uint32_t op, BroltArg *a, uint32_t counts) {
      key_len = a[0].b.size;
      return op == 1 && counts == 0x13 ? r.service : TEE_OS_EINVAL;
    };
    EXPECT_EQ(vesk_kdf(nullptr, 16, "l", 1, "c", 1, out, sizeof out), r.kdf) << r.service;
    EXPECT_EQ(key_len, 0u) << "a null key is the hardware key: an empty buffer";
  }
  {
    // A second host initialised while the fixture's is still set up. It has to be released here,
    // before TearDown releases once more.
    FarrowHost other;
    FarrowInit again(other);
    // Set before the initialisation, so that neither it nor a later open finds these classes. The
    // request must then fail with -1 without reaching a listener, and the derivation with -3.
    other.missing = {TEE_OS_CLASS_LISTENER, TEE_OS_CLASS_CRYPTO_DEVICE};
    ASSERT_EQ(Farrow_init(&again.info), 0);
    EXPECT_EQ(vesk_request_service(10, "x", 1, out, sizeof out), -1);
    EXPECT_TRUE(other.requests.empty());
    EXPECT_EQ(vesk_kdf(nullptr, 0, "l", 1, "c", 1, out, sizeof out), -3);
    EXPECT_NO_THROW(Farrow_release());
  }
}

TEST_F(Platform, TheLogFormatsOnlyWhatTheMaskLetsThroughAndCutsLongLines) {
  // Under the mask in force after initialisation, levels 0x3 and 0x1 are dropped while 0x8 and
  // 0x10 pass.
  vesk_log(0x3, "file trace");
  vesk_log(0x1, "trace");
  EXPECT_TRUE(host_.log.empty());
  vesk_log(0x8, "Error in KDF");
  ASSERT_EQ(host_.log.size(), 1u);
  EXPECT_EQ(host_.log[0], "<8>Quillon: Error in KDF");
  // The host records the whole line, prefix included, so the 159 characters cover the prefix and
  // what is left of the 300.
  vesk_log(0x10, "%s", std::string(300, 'y').c_str());
  EXPECT_EQ(host_.log.back().size(), 159u);
  // Bits above the five known ones are dropped: 0xFF is kept as 0x1F.
  vesk_log_set_mask(0xFF);
  EXPECT_EQ(vesk_log_get_mask(), 0x1F);
  vesk_log_set_mask(0);
  vesk_printf("plain %d", 5);
  EXPECT_EQ(host_.log.back(), "plain 5") << "no level test, no prefix";
  // The caller gives the length here, and 250 characters arrive whole although a formatted line is
  // cut at 159.
  vesk_log_write(std::string(250, 'L').c_str(), 250);
  EXPECT_EQ(host_.log.back().size(), 250u);
}

TEST_F(Platform, TimeComesFromTheTimeListenerAndLeapYearsFollowTheCalendar) {
  // 1900 is divisible by 100 but not by 400, so it is no leap year; 2000 is divisible by 400 and
  // is one.
  for (const auto &[year, leap] : {std::pair{2000u, 1}, {1900u, 0}, {2024u, 1}, {2023u, 0}})
    EXPECT_EQ(time_is_leap_year(year), leap) << year;
  host_.listener = [](uint32_t id, const uint8_t *req, size_t, uint8_t *rsp, size_t cap) {
    // A wrong listener, command or response size is answered with 3, which makes time_getutcsec
    // fail, so the success below also proves the request's shape. The 16 response bytes carry the
    // seconds at offset 4 and the second result word at 8.
    if (id != FARROW_LISTENER_TIME || farrow_rd32(req) != 0x302 || cap != 16) return 3;
    farrow_wr32(rsp + 4, 1700000000);
    farrow_wr32(rsp + 8, 123);
    farrow_wr32(rsp + 12, 0);
    return 0;
  };
  uint32_t now[2] = {0, 0};
  EXPECT_EQ(time_getutcsec(now), 0);
  EXPECT_EQ(now[0], 1700000000u);
  EXPECT_EQ(now[1], 123u);
  host_.listener = [](uint32_t, const uint8_t *, size_t, uint8_t *, size_t) { return 3; };
  // Nonzero start values show that a failed call leaves the caller's seconds alone.
  uint32_t untouched[2] = {7, 7};
  EXPECT_EQ(time_getutcsec(untouched), -1);
  EXPECT_EQ(untouched[0], 7u);
  // Wider than 32 bits, so an uptime cut to its low word would come back as 0x23456789.
  host_.uptime_ms = 0x123456789ull;
  EXPECT_EQ(vesk_get_uptime(), 0x123456789ull);
}

// With the defaults (800 ms of running, 50 ms of waiting), a computation
// that checks every 10 ms waits about every 800 ms; with no wait time never.
TEST_F(Platform, TheYieldWaitsOncePerBudget) {
  for (uint32_t wait_ms : {50u, 0u}) {
    // Changed after initialisation, so the yield has to read these properties when it is called
    // and not keep earlier copies.
    host_.context()->props->min_exec_timeout_ms = 800;
    host_.context()->props->min_wait_timeout_ms = wait_ms;
    // Cleared before the first vesk_cy_wait, so a wait sent by that call would be counted too.
    host_.requests.clear();
    vesk_cy_wait(1);
    // 250 steps of 10 ms make 2500 ms, which holds three full budgets of 800 ms and a rest of 100
    // ms: three waits. The host's clock moves only here, so the waits themselves add no time.
    for (int i = 0; i < 250; i++) {
      host_.uptime_ms += 10;
      vesk_cy_wait(0);
    }
    const auto waits = requests_to(FARROW_LISTENER_WAIT);
    if (wait_ms == 0) {
      EXPECT_TRUE(waits.empty());
      continue;
    }
    ASSERT_EQ(waits.size(), 3u);
    // Nine bytes: a word, the wait time as a word at offset 4, and one byte at offset 8.
    EXPECT_EQ(waits[0].size(), 9u);
    EXPECT_EQ(farrow_rd32(waits[0].data() + 4), 50u);
    EXPECT_EQ(waits[0][8], 1);
  }
}

TEST_F(Platform, TheFileClientSendsWhatFitsAndChunksReads) {
  EXPECT_GE(farrow_open(("/" + std::string(254, 'p')).c_str(), 0), 0);
  EXPECT_EQ(requests_to(10).size(), 1u) << "255 characters are sent";
  EXPECT_EQ(farrow_open(("/" + std::string(255, 'p')).c_str(), 0), -1);
  EXPECT_EQ(requests_to(10).size(), 1u) << "256 are refused here";

  // A listener that answers reads with `answer(chunk)` bytes.
  std::function<uint32_t(uint32_t)> answer = [](uint32_t chunk) { return chunk; };
  // Holds answer by reference, so assigning a new function to answer below changes the listener's
  // behaviour without installing it again. In a read (0x207) the length asked for is at offset 8
  // of the request, and the length delivered is the last word of the 8008-byte response.
  host_.listener = [&answer](uint32_t, const uint8_t *req, size_t, uint8_t *rsp, size_t cap) {
    if (farrow_rd32(req) == 0x207 && cap == 8008) farrow_wr32(rsp + 8004, answer(farrow_rd32(req + 8)));
    return 0;
  };
  std::vector<uint8_t> buf(20000);
  host_.requests.clear();
  EXPECT_EQ(farrow_read(3, buf.data(), 20000), 20000);
  std::vector<uint32_t> chunks;
  for (const auto &r : requests_to(10)) chunks.push_back(farrow_rd32(r.data() + 8));
  EXPECT_EQ(chunks, (std::vector<uint32_t>{8000, 8000, 4000}));
  host_.requests.clear();
  int calls = 0;
  // The first answer delivers 100 bytes, leaving 19900: two full chunks of 8000 and then 3900. The
  // total is still 20000, so a short answer does not end the read.
  answer = [&calls](uint32_t chunk) { return ++calls == 1 ? 100u : chunk; };
  EXPECT_EQ(farrow_read(3, buf.data(), 20000), 20000);
  chunks.clear();
  for (const auto &r : requests_to(10)) chunks.push_back(farrow_rd32(r.data() + 8));
  EXPECT_EQ(chunks, (std::vector<uint32_t>{8000, 8000, 8000, 3900})) << "after a short answer, asked again from there";
  answer = [](uint32_t chunk) { return chunk + 1; };
  EXPECT_EQ(farrow_read(3, buf.data(), 500), 0) << "an answer larger than the ask is not copied";
  host_.requests.clear();
  // Writing nothing succeeds without asking the listener.
  EXPECT_EQ(farrow_write(3, buf.data(), 0), 0);
  EXPECT_TRUE(host_.requests.empty());

  // A failing unlink fetches the normal world's error number.
  host_.listener = [](uint32_t, const uint8_t *req, size_t, uint8_t *rsp, size_t) {
    // Command 0x21C is answered with 2 and other commands with -1, so the 2 expected below can
    // only come from a second request, not from the unlink's own answer.
    farrow_wr32(rsp + 4, farrow_rd32(req) == 0x21C ? 2u : (uint32_t)-1);
    return 0;
  };
  EXPECT_EQ(farrow_unlink("/nope"), -1);
  EXPECT_EQ(farrow_get_error_number(), 2);

  // Directory ids: distinct, and not reused while in the table.
  uint64_t next_handle = 40;
  host_.listener = [&next_handle](uint32_t, const uint8_t *req, size_t, uint8_t *rsp, size_t) {
    // The normal world's handles are 64 bits wide while farrow_dir has 32, so the client hands out
    // ids of its own. Handles count up from 40.
    if (farrow_rd32(req) == 0x219) farrow_wr64(rsp + 4, next_handle++);
    return 0;
  };
  const farrow_dir a = farrow_opendir("/a"), b = farrow_opendir("/b");
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(farrow_closedir(a), 0);
  // Opened while b is still open and a is closed: the new id must not collide with the live one.
  const farrow_dir c = farrow_opendir("/c");
  EXPECT_NE(c, b);
  // This also shows that c did not take over a's id, since the call would then have closed c and
  // returned 0.
  EXPECT_EQ(farrow_closedir(a), -1) << "closed already";
  farrow_closedir(b);
  farrow_closedir(c);

  host_.requests.clear();
  uint64_t free_bytes = 0;
  // The return value is not checked here; what matters is the request, which names the partition
  // by the path's first component without slashes. The same path without its leading slash is
  // refused below.
  farrow_file_get_partition_free_size("/data/x", &free_bytes);
  ASSERT_EQ(requests_to(10).size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char *>(requests_to(10)[0].data() + 4), "data");
  EXPECT_EQ(farrow_file_get_partition_free_size("data/x", &free_bytes), -1);
}

TEST_F(Platform, DeviceServicesCheckTheirArgumentsAndMapServiceCodes) {
  int tag_calls = 0;
  host_.classes[TEE_OS_CLASS_MEMORY_RANGES] = [&tag_calls](uint32_t, BroltArg *, uint32_t) { return ++tag_calls, 0; };
  // The range starts at 200 and ends at 100, so it is turned down before the memory-range object
  // is asked, as the untouched counter shows.
  EXPECT_FALSE(vesk_is_s_tag_area(1, 200, 100));
  EXPECT_EQ(tag_calls, 0);
  EXPECT_TRUE(vesk_is_s_tag_area(1, 100, 200));
  uint8_t buf[8];
  size_t written = 0;
  EXPECT_EQ(vesk_get_fips_info(1, buf, 8, &written), 2);
  EXPECT_EQ(vesk_macc_get_ecc_public_key_point(2, buf, sizeof buf, nullptr), 5);
  int32_t code = 0;
  // Reads code by reference, so the loop below changes the service's answer by assigning to it.
  host_.classes[21] = [&code](uint32_t, BroltArg *, uint32_t) { return code; };
  char source[128];
  uint32_t out_len = sizeof buf;
  for (const auto &[c, want] : {std::pair{4, 0xFF000FFAu}, {11, 0xFF000FFFu}, {0, 0u}}) {
    code = c;
    EXPECT_EQ(vesk_decapsulate_inter_app_message(source, "m", 1, buf, &out_len), want) << c;
  }
  size_t sent = 0;
  // Records the size of what operation 3 receives. Since only the 8-byte address is passed, buf
  // need not have the 4096 bytes claimed.
  host_.classes[TEE_OS_CLASS_SHARED_BUFFER] = [&sent](uint32_t op, BroltArg *a, uint32_t) {
    if (op == 3) sent = a[0].b.size;
    return 0;
  };
  EXPECT_EQ(vesk_prepare_shared_buf_for_secure_read(buf, 4096), 0);
  EXPECT_EQ(sent, 8u) << "only the address";
  vesk_set_hdcp_min_enc_level();
  EXPECT_EQ(vesk_get_hdcp_min_enc_level(), 5);
  EXPECT_EQ(vesk_ese_service_get_cmd_nad(), 0xA0);
}

TEST_F(Platform, SupervisorCallWrappersPassTheirWordsAndZerosElsewhere) {
  uint32_t state[2];
  // Drops the calls made during initialisation, so that calls[0] is the one under test.
  host_.calls.clear();
  host_.svc_answer = 0;
  EXPECT_EQ(vesk_get_secure_state(state), 0);
  ASSERT_EQ(host_.calls.size(), 1u);
  // Call numbers can be negative (the uptime's is -1), so the register is narrowed to 32 bits and
  // read as signed before comparing.
  EXPECT_EQ((int32_t)(uint32_t)host_.calls[0].r[0], TEE_OS_SVC_SECURE_STATE);
  EXPECT_EQ(host_.calls[0].r[4], reinterpret_cast<uintptr_t>(state));
  for (int w = 5; w <= 9; w++) EXPECT_EQ(host_.calls[0].r[w], 0u) << w;
  // A nonzero answer is reduced to 1, not handed through as 7.
  host_.svc_answer = 7;
  EXPECT_EQ(vesk_is_true(3), 1);
  host_.svc_answer = 0;
  EXPECT_EQ(vesk_is_true(3), 0);
  // Without a clock object the uptime is call -1's two words.
  {
    FarrowHost other;
    FarrowInit again(other);
    other.missing = {TEE_OS_CLASS_CLOCK};
    ASSERT_EQ(Farrow_init(&again.info), 0);
    // The two halves differ, so swapped words would show as 0x100000005.
    other.uptime_ms = 0x500000001ull;
    EXPECT_EQ(vesk_get_uptime(), 0x500000001ull);
    EXPECT_NO_THROW(Farrow_release());
  }
}

TEST_F(Platform, ObjectsOpenOnceAsSingletonsAndRemoteCallsKeepWhatTheOsKept) {
  BroltObject a{}, b{};
  // Cleared after initialisation, so the single entry expected below is the open made by the first
  // singleton call.
  host_.opened.clear();
  vesk_open_singleton(&a, TEE_OS_CLASS_CLOCK);
  vesk_open_singleton(&b, TEE_OS_CLASS_CLOCK);
  EXPECT_EQ(host_.opened, (std::vector<uint32_t>{TEE_OS_CLASS_CLOCK})) << "opened once, then cached";
  EXPECT_EQ(a.context, b.context);
  brolt_release(&a);
  brolt_release(&b);
  BroltObject none{};
  EXPECT_NE(vesk_open(99, &none), 0);
  EXPECT_TRUE(brolt_is_null(none));

  // A remote call whose high result word names input objects 0 and 2.
  teetest::RecordingObject in[3];
  BroltArg args[3];
  for (int i = 0; i < 3; i++) args[i].o = in[i].object();
  // Bits 0 and 2 are set, so objects 0 and 2 go from one reference to two, while object 1 keeps
  // its one.
  host_.ipc_kept = 0b101;
  EXPECT_EQ(broltIPC(reinterpret_cast<void *>(5), 1, args, BROLT_COUNTS(0, 0, 3, 0)), 0);
  EXPECT_EQ(in[0].refs, 2);
  EXPECT_EQ(in[1].refs, 1);
  EXPECT_EQ(in[2].refs, 2);

  // The registration sink.
  BroltObject sink;
  vesk_register_sink(&sink);
  teetest::RecordingObject wait;
  uint32_t kind = 1;
  BroltArg r[2];
  // The sink reads kind through this pointer, so assigning to kind between the calls changes what
  // is registered.
  r[0].b = {&kind, 4};
  r[1].o = wait.object();
  EXPECT_EQ(brolt_invoke(sink, BROLT_OP_RETAIN, nullptr, 0), 0);
  // The sink's refusals come first: a wrong operation and a missing kind buffer (0x100 is an
  // object alone) give 2, and the unknown kind 2 gives 10. Only operation 0 with kind 1 and an
  // object is accepted.
  EXPECT_EQ(brolt_invoke(sink, 1, r, 0x101), 2);
  EXPECT_EQ(brolt_invoke(sink, 0, r, 0x100), 2);
  kind = 2;
  EXPECT_EQ(brolt_invoke(sink, 0, r, 0x101), 10);
  kind = 1;
  EXPECT_EQ(brolt_invoke(sink, 0, r, 0x101), 0);
  EXPECT_EQ(wait.refs, 2) << "the received-object list keeps one";
  // The list's reference has to go before the local wait object does.
  ObjectList_clear(&host_.context()->received);
  EXPECT_EQ(wait.refs, 1);
}

// The server loop: a wait, the invocation it names, and the output objects
// of an answer held until the next wait says the answer was delivered.
TEST_F(Platform, TheServerLoopReleasesAnAnswersObjectsAfterTheNextWait) {
  // Static because the lambdas below become plain function pointers, which cannot capture. For the
  // same reason the values are reset by hand, so that a repeated run starts afresh.
  static teetest::RecordingObject out_a, out_b;
  static int waits;
  static BroltServerState state;
  waits = 0;
  out_a.refs = out_b.refs = 1;
  state = BroltServerState{};
  BroltInvoke target = [](void *, uint32_t op, BroltArg *a, uint32_t counts) -> int32_t {
    if (op != 7 || counts != BROLT_COUNTS(0, 0, 0, 2)) return 2;
    a[0].o = out_a.object();
    a[1].o = out_b.object();
    // The answer carries a reference of its own for each object, taking the counts from 1 to 2;
    // the loop has to give these back.
    out_a.refs++;
    out_b.refs++;
    return 0;
  };
  static BroltInvoke target_fn;
  target_fn = target;
  // Stands in for the channel the loop waits on. The first wait hands over an invocation, the
  // second finds the answer's objects still held, and the third returns 1, which ends the loop.
  state.channel = BroltObject{[](void *, uint32_t, BroltArg *, uint32_t) -> int32_t {
                                switch (++waits) {
                                  case 1:  // an invocation to serve
                                    state.op = 7;
                                    state.counts = BROLT_COUNTS(0, 0, 0, 2);
                                    state.target = BroltObject{target_fn, nullptr};
                                    return 0;
                                  case 2:  // the answer was delivered
                                    EXPECT_EQ(out_a.refs, 2) << "held until now";
                                    EXPECT_EQ(out_b.refs, 2);
                                    return 0;
                                  default: return 1;  // the channel ends
                                }
                              },
                              nullptr};
  try {
    broltServerLoop(&state);
    ADD_FAILURE() << "the loop ends the TA";
  } catch (const FarrowHost::Fatal &f) {
    EXPECT_EQ(f.code, 0);
  }
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(out_a.refs, 1) << "released exactly once";
  EXPECT_EQ(out_b.refs, 1);
}

// Cancellation of a running operation: its timeout, or the wait service
// (IWait, kind 1 of the received objects) naming it cancelled.
TEST_F(Platform, AnOperationIsCancelledByItsTimeoutOrByTheWaitService) {
  GPOperation op{};
  op.timeout_ms = 100;
  op.start_ms = host_.uptime_ms;
  op.cancellation_id = 0xFFFFFFFFu;
  EXPECT_EQ(GPOperation_isCancelled(&op, 1), 0);
  // 101 ms have passed against a timeout of 100, so the operation counts as cancelled although no
  // wait service is registered yet.
  host_.uptime_ms += 101;
  EXPECT_EQ(GPOperation_isCancelled(&op, 1), 1);

  uint32_t events = 0;
  std::vector<uint32_t> asked;
  static std::function<int32_t(BroltArg *, uint32_t)> wait_fn;
  // Captures locals by reference, so the wait object must leave the received list before the test
  // ends; the ObjectList_clear at the end sees to that.
  wait_fn = [&](BroltArg *a, uint32_t counts) -> int32_t {
    if (counts != 0x11 || a[0].b.size != 12) return TEE_OS_EINVAL;
    for (int i = 0; i < 3; i++) asked.push_back(farrow_rd32(static_cast<uint8_t *>(a[0].b.ptr) + 4 * i));
    farrow_wr32(a[1].b.ptr, events);
    return 0;
  };
  BroltObject wait{[](void *, uint32_t o, BroltArg *a, uint32_t c) -> int32_t {
                     // Retain and release are answered with 0 and kept away from wait_fn, which
                     // would refuse them and disturb the record of questions.
                     return (o & BROLT_OP_MASK) >= BROLT_OP_RETAIN ? 0 : wait_fn(a, c);
                   },
                   nullptr};
  ASSERT_EQ(ObjectList_append(&host_.context()->received, TEE_OS_RECEIVER_KIND_WAIT, wait), 0);
  GPOperation asks{};
  // With this timeout the clock does not cancel the operation, so the outcome rests on the wait
  // service's answer.
  asks.timeout_ms = 0xFFFFFFFFu;
  asks.cancellation_id = 0x1C0;
  EXPECT_EQ(GPOperation_isCancelled(&asks, 1), 0);
  EXPECT_EQ(asked, (std::vector<uint32_t>{0, 0x1C0, 1})) << "no wait, the id, unmasked";
  EXPECT_EQ(GPOperation_isCancelled(&asks, 0), 0);
  EXPECT_EQ(asked.size(), 3u) << "not asked unless the caller asks";
  events = 1;
  EXPECT_EQ(GPOperation_isCancelled(&asks, 1), 1);
  ObjectList_clear(&host_.context()->received);
}

// The client side of sessions with other TAs, against a GP internal
// service (class 32) whose remote sessions speak only the short protocol.
TEST_F(Platform, SessionsWithOtherTasFallBackToTheShortProtocol) {
  struct Remote {
    int full = 0, short_calls = 0, closes = 0, refs = 1;
  } remote;
  static Remote *current;
  current = &remote;
  BroltInvoke remote_invoke = [](void *, uint32_t op, BroltArg *a, uint32_t counts) -> int32_t {
    // The operation word can carry bits outside the mask, so they are stripped before comparing.
    op &= BROLT_OP_MASK;
    if (op == BROLT_OP_RETAIN) return ++current->refs, 0;
    if (op == BROLT_OP_RELEASE) return --current->refs, 0;
    if (op == 0) return ++current->closes, 0;
    // Refuses the full form, 0x455, the way a peer that does not know it would; another shape
    // counts as the short protocol. Both have five input buffers in front, so a[5] is the first
    // output: the result, then the origin at offset 4.
    if (counts == 0x455) return ++current->full, TEE_OS_EINVAL;
    ++current->short_calls;
    farrow_wr32(a[5].b.ptr, 0x42);
    farrow_wr32(static_cast<uint8_t *>(a[5].b.ptr) + 4, TEE_ORIGIN_TRUSTED_APP);
    return 0;
  };
  uint32_t open_result = 0;
  host_.classes[TEE_OS_CLASS_GP_INTERNAL] = [&](uint32_t op, BroltArg *a, uint32_t counts) -> int32_t {
    // 0x1456 is 6 input buffers, 5 output buffers, 4 input objects and 1 output object. The first
    // output is therefore a[6], and the session object is a[15], as 6 + 5 + 4 = 15.
    if (op != 1 || counts != 0x1456) return TEE_OS_EINVAL;
    farrow_wr32(static_cast<uint8_t *>(a[6].b.ptr) + 16, open_result);
    farrow_wr32(static_cast<uint8_t *>(a[6].b.ptr) + 20, TEE_ORIGIN_TRUSTED_APP);
    // Handed over even when open_result refuses the session, so the client has to go by the result
    // and not by the presence of an object.
    a[15].o = BroltObject{remote_invoke, nullptr};
    return 0;
  };
  const TEE_UUID peer{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  TEE_TASessionHandle s = nullptr;
  uint32_t origin = 0;
  // A bit above the four parameter nibbles is an error returned to the caller, whereas the
  // undefined type 4 inside them, on the next line, panics.
  EXPECT_EQ(TEE_OpenTASession(&peer, 0, 0x00010000, nullptr, &s, &origin), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_THROW(TEE_OpenTASession(&peer, 0, TEE_PARAM_TYPES(0, 4, 0, 0), nullptr, &s, &origin), FarrowHost::Fatal);
  open_result = TEE_ERROR_ACCESS_DENIED;
  EXPECT_EQ(TEE_OpenTASession(&peer, 0, 0, nullptr, &s, &origin), TEE_ERROR_ACCESS_DENIED);
  EXPECT_EQ(s, nullptr) << "a refused open leaves no session";
  open_result = 0;
  ASSERT_EQ(TEE_OpenTASession(&peer, 0, 0, nullptr, &s, &origin), 0u);
  ASSERT_NE(s, nullptr);
  // The first command is tried in full, refused, and repeated in the short form; the second goes
  // straight to the short form. That gives one full call and two short ones.
  EXPECT_EQ(TEE_InvokeTACommand(s, 0, 1, 0, nullptr, &origin), 0x42u);
  EXPECT_EQ(TEE_InvokeTACommand(s, 0, 1, 0, nullptr, &origin), 0x42u);
  EXPECT_EQ(remote.full, 1) << "after one refusal the short protocol only";
  EXPECT_EQ(remote.short_calls, 2);
  EXPECT_EQ(origin, TEE_ORIGIN_TRUSTED_APP);
  TEE_CloseTASession(s);
  // Closing a null session does nothing, so the remote still sees a single close.
  TEE_CloseTASession(nullptr);
  EXPECT_EQ(remote.closes, 1);
}

}  // namespace
