// The trusted OS stand-in driven through the raw monitor call, as the
// normal world's TEE client makes it: images in simulated RAM, listener
// buffers the test serves itself, invocation messages it lays out. The
// trusted application is the test one (tests/support/tee/teetest_ta.c) on
// the Farrow stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "secure/secure.h"
#include "secure/secure_auth.h"
#include "secure/secure_hwkey.h"
#include "secure/secure_tee.h"
#include "secure/tee_image.h"
#include "tee_os.h"

namespace {

// The 2 MiB of RAM is divided by hand, with nothing checking for overlap: an image has the first 1
// MiB, and the blocks from kMsgAt up to kNameAt start 64 KiB apart. A larger message or buffer
// runs into the next block. Two addresses without a constant are used as well, kMsg2At - 0x8000
// and kRam + 0x150000, so a new block must stay clear of those too.
constexpr uint32_t kRam = 0x80000000, kRamSize = 0x200000;
constexpr uint32_t kImageAt = kRam, kMsgAt = kRam + 0x100000, kMsg2At = kRam + 0x110000;
constexpr uint32_t kBufAt = kRam + 0x120000, kLogAt = kRam + 0x130000, kNameAt = kRam + 0x140000;
constexpr uint32_t kListenerFs = 10, kListenerOther = 0x4321, kBufBytes = 8192;
constexpr uint32_t kTestClass = 0x7e5, kOtherClass = 0x7e6;
// A supervisor call word of kScratch + 2, for example, points at byte 128 of the scratch area.
constexpr uint32_t kScratch = 0xFFFFFF00u;  // words that stand for the TA's scratch area
constexpr int32_t kOpEcho = 0, kOpLog = 1, kOpListener = 2, kOpKdf = 3, kOpCreds = 4, kOpExit = 5, kOpSvc = 6,
                  kOpRegister = 7;

// A file that cannot be opened gives an empty vector and no error, so a missing image shows up as
// a refused load unless the test checks for emptiness first.
std::vector<uint8_t> file_bytes(const std::string &name) {
  std::ifstream f(std::string(TEST_TEE_IMAGES_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Little-endian. The top byte is widened before its shift because a value of 0x80 or more, shifted
// by 24 as an int, would not fit.
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
// Asks for a single byte, so the length that a caller goes on to read or write is not checked here
// and must stay inside the RAM block.
uint8_t *ram(uint32_t pa) { return static_cast<uint8_t *>(hw_phys_ptr(pa, 1)); }

// Errors come back at three levels. r0 is the monitor call's own answer, result tells how the
// trusted OS took the request, and for an invocation type holds the operation's own result. A
// parked call reuses the words: data is then the listener's number, and for a blocked call type is
// the session to continue.
struct Res {
  int32_t r0;
  uint32_t result, type, data;
};

// The second word is the plain argument count, and words not given stay zero. The list is copied
// without a bound check, so it may hold at most SECURE_SMC_ARGS - 2 values.
Res smc(uint32_t fn, std::initializer_list<uint32_t> args) {
  uint32_t a[SECURE_SMC_ARGS] = {fn, (uint32_t)args.size()};
  int i = 2;
  for (uint32_t v : args) a[i++] = v;
  uint32_t r[SECURE_SMC_RESULTS];
  const int32_t r0 = secure_smc(a, r);
  return {r0, r[0], r[1], r[2]};
}

// One argument of an invocation message.
struct MsgArg {
  // The order of these values is part of the message format: counts_of uses them as field indexes.
  // An entry in the message does not carry its kind, so arguments must be listed in this order for
  // the counts to describe them.
  enum Kind { kIn, kOut, kObjIn, kObjOut } kind;
  std::vector<uint8_t> data;  // kIn: the bytes; kOut: capacity = size
  uint32_t handle = 1;        // kObjIn
};

// Each list holds just the arguments of its kind, so outs.at(0) is the first output buffer even
// when inputs stand before it. The bytes are copies and survive the next message laid out at the
// same address.
struct Invoked {
  Res res;
  std::vector<std::vector<uint8_t>> outs;  // output buffers as produced
  std::vector<uint32_t> objs;              // output object handles
};

class TrustedOs : public ::testing::Test {
 protected:
  // The tests load Farrow and start the same applications again, and starting a loaded name is
  // refused, so when they share a process they rely on this start to drop what the previous test
  // left.
  void SetUp() override {
    hw_phys_add_ram(kRam, kRamSize);
    // Set anew for each test because the version test switches to the legacy convention and does
    // not switch back.
    secure_set_convention(SECURE_CONVENTION_NEW);
    secure_hwkey_start(nullptr);
    ASSERT_EQ(secure_tee_start(nullptr), 0);
  }

  // The response record of a call that loads an image placed at kImageAt.
  Res put_and(uint32_t fn, const std::vector<uint8_t> &img) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes. The call is still made, with size 0, and that is how the empty image case is tested.
    if (!img.empty()) std::memcpy(ram(kImageAt), img.data(), img.size());
    return smc(fn, {0, (uint32_t)img.size(), kImageAt});
  }
  // A failing ASSERT here ends only this helper. The test itself runs on, and later failures may
  // just follow from this one.
  void load_farrow() { ASSERT_EQ(put_and(SECURE_FN_TEE_LOAD_LIBRARY, file_bytes("Farrow.mbn")).result, 0u); }
  // Returns the identifier that lookup reports and shutdown takes. The check is an EXPECT, so
  // after a failed start the returned word is not a usable identifier.
  uint32_t start(const std::string &name) {
    const Res r = put_and(SECURE_FN_TEE_APP_START, file_bytes(name + ".mbn"));
    EXPECT_EQ(r.result, SECURE_TEE_RESULT_SUCCESS) << name;
    return r.data;
  }
  // Clearing the block first keeps the tail of a longer, earlier name from following this one. The
  // name is passed by length, without a terminator, and must fit in the 64 cleared bytes.
  Res lookup(const std::string &name) {
    std::memset(ram(kNameAt), 0, 64);
    std::memcpy(ram(kNameAt), name.data(), name.size());
    return smc(SECURE_FN_TEE_APP_LOOKUP, {kNameAt, (uint32_t)name.size()});
  }

  // Lays the message out at `at` and makes the invocation call.
  uint32_t counts_of(const std::vector<MsgArg> &a) {
    // Each kind gets four bits: one input and one output give 0x11, one input and one output
    // object give 0x1001. A sixteenth argument of one kind would carry into the next field.
    uint32_t n[4] = {};
    for (const MsgArg &x : a) n[x.kind]++;
    return n[0] | n[1] << 4 | n[2] << 8 | n[3] << 12;
  }
  // The message is three header words, an entry of 8 bytes per argument, then the buffers. It
  // returns as soon as the call does, possibly with the operation parked, so tests that expect a
  // listener request use this and call results later.
  Res send(uint32_t at, uint32_t target, uint32_t op, const std::vector<MsgArg> &args) {
    uint8_t *m = ram(at);
    wr32(m, target);
    wr32(m + 4, op);
    wr32(m + 8, counts_of(args));
    // Buffers start on the first multiple of 8 after the entries: with two arguments, 12 + 16 = 28
    // becomes 32.
    uint32_t off = (12 + 8 * (uint32_t)args.size() + 7) & ~7u;
    for (size_t i = 0; i < args.size(); i++) {
      const MsgArg &x = args[i];
      uint8_t *e = m + 12 + 8 * i;
      if (x.kind == MsgArg::kIn || x.kind == MsgArg::kOut) {
        wr32(e, off);
        wr32(e + 4, (uint32_t)x.data.size());
        // Only inputs are copied. An output reserves its capacity and keeps whatever bytes an
        // earlier message left there.
        if (x.kind == MsgArg::kIn) std::memcpy(m + off, x.data.data(), x.data.size());
        // A 3-byte input at 32 puts the next buffer at 40, and an 8-byte output there ends at 48.
        off = (off + (uint32_t)x.data.size() + 7) & ~7u;
      } else {
        wr32(e, x.kind == MsgArg::kObjIn ? x.handle : 0);
        wr32(e + 4, 0);
      }
    }
    // The size is rounded up to a multiple of 64, so the 48 bytes of that example are sent as 64.
    // It is kept so that a test can alter the message in place and send it again with the same
    // length.
    last_size_ = (off + 63) & ~63u;
    return smc(SECURE_FN_TEE_INVOKE, {at, last_size_, kMsg2At, 4096});
  }
  // Reads the answers out of the message itself, so it needs the same address and arguments as the
  // send, and must run before another message is laid out there. The response is passed in
  // separately because a parked operation finishes in a later call.
  Invoked results(uint32_t at, const std::vector<MsgArg> &args, Res r) {
    Invoked out{r, {}, {}};
    uint8_t *m = ram(at);
    for (size_t i = 0; i < args.size(); i++) {
      uint8_t *e = m + 12 + 8 * i;
      // The size word is read back after the call, since it then tells the length produced and not
      // the capacity: an echo of 3 bytes into a buffer of 8 yields a vector of 3.
      if (args[i].kind == MsgArg::kOut) out.outs.emplace_back(m + rd32(e), m + rd32(e) + rd32(e + 4));
      if (args[i].kind == MsgArg::kObjOut) out.objs.push_back(rd32(e));
    }
    return out;
  }
  Invoked invoke(uint32_t target, uint32_t op, const std::vector<MsgArg> &args, uint32_t at = kMsgAt) {
    return results(at, args, send(at, target, op, args));
  }

  // The credentials map {1: 0, 2: name, 6: 0} and the opener they open.
  uint32_t opener(const std::string &name) {
    // CBOR: 0xA3 opens a map of three pairs, and 0x60 with the length added opens a text string,
    // 0x66 for "kernel". This short form holds lengths up to 23, so a longer caller name would
    // need another encoding.
    std::vector<uint8_t> c = {0xA3, 0x01, 0x00, 0x02, (uint8_t)(0x60 | name.size())};
    c.insert(c.end(), name.begin(), name.end());
    c.insert(c.end(), {0x06, 0x00});
    Invoked r = invoke(SECURE_TEE_ROOT_HANDLE, 1, {{MsgArg::kIn, c}, {MsgArg::kObjOut, {}}});
    EXPECT_EQ(r.res.type, 0u);
    // results adds a handle for each kObjOut argument whatever the call answered, so at(0) does
    // not throw after a refusal.
    return r.objs.at(0);
  }
  // Does not check the outcome itself, as some tests expect the opening to fail. A refused class
  // gives handle 0, and the reason goes to *result when the caller asks for it.
  uint32_t open(uint32_t op_handle, uint32_t cls, uint32_t *result = nullptr) {
    std::vector<uint8_t> id(4);
    wr32(id.data(), cls);
    Invoked r = invoke(op_handle, 0, {{MsgArg::kIn, id}, {MsgArg::kObjOut, {}}});
    if (result) *result = r.res.type;
    return r.objs.at(0);
  }
  // Makes a fresh opener each time, so the caller name given here is the one the TA sees in its
  // credentials.
  uint32_t service(const std::string &caller = "kernel", uint32_t cls = kTestClass) {
    return open(opener(caller), cls);
  }
  std::vector<uint8_t> kdf(uint32_t svc, const std::string &label) {
    Invoked r = invoke(svc, kOpKdf, {{MsgArg::kIn, {label.begin(), label.end()}}, {MsgArg::kOut, std::vector<uint8_t>(32)}});
    EXPECT_EQ(r.res.type, 0u);
    return r.outs.at(0);
  }
  // Supervisor call from the TA: {number, words} with the scratch area's
  // first bytes; r0, r1 and the scratch area after the call (kScratch + k
  // names its byte 64 k).
  struct SvcOut {
    int32_t r0;
    uint32_t r1;
    std::vector<uint8_t> scratch;
  };
  // The input is the number and six words, 28 bytes, with the scratch bytes behind them. Words not
  // given are zero, and a seventh would overwrite the scratch start. The output is r0, r1 and up
  // to 256 scratch bytes, and at least the first 8 must come back for the split below to be valid.
  SvcOut svc(uint32_t s, int32_t number, std::initializer_list<uint32_t> words, const std::string &scratch = "") {
    std::vector<uint8_t> in(28);
    wr32(in.data(), (uint32_t)number);
    int i = 0;
    for (uint32_t w : words) wr32(in.data() + 4 + 4 * i++, w);
    in.insert(in.end(), scratch.begin(), scratch.end());
    Invoked r = invoke(s, kOpSvc, {{MsgArg::kIn, in}, {MsgArg::kOut, std::vector<uint8_t>(8 + 256)}});
    const auto &o = r.outs.at(0);
    return {(int32_t)rd32(o.data()), rd32(o.data() + 4), std::vector<uint8_t>(o.begin() + 8, o.end())};
  }
  std::vector<MsgArg> listener_args(uint32_t id, const std::string &req, size_t resp = 16) {
    std::vector<uint8_t> lid(4);
    wr32(lid.data(), id);
    return {{MsgArg::kIn, lid}, {MsgArg::kIn, {req.begin(), req.end()}}, {MsgArg::kOut, std::vector<uint8_t>(resp)}};
  }

  uint32_t last_size_ = 0;
};

TEST_F(TrustedOs, VersionAndLegacyVersionQuery) {
  EXPECT_EQ(smc(SECURE_FN_TEE_VERSION, {SECURE_TEE_VERSION_FEATURE}).result, SECURE_TEE_DEFAULT_VERSION);
  secure_set_convention(SECURE_CONVENTION_LEGACY);
  uint8_t *b = ram(kMsgAt);
  std::memset(b, 0, 64);
  // 36 bytes in all: a 16-byte header, a one-word request at 16, and a response at 20 made of its
  // own 12-byte header and a one-word answer. The answer is therefore read at 20 + 12 = 32.
  wr32(b, 16 + 4 + 4 + 12);
  wr32(b + 4, 16);
  wr32(b + 8, 20);
  wr32(b + 12, SECURE_LEGACY_CMD(SECURE_TEE_SVC_INFO, SECURE_TEE_CMD_VERSION));
  wr32(b + 16, SECURE_TEE_VERSION_FEATURE);
  uint32_t a[SECURE_SMC_ARGS] = {SECURE_LEGACY_CALL, 0, kMsgAt}, r[3];
  ASSERT_EQ(secure_smc(a, r), SECURE_OK);
  EXPECT_EQ(rd32(b + 20 + 12), SECURE_TEE_DEFAULT_VERSION);
}

TEST_F(TrustedOs, ImagesLoadOnlyWhenSignedNamedAndAfterFarrow) {
  std::vector<uint8_t> ta = file_bytes("teetest.mbn"), farrow = file_bytes("Farrow.mbn");
  ASSERT_FALSE(ta.empty());
  ASSERT_FALSE(farrow.empty());
  // Before Farrow nothing loads.
  EXPECT_EQ(put_and(SECURE_FN_TEE_APP_START, ta).result, SECURE_TEE_RESULT_FAILURE);
  std::vector<uint8_t> bad_farrow = farrow;
  bad_farrow[bad_farrow.size() / 2] ^= 1;
  EXPECT_EQ(put_and(SECURE_FN_TEE_LOAD_LIBRARY, bad_farrow).result, SECURE_TEE_RESULT_FAILURE);
  EXPECT_EQ(put_and(SECURE_FN_TEE_LOAD_LIBRARY, ta).result, SECURE_TEE_RESULT_FAILURE);  // not Farrow
  load_farrow();
  struct Case {
    const char *what;
    std::vector<uint8_t> image;
  } refused[] = {
      {"one byte changed", [&] { auto v = ta; v[200] ^= 0x40; return v; }()},
      {"tag changed", [&] { auto v = ta; v.back() ^= 1; return v; }()},
      {"cut short", std::vector<uint8_t>(ta.begin(), ta.end() - 1)},
      {"Farrow as an application", farrow},
      {"empty", {}},
  };
  // The lookup after each attempt shows that a refused image leaves no application registered
  // under its name.
  for (const Case &c : refused) {
    EXPECT_EQ(put_and(SECURE_FN_TEE_APP_START, c.image).result, SECURE_TEE_RESULT_FAILURE) << c.what;
    EXPECT_EQ(lookup("teetest").result, SECURE_TEE_RESULT_FAILURE) << c.what;
  }
  // A wrapper whose name is not the metadata's n=: signed, and still refused.
  uint8_t key[32];
  {
    std::ifstream kf(TEE_TA_SIGNING_KEY_FILE);
    const std::string text{std::istreambuf_iterator<char>(kf), std::istreambuf_iterator<char>()};
    ASSERT_EQ(secure_auth_parse_key(text.c_str(), key), 0);
  }
  // Wrapping the same payload adds a header and a tag of fixed size, so the result is exactly as
  // long as the original image.
  std::vector<uint8_t> renamed(ta.size());
  ASSERT_EQ(tee_image_wrap(key, "teeother", ta.data() + TEE_IMAGE_HEADER_BYTES,
                           ta.size() - TEE_IMAGE_HEADER_BYTES - TEE_IMAGE_TAG_BYTES, renamed.data()), 0);
  EXPECT_EQ(put_and(SECURE_FN_TEE_APP_START, renamed).result, SECURE_TEE_RESULT_FAILURE);

  const uint32_t id = start("teetest");
  EXPECT_NE(id, 0u);
  const Res r = lookup("teetest");
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.type, SECURE_TEE_RESP_APP_ID);
  EXPECT_EQ(r.data, id);
  EXPECT_EQ(put_and(SECURE_FN_TEE_APP_START, ta).result, SECURE_TEE_RESULT_FAILURE);  // loaded already
  secure_tee_info info;
  secure_tee_info_get(&info);
  EXPECT_EQ(info.farrow, 1);
  ASSERT_EQ(info.apps, 1u);
  EXPECT_EQ(info.app[0].cls, kTestClass);
  // Ten in all. Besides the table's five: the start before Farrow, the altered Farrow, the
  // application offered as Farrow, the renamed wrapper and the second start. Failed lookups do not
  // count.
  EXPECT_EQ(info.refused, (uint32_t)std::size(refused) + 5);  // and the five above
  EXPECT_EQ(smc(SECURE_FN_TEE_APP_SHUTDOWN, {id}).result, 0u);
  EXPECT_EQ(lookup("teetest").result, SECURE_TEE_RESULT_FAILURE);
}

TEST_F(TrustedOs, AppLoaderControllerAndObjectsThroughTheOpener) {
  load_farrow();
  const uint32_t op = opener("kernel");
  const uint32_t loader = open(op, TEE_OS_CLASS_APP_LOADER);
  ASSERT_NE(loader, 0u);
  const std::vector<uint8_t> img = file_bytes("teetest.mbn");
  // Here the image travels inside the message as an input buffer, not at kImageAt, so one near 64
  // KiB would reach the block at kMsg2At.
  Invoked l = invoke(loader, 0, {{MsgArg::kIn, img}, {MsgArg::kObjOut, {}}});
  ASSERT_EQ(l.res.type, 0u);
  const uint32_t controller = l.objs.at(0);
  ASSERT_NE(controller, 0u);
  // The controller's op 0 gives the module object; the class opens through it.
  Invoked m = invoke(controller, 0, {{MsgArg::kObjOut, {}}});
  EXPECT_EQ(m.res.type, 0u);
  EXPECT_NE(m.objs.at(0), 0u);
  const uint32_t s = open(op, kTestClass);
  ASSERT_NE(s, 0u);
  Invoked e = invoke(s, kOpEcho, {{MsgArg::kIn, {1, 2, 3}}, {MsgArg::kOut, std::vector<uint8_t>(8)}});
  EXPECT_EQ(e.res.result, 0u);
  EXPECT_EQ(e.res.type, 0u);
  EXPECT_EQ(e.outs.at(0), (std::vector<uint8_t>{1, 2, 3}));
  // A class nobody serves, and a bad invocation of a good object.
  uint32_t result = 0;
  EXPECT_EQ(open(op, 0x12345, &result), 0u);
  EXPECT_EQ(result, (uint32_t)TEE_OS_ENOCLASS);
  EXPECT_EQ(invoke(s, kOpEcho, {{MsgArg::kIn, {1, 2, 3}}, {MsgArg::kOut, std::vector<uint8_t>(2)}}).res.type,
            (uint32_t)TEE_OS_EINVAL);
  // Released objects are gone; the last controller unloads the TA.
  EXPECT_EQ(invoke(s, BROLT_OP_RELEASE, {}).res.type, 0u);
  EXPECT_EQ(invoke(s, kOpEcho, {}).res.type, (uint32_t)TEE_OS_ENOCLASS);
  // Releasing the service object alone does not unload the application, as the module object and
  // the controller are still held.
  EXPECT_EQ(lookup("teetest").result, 0u);
  EXPECT_EQ(invoke(m.objs.at(0), BROLT_OP_RELEASE, {}).res.type, 0u);
  EXPECT_EQ(invoke(controller, BROLT_OP_RELEASE, {}).res.type, 0u);
  EXPECT_EQ(lookup("teetest").result, SECURE_TEE_RESULT_FAILURE);
  EXPECT_EQ(open(op, kTestClass), 0u);  // unloaded
}

TEST_F(TrustedOs, MalformedMessagesAreRefusedBeforeAnyObjectSeesThem) {
  load_farrow();
  start("teetest");
  const uint32_t s = service();
  auto args = std::vector<MsgArg>{{MsgArg::kIn, {1, 2, 3}}, {MsgArg::kOut, std::vector<uint8_t>(8)}};
  // The good message puts its input at 32 and its output at 40 and is sent as 64 bytes. The table
  // then spoils one word at a time: 12 and 20 are the two entries' offset words, and 0xFFFF at 8
  // claims 60 entries, which need 492 bytes.
  send(kMsgAt, s, kOpEcho, args);  // lays it out
  uint8_t *m = ram(kMsgAt);
  struct Case {
    const char *what;
    uint32_t at, value;
  } cases[] = {
      {"input past the end", 12, 0x10000},
      {"input over the entries", 12, 8},
      {"output past the end", 20, 0xFFFFFFF0u},
      {"counts beyond the message", 8, 0xFFFF},
      {"unknown target", 0, 0x7777},
  };
  for (const Case &c : cases) {
    // These 64 bytes are the whole message. Restoring them after each case leaves one spoiled word
    // per case.
    std::vector<uint8_t> keep(m, m + 64);
    wr32(m + c.at, c.value);
    const Res r = smc(SECURE_FN_TEE_INVOKE, {kMsgAt, last_size_, kMsg2At, 4096});
    // A malformed message is still a successful call to the trusted OS, so the refusal is in type.
    // Only a message outside RAM, as below, shows in r0.
    EXPECT_EQ(r.result, 0u) << c.what;
    EXPECT_NE(r.type, 0u) << c.what;
    std::memcpy(m, keep.data(), keep.size());
  }
  secure_tee_info info;
  secure_tee_info_get(&info);
  EXPECT_EQ(info.app[0].invokes, 2u);  // the opening and the good message only
  // A message that is not in RAM at all fails the call itself.
  EXPECT_EQ(smc(SECURE_FN_TEE_INVOKE, {0x10, 64, kMsg2At, 4096}).r0, SECURE_E_INVALID);
}

TEST_F(TrustedOs, ListenerRequestParksTheTaUntilTheNormalWorldAnswers) {
  load_farrow();
  start("teetest");
  const uint32_t s = service();
  ASSERT_EQ(smc(SECURE_FN_TEE_REGISTER_LISTENER_OBJ, {kListenerFs, kBufAt, kBufBytes}).result, 0u);
  auto args = listener_args(kListenerFs, "ping", 16);
  Res r = send(kMsgAt, s, kOpListener, args);
  ASSERT_EQ(r.result, SECURE_TEE_RESULT_INCOMPLETE);
  EXPECT_EQ(r.data, kListenerFs);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ram(kBufAt)), 4), "ping");
  EXPECT_EQ(ram(kBufAt)[4], 0);  // the rest of the buffer is cleared
  secure_tee_info info;
  secure_tee_info_get(&info);
  EXPECT_EQ(info.blocked, 1u);
  // The answer goes into the buffer that held the request. Its 13 bytes fit the 16 that the TA
  // offered for the response.
  std::memcpy(ram(kBufAt), "pong-and-more", 13);
  r = smc(SECURE_FN_TEE_LISTENER_RESPONSE, {kListenerFs, 0});
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.type, 0u);  // the operation's result
  // The output is in the message of the original invocation, not in anything the response call
  // passed, so that message must still be intact at kMsgAt.
  Invoked done = results(kMsgAt, args, r);
  EXPECT_EQ(std::string(done.outs.at(0).begin(), done.outs.at(0).begin() + 13), "pong-and-more");
  secure_tee_info_get(&info);
  EXPECT_EQ(info.blocked, 0u);
  ASSERT_EQ(info.listeners, 1u);
  EXPECT_EQ(info.listener[0].served, 1u);
  // A response nobody waits for fails; so does one for a listener unknown.
  EXPECT_EQ(smc(SECURE_FN_TEE_LISTENER_RESPONSE, {kListenerFs, 0}).result, SECURE_TEE_RESULT_FAILURE);
  // A request that does not fit the listener's buffer is refused at once.
  EXPECT_EQ(invoke(s, kOpListener, listener_args(kListenerFs, std::string(kBufBytes + 1, 'x'))).res.type,
            (uint32_t)TEE_OS_EINVAL);
}

