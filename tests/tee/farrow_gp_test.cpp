// The framework and the GP entry model in the test process: a TA of the
// test's own (its entry points below) started through CElfFile_invoke
// against the test's trusted OS (farrow_host.h), then driven through the
// legacy request path and the application object's session, as the
// trusted OS would; and the GP helpers (memory checks, properties, text
// forms) from inside its entry points.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "farrow_host.h"
#include "ta_framework.h"

// ---- the test's TA ------------------------------------------------------------------------
namespace {
// TA_CreateEntryPoint returns this while the TA starts, so a test that wants a failing create must
// set it before CElfFile_invoke and put it back to 0 for the tests that follow in the same
// process.
TEE_Result g_create_result = 0;
TEE_Result g_open_result = 0;
// Counts calls of the close entry point. It outlives each test, so SetUp zeroes it before the TA
// starts.
int g_closes = 0;
// What the invoke entry point does: by command id.
std::function<TEE_Result(uint32_t, TEE_Param *)> g_command;
}  // namespace

extern "C" {
const char TA_METADATA[] = "n=gptest";
const char *const TA_APP_NAME = "gptest";
// The properties test reads 12288 back as gpd.ta.stackSize and 65536 as gpd.ta.dataSize, so
// changing either number here means changing it there too.
TA_STANDARD_PROPERTIES("2.5", 12288, 65536, 1)
const uint32_t TA_CUSTOM_PROPERTIES_NUM = 1;
// The text form matters: read as a U32 it converts to 16, and read as a string it comes back as
// "0x10". The enumerator reaches it after the eight built-in properties of the TA.
const TACustomProperty ta_customProperties[1] = {{"x", "0x10"}};

TEE_Result TA_CreateEntryPoint(void) { return g_create_result; }
TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param *, void **s) {
  *s = nullptr;
  return g_open_result;
}
void TA_CloseSessionEntryPoint(void *) { g_closes++; }
// With no command set, an invoke succeeds and leaves the parameters alone. The check is needed
// because calling an empty std::function throws.
TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t command, uint32_t, TEE_Param p[4]) {
  return g_command ? g_command(command, p) : 0;
}
void tz_app_init(void) {}
void tz_app_shutdown(void) {}
// The output object is nulled before the failure is returned, so a caller never picks up a stale
// object.
int32_t tz_module_open(uint32_t, BroltObject, BroltObject *out) {
  *out = BroltObject{};
  return TEE_OS_EINVAL;
}
void tz_app_cmd_handler(void *, uint32_t, void *) {}
int32_t app_getAppObject(BroltObject, BroltObject *out) {
  *out = BroltObject{};
  return TEE_OS_EINVAL;
}
}

namespace {

using teetest::FarrowHost;

// The memory-space object: maps every memory object to g_mapped.
std::vector<uint8_t> g_mapped(64);
// Starts with one reference. null_memspace adds one for each mapping it gives out and the
// framework's release takes it back, so a count of 1 at the end of a test means that no mapping is
// still held.
teetest::RecordingObject g_mapping;
// Counts are read a nibble at a time from the lowest: input buffers, output buffers, input
// objects, output objects. So 0x1111 puts the 16-byte answer in a[1], the memory object in a[2]
// and the returned mapping in a[3]. The memory object itself is not looked at.
int32_t null_memspace(void *, uint32_t op, BroltArg *a, uint32_t counts) {
  op &= BROLT_OP_MASK;
  if (op == BROLT_OP_RETAIN || op == BROLT_OP_RELEASE) return 0;
  if (op != 0 || counts != 0x1111 || a[1].b.size != 16) return TEE_OS_EINVAL;
  // The answer is the mapped address in the first 8 bytes and the mapped size, 64, in the next 8.
  farrow_wr64(a[1].b.ptr, reinterpret_cast<uintptr_t>(g_mapped.data()));
  farrow_wr64(static_cast<uint8_t *>(a[1].b.ptr) + 8, g_mapped.size());
  a[3].o = g_mapping.object();
  // The reference handed out belongs to the receiver, which has to release it to undo the mapping.
  g_mapping.refs++;
  return 0;
}

// Writes the low byte first, whatever the alignment: 0x01020304 is stored as 04 03 02 01. The
// request records need this, as they hold 64-bit addresses at offsets such as 12 and 28.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
  put32(b, at, (uint32_t)v);
  put32(b, at + 4, (uint32_t)(v >> 32));
}
uint32_t get32(const std::vector<uint8_t> &b, size_t at) { return farrow_rd32(b.data() + at); }

