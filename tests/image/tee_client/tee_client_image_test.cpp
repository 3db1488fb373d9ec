// The trusted-environment client in the booted image, driven from kernel
// code against the trusted OS stand-in with the test images: what start-up
// leaves, the driver's refusals, object invocation, and the listener
// services a trusted application calls back (file, GP storage, time, wait),
// each request going out through the test application's listener call.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "crypto_clk_vote.h"
#include "efs.h"
#include "hw/hw.h"
#include "hw/semihost.h"
#include "image_console.h"
#include "lorn_invoke.h"
#include "lorn_log.h"
#include "secure/secure_tee.h"
#include "tee_listeners.h"
#include "tee_test_util.h"
#include "trusted_os_sends.h"
#include "time_genoff.h"
#include "timetick.h"
#include "veskcom.h"
#include "zelt.h"
#include "zelt_tick.h"

namespace {

using teetest::get32;
using teetest::put32;
using teetest::put_path;
using teetest::Session;

// Waits (on the image's time) until done() holds: false when it never does.
bool eventually(const std::function<bool()> &done, int ticks = 500) {
  for (int i = 0; i < ticks; i++) {
    if (done()) return true;
    zelt_sleep(1);
  }
  return done();
}

const secure_tee_listener_info *listener(const secure_tee_info &i, uint32_t id) {
  for (uint32_t k = 0; k < i.listeners; k++)
    if (i.listener[k].id == id) return &i.listener[k];
  return nullptr;
}

TEST(TeeClientImage, StartUpLeavesTheDriverReadyWithItsListenersAndLogBuffer) {
  teetest::boot([] {
    veskcom_status s{};
    veskcom_status_get(&s);
    EXPECT_EQ(s.state, 2u);
    EXPECT_EQ(s.version, SECURE_TEE_DEFAULT_VERSION);
    EXPECT_EQ(s.farrow_loaded, 1u);
    EXPECT_EQ(s.blocked, 0);
    secure_tee_info i{};
    secure_tee_info_get(&i);
    EXPECT_EQ(i.farrow, 1);
    EXPECT_EQ(i.log_bytes, VESKCOM_LOG_BYTES);
    EXPECT_NE(i.app_region_size, 0u) << "the secure-application region was told";
    const struct {
      uint32_t id, size;
    } want[] = {{TEE_LISTENER_FS, TEE_FS_SHARED_BYTES},
                {TEE_LISTENER_GP, TEE_GP_BUFFER_BYTES},
                {TEE_LISTENER_TIME, TEE_SMALL_SHARED_BYTES},
                {TEE_LISTENER_WAIT, TEE_SMALL_SHARED_BYTES}};
    for (const auto &w : want) {
      const secure_tee_listener_info *l = listener(i, w.id);
      ASSERT_NE(l, nullptr) << std::hex << w.id;
      EXPECT_EQ(l->size, w.size) << std::hex << w.id;
    }
    const std::string con = testsupport::console_text();
    EXPECT_NE(con.find("Failed to load Key Master TA"), std::string::npos) << "no Morvane image: logged, start-up went on";
    // Start-up voted the crypto clocks around its calls and left them off.
    clock_crypto_state c[CLOCK_CRYPTO_CLOCKS];
    clock_crypto_state_get(c);
    for (const auto &k : c) {
      EXPECT_GT(k.enables, 0u) << k.name;
      EXPECT_EQ(k.on, 0u) << k.name;
      EXPECT_EQ(k.enables, k.disables) << k.name;
    }
  });
}

TEST(TeeClientImage, DriverRequestsRefuseUnknownHandlesPoolsAndRanges) {
  teetest::boot([] {
    uint32_t version = 0;
    for (int32_t id : {99, 164})
      EXPECT_EQ(veskcom_request(VESKCOM_REQ_GET_VERSION, id, &version), VESKCOM_E_HANDLE) << id;
    const int32_t h = veskcom_request(VESKCOM_REQ_OPEN_HANDLE, 0, nullptr);
    ASSERT_GE(h, VESKCOM_HANDLE_FIRST);
    EXPECT_EQ(veskcom_request(VESKCOM_REQ_GET_VERSION, h, &version), 0);
    EXPECT_EQ(version, SECURE_TEE_DEFAULT_VERSION);
    EXPECT_EQ(veskcom_request(0x10464, h, &version), VESKCOM_E_INVALID) << "not a request of the driver";

    veskcom_mem_req bad_pool{4096, 4096, 2};
    EXPECT_EQ(veskcom_request(VESKCOM_REQ_MEM_ALLOC, 0, &bad_pool), VESKCOM_E_HANDLE);
    veskcom_mem_req mr{4096, 4096, VESKCOM_POOL_DEFAULT};
    const int32_t mem = veskcom_request(VESKCOM_REQ_MEM_ALLOC, 0, &mr);
    ASSERT_GE(mem, VESKCOM_HANDLE_FIRST);
    EXPECT_EQ(veskcom_request(VESKCOM_REQ_LOAD_APP, mem, nullptr), VESKCOM_E_HANDLE)
        << "a memory object serves only the file read";

    // The file read into a memory object: inside the region it reads, past
    // its end it is refused and nothing is read.
    std::vector<uint8_t> bytes(300);
    for (size_t k = 0; k < bytes.size(); k++) bytes[k] = (uint8_t)k;
    ASSERT_EQ(efs_put("/tee_read.bin", bytes.data(), (uint32_t)bytes.size(), EFS_O_CREAT, 0644), 0);
    const struct {
      uint32_t offset, length;
      int32_t rc;
      uint32_t read;
    } cases[] = {{0, 300, 0, 300}, {3796, 300, 0, 300}, {3797, 300, VESKCOM_E_COPY, 0}, {0xFFFFFF00u, 0x200, VESKCOM_E_COPY, 0}};
    for (const auto &c : cases) {
      const int fd = efs_open("/tee_read.bin", EFS_O_RDONLY, 0);
      ASSERT_GE(fd, 0);
      veskcom_fs_read_req rr{0, fd, c.offset, c.length, 0xAAAA};
      EXPECT_EQ(veskcom_request(VESKCOM_REQ_FS_READ, mem, &rr), c.rc) << c.offset;
      if (c.rc == 0) {
        EXPECT_EQ(rr.bytes_read, c.read) << c.offset;
      }
      efs_close(fd);
    }
    EXPECT_EQ(veskcom_request(VESKCOM_REQ_MEM_FREE, mem, nullptr), 0);
    EXPECT_EQ(veskcom_request(VESKCOM_REQ_MEM_FREE, mem, nullptr), VESKCOM_E_TABLE);

    // App load query: unknown gives 0; a loaded app -806 with its id.
    veskcom_query_req q{};
    std::strcpy(q.app_name, "nosuch");
    EXPECT_EQ(veskcom_request(VESKCOM_REQ_APP_LOAD_QUERY, h, &q), 0);
    {
      Session s;
      const int32_t h2 = veskcom_request(VESKCOM_REQ_OPEN_HANDLE, 0, nullptr);
      veskcom_query_req q2{};
      std::strcpy(q2.app_name, "teetest");
      EXPECT_EQ(veskcom_request(VESKCOM_REQ_APP_LOAD_QUERY, h2, &q2), VESKCOM_E_LOADED);
      EXPECT_NE(q2.app_id, 0u);
      EXPECT_EQ(veskcom_request(VESKCOM_REQ_CLOSE_HANDLE, h2, nullptr), 0);
    }
    EXPECT_EQ(veskcom_request(VESKCOM_REQ_CLOSE_HANDLE, h, nullptr), 0);
    EXPECT_EQ(veskcom_request(VESKCOM_REQ_CLOSE_HANDLE, h, nullptr), VESKCOM_E_TABLE);
  });
}

const secure_tee_app_info *app_named(const secure_tee_info &i, const char *name) {
  for (uint32_t k = 0; k < i.apps; k++)
    if (std::strcmp(i.app[k].name, name) == 0) return &i.app[k];
  return nullptr;
}

// Loading through the driver's own requests: an image read into a memory
// object, the registry counting loads of one app, the last release of a
// client that never unloaded unloading it.
TEST(TeeClientImage, AppLoadsAreCountedAndAnAbandonedClientUnloadsItsApp) {
  teetest::boot([] {
    struct efs_stat st {};
    ASSERT_EQ(efs_stat(teetest::kImage, &st), 0);
    veskcom_mem_req mr{(uint32_t)st.st_size, 4096, VESKCOM_POOL_DEFAULT};
    const int32_t mem = veskcom_request(VESKCOM_REQ_MEM_ALLOC, 0, &mr);
    ASSERT_GE(mem, VESKCOM_HANDLE_FIRST);
    const int fd = efs_open(teetest::kImage, EFS_O_RDONLY, 0);
    veskcom_fs_read_req rr{0, fd, 0, (uint32_t)st.st_size, 0};
    ASSERT_EQ(veskcom_request(VESKCOM_REQ_FS_READ, mem, &rr), 0);
    efs_close(fd);
    ASSERT_EQ(rr.bytes_read, (uint32_t)st.st_size);
    auto load = [&](int32_t h) {
      veskcom_load_req lr{0, (uint32_t)st.st_size, mem, {}, 0x20, 0};
      std::strcpy(lr.app_name, "teetest");
      const int32_t rc = veskcom_request(VESKCOM_REQ_LOAD_APP, h, &lr);
      return rc == 0 ? (int32_t)lr.app_id : rc;
    };
    const int32_t h1 = veskcom_request(VESKCOM_REQ_OPEN_HANDLE, 0, nullptr), h2 = veskcom_request(VESKCOM_REQ_OPEN_HANDLE, 0, nullptr);
    const int32_t id = load(h1);
    ASSERT_GT(id, 0);
    EXPECT_EQ(load(h2), id) << "the registry's app";
    secure_tee_info i{};
    secure_tee_info_get(&i);
    ASSERT_NE(app_named(i, "teetest"), nullptr);
    EXPECT_EQ(app_named(i, "teetest")->refs, 1u) << "one load command reached the trusted OS";
    veskcom_status s{};
    veskcom_status_get(&s);
    EXPECT_EQ(s.apps, 1u);
    // h1 unloads: only counted down, the app stays.
    EXPECT_EQ(veskcom_request(VESKCOM_REQ_UNLOAD_APP, h1, nullptr), 0);
    secure_tee_info_get(&i);
    EXPECT_NE(app_named(i, "teetest"), nullptr);
    EXPECT_EQ(veskcom_request(VESKCOM_REQ_CLOSE_HANDLE, h1, nullptr), 0);
    // h2 is closed without an unload: its last release unloads the app.
    EXPECT_EQ(veskcom_request(VESKCOM_REQ_CLOSE_HANDLE, h2, nullptr), 0);
    secure_tee_info_get(&i);
    EXPECT_EQ(app_named(i, "teetest"), nullptr);
    veskcom_status_get(&s);
    EXPECT_EQ(s.apps, 0u);
    EXPECT_EQ(veskcom_request(VESKCOM_REQ_MEM_FREE, mem, nullptr), 0);
  });
}

TEST(TeeClientImage, InvocationRefusesBadRecordsBeforeSendingAndPassesResultsThrough) {
  teetest::boot([] {
    Session s;
    std::vector<uint8_t> out;
    ASSERT_EQ(s.call(teetest::kEcho, {1, 2, 3}, 16, &out), 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(s.call(teetest::kEcho, {1, 2, 3}, 2, nullptr), TEE_OS_EINVAL) << "the TA's own result";

    // The invoke record of kernel code: the controller's handle id is the
    // proxy's record's first word.
    const int32_t id = *static_cast<int32_t *>(s.svc.context);
    lorn_arg args[16] = {};
    lorn_invoke_req bad_entry{teetest::kNull, 0, 0, 4, args};
    lorn_invoke_req fifteen{teetest::kNull, BROLT_COUNTS(0, 0, 15, 0), 0, sizeof(lorn_arg), args};
    const bool only_good = testsupport::sends_only(1, [&] {
      EXPECT_EQ(lorn_invoke_handler_kernel(LORN_REQ_INVOKE, (uintptr_t)id, (uintptr_t)&bad_entry), LORN_E_REFUSED);
      for (auto &a : args) a.a = (uintptr_t)(intptr_t)LORN_NO_OBJECT;
      EXPECT_EQ(lorn_invoke_handler_kernel(LORN_REQ_INVOKE, (uintptr_t)id, (uintptr_t)&fifteen), 0);
    });
    EXPECT_TRUE(only_good) << "only the good record reached the trusted OS";
    EXPECT_EQ(lorn_invoke_handler_kernel(LORN_REQ_INVOKE, 99, (uintptr_t)&fifteen), LORN_E_REFUSED);
    EXPECT_EQ(lorn_invoke_handler_kernel(0x1047D, 0, 0), LORN_E_REFUSED);

    // A null input buffer of size 0 is an empty entry; with size 1 the
    // message cannot hold it.
    lorn_arg io[2] = {{0, 0}, {0, 0}};
    std::vector<uint8_t> o(8);
    io[1] = {(uintptr_t)o.data(), o.size()};
    lorn_invoke_req echo{teetest::kEcho, BROLT_COUNTS(1, 1, 0, 0), -1, sizeof(lorn_arg), io};
    EXPECT_EQ(lorn_invoke_handler_kernel(LORN_REQ_INVOKE, (uintptr_t)id, (uintptr_t)&echo), 0);
    EXPECT_EQ(echo.result, 0);
    EXPECT_EQ(io[1].b, 0u);
    io[0] = {0, 1};
    EXPECT_EQ(lorn_invoke_handler_kernel(LORN_REQ_INVOKE, (uintptr_t)id, (uintptr_t)&echo), LORN_E_MESSAGE);
    EXPECT_EQ(lorn_invoke_handler_kernel(LORN_REQ_RELEASE, 99, 0), 1);
  });
}

TEST(TeeClientImage, CryptoVotesNestAndOnlyTheOutermostTouchesTheClocks) {
  teetest::boot([] {
    auto core = [] {
      clock_crypto_state c[CLOCK_CRYPTO_CLOCKS];
      clock_crypto_state_get(c);
      for (const auto &k : c)
        if (std::string(k.name) == "gcc_crypto_clk") return k;
      return c[0];
    };
    ASSERT_EQ(crypto_clk_votes(), 0u);
    const clock_crypto_state before = core();
    EXPECT_EQ(crypto_clk_vote(3, 1), -1) << "no level 3";
    EXPECT_EQ(crypto_clk_votes(), 0u);
    // step: {on?, votes after, clock on after, enables added, disables added}
    const struct {
      int on;
      uint32_t votes, clock_on, enables, disables;
    } steps[] = {{1, 1, 1, 1, 0}, {1, 2, 1, 1, 0}, {0, 1, 1, 1, 0}, {0, 0, 0, 1, 1}, {0, 0, 0, 1, 2}};
    for (size_t k = 0; k < std::size(steps); k++) {
      const auto &st = steps[k];
      EXPECT_EQ(crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, st.on), 0) << k;
      const clock_crypto_state now = core();
      EXPECT_EQ(crypto_clk_votes(), st.votes) << k;
      EXPECT_EQ(now.on, st.clock_on) << k;
      EXPECT_EQ(now.enables - before.enables, st.enables) << k;
      EXPECT_EQ(now.disables - before.disables, st.disables) << k << ": a vote off with none active turns them off again";
    }
  });
}

// ---- the listener library --------------------------------------------------------------------
// A listener service of the test's own on a kernel thread: receives with
// rcv_len and answers 16 bytes, until the driver fails.
struct TestListener {
  VESKCom_listener_handle *h = nullptr;
  uint32_t rcv_len = TEE_SMALL_SHARED_BYTES;
  std::atomic<int> last{1};
  std::atomic<int> served{0};
  std::atomic<bool> done{false};
  zelt_thread_t thread = nullptr;
  uint8_t buf[2 * TEE_SMALL_SHARED_BYTES] = {};
  static void main(void *arg) {
    auto *t = static_cast<TestListener *>(arg);
    for (;;) {
      const int rc = VESKCom_rcv_req(t->h, t->buf, t->rcv_len);
      t->last = rc;
      if (rc != 0) break;
      t->served++;
      if (VESKCom_send_resp(t->h, t->buf, 16) != 0) break;
    }
    t->done = true;
  }
  bool start(uint32_t id) {
    if (VESKCom_register_listener(&h, id, TEE_SMALL_SHARED_BYTES) != 0) return false;
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "test_listener");
    zelt_thread_attr_set_priority(&a, 175);
    zelt_thread_attr_set_stack_size(&a, 8192);
    return zelt_thread_create(&thread, &a, main, this) == 0;
  }
};