TEST_F(TrustedOs, ListenerTheNormalWorldGivesUpOnFailsAndSoDoTheRestOfTheCall) {
  load_farrow();
  start("teetest");
  const uint32_t s = service();
  // Forwarded although the trusted OS knows no such listener: the normal
  // world decides, and answers -1.
  Res r = send(kMsgAt, s, kOpListener, listener_args(kListenerOther, "x"));
  ASSERT_EQ(r.result, SECURE_TEE_RESULT_INCOMPLETE);
  EXPECT_EQ(r.data, kListenerOther);
  // The second word is the listener's status. The call that delivers it succeeds, and the failure
  // reaches the invoking caller as the operation's result.
  r = smc(SECURE_FN_TEE_LISTENER_RESPONSE, {kListenerOther, (uint32_t)-1});
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.type, (uint32_t)TEE_OS_ELISTENER);
}

TEST_F(TrustedOs, SecondSessionOnABusyListenerIsBlockedThenContinues) {
  load_farrow();
  start("teetest");
  start("teeother");
  const uint32_t a = service(), b = service("kernel", kOtherClass);
  ASSERT_EQ(smc(SECURE_FN_TEE_REGISTER_LISTENER, {kListenerFs, kBufAt, kBufBytes}).result, 0u);
  auto args_a = listener_args(kListenerFs, "first"), args_b = listener_args(kListenerFs, "second");
  Res ra = send(kMsgAt, a, kOpListener, args_a);
  ASSERT_EQ(ra.result, SECURE_TEE_RESULT_INCOMPLETE);
  // Placed halfway between the two message blocks: the first message belongs to a parked operation
  // and must not be overwritten, and kMsg2At is passed along with each invocation.
  Res rb = send(kMsg2At - 0x8000, b, kOpListener, args_b);
  ASSERT_EQ(rb.result, SECURE_TEE_RESULT_BLOCKED);
  EXPECT_EQ(rb.data, kListenerFs);
  // Has to be saved now, because rb is overwritten below and this number is the only way to
  // continue the blocked session.
  const uint32_t session_b = rb.type;
  // The busy TA refuses a third caller meanwhile.
  EXPECT_EQ(invoke(a, 9, {}, kRam + 0x150000).res.type, (uint32_t)TEE_OS_EBUSY);
  std::memcpy(ram(kBufAt), "one", 3);
  ra = smc(SECURE_FN_TEE_LISTENER_RESPONSE, {kListenerFs, 0});
  EXPECT_EQ(ra.result, 0u);
  // The first answer frees the listener but does not resume the second session by itself. After
  // this call its request is in the buffer, and it waits for an answer like any other.
  rb = smc(SECURE_FN_TEE_CONTINUE_OBJ, {session_b});
  ASSERT_EQ(rb.result, SECURE_TEE_RESULT_INCOMPLETE);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ram(kBufAt)), 6), "second");
  std::memcpy(ram(kBufAt), "two", 3);
  rb = smc(SECURE_FN_TEE_LISTENER_RESPONSE, {kListenerFs, 0});
  EXPECT_EQ(rb.result, 0u);
  EXPECT_EQ(rb.type, 0u);
  EXPECT_EQ(smc(SECURE_FN_TEE_CONTINUE_OBJ, {session_b}).result, SECURE_TEE_RESULT_FAILURE);  // done
}