// A started TA: the module and legacy app objects.
class GpTa : public ::testing::Test {
 protected:
  void SetUp() override {
    g_closes = 0;
    ASSERT_EQ(start(), 0);
  }
  // Shutdown releases the library, whose heap ends the TA when a block of
  // the TA or the library is still allocated.
  void TearDown() override {
    // Op 1 of the module object is the shutdown. It runs here and not in a destructor, so that
    // host_ still exists and a fatal stop, which arrives as an exception, is reported as a test
    // failure.
    EXPECT_NO_THROW(brolt_invoke(module_, 1, nullptr, 0));
    // Some tests install lambdas that capture their own locals by reference. Those locals are gone
    // by now, so the global must not keep such a lambda for the next test.
    g_command = nullptr;
  }

  // Starts the TA as the trusted OS would: counts 0x1200 pass two input objects, the environment
  // and the memory space, and the module object comes back in a[2]. Op 0 of the module with the
  // 4-byte class id 0 then gives the legacy object that request() talks to. The result is that of
  // the first call.
  int32_t start() {
    BroltArg a[3] = {};
    a[0].o = host_.env();
    a[1].o = BroltObject{null_memspace, nullptr};
    const int32_t r = CElfFile_invoke(nullptr, 0, a, 0x1200);
    module_ = a[2].o;
    BroltArg m[3] = {};
    const uint32_t cls = 0;
    m[0].b = {const_cast<uint32_t *>(&cls), 4};
    if (r == 0 && brolt_invoke(module_, 0, m, 0x1101) == 0) legacy_ = m[2].o;
    return r;
  }

  // A legacy GP request: the op's result; the response in rsp.
  int32_t request(uint32_t command, std::vector<uint8_t> &req, std::vector<uint8_t> &rsp) {
    // The record is 36 bytes: request address at 0, its size at 8, response address at 16, its
    // size at 24 and the command at 32. The legacy object refuses a record of 35 bytes.
    std::vector<uint8_t> r(36);
    put64(r, 0, reinterpret_cast<uintptr_t>(req.data()));
    put64(r, 8, req.size());
    put64(r, 16, reinterpret_cast<uintptr_t>(rsp.data()));
    put64(r, 24, rsp.size());
    put32(r, 32, command);
    BroltArg a[1] = {};
    a[0].b = {r.data(), r.size()};
    // The only argument is the record, so the response does not come back as an output buffer. It
    // is written through the address inside the record, which is why rsp must stay alive and
    // unmoved during the call.
    return brolt_invoke(legacy_, 0, a, 0x1);
  }

  // Opens a legacy session: {result, session id}.
  std::pair<uint32_t, uint32_t> open(uint32_t method = 0) {
    // An open request takes 92 bytes with the login method at 16. The 16-byte response holds the
    // session id at 4, the result at 8 and the origin at 12, and the close and invoke commands use
    // the same places for result and origin.
    std::vector<uint8_t> req(92), rsp(16);
    put32(req, 16, method);
    request(5, req, rsp);
    return {get32(rsp, 8), get32(rsp, 4)};
  }

  uint32_t close(uint32_t id) {
    std::vector<uint8_t> req(4), rsp(16);
    put32(req, 0, id);
    request(6, req, rsp);
    return get32(rsp, 8);
  }

  // Invokes a legacy command with paramTypes and records: {result, origin}.
  std::pair<uint32_t, uint32_t> invoke(uint32_t id, uint32_t command, uint32_t types, std::vector<uint8_t> &req) {
    // 12 bytes of header and four 16-byte parameter records make 76, so parameter 0 starts at 12
    // and parameter 1 at 28. A value record holds a and b in its first 8 bytes; a memory record
    // holds the address, the size at +8 and the offset at +12. Outputs are written back into req,
    // so callers read them there after the call.
    req.resize(76);
    std::vector<uint8_t> rsp(16);
    put32(req, 0, id);
    put32(req, 4, command);
    put32(req, 8, types);
    request(7, req, rsp);
    return {get32(rsp, 8), get32(rsp, 12)};
  }

  // Being a member, the host is in place before SetUp and goes only after TearDown, so both start
  // and shutdown run against it.
  FarrowHost host_;
  BroltObject module_{}, legacy_{};
};