uint32_t clock_enables() {
  clock_crypto_state c[CLOCK_CRYPTO_CLOCKS];
  clock_crypto_state_get(c);
  return c[0].enables;
}

TEST(TeeClientImage, ListenerLibraryRegistersOnceVotesForTheCryptoListenerAndAbortsOnUnregister) {
  teetest::boot([] {
    Session s;
    static TestListener crypto;
    ASSERT_TRUE(crypto.start(0x2000));
    VESKCom_listener_handle *again = nullptr;
    EXPECT_EQ(VESKCom_register_listener(&again, 0x2000, TEE_SMALL_SHARED_BYTES), -2);
    EXPECT_EQ(again, nullptr);
    uint8_t big[TEE_SMALL_SHARED_BYTES + 1] = {};
    EXPECT_EQ(VESKCom_send_resp(crypto.h, big, sizeof big), -1) << "longer than the shared buffer";

    // Each invocation votes the crypto clocks on once; the response vote
    // of listener 0x2000 nests inside it and touches no clock.
    std::vector<uint8_t> req(16, 5), resp;
    std::vector<uint8_t> fs_req(TEE_FS_BUFFER_BYTES, 0);
    put32(fs_req, 0, 0x21C);
    const struct {
      uint32_t id;
      const std::vector<uint8_t> *req;
      uint32_t votes;
    } cases[] = {{0x2000, &req, 1}, {TEE_LISTENER_FS, &fs_req, 1}};
    for (const auto &c : cases) {
      const uint32_t before = clock_enables();
      EXPECT_EQ(s.listener(c.id, *c.req, 16, &resp), 0) << std::hex << c.id;
      EXPECT_EQ(clock_enables() - before, c.votes) << std::hex << c.id;
    }
    EXPECT_EQ(crypto.served.load(), 1);

    // Unregistered while its service waits in receive: the receive ends.
    EXPECT_EQ(VESKCom_unregister_listener(crypto.h), 0);
    EXPECT_TRUE(eventually([] { return crypto.done.load(); }));
    EXPECT_EQ(crypto.last.load(), VESKCOM_E_ABORTED);

    // A receive longer than the shared buffer copies nothing; the service
    // gives up and the waiting call is answered -1, ending in an error.
    static TestListener greedy;
    greedy.rcv_len = sizeof greedy.buf;
    ASSERT_TRUE(greedy.start(0x3000));
    std::memset(greedy.buf, 0xEE, sizeof greedy.buf);
    static std::atomic<int> unregistered{1};
    struct Closer {
      static void main(void *) {
        while (!greedy.done.load()) zelt_sleep(1);
        unregistered = VESKCom_unregister_listener(greedy.h);
      }
    };
    zelt_thread_t closer = nullptr;
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "test_closer");
    zelt_thread_attr_set_priority(&a, 175);
    zelt_thread_attr_set_stack_size(&a, 8192);
    ASSERT_EQ(zelt_thread_create(&closer, &a, Closer::main, nullptr), 0);
    EXPECT_NE(s.listener(0x3000, req, 16, &resp), 0);
    EXPECT_EQ(greedy.last.load(), VESKCOM_E_ALLOC);
    EXPECT_EQ(greedy.buf[0], 0xEE) << "nothing was copied";
    EXPECT_TRUE(eventually([] { return unregistered.load() == 0; }));
    veskcom_status st{};
    veskcom_status_get(&st);
    EXPECT_EQ(st.blocked, 0);
    std::vector<uint8_t> out;
    EXPECT_EQ(s.call(teetest::kEcho, {4}, 4, &out), 0) << "the application goes on";
  });
}