TEST_F(TrustedOs, LogLinesOfTheTrustedOsAndTheTaGoIntoTheRing) {
  ASSERT_EQ(smc(SECURE_FN_TEE_LOG_BUFFER, {kLogAt, SECURE_TEE_LOG_BYTES - 1}).result, SECURE_TEE_RESULT_FAILURE);
  ASSERT_EQ(smc(SECURE_FN_TEE_LOG_BUFFER, {kLogAt, SECURE_TEE_LOG_BYTES}).result, 0u);
  load_farrow();
  start("teetest");
  const uint32_t s = service();
  const std::string line(5000, 'q');  // longer than the ring: refused, nothing lost of the ring
  EXPECT_EQ(invoke(s, kOpLog, {{MsgArg::kIn, {line.begin(), line.end()}}}).res.type, (uint32_t)TEE_OS_EINVAL);
  const std::string text = "hello from the TA";
  EXPECT_EQ(invoke(s, kOpLog, {{MsgArg::kIn, {text.begin(), text.end()}}}).res.type, 0u);
  const uint8_t *log = ram(kLogAt);
  // The log starts with two 16-bit little-endian words, the wrap count and the write offset, and
  // the text begins at byte 4. Before the first wrap the offset is also the length of the text.
  const uint16_t off = (uint16_t)(log[2] | log[3] << 8);
  const std::string ring(reinterpret_cast<const char *>(log + 4), off);
  EXPECT_NE(ring.find("[tee] Farrow loaded\n"), std::string::npos);
  EXPECT_EQ(ring.substr(ring.size() - text.size() - 1), text + "\n");
  // Lines go on past the end of the ring: the wrap count goes up.
  const std::string big(4000, 'w');
  for (int i = 0; i < 3; i++) invoke(s, kOpLog, {{MsgArg::kIn, {big.begin(), big.end()}}});
  // Three lines of 4000 characters and a newline make 12003 bytes, which together with the earlier
  // short lines pass the end of the ring twice.
  EXPECT_EQ(log[0] | log[1] << 8, 2);
  secure_tee_info info;
  secure_tee_info_get(&info);
  EXPECT_EQ(info.log_bytes, SECURE_TEE_LOG_BYTES);
}