// The fixture is not used here because it starts the TA in SetUp, before the test body could set a
// failing create result.
TEST(GpFramework, StartUpChecksItsCountsAndAFailedCreateAnswersEveryRequest) {
  FarrowHost host;
  BroltArg a[3] = {};
  a[0].o = host.env();
  a[1].o = BroltObject{null_memspace, nullptr};
  // 0x1201 announces one input buffer more than the entry accepts. It must be refused before any
  // set-up, which the untouched log mask shows.
  EXPECT_EQ(CElfFile_invoke(nullptr, 0, a, 0x1201), 2);
  EXPECT_EQ(host.context()->log_mask, 0) << "nothing initialised";
  g_create_result = 0xFFFF0007;
  // A failed create does not fail the start. The TA loads, keeps the result and gives it as the
  // answer to later requests.
  ASSERT_EQ(CElfFile_invoke(nullptr, 0, a, 0x1200), 0);
  BroltArg m[3] = {};
  const uint32_t cls = 0;
  m[0].b = {const_cast<uint32_t *>(&cls), 4};
  ASSERT_EQ(brolt_invoke(a[2].o, 0, m, 0x1101), 0);
  std::vector<uint8_t> req(4), rsp(16);
  std::vector<uint8_t> r(36);
  put64(r, 0, reinterpret_cast<uintptr_t>(req.data()));
  put64(r, 8, 4);
  put64(r, 16, reinterpret_cast<uintptr_t>(rsp.data()));
  put64(r, 24, 16);
  // Command 6 closes a session, here id 0 in a TA that has none open. A normally started TA would
  // answer 0x80000003 for an unknown session, so getting the create result shows that it is looked
  // at first.
  put32(r, 32, 6);
  BroltArg l[1] = {};
  l[0].b = {r.data(), r.size()};
  EXPECT_EQ((uint32_t)brolt_invoke(m[2].o, 0, l, 0x1), 0xFFFF0007u);
  EXPECT_EQ(get32(rsp, 8), 0xFFFF0007u) << "the create result, not a bad-session answer";
  EXPECT_EQ(get32(rsp, 12), TEE_ORIGIN_TRUSTED_APP);
  // It unloads without a block left on its heap.
  EXPECT_NO_THROW(brolt_invoke(a[2].o, 1, nullptr, 0));
  g_create_result = 0;
}

TEST_F(GpTa, ObjectsRefuseWrongCountsAndSizes) {
  BroltArg a[3] = {};
  uint8_t five[5] = {};
  a[0].b = {five, 5};
  // The class id has to be exactly 4 bytes; 5 are refused even though the counts are right.
  EXPECT_EQ(brolt_invoke(module_, 0, a, 0x1101), 2);
  uint8_t short_req[35] = {};
  a[0].b = {short_req, 35};
  EXPECT_EQ(brolt_invoke(legacy_, 0, a, 0x1), 2);
  EXPECT_EQ(brolt_invoke(legacy_, 9, a, 0x1), 2);
  // An id nobody registered; the memory-space object under 6.
  uint32_t id = 99;
  a[0].b = {&id, 4};
  // Op 3 looks up a registered object by its 4-byte id and answers 10 when there is none.
  EXPECT_EQ(brolt_invoke(legacy_, 3, a, 0x1001), 10);
  id = 6;
  EXPECT_EQ(brolt_invoke(legacy_, 3, a, 0x1001), 0);
  // The lookup's result needs no release here, because null_memspace ignores retain and release.
  EXPECT_EQ(a[1].o.invoke, null_memspace);
}

TEST_F(GpTa, LegacyRequestsAreCheckedBeforeAnythingRuns) {
  // The response needs 16 bytes. The 0xEE filling makes even a single byte written into the
  // 15-byte one visible.
  std::vector<uint8_t> req(92), rsp15(15, 0xEE), rsp(16);
  EXPECT_EQ((uint32_t)request(5, req, rsp15), 0x80000006u);
  EXPECT_EQ(rsp15, std::vector<uint8_t>(15, 0xEE)) << "a short response is not written";
  EXPECT_EQ((uint32_t)request(9, req, rsp), 0x80000007u);
  EXPECT_EQ(get32(rsp, 8), 0x80000007u);
  // One byte less than the 92 an open request needs.
  std::vector<uint8_t> short_open(91);
  EXPECT_EQ((uint32_t)request(5, short_open, rsp), 0x80000005u);
  // Login methods outside the accepted ones fail before the TA's open entry point runs. The last
  // value is one above TEE_LOGIN_TRUSTED_APP, which is accepted just below.
  for (uint32_t method : {3u, 7u, 0xF0000001u}) EXPECT_EQ(open(method).first, TEE_ERROR_GENERIC) << method;
  const auto from_ta = open(TEE_LOGIN_TRUSTED_APP);
  EXPECT_EQ(from_ta.first, 0u) << "the login the trusted OS opens other TAs' sessions with";
  EXPECT_EQ(close(from_ta.second), 0u);
  const auto [result, id] = open();
  ASSERT_EQ(result, 0u);
  // The low six bits of a session id pick the slot and the bits above them mark the TA instance.
  // Setting the low bits to 63 or flipping 0x40 therefore breaks one part of the id and leaves the
  // other as it was.
  const uint32_t unique = id & ~0x3Fu;
  EXPECT_EQ(close(unique | 63), 0x80000003u) << "the table has 63 slots";
  EXPECT_EQ(close(id ^ 0x40), 0x80000003u) << "another instance's id";
  EXPECT_EQ(close(id), 0u);
  EXPECT_EQ(close(id), 0x80000003u) << "closed";
  // Only the two successful closes reached the TA: the session of the other TA's login and the one
  // from open(). The three refused ids did not.
  EXPECT_EQ(g_closes, 2);
  // A session the TA refuses gets slot 0 and is never closed.
  g_open_result = TEE_ERROR_ACCESS_DENIED;
  const auto refused = open();
  // Put back straight after the call, since every later open in this process reads the same
  // global.
  g_open_result = 0;
  EXPECT_EQ(refused.first, TEE_ERROR_ACCESS_DENIED);
  EXPECT_EQ(refused.second & 0x3Fu, 0u);
  EXPECT_EQ(g_closes, 2) << "no close entry point for a session that never opened";
}