// A listener service that holds each request until released, answering
// 0xA0, 0xA1, ... in its first byte.
struct Slow {
  static inline VESKCom_listener_handle *h = nullptr;
  static inline std::atomic<int> received{0}, answered{0};
  static inline std::atomic<bool> release{false};
  static void main(void *) {
    static uint8_t buf[TEE_SMALL_SHARED_BYTES];
    while (VESKCom_rcv_req(h, buf, sizeof buf) == 0) {
      received++;
      while (!release.load()) zelt_sleep(1);
      buf[0] = (uint8_t)(0xA0 + answered.load());
      answered++;
      if (VESKCom_send_resp(h, buf, 16) != 0) break;
    }
  }
};

// Two applications need one listener at once: the second is blocked in the
// trusted OS until the first one's response went back, then continues and
// is served in turn.
TEST(TeeClientImage, SecondCallerOfABusyListenerIsBlockedThenContinues) {
  teetest::boot([] {
    static Session *a = nullptr;
    Session sa, sb(teetest::kOtherImage, teetest::kOtherClass);
    a = &sa;
    static std::atomic<int> a_rc{1};
    static std::vector<uint8_t> a_resp;
    ASSERT_EQ(VESKCom_register_listener(&Slow::h, 0x2000, TEE_SMALL_SHARED_BYTES), 0);
    auto spawn = [](const char *name, void (*fn)(void *)) {
      zelt_thread_t t = nullptr;
      zelt_thread_attr_t at;
      zelt_thread_attr_init(&at);
      zelt_thread_attr_set_name(&at, name);
      zelt_thread_attr_set_priority(&at, 175);
      zelt_thread_attr_set_stack_size(&at, 16384);
      return zelt_thread_create(&t, &at, fn, nullptr) == 0;
    };
    ASSERT_TRUE(spawn("slow_listener", Slow::main));
    ASSERT_TRUE(spawn("first_caller", [](void *) {
      std::vector<uint8_t> req(16, 1);
      a_rc = a->listener(0x2000, req, 16, &a_resp);
    }));
    ASSERT_TRUE(eventually([] { return Slow::received.load() == 1; })) << "the first request is in the listener";
    // Released once the second call waits in the trusted OS as well.
    ASSERT_TRUE(spawn("releaser", [](void *) {
      for (;;) {
        secure_tee_info i{};
        secure_tee_info_get(&i);
        if (i.blocked >= 2) break;
        zelt_sleep(1);
      }
      Slow::release = true;
    }));
    std::vector<uint8_t> req(16, 2), resp;
    EXPECT_EQ(sb.listener(0x2000, req, 16, &resp), 0);
    ASSERT_TRUE(eventually([] { return a_rc.load() != 1; }));
    EXPECT_EQ(a_rc.load(), 0);
    ASSERT_FALSE(a_resp.empty());
    EXPECT_EQ(a_resp[0], 0xA0) << "the first caller was served first";
    ASSERT_FALSE(resp.empty());
    EXPECT_EQ(resp[0], 0xA1);
    EXPECT_EQ(Slow::received.load(), 2);
    veskcom_status st{};
    veskcom_status_get(&st);
    EXPECT_EQ(st.blocked, 0);
    EXPECT_EQ(VESKCom_unregister_listener(Slow::h), 0);
  });
}