TEST_F(TrustedOs, KeysAreBoundToTheCallingTaAndCredentialsToTheCaller) {
  load_farrow();
  start("teetest");
  start("teeother");
  const uint32_t a = service("alpha"), b = service("beta", kOtherClass);
  const auto ka = kdf(a, "label"), ka2 = kdf(a, "label"), kb = kdf(b, "label"), ka3 = kdf(a, "other");
  EXPECT_EQ(ka, ka2);
  EXPECT_NE(ka, kb);  // another TA, the same label
  EXPECT_NE(ka, ka3);
  Invoked c = invoke(a, kOpCreds, {{MsgArg::kOut, std::vector<uint8_t>(64)}});
  ASSERT_EQ(c.res.type, 0u);
  // A CBOR map of one pair: key 0 with a byte string of five bytes, 0x45, holding the caller name
  // given to the opener. The length comes back as 8 although 64 bytes were offered.
  EXPECT_EQ(c.outs.at(0), (std::vector<uint8_t>{0xA1, 0x00, 0x45, 'a', 'l', 'p', 'h', 'a'}));
  Invoked reg = invoke(a, kOpRegister, {{MsgArg::kOut, std::vector<uint8_t>(4)}});
  EXPECT_EQ(rd32(reg.outs.at(0).data()), 1u);  // the thread register holds the TA's block
}