TEST_F(GpTa, ValueAndMemoryParametersRoundTripAndShortBuffersReportTheSizeAsked) {
  // Command 1 works on values and any other id on memory. The same lambda thus serves both halves
  // of the test.
  g_command = [](uint32_t command, TEE_Param p[4]) -> TEE_Result {
    if (command == 1) {
      p[1].value.a = p[0].value.a + 1;
      p[1].value.b = p[0].value.b * 2;
      return 0;
    }
    // Memory: copy in to out, or ask for more than the output holds.
    if (p[1].memref.size < p[0].memref.size) {
      // Nothing is copied in this case, but the size is still raised to what is needed, so the
      // client can learn it from its request: with 16 bytes in and room for 8, it reads back 16.
      p[1].memref.size = p[0].memref.size;
      return TEE_ERROR_SHORT_BUFFER;
    }
    std::memcpy(p[1].memref.buffer, p[0].memref.buffer, p[0].memref.size);
    p[1].memref.size = p[0].memref.size;
    return 0;
  };
  const uint32_t id = open().second;
  std::vector<uint8_t> req(76);
  // Parameter 0 is the value pair {41, 21} at 12 and 16. The TA answers in parameter 1, at 28 and
  // 32, with 41 + 1 and 21 * 2, which are both 42.
  put32(req, 12, 41);
  put32(req, 16, 21);
  // Type 1 is a value input, 2 a value output, 5 a memory input, 6 a memory output and 7 memory
  // used both ways.
  auto [result, origin] = invoke(id, 1, TEE_PARAM_TYPES(1, 2, 0, 0), req);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(origin, TEE_ORIGIN_TRUSTED_APP);
  EXPECT_EQ(get32(req, 28), 42u);
  EXPECT_EQ(get32(req, 32), 42u);

  // The text is 16 characters and only those are copied, not the terminator. The string comparison
  // works because out starts as zeros.
  char in[] = "sixteen bytes in", out[32] = {};
  req.assign(76, 0);
  put64(req, 12, reinterpret_cast<uintptr_t>(in));
  put32(req, 20, 16);
  put64(req, 28, reinterpret_cast<uintptr_t>(out));
  put32(req, 36, sizeof out);
  std::tie(result, origin) = invoke(id, 2, TEE_PARAM_TYPES(5, 6, 0, 0), req);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(get32(req, 36), 16u);
  EXPECT_STREQ(out, "sixteen bytes in");
  // The size field has to be set again because the previous invoke wrote the 16 used bytes into
  // it.
  put32(req, 36, 8);
  std::tie(result, origin) = invoke(id, 2, TEE_PARAM_TYPES(5, 6, 0, 0), req);
  EXPECT_EQ(result, TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(get32(req, 36), 16u) << "the size the TA asked for";

  // Address 0 with a size, and an offset that overflows, never reach the TA.
  req.assign(76, 0);
  put32(req, 20, 5);
  EXPECT_EQ(invoke(id, 2, TEE_PARAM_TYPES(5, 0, 0, 0), req).first, TEE_ERROR_BAD_PARAMETERS);
  put64(req, 12, reinterpret_cast<uintptr_t>(in));
  put32(req, 20, 0x20);
  // 0xFFFFFFF0 + 0x20 is 0x100000010, which wraps to 0x10 in 32 bits. A check on the wrapped sum
  // would let this through.
  put32(req, 24, 0xFFFFFFF0u);
  EXPECT_EQ(invoke(id, 2, TEE_PARAM_TYPES(5, 0, 0, 0), req).first, TEE_ERROR_BAD_PARAMETERS);
  g_command = nullptr;
}

TEST_F(GpTa, TheSixtyFourthSessionIsRefusedAndOneSessionOnlyWhenTheTaSaysSo) {
  std::vector<uint32_t> ids;
  // Fills every slot. The ids are kept so that all sessions can be closed again before the second
  // half, which needs an empty table.
  for (int i = 0; i < 63; i++) {
    const auto [r, id] = open();
    ASSERT_EQ(r, 0u) << i;
    ids.push_back(id);
  }
  EXPECT_EQ(open().first, TEE_ERROR_OUT_OF_MEMORY);
  for (uint32_t id : ids) EXPECT_EQ(close(id), 0u);
  // Changes the running TA's property, not the declaration above, so it applies to this host
  // alone. From here a second open is refused as busy while one session is open.
  host_.context()->props->multi_session = 0;
  const auto first = open();
  ASSERT_EQ(first.first, 0u);
  EXPECT_EQ(open().first, TEE_ERROR_BUSY);
  close(first.second);
  // This session is left open, so TearDown also shuts the TA down with a live session.
  EXPECT_EQ(open().first, 0u);
}

// The application object's session: op 2 opens, op 1 invokes.
TEST_F(GpTa, TheApplicationObjectsSessionInvokesAndRefusesShortValueInputs) {
  g_command = [](uint32_t, TEE_Param p[4]) -> TEE_Result {
    p[1].value.a = p[0].value.a * 3;
    return 0;
  };
  // tail starts as nines, so the zero expected after the call must have been written by it.
  uint32_t head[2] = {0xFFFFFFFFu, 0}, tail[2] = {9, 9};
  BroltArg a[13] = {};
  a[0].b = {head, 8};
  a[5].b = {tail, 8};
  // 0x1255 means five input buffers, five output buffers, two input objects and one output object.
  // The first output buffer is thus a[5] and the session comes back at 5 + 5 + 2, in a[12].
  ASSERT_EQ(brolt_invoke(legacy_, 2, a, 0x1255), 0);
  EXPECT_EQ(tail[0], 0u);
  BroltObject session = a[12].o;
  ASSERT_FALSE(brolt_is_null(session));

  // The command record is 12 bytes: the command id, a second word and the parameter types. With
  // counts 0x55, inputs for parameters 0 to 3 sit in b[1] to b[4], the result record in b[5] and
  // their outputs in b[6] to b[9]. Parameter 1 is the output here, hence b[7], and 7 * 3 gives 21.
  uint32_t cmd[3] = {5, 0xFFFFFFFFu, TEE_PARAM_TYPES(1, 2, 0, 0)}, res[2] = {}, value[2] = {7, 0}, out[2] = {};
  BroltArg b[10] = {};
  b[0].b = {cmd, 12};
  b[1].b = {value, 8};
  b[5].b = {res, 8};
  b[7].b = {out, 8};
  ASSERT_EQ(brolt_invoke(session, 1, b, 0x55), 0);
  EXPECT_EQ(res[0], 0u);
  EXPECT_EQ(out[0], 21u);
  b[1].b.size = 7;
  // A bad parameter and a bad call are told apart: with a 7-byte value the call itself succeeds
  // and the error is in the result record, while an 11-byte command record makes the call fail
  // with 2.
  ASSERT_EQ(brolt_invoke(session, 1, b, 0x55), 0);
  EXPECT_EQ(res[0], TEE_ERROR_GENERIC) << "a 7-byte value input";
  b[0].b.size = 11;
  EXPECT_EQ(brolt_invoke(session, 1, b, 0x55), 2);
  brolt_release(&session);
  EXPECT_EQ(g_closes, 1) << "the last release closed it";
  g_command = nullptr;
}

// Sessions through the GP internal service (as from another TA), with a
// parameter that is a memory object the memory-space object maps.
TEST_F(GpTa, MemoryObjectsMapWithinTheirMappedSize) {
  // Filled in by the lambda through references, and reset for each row so that an address from an
  // earlier row cannot pass for a new one.
  void *seen = nullptr;
  uint32_t seen_size = 0;
  g_command = [&](uint32_t, TEE_Param p[4]) -> TEE_Result {
    seen = p[0].memref.buffer;
    seen_size = p[0].memref.size;
    return 0;
  };
  teetest::RecordingObject memory;
  struct Row {
    uint64_t size, offset;
    bool accepted;
  };
  // The mapping is 64 bytes. 16 + 48 ends exactly at 64 and is accepted, 16 + 49 is 65 and is not,
  // and a size of 2^32 does not fit the TA's 32-bit size, where it would turn into 0.
  for (const Row r : {Row{48, 16, true}, Row{49, 16, false}, Row{1ull << 32, 0, false}}) {
    seen = nullptr;
    // in 0 {cancellation id, timeout, method, reserved, paramTypes, mask};
    // in 1 the parameter's {size, offset}; out 0 {sizes, result, origin}.
    uint32_t head[6] = {0, 0xFFFFFFFFu, TEE_LOGIN_TRUSTED_APP, 0, TEE_PARAM_TYPES(5, 0, 0, 0), 0};
    uint8_t where[16], out0[24] = {};
    farrow_wr64(where, r.size);
    farrow_wr64(where + 8, r.offset);
    // Counts 0x1555 give five input buffers, five output buffers and five input objects, so the
    // first object is a[10] and the session comes back in a[15].
    BroltArg a[16] = {};
    a[0].b = {head, sizeof head};
    a[1].b = {where, sizeof where};
    a[5].b = {out0, sizeof out0};
    a[10].o = memory.object();
    BroltObject service{gp_internal_service_invoke, nullptr};
    // The call succeeds even for a refused row. The refusal is in the result at offset 16 of out0,
    // after the sizes, and the session object is then null.
    ASSERT_EQ(brolt_invoke(service, 0, a, 0x1555), 0);
    BroltObject session = a[15].o;
    if (!r.accepted) {
      EXPECT_EQ(farrow_rd32(out0 + 16), TEE_ERROR_GENERIC) << r.size;
      EXPECT_TRUE(brolt_is_null(session));
      continue;
    }
    ASSERT_EQ(farrow_rd32(out0 + 16), 0u);
    ASSERT_FALSE(brolt_is_null(session));
    // An invoke with the memory object: the TA sees the mapped bytes.
    uint32_t cmd[5] = {1, 0, 0xFFFFFFFFu, TEE_PARAM_TYPES(5, 0, 0, 0), 0};
    BroltArg b[14] = {};
    b[0].b = {cmd, sizeof cmd};
    b[1].b = {where, sizeof where};
    b[5].b = {out0, sizeof out0};
    b[10].o = memory.object();
    // 0x455 is five input buffers, five output buffers and four input objects, so the memory
    // object for parameter 0 is b[10] again.
    ASSERT_EQ(brolt_invoke(session, 1, b, 0x455), 0);
    EXPECT_EQ(farrow_rd32(out0 + 16), 0u);
    EXPECT_EQ(seen, g_mapped.data() + r.offset);
    EXPECT_EQ(seen_size, r.size);
    // Released inside the loop, so the session is closed before the reference counts are checked
    // below.
    brolt_release(&session);
  }
  // The recording object starts with one reference of its own, so 1 means that nothing is held, on
  // the refused rows as well as the accepted one.
  EXPECT_EQ(memory.refs, 1) << "every reference the parameters took went back";
  EXPECT_EQ(g_mapping.refs, 1) << "every mapping released";
}

// Access rights from inside an entry point: the client's buffers need
// ANY_OWNER, the TA's own memory passes with or without it.
TEST_F(GpTa, AccessRightsTellTheClientsMemoryFromTheTasOwn) {
  // The checks must run while the TA's entry point runs, but their results are collected here and
  // compared after the invoke returns.
  struct Result {
    uint32_t shared_rw, shared_any, straddle, stack_any, stack, heap, code_write, bad_flags, null;
  } got{};
  g_command = [&got](uint32_t, TEE_Param p[4]) -> TEE_Result {
    const uint32_t rw = TEE_MEMORY_ACCESS_READ | TEE_MEMORY_ACCESS_WRITE, any = TEE_MEMORY_ACCESS_ANY_OWNER;
    uint8_t local[32];
    void *heap = TEE_Malloc(16, 0);
    got.shared_rw = TEE_CheckMemoryAccessRights(rw, p[0].memref.buffer, p[0].memref.size);
    got.shared_any = TEE_CheckMemoryAccessRights(rw | any, p[0].memref.buffer, p[0].memref.size);
    // Starts 8 bytes into the 64-byte buffer and asks for 64, so the last 8 bytes lie past its
    // end. A range has to be covered as a whole.
    got.straddle = TEE_CheckMemoryAccessRights(rw | any, static_cast<uint8_t *>(p[0].memref.buffer) + 8,
                                               p[0].memref.size);
    got.stack_any = TEE_CheckMemoryAccessRights(rw | any, local, sizeof local);
    got.stack = TEE_CheckMemoryAccessRights(rw, local, sizeof local);
    got.heap = TEE_CheckMemoryAccessRights(rw, heap, 16);
    got.code_write = TEE_CheckMemoryAccessRights(TEE_MEMORY_ACCESS_WRITE, reinterpret_cast<void *>(&TA_CreateEntryPoint), 4);
    // Read, write and any-owner are the bits 1, 2 and 4. 8 is none of them, and an unknown flag is
    // refused even for the TA's own stack.
    got.bad_flags = TEE_CheckMemoryAccessRights(8, local, 1);
    got.null = TEE_CheckMemoryAccessRights(1, nullptr, 1);
    // Must be freed before returning, since a block left on the TA's heap ends the TA at shutdown.
    TEE_Free(heap);
    return 0;
  };
  const uint32_t id = open().second;
  std::vector<uint8_t> buffer(64), req(76);
  put64(req, 12, reinterpret_cast<uintptr_t>(buffer.data()));
  put32(req, 20, 64);
  ASSERT_EQ(invoke(id, 1, TEE_PARAM_TYPES(7, 0, 0, 0), req).first, 0u);
  EXPECT_EQ(got.shared_rw, TEE_ERROR_ACCESS_DENIED);
  EXPECT_EQ(got.shared_any, 0u);
  EXPECT_EQ(got.straddle, TEE_ERROR_ACCESS_DENIED) << "not client memory, nor the TA's";
  EXPECT_EQ(got.stack_any, 0u) << "ANY_OWNER takes the TA's own memory too";
  EXPECT_EQ(got.stack, 0u);
  EXPECT_EQ(got.heap, 0u);
  EXPECT_EQ(got.code_write, TEE_ERROR_ACCESS_DENIED) << "code is read only";
  EXPECT_EQ(got.bad_flags, TEE_ERROR_ACCESS_DENIED);
  EXPECT_EQ(got.null, TEE_ERROR_ACCESS_DENIED);
  g_command = nullptr;
}

TEST_F(GpTa, PropertiesConvertAsTheirTypesAllowAndEnumerate) {
  char text[64];
  uint32_t len = sizeof text, u = 0;
  uint8_t flag = 0;
  EXPECT_EQ(TEE_GetPropertyAsU32(TEE_PROPSET_TEE_IMPLEMENTATION, "gpd.tee.apiversion", &u), TEE_ERROR_BAD_FORMAT);
  ASSERT_EQ(TEE_GetPropertyAsString(TEE_PROPSET_CURRENT_TA, "gpd.ta.multiSession", text, &len), 0u);
  EXPECT_STREQ(text, "true");
  // The length counts the terminator: four characters and one more.
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(TEE_GetPropertyAsU32(TEE_PROPSET_CURRENT_TA, "x", &u), 0u);
  EXPECT_EQ(u, 16u) << "a custom property \"0x10\"";
  EXPECT_EQ(TEE_GetPropertyAsBool(TEE_PROPSET_TEE_IMPLEMENTATION, "gpd.tee.cryptography.ecc", &flag), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(TEE_GetPropertyAsU32(TEE_PROPSET_CURRENT_TA, "gpd.ta.dataSize", &u), 0u);
  EXPECT_EQ(u, 65536u);
  EXPECT_EQ(TEE_GetPropertyAsU32(TEE_PROPSET_CURRENT_TA, "gpd.ta.stackSize", &u), 0u);
  EXPECT_EQ(u, 12288u) << "what the TA declares, whatever stack its thread has";
  // "1.2" as a binary version is 3 bytes; as text 4 Base64 characters.
  len = 4;
  EXPECT_EQ(TEE_GetPropertyAsString(TEE_PROPSET_TEE_IMPLEMENTATION, "gpd.tee.trustedos.implementation.binaryversion",
                                    text, &len),
            TEE_ERROR_SHORT_BUFFER);
  // A failed call still reports the size needed: the host's version text "1.2" is 3 bytes, which
  // make 4 Base64 characters and a terminator, so 5.
  EXPECT_EQ(len, 5u);
  // The length is both input and output, so it has to be set to the room available before the next
  // call.
  len = sizeof text;
  EXPECT_EQ(TEE_GetPropertyAsString(TEE_PROPSET_TEE_IMPLEMENTATION, "gpd.tee.trustedos.implementation.binaryversion",
                                    text, &len),
            0u);
  EXPECT_STREQ(text, "MS4y");
  EXPECT_EQ(TEE_GetPropertyAsString(TEE_PROPSET_TEE_IMPLEMENTATION, "gpd.no.such", text, &len),
            TEE_ERROR_ITEM_NOT_FOUND);
  TEE_Identity who{};
  ASSERT_EQ(TEE_GetPropertyAsIdentity(TEE_PROPSET_CURRENT_CLIENT, "gpd.client.identity", &who), 0u);
  EXPECT_EQ(who.login, 0u) << "no session runs";

  TEE_PropSetHandle e = nullptr;
  ASSERT_EQ(TEE_AllocatePropertyEnumerator(&e), 0u);
  TEE_StartPropertyEnumerator(e, TEE_PROPSET_TEE_IMPLEMENTATION);
  std::vector<std::string> names;
  TEE_Result r;
  // Starting the enumerator already places it on the first property. The name is therefore read
  // before the step, and a loop that stepped first would miss gpd.tee.apiversion.
  do {
    char name[80];
    // Reset on each round, because the call replaces it with the length of the name it wrote.
    uint32_t n = sizeof name;
    ASSERT_EQ(TEE_GetPropertyName(e, name, &n), 0u);
    names.emplace_back(name);
    r = TEE_GetNextProperty(e);
  } while (r == 0);
  EXPECT_EQ(r, TEE_ERROR_ITEM_NOT_FOUND);
  ASSERT_EQ(names.size(), 17u);
  EXPECT_EQ(names.front(), "gpd.tee.apiversion");
  EXPECT_EQ(names.back(), "gpd.tee.seapi.version");
  EXPECT_EQ(TEE_GetNextProperty(e), TEE_ERROR_ITEM_NOT_FOUND);
  // The same handle can be started again on another set, even after it has run off the end of the
  // first.
  TEE_StartPropertyEnumerator(e, TEE_PROPSET_CURRENT_TA);
  // Starting on the first built-in property, eight steps land on the ninth entry, the custom one.
  for (int i = 0; i < 8; i++) ASSERT_EQ(TEE_GetNextProperty(e), 0u);
  len = sizeof text;
  // With an enumerator in place of a property set the name is not needed: the value is that of the
  // current property.
  ASSERT_EQ(TEE_GetPropertyAsString(e, nullptr, text, &len), 0u);
  EXPECT_STREQ(text, "0x10") << "the custom property after the eight built-in ones";
  TEE_FreePropertyEnumerator(e);
}

TEST(GpText, UuidIdentityAndBase64Forms) {
  FarrowHost host;
  char buf[64];
  TEE_UUID nil{};
  ASSERT_EQ(GPUtils_uuidToString(&nil, buf, 37), 0u);
  // Numbers are written in hexadecimal without leading zeros, and so is each of the last eight
  // bytes. Nil thus takes 15 characters, not the usual 36, but the function still asks for room
  // for 37.
  EXPECT_STREQ(buf, "0-0-0-00-000000");
  EXPECT_EQ(GPUtils_uuidToString(&nil, buf, 36), TEE_ERROR_SHORT_BUFFER);
  TEE_UUID u{0x0A, 0x0B, 0x0C, {0x0A, 0x01, 0, 0, 0, 0, 0, 0xFF}};
  GPUtils_uuidToString(&u, buf, sizeof buf);
  // The bytes 0x0A and 0x01 give "A1", and the five zeros and 0xFF give "00000FF".
  EXPECT_STREQ(buf, "A-B-C-A1-00000FF");
  TEE_Identity id{0xF0000000u, nil};
  GPTextBuf out{buf, 50};
  ASSERT_EQ(GPUtils_identityToString(&id, &out), 0u);
  EXPECT_STREQ(buf, "4026531840 : 0-0-0-00-000000");
  // The login is written in decimal, 10 characters, then 3 for the separator and 15 for the UUID,
  // which makes 28. Unlike the property calls, this size leaves the terminator out.
  EXPECT_EQ(out.size, 28u);
  struct Row {
    const char *in, *out;
  };
  for (const Row r : {Row{"", ""}, Row{"a", "YQ=="}, Row{"ab", "YWI="}, Row{"abc", "YWJj"}, Row{"abcd", "YWJjZA=="}}) {
    GPByteString s{reinterpret_cast<const uint8_t *>(r.in), std::strlen(r.in)};
    GPTextBuf o{buf, sizeof buf};
    ASSERT_EQ(GPUtils_byteStringToBase64Encode(&s, &o), 0u);
    EXPECT_STREQ(buf, r.out);
    EXPECT_EQ(o.size, std::strlen(r.out));
  }
  GPByteString one{reinterpret_cast<const uint8_t *>("a"), 1};
  // "YQ==" fills all 4 bytes, so the fifth one for the terminator is what is lacking.
  GPTextBuf small{buf, 4};
  EXPECT_EQ(GPUtils_byteStringToBase64Encode(&one, &small), TEE_ERROR_SHORT_BUFFER) << "no room for the terminator";
}

TEST(GpMemory, ComparisonsAndMoves) {
  FarrowHost host;
  const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5}, c[4] = {2, 0, 0, 0};
  EXPECT_EQ(TEE_MemCompare(a, a, 4), 0);
  EXPECT_EQ(TEE_MemCompare(a, b, 4), -1);
  EXPECT_EQ(TEE_MemCompare(b, a, 4), 1);
  EXPECT_EQ(TEE_MemCompare(c, b, 4), 1) << "the first difference decides";
  EXPECT_EQ(TEE_MemCompare(nullptr, a, 4), -1);
  // Different lengths are reported by a value of their own, even though both sides start at the
  // same address.
  EXPECT_EQ(TEE_MemSCompare_ext(a, 4, a, 5), INT32_MIN);
  uint8_t d[2] = {};
  // Copies no more than the destination holds and returns the number of bytes copied, so 2 of the
  // 4. A null destination copies nothing and gives 0.
  EXPECT_EQ(TEE_MemSMove_ext(d, 2, a, 4), 2u);
  EXPECT_EQ(d[1], 2);
  EXPECT_EQ(TEE_MemSMove_ext(nullptr, 2, a, 4), 0u);
}

}  // namespace