// ---- the file listener (10) ---------------------------------------------------------------
struct Fs {
  Session &s;
  std::vector<uint8_t> resp;
  int32_t rc = 0;
  // One request; the i32 at result_at of the response.
  int32_t req(std::vector<uint8_t> r, size_t result_at = 4, size_t cap = TEE_FS_SHARED_BYTES) {
    r.resize(TEE_FS_BUFFER_BYTES);
    rc = s.listener(TEE_LISTENER_FS, r, cap, &resp);
    EXPECT_EQ(rc, 0);
    return resp.size() >= result_at + 4 ? (int32_t)get32(resp, result_at) : INT32_MIN;
  }
  static std::vector<uint8_t> cmd(uint32_t id) {
    std::vector<uint8_t> v;
    put32(v, 0, id);
    return v;
  }
  static std::vector<uint8_t> path(uint32_t id, const std::string &p, uint32_t word = 0) {
    std::vector<uint8_t> v = cmd(id);
    put_path(v, 4, p);
    put32(v, 260, word);
    return v;
  }
  static std::vector<uint8_t> fd(uint32_t id, int32_t fd, uint32_t w1 = 0, uint32_t w2 = 0) {
    std::vector<uint8_t> v = cmd(id);
    put32(v, 4, (uint32_t)fd);
    put32(v, 8, w1);
    put32(v, 12, w2);
    return v;
  }
};