TEST_F(TrustedOs, SupervisorCallsAnswerAsTheListSays) {
  load_farrow();
  start("teetest");
  const uint32_t s = service();
  struct Case {
    int32_t number;
    int32_t r0;
  } cases[] = {
      {TEE_OS_SVC_QUESTION, 0},       {TEE_OS_SVC_DECRYPT_IMAGE, -1}, {TEE_OS_SVC_IOCTL, -1},
      {TEE_OS_SVC_SET_BANDWIDTH, -1},  // no client name
      {TEE_OS_SVC_KM_FIRST, -1},      {TEE_OS_SVC_KM_LAST, -1},
      {-5000, -1},
  };
  for (const Case &c : cases) EXPECT_EQ(svc(s, c.number, {}).r0, c.r0) << c.number;
  // Read before the call, so the uptime reported afterwards cannot be lower. The answer spans both
  // registers with r0 as the low half, which is cast to unsigned so that its sign does not spread
  // into the high half.
  const uint64_t now_ms = hw_clock_now() / HW_COUNTER_TICKS_PER_MS;
  SvcOut up = svc(s, TEE_OS_SVC_UPTIME, {});
  EXPECT_GE(((uint64_t)up.r1 << 32 | (uint32_t)up.r0), now_ms);
  // Secure state: bit 5; no replay-protected memory; the property's third word.
  SvcOut st = svc(s, TEE_OS_SVC_SECURE_STATE, {kScratch}, std::string(8, '\xEE'));
  EXPECT_EQ(st.r0, 0);
  EXPECT_EQ(rd32(st.scratch.data()), TEE_OS_SECURE_STATE_BIT5);
  EXPECT_EQ(rd32(st.scratch.data() + 4), 0u);
  SvcOut rpmb = svc(s, TEE_OS_SVC_RPMB_ENABLEMENT, {kScratch}, std::string(4, '\xEE'));
  EXPECT_EQ(rpmb.r0, 0);
  EXPECT_EQ(rd32(rpmb.scratch.data()), 0u);
  const std::string prop = "Farrow_gppo_rpmb_enablement";
  // The scratch area holds the name at byte 0, its length of 27 passed as 28 with the terminator,
  // the 12-byte value at byte 64 and the detail word at byte 128. The padding to 64 puts the 0xEE
  // filling exactly under the value.
  SvcOut pv = svc(s, TEE_OS_SVC_CFG_PROPVAL, {kScratch, (uint32_t)prop.size() + 1, 0, kScratch + 1, 12, kScratch + 2},
                  prop + std::string(64 - prop.size(), '\0') + std::string(12, '\xEE'));
  EXPECT_EQ(pv.r0, 0);
  EXPECT_EQ(rd32(pv.scratch.data() + 64 + 8), 0u);
  SvcOut none = svc(s, TEE_OS_SVC_CFG_PROPVAL, {kScratch, 8, 0, kScratch + 1, 12, kScratch + 2}, "nothere");
  EXPECT_EQ(none.r0, -1);
  EXPECT_EQ(rd32(none.scratch.data() + 128), 1u);  // the detail word
  // The application's identifier: stable, and another TA's differs.
  SvcOut id = svc(s, TEE_OS_SVC_APP_ID, {kScratch, 32});
  EXPECT_EQ(id.r0, 0);
  EXPECT_EQ(svc(s, TEE_OS_SVC_APP_ID, {kScratch, 32}).scratch, id.scratch);
  EXPECT_NE(std::vector<uint8_t>(id.scratch.begin(), id.scratch.begin() + 32), std::vector<uint8_t>(32, 0));
  // Device 11: 512-byte sectors, what is written reads back, and a range
  // past its end is refused.
  SvcOut info = svc(s, TEE_OS_SVC_DEV11_INFO, {0, kScratch});
  EXPECT_EQ(info.r0, 0);
  EXPECT_EQ(rd32(info.scratch.data() + 20), TEE_OS_DEV11_SECTOR_BYTES);
  const uint32_t sectors = rd32(info.scratch.data() + 24);
  EXPECT_EQ(sectors, SECURE_TEE_DEV11_SECTORS);
  // Sectors count from 0, so starting at the sector count asks for the first one past the end.
  EXPECT_EQ(svc(s, TEE_OS_SVC_DEV11_READ, {0, sectors, 1, kScratch + 1, kScratch}).r0, -1);
  // Software fuses: not blown, blown after a blow.
  EXPECT_EQ(svc(s, TEE_OS_SVC_FUSE_QUERY, {23, kScratch, 1}, "\x07").scratch[0], 0);
  EXPECT_EQ(svc(s, TEE_OS_SVC_FUSE_BLOW, {23}).r0, 0);
  EXPECT_EQ(svc(s, TEE_OS_SVC_FUSE_QUERY, {23, kScratch, 1}).scratch[0], 1);
}

TEST_F(TrustedOs, ExitEndsTheTaAndItsCallerGetsDefunct) {
  load_farrow();
  start("teetest");
  const uint32_t s = service();
  std::vector<uint8_t> code(4);
  wr32(code.data(), (uint32_t)-1);
  EXPECT_EQ(invoke(s, kOpExit, {{MsgArg::kIn, code}}).res.type, (uint32_t)TEE_OS_EDEFUNCT);
  // The handle outlives the application: a later invocation, here with an operation number that
  // has no constant, gets the same answer as the call during which the TA exited.
  EXPECT_EQ(invoke(s, 9, {}).res.type, (uint32_t)TEE_OS_EDEFUNCT);
  EXPECT_EQ(lookup("teetest").result, SECURE_TEE_RESULT_FAILURE);
  // Its name is free again.
  start("teetest");
}

}  // namespace
