// The trusted-environment client in the booted image, driven from kernel
// code against the trusted OS stand-in with the test images: what start-up
// leaves, the driver's refusals, object invocation, and the listener
// services a trusted application calls back (file, GP storage, time, wait),
// each request going out through the test application's listener call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efs.h"
#include "hw/hw.h"
#include "hw/semihost.h"
#include "image_console.h"
#include "lorn_invoke.h"
#include "lorn_log.h"
#include "secure/secure_tee.h"
#include "sys_reset_dal.h"
#include "tee_listeners.h"
#include "tee_test_util.h"
#include "time_genoff.h"
#include "veskcom.h"
#include "zelt.h"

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
    const uint32_t before = lorn_invoke_count();
    lorn_arg args[16] = {};
    lorn_invoke_req bad_entry{teetest::kNull, 0, 0, 4, args};
    EXPECT_EQ(lorn_invoke_handler_kernel(LORN_REQ_INVOKE, (uintptr_t)id, (uintptr_t)&bad_entry), LORN_E_REFUSED);
    for (auto &a : args) a.a = (uintptr_t)(intptr_t)LORN_NO_OBJECT;
    lorn_invoke_req fifteen{teetest::kNull, BROLT_COUNTS(0, 0, 15, 0), 0, sizeof(lorn_arg), args};
    EXPECT_EQ(lorn_invoke_handler_kernel(LORN_REQ_INVOKE, (uintptr_t)id, (uintptr_t)&fifteen), 0);
    EXPECT_EQ(lorn_invoke_count(), before + 1) << "only the good record reached the trusted OS";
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
    const uint64_t now_s = (time_get_ms() + 315964800000ull) / 1000;
    EXPECT_LE((int64_t)now_s - (int64_t)get32(resp, 4), 2);
    EXPECT_GE((int64_t)now_s - (int64_t)get32(resp, 4), -2);
    put32(req, 0, 0x303);
    ASSERT_EQ(s.listener(TEE_LISTENER_TIME, req, 64, &resp), 0);
    EXPECT_LT(get32(resp, 20), 12u) << "month 0..11";
    EXPECT_GE(get32(resp, 24), 126u) << "years since 1900";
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