TEST(TeeClientImage, FileListenerServesTheTrustedSideFileCalls) {
  teetest::boot([] {
    Session s;
    Fs fs{s};
    // Open with create three folders deep makes each missing folder.
    const int32_t fd = fs.req(Fs::path(0x202, "/tee/a/b/c/obj", 0x40 | 0x2));
    ASSERT_GE(fd, 0);
    struct efs_stat st {};
    EXPECT_EQ(efs_stat("/tee/a/b/c", &st), 0);
    std::vector<uint8_t> w = Fs::fd(0x208, fd);
    w.resize(TEE_FS_BUFFER_BYTES);
    for (uint32_t k = 0; k < 9000 && 8 + k < 8008; k++) w[8 + k] = (uint8_t)(k * 7);
    put32(w, 8008, 8000);
    EXPECT_EQ(fs.req(w), 8000);
    EXPECT_EQ(fs.req(Fs::fd(0x20A, fd, 0, 3)), -1) << "whence 3";
    EXPECT_EQ(fs.req(Fs::fd(0x20A, fd, 0, 0)), 0);
    EXPECT_EQ(fs.req(Fs::fd(0x207, fd, 9000), 4 + 8000), 8000) << "a read gives at most 8000";
    EXPECT_EQ(fs.resp[4 + 7999], (uint8_t)(7999 * 7));
    EXPECT_EQ(fs.req(Fs::fd(0x209, fd)), 0);
    EXPECT_EQ(efs_stat("/tee/a/b/c/obj", &st), 0);
    EXPECT_EQ(st.st_size, 8000u) << "what the trusted side wrote is in the flash file";

    // lstat: mode at 20, size at 48, result at 100.
    EXPECT_EQ(fs.req(Fs::path(0x20F, "/tee/a/b/c/obj"), 100), 0);
    EXPECT_EQ(get32(fs.resp, 48), 8000u);
    EXPECT_EQ(get32(fs.resp, 20) & 0xF000, 0x8000u);

    // The folder listed: one entry, then the end.
    const int32_t dh_rc = fs.req(Fs::path(0x219, "/tee/a/b/c"), 8);
    EXPECT_EQ(dh_rc, 0);
    const uint32_t dh = get32(fs.resp, 4);
    ASSERT_NE(dh, 0u);
    std::vector<std::string> names;
    for (int k = 0; k < 5; k++) {
      EXPECT_EQ(fs.req(Fs::fd(0x21A, (int32_t)dh), 279), 0);
      if (get32(fs.resp, 4) != 1) break;
      names.emplace_back(reinterpret_cast<const char *>(fs.resp.data() + 23));
    }
    std::erase_if(names, [](const std::string &n) { return n == "." || n == ".."; });
    EXPECT_EQ(names, std::vector<std::string>{"obj"});
    EXPECT_EQ(fs.req(Fs::fd(0x21B, (int32_t)dh, 0)), 0);
    EXPECT_EQ(fs.req(Fs::fd(0x21B, 0, 0)), -2);

    // The last error stays until the next failing request.
    EXPECT_EQ(fs.req(Fs::path(0x202, "/tee/none/here", 0)), -1);
    const int32_t err = fs.req(Fs::cmd(0x21C));
    EXPECT_NE(err, 0);
    EXPECT_EQ(fs.req(Fs::path(0x211, "/tee/a")), 0);
    EXPECT_EQ(fs.req(Fs::cmd(0x21C)), err);

    // Requests not served, and an unknown one.
    for (uint32_t c : {0x203u, 0x204u, 0x205u, 0x212u, 0x216u, 0x215u, 0x300u}) EXPECT_EQ(fs.req(Fs::cmd(c)), -1) << std::hex << c;
    EXPECT_EQ(fs.req(Fs::path(0x20C, "/tee/a/b/c/obj")), -1) << "unlink is not served";
    EXPECT_EQ(efs_stat("/tee/a/b/c/obj", &st), 0);

    // rename, then the folder removed with all below it.
    EXPECT_EQ(fs.req(Fs::path(0x210, "/tee/x/y")), 0);
    std::vector<uint8_t> rn = Fs::path(0x217, "/tee/a/b/c/obj");
    put_path(rn, 260, "/tee/x/y/obj2");
    EXPECT_EQ(fs.req(rn), 0);
    EXPECT_EQ(efs_stat("/tee/x/y/obj2", &st), 0);
    EXPECT_EQ(fs.req(Fs::path(0x213, "/tee/x")), 0);
    EXPECT_NE(efs_stat("/tee/x", &st), 0);
    EXPECT_EQ(fs.req(Fs::path(0x20D, "/tee/a")), 0);
    EXPECT_NE(efs_stat("/tee/a", &st), 0);
    // A path field without its terminator is refused.
    std::vector<uint8_t> unterminated = Fs::cmd(0x211);
    unterminated.resize(TEE_FS_BUFFER_BYTES, 'a');
    EXPECT_EQ(fs.req(unterminated), -1);
  });
}

TEST(TeeClientImage, FileListenerOwnerAndModeAreRecordedNeverRunOnTheHost) {
  teetest::boot([] {
    Session s;
    Fs fs{s};
    ASSERT_GE(fs.req(Fs::path(0x206, "/tee_own", 0x1A4)), 0);
    auto chown = [](const std::string &path, const std::string &anchor, const std::string &owner,
                    const std::string &mode, uint32_t depth) {
      std::vector<uint8_t> v = Fs::cmd(0x214);
      size_t at = 4;
      for (const std::string *f : {&path, &anchor, &owner, &mode}) {
        put_path(v, at, *f);
        put32(v, at + 256, (uint32_t)f->size());
        at += 260;
      }
      put32(v, at, depth);
      return v;
    };
    EXPECT_EQ(fs.req(chown("/tee_own", "/tee_own", "system:system", "0600", 0)), 0);
    struct efs_stat st {};
    ASSERT_EQ(efs_stat("/tee_own", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the mode reached the flash file";
    const struct {
      const char *path, *anchor, *owner, *mode;
      uint32_t depth;
    } bad[] = {{"/tee_own", "/nothere", "a", "0600", 0}, {"/tee_own", "/tee_own", "", "0600", 0},
               {"/tee_own", "/tee_own", "a", "0600", 65}, {"/tee_own", "/tee_own", "a\"; rm -rf /; \"", "0600", 0}};
    const uint32_t lines = hw_semihost_count();
    for (const auto &b : bad) EXPECT_EQ(fs.req(chown(b.path, b.anchor, b.owner, b.mode, b.depth)), -1) << b.owner;
    EXPECT_EQ(hw_semihost_count(), lines) << "no refused line reached the host interface";
    std::string kept(hw_semihost_lines(nullptr, 0) + 1, '\0');
    hw_semihost_lines(kept.data(), kept.size());
    EXPECT_NE(kept.find("chown \"system:system\" \"/tee_own\""), std::string::npos) << kept;
    EXPECT_NE(kept.find("chmod \"0600\" \"/tee_own\""), std::string::npos) << kept;
  });
}

// The end command stops the file service; the listener goes with it, so a
// later request is answered (-1 to the trusted OS) instead of waiting for a
// service that is gone.
TEST(TeeClientImage, FileListenerEndsOnItsEndCommandAndLaterRequestsAreGivenUp) {
  teetest::boot([] {
    Session s;
    Fs fs{s};
    EXPECT_EQ(fs.req(Fs::cmd(0x21D)), 0);
    EXPECT_TRUE(eventually([] {
      secure_tee_info i{};
      secure_tee_info_get(&i);
      return listener(i, TEE_LISTENER_FS) == nullptr;
    })) << "listener 10 unregistered";
    std::vector<uint8_t> r = Fs::cmd(0x21C), resp;
    r.resize(TEE_FS_BUFFER_BYTES);
    EXPECT_EQ(s.listener(TEE_LISTENER_FS, r, 16, &resp), VESKCOM_E_INVALID);
    EXPECT_EQ(fs_close(), 0) << "the service's close finds it ended";
    std::vector<uint8_t> out;
    EXPECT_EQ(s.call(teetest::kEcho, {1}, 4, &out), 0);
  });
}

// ---- the GP-storage listener (0x7000) -------------------------------------------------------------
std::vector<uint8_t> gp_rw(uint32_t op, const std::string &name, uint32_t offset, uint32_t count, uint32_t backup,
                           const std::vector<uint8_t> &data = {}) {
  std::vector<uint8_t> v;
  put32(v, 0, op);
  put_path(v, 4, name);
  put32(v, 260, offset);
  put32(v, 264, count);
  put32(v, 268, backup);
  v.resize(TEE_GP_BUFFER_BYTES);
  if (!data.empty()) std::memcpy(v.data() + 272, data.data(), data.size());
  return v;
}

TEST(TeeClientImage, GpStorageListenerReadsWritesWithBackupRemovesAndRenames) {
  teetest::boot([] {
    Session s;
    std::vector<uint8_t> resp;
    auto req = [&](const std::vector<uint8_t> &r) {
      EXPECT_EQ(s.listener(TEE_LISTENER_GP, r, TEE_GP_BUFFER_BYTES, &resp), 0);
      return (int32_t)get32(resp, 4);
    };
    const std::vector<uint8_t> first(10000, 'a');
    // A write to a new file with the backup flag makes no copy; its count
    // is bounded by 8192.
    EXPECT_EQ(req(gp_rw(1, "/gp/obj", 0, 10000, 1, first)), 0);
    EXPECT_EQ(get32(resp, 8), 8192u);
    struct efs_stat st {};
    EXPECT_NE(efs_stat("/gp/obj.bak", &st), 0);
    EXPECT_EQ(req(gp_rw(1, "/gp/obj", 4, 3, 1, {'x', 'y', 'z'})), 0);
    ASSERT_EQ(efs_stat("/gp/obj.bak", &st), 0) << "the earlier content was kept";
    EXPECT_EQ(st.st_size, 8192u);
    EXPECT_EQ(req(gp_rw(0, "/gp/obj", 0, 10000, 0)), 0);
    EXPECT_EQ(get32(resp, 8), 8192u) << "a read gives at most 8192";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(resp.data() + 12), 8), "aaaaxyza");
    EXPECT_GT(req(gp_rw(0, "/gp/none", 0, 10, 0)), 0) << "the service's last error";
    EXPECT_EQ(get32(resp, 8), 0u);
    EXPECT_EQ(req(gp_rw(0, "/gp/obj", 20000, 10, 0)), 0) << "a read past the end reads nothing";
    EXPECT_EQ(get32(resp, 8), 0u);

    std::vector<uint8_t> rn;
    put32(rn, 0, 3);
    put_path(rn, 4, "/gp/obj");
    put_path(rn, 260, "/gp/obj2");
    rn.resize(TEE_GP_BUFFER_BYTES);
    EXPECT_EQ(req(rn), 0);
    EXPECT_EQ(efs_stat("/gp/obj2", &st), 0);
    std::vector<uint8_t> rm;
    put32(rm, 0, 2);
    put_path(rm, 4, "/gp/obj2");
    rm.resize(TEE_GP_BUFFER_BYTES);
    EXPECT_EQ(req(rm), 0);
    EXPECT_NE(efs_stat("/gp/obj2", &st), 0);
    std::vector<uint8_t> unknown;
    put32(unknown, 0, 4);
    unknown.resize(TEE_GP_BUFFER_BYTES);
    EXPECT_EQ(req(unknown), -1);
  });
}

// ---- time (11), wait (0x1100), an unknown listener, the log ---------------------------------------------
TEST(TeeClientImage, TimeAndWaitListenersAnswerFromTheKernel) {
  teetest::boot([] {
    Session s;
    std::vector<uint8_t> req, resp;
    put32(req, 0, 0x302);
    ASSERT_EQ(s.listener(TEE_LISTENER_TIME, req, 64, &resp), 0);
    const time_t host = time(nullptr);
    EXPECT_LE(std::llabs((long long)host - (long long)get32(resp, 4)), 2) << "UTC within 2 s of the host";
    EXPECT_LT(get32(resp, 8), 1000u) << "milliseconds";
    put32(req, 0, 0x303);
    ASSERT_EQ(s.listener(TEE_LISTENER_TIME, req, 64, &resp), 0);
    const time_t at = time(nullptr);
    struct tm tm {};
    gmtime_r(&at, &tm);
    if (tm.tm_hour != 23 || tm.tm_min != 59) {  // not across midnight
      EXPECT_EQ(get32(resp, 16), (uint32_t)tm.tm_mday);
      EXPECT_EQ(get32(resp, 20), (uint32_t)tm.tm_mon);
      EXPECT_EQ(get32(resp, 24), (uint32_t)tm.tm_year);
      EXPECT_EQ(get32(resp, 28), (uint32_t)tm.tm_wday);
      EXPECT_EQ(get32(resp, 32), (uint32_t)tm.tm_yday);
    }
    for (uint32_t c : {0x304u, 0x306u}) {
      put32(req, 0, c);
      ASSERT_EQ(s.listener(TEE_LISTENER_TIME, req, 64, &resp), 0);
      EXPECT_EQ(get32(resp, 4), 0u) << std::hex << c;
    }

    std::vector<uint8_t> wait;
    put32(wait, 0, 77);
    put32(wait, 4, 100);
    wait.push_back(1);
    const uint64_t t0 = time_get_ms();
    ASSERT_EQ(s.listener(TEE_LISTENER_WAIT, wait, 8, &resp), 0);
    EXPECT_GE(time_get_ms() - t0, 100u);
    EXPECT_EQ(get32(resp, 0), 77u);
    EXPECT_EQ(get32(resp, 4), 0u);
  });
}

// The secure side measures a wait on the counter and stops an application
// whose wait came back short, so a wait asked in the middle of a kernel
// tick still lasts the whole time on the counter.
TEST(TeeClientImage, WaitStartedBetweenTicksLastsTheWholeTime) {
  testsupport::InProcessImageOptions opt;
  opt.tee_images = TEST_TEE_IMAGES_DIR;
  opt.virtual_time = false;  // the kernel tick keeps its rhythm while threads run
  ASSERT_EQ(testsupport::run_in_process_image([] {
    Session s;
    constexpr uint32_t kWaitMs = 30;
    for (uint32_t phase_ms : {1u, 4u, 7u}) {
      zelt_sleep(1);  // at a tick
      busywait_us(phase_ms * 1000);
      std::vector<uint8_t> wait, resp;
      put32(wait, 0, 5);
      put32(wait, 4, kWaitMs);
      wait.push_back(1);
      const uint64_t t0 = zelt_timetick_get();
      ASSERT_EQ(s.listener(TEE_LISTENER_WAIT, wait, 8, &resp), 0);
      const uint64_t took = zelt_timetick_get() - t0;
      EXPECT_GE(took, hw::ms_to_ticks(kWaitMs)) << phase_ms << " ms into a tick: " << took << " counter ticks";
      EXPECT_EQ(get32(resp, 0), 5u);
    }
  }, opt), 0);
}

TEST(TeeClientImage, RequestForAListenerNobodyRegisteredIsGivenUpAndTheImageGoesOn) {
  teetest::boot([] {
    Session s;
    std::vector<uint8_t> req(16, 1), resp;
    EXPECT_EQ(s.listener(0x4242, req, 16, &resp), VESKCOM_E_INVALID);
    veskcom_status st{};
    veskcom_status_get(&st);
    EXPECT_EQ(st.blocked, 0);
    std::vector<uint8_t> out;
    EXPECT_EQ(s.call(teetest::kEcho, {9}, 4, &out), 0) << "the application and the driver go on";
    EXPECT_EQ(out, std::vector<uint8_t>{9});
  });
}

TEST(TeeClientImage, TrustedLogLinesReachDiagnosticsCutAt99Characters) {
  teetest::boot([] {
    Session s;
    std::string line;
    for (int k = 0; k < 250; k++) line += (char)('A' + k % 26);
    const uint32_t before = lorn_log_messages();
    auto log = [&](const std::string &text) {
      BroltArg a[1] = {};
      a[0].b = BroltBuf{const_cast<char *>(text.data()), text.size()};
      return s.svc.invoke(s.svc.context, teetest::kLog, a, BROLT_COUNTS(1, 0, 0, 0));
    };
    ASSERT_EQ(log(line), 0);
    ASSERT_EQ(log("a\r\nb"), 0);
    ASSERT_TRUE(eventually([&] { return lorn_log_messages() >= before + 5; })) << lorn_log_messages() - before;
    const std::string con = testsupport::console_text();
    const std::vector<std::string> want = {line.substr(0, 99), line.substr(99, 99), line.substr(198), "a", "b"};
    size_t at = 0;
    for (const std::string &w : want) {
      const std::string needle = "lorn_log.cpp:";
      size_t p = at;
      bool found = false;
      while ((p = con.find(needle, p)) != std::string::npos) {
        const size_t sp = con.find(' ', p);
        const size_t eol = con.find('\n', p);
        if (sp != std::string::npos && eol != std::string::npos && con.compare(sp + 1, eol - sp - 1, w) == 0) {
          found = true;
          at = eol;
          break;
        }
        p = eol == std::string::npos ? con.size() : eol;
      }
      EXPECT_TRUE(found) << w.size() << " characters: " << w;
    }
  });
}

// The writer lapping the reader, the writer standing at the ring's last
// byte: the reader sends the 4095 bytes that survive, once.
TEST(TeeClientImage, LappedLogIsReadFromTheOldestSurvivingByteOnce) {
  teetest::boot([] {
    uint8_t *log = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(veskcom_log_buffer(nullptr, &len, &log), 0);
    ASSERT_TRUE(eventually([&] {
      const uint32_t n = lorn_log_messages();
      lorn_log_kick();
      zelt_sleep(2);
      return lorn_log_messages() == n;
    })) << "the start-up lines are read";
    const uint16_t wrap = (uint16_t)(log[0] | log[1] << 8);
    // Lines of 50 characters across the whole ring, as if written twice
    // over since the last pass.
    for (uint32_t k = 0; k < LORN_LOG_RING_BYTES; k++) log[4 + k] = (k % 51 == 50) ? '\n' : 'x';
    const uint16_t w = (uint16_t)(wrap + 2), o = LORN_LOG_RING_BYTES - 1;
    log[0] = (uint8_t)w;
    log[1] = (uint8_t)(w >> 8);
    log[2] = (uint8_t)o;
    log[3] = (uint8_t)(o >> 8);
    const uint32_t before = lorn_log_messages();
    lorn_log_kick();
    // 4095 bytes: 80 lines and the 15 characters of a line begun.
    ASSERT_TRUE(eventually([&] { return lorn_log_messages() >= before + 81; }));
    lorn_log_kick();
    zelt_sleep(20);
    EXPECT_EQ(lorn_log_messages(), before + 81) << "nothing read twice";
  });
}

TEST(TeeClientImage, DerivedKeysAreStablePerApplicationAndDifferBetweenApplications) {
  teetest::boot([] {
    std::vector<uint8_t> a1, a2, b1;
    const std::vector<uint8_t> label = {'k', 'e', 'y'};
    {
      Session s;
      ASSERT_EQ(s.call(teetest::kKdf, label, 32, &a1), 0);
      ASSERT_EQ(s.call(teetest::kKdf, label, 32, &a2), 0);
    }
    {
      Session o(teetest::kOtherImage, teetest::kOtherClass);
      ASSERT_EQ(o.call(teetest::kKdf, label, 32, &b1), 0);
    }
    EXPECT_EQ(a1.size(), 32u);
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, b1);
  });
}

}  // namespace
