// The platform location API's clients in the booted image, as a firmware
// client (a kernel thread) uses them, over the whole engine and the modem
// stand-in: the client table and its free ids, the refusals of each body,
// the user buffer's alignment, a tracking session whose fixes reach
// callback 4, a single shot answered through callback 7, and the
// module-request ids that answer without an engine; a module's callback
// registrations, which its clients give back.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "efs.h"
#include "host_wait.h"
#include "plix.h"
#include "plix_loc.h"
#include "services_fixture.h"
#include "tiny_module.h"

namespace {

using svctest::control;

// What the stand-in sends arrives on the host's clock: the waits for it
// are bounded there (host_wait), not in virtual time.
std::atomic<int> g_fixes{0}, g_shots{0};
plix_Loc_Location g_last{};
std::atomic<uint32_t> g_shot_error{0xFF};
std::atomic<uint32_t> g_fix_client{0};

void none(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {}
void on_fix(uintptr_t id, uintptr_t rec, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  std::memcpy(&g_last, reinterpret_cast<const void *>(rec), sizeof g_last);
  g_fix_client = (uint32_t)id;
  g_fixes++;
}
void on_shot(uintptr_t, uintptr_t rec, uintptr_t error, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  std::memcpy(&g_last, reinterpret_cast<const void *>(rec), sizeof g_last);
  g_shot_error = (uint32_t)error;
  g_shots++;
}

plix_loc_kcallbacks_t callbacks(bool tracking, bool single) {
  plix_loc_kcallbacks_t cb{};
  cb.size = sizeof(plix_loc_callbacks_t);
  cb.cb[0] = cb.cb[1] = cb.cb[2] = none;
  if (tracking) cb.cb[PLIX_LOC_CB_TRACKING - 1] = on_fix;
  if (single) cb.cb[PLIX_LOC_CB_SINGLE_SHOT - 1] = on_shot;
  return cb;
}

int32_t request(uint32_t id, uintptr_t p0 = 0, uintptr_t p1 = 0, uintptr_t a0 = 0) {
  return plix_loc_request_handler(id, p0, p1, a0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

TEST(PlixLoc, ClientTableAndRefusals) {
  svctest::in_image([] {
    // Missing mandatory callbacks: 2, nothing made.
    plix_loc_kcallbacks_t cb = callbacks(false, false);
    cb.cb[1] = nullptr;
    uint32_t id = 0;
    EXPECT_EQ(plix_Loc_Init(&id, &cb), PLIX_LOC_ERR_CALLBACK_MISSING);
    EXPECT_EQ(plix_Loc_Init(nullptr, &cb), PLIX_LOC_ERR_INVALID_PARAM);
    EXPECT_EQ(plix_loc_client_count(), 0u);

    // Ids: 1, 2; a released id is taken again before the counter moves on.
    cb = callbacks(false, false);
    uint32_t a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(plix_Loc_Init(&a, &cb), PLIX_LOC_OK);
    ASSERT_EQ(plix_Loc_Init(&b, &cb), PLIX_LOC_OK);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(plix_Loc_Deinit(a), PLIX_LOC_OK);
    EXPECT_EQ(plix_Loc_Deinit(a), PLIX_LOC_ERR_UNKNOWN_ID);
    ASSERT_EQ(plix_Loc_Init(&c, &cb), PLIX_LOC_OK);
    ASSERT_EQ(plix_Loc_Init(&d, &cb), PLIX_LOC_OK);
    EXPECT_EQ(c, 1u);
    EXPECT_EQ(d, 3u);

    // Refusals of the bodies, each before the engine is asked.
    plix_Loc_Tracking_Options opt{sizeof opt, 1000, 0, 0, {}};
    uint32_t session = 0xAAAA;
    EXPECT_EQ(plix_Loc_Start_Tracking(99, &opt, &session), PLIX_LOC_ERR_UNKNOWN_ID);
    EXPECT_EQ(plix_Loc_Start_Tracking(c, &opt, &session), PLIX_LOC_ERR_CALLBACK_MISSING);
    EXPECT_EQ(plix_Loc_Start_Tracking(c, nullptr, &session), PLIX_LOC_ERR_INVALID_PARAM);
    EXPECT_EQ(plix_Loc_Get_Single_Shot(c, 3, &session), PLIX_LOC_ERR_INVALID_PARAM);
    EXPECT_EQ(plix_Loc_Get_Single_Shot(c, 1, &session), PLIX_LOC_ERR_CALLBACK_MISSING);
    EXPECT_EQ(plix_Loc_Stop_Tracking(c, 1), PLIX_LOC_ERR_NO_USER_BUFFER);
    EXPECT_EQ(session, 0xAAAAu);
    opt.selector = 4;
    uint32_t t = 0;
    cb = callbacks(true, true);
    ASSERT_EQ(plix_Loc_Init(&t, &cb), PLIX_LOC_OK);
    EXPECT_EQ(plix_Loc_Start_Tracking(t, &opt, &session), PLIX_LOC_ERR_INVALID_PARAM);
    opt.selector = 0;
    EXPECT_EQ(plix_Loc_Start_Tracking(t, &opt, &session), PLIX_LOC_ERR_NO_USER_BUFFER);

    // The user buffer is kept from the next multiple of 4: a buffer 2 past
    // one loses its first 2 bytes; nothing at all or 0 bytes is refused.
    alignas(4) static uint8_t buf[64];
    EXPECT_EQ(plix_Loc_Set_User_Buffer(t, nullptr, 10), PLIX_LOC_ERR_INVALID_PARAM);
    EXPECT_EQ(plix_Loc_Set_User_Buffer(t, buf, 0), PLIX_LOC_ERR_INVALID_PARAM);
    EXPECT_EQ(plix_Loc_Set_User_Buffer(99, buf, 10), PLIX_LOC_ERR_UNKNOWN_ID);
    EXPECT_EQ(plix_Loc_Set_User_Buffer(t, buf + 2, 62), PLIX_LOC_OK);

    for (uint32_t k : {b, c, d, t}) EXPECT_EQ(plix_Loc_Deinit(k), PLIX_LOC_OK);
    EXPECT_EQ(plix_loc_client_count(), 0u);
  });
}

TEST(PlixLoc, RequestIdsWithoutEngine) {
  svctest::in_image([] {
    // Whatever the arguments: 9 for the three unsupported ids, 1 beyond the
    // family's last request.
    for (uint32_t id : {0x1000Bu, 0x1000Cu, 0x1000Du}) EXPECT_EQ(request(id, 1, 2, 3), PLIX_LOC_ERR_NO_ENGINE) << id;
    for (uint32_t id = 0x1001A; id <= PLIX_LOC_REQ_LAST; id++) EXPECT_EQ(request(id, 1), PLIX_LOC_ERR_GENERAL) << id;
    // A kernel caller of Init is no module: 1. Null options: 3 before
    // anything else.
    plix_loc_callbacks_t table{48, {1, 2, 3}};
    uint32_t id = 0;
    EXPECT_EQ(request(PLIX_LOC_REQ_INIT, reinterpret_cast<uintptr_t>(&id), reinterpret_cast<uintptr_t>(&table)),
              PLIX_LOC_ERR_GENERAL);
    EXPECT_EQ(request(PLIX_LOC_REQ_SINGLE_SHOT_OPTIONS, 1, 0, 0), PLIX_LOC_ERR_INVALID_PARAM);
    EXPECT_EQ(request(PLIX_LOC_REQ_SET_USER_BUFFER, 1, 0, 8), PLIX_LOC_ERR_INVALID_PARAM);
    // More geofences than a request may carry: 3, nothing formed from n.
    uintptr_t ids = 0;
    EXPECT_EQ(plix_loc_request_handler(PLIX_LOC_REQ_ADD_GEOFENCES, 1, ~uintptr_t(0) / 8, 8, 8,
                                       reinterpret_cast<uintptr_t>(&ids), 0, 0, 0, 0, 0, 0, 0),
              PLIX_LOC_ERR_INVALID_PARAM);
  });
}

// The requests that name or make a session check, in order: their argument
// records, the client, its callback, its user buffer; a record's selector
// beyond 3 is refused. A firmware caller reaches its own client.
TEST(PlixLoc, SessionRequestsCheckRecordClientCallbackAndBuffer) {
  svctest::in_image([] {
    plix_loc_kcallbacks_t cb = callbacks(true, true);
    uint32_t t = 0;
    ASSERT_EQ(plix_Loc_Init(&t, &cb), PLIX_LOC_OK);
    plix_Loc_Tracking_Options bad{sizeof bad, 1000, 0, 4, {}};
    plix_Loc_Batching_Options batch{};
    uint32_t out = 0;
    const auto at = [](const void *p) { return reinterpret_cast<uintptr_t>(p); };
    struct Case {
      const char *what;
      uint32_t request, client;
      uintptr_t p1, a0;
      int32_t want;
    };
    const Case cases[] = {
        {"update, selector 4", PLIX_LOC_REQ_UPDATE_TRACKING, t, 1, at(&bad), PLIX_LOC_ERR_INVALID_PARAM},
        {"update, no options", PLIX_LOC_REQ_UPDATE_TRACKING, t, 1, 0, PLIX_LOC_ERR_INVALID_PARAM},
        {"batching, no out word", PLIX_LOC_REQ_START_BATCHING, t, at(&batch), 0, PLIX_LOC_ERR_INVALID_PARAM},
        {"batching, no callback", PLIX_LOC_REQ_START_BATCHING, t, at(&batch), at(&out), PLIX_LOC_ERR_CALLBACK_MISSING},
        {"data session, no callback", PLIX_LOC_REQ_START_DATA_SESSION, t, at(&out), 0, PLIX_LOC_ERR_CALLBACK_MISSING},
        {"engine status, no callback", PLIX_LOC_REQ_ENGINE_STATUS, t, at(&out), 0, PLIX_LOC_ERR_CALLBACK_MISSING},
        {"auxiliary, no options", PLIX_LOC_REQ_START_AUX_SESSION, t, 0, at(&out), PLIX_LOC_ERR_INVALID_PARAM},
        {"auxiliary, no callback", PLIX_LOC_REQ_START_AUX_SESSION, t, at(&batch), at(&out),
         PLIX_LOC_ERR_CALLBACK_MISSING},
        {"best position, no buffer", PLIX_LOC_REQ_BEST_POSITION, t, at(&out), 0, PLIX_LOC_ERR_NO_USER_BUFFER},
        {"stop batching, unknown client", PLIX_LOC_REQ_STOP_BATCHING, 99, 1, 0, PLIX_LOC_ERR_UNKNOWN_ID},
        {"cancel, no buffer", PLIX_LOC_REQ_CANCEL_SINGLE_SHOT, t, 1, 0, PLIX_LOC_ERR_NO_USER_BUFFER},
    };
    for (const Case &c : cases) EXPECT_EQ(request(c.request, c.client, c.p1, c.a0), c.want) << c.what;
    EXPECT_EQ(out, 0u);
    alignas(4) static uint8_t buf[64];
    ASSERT_EQ(plix_Loc_Set_User_Buffer(t, buf, sizeof buf), PLIX_LOC_OK);
    EXPECT_EQ(request(PLIX_LOC_REQ_STOP_BATCHING, t, 1), PLIX_LOC_OK);
    EXPECT_EQ(request(PLIX_LOC_REQ_STOP_AUX_SESSION, t, 1), PLIX_LOC_OK);
    EXPECT_EQ(plix_Loc_Deinit(t), PLIX_LOC_OK);
  });
}

// With the engine switched off in its settings no client is made (9), each
// time anew, and nothing is left in the table.
TEST(PlixLoc, DisabledEngineMakesNoClient) {
  svctest::in_image([] {
    efs_mkdir_parents("/location/x");
    const char conf[] = "LOCATION_ENABLED = 0\n";
    ASSERT_EQ(efs_put("/location/location.conf", conf, sizeof conf - 1, EFS_O_CREAT | EFS_O_TRUNC, 0666), 0);
    plix_loc_kcallbacks_t cb = callbacks(true, false);
    uint32_t id = 0xAB;
    for (int i = 0; i < 2; i++) EXPECT_EQ(plix_Loc_Init(&id, &cb), PLIX_LOC_ERR_NO_ENGINE);
    EXPECT_EQ(id, 0xABu);
    EXPECT_EQ(plix_loc_client_count(), 0u);
    // The engine's first control flag is down: a request that needs it is 12.
    uint32_t session = 0;
    const plix_Loc_Tracking_Options opt{sizeof opt, 1000, 0, 0, {}};
    EXPECT_EQ(plix_Loc_Start_Tracking(1, &opt, &session), PLIX_LOC_ERR_ENGINE_DISABLED);
  });
}

TEST(PlixLoc, ErrorsAndStatusNames) {
  // Engine errors as clients see them.
  const struct {
    uint32_t engine, platform;
  } table[] = {{0, 0}, {1, 1}, {2, 2}, {6, 6}, {7, 8}, {9, 10}, {14, 15}, {15, 1}, {0xFFFFFFFF, 1}};
  for (const auto &row : table) EXPECT_EQ(plix_loc_convert_error(row.engine), row.platform) << row.engine;
  EXPECT_STREQ(plix_loc_engine_status_name(0), "PLIX_LOCATION_ENGINE_STATUS_UNKNOWN");
  EXPECT_STREQ(plix_loc_engine_status_name(17), "PLIX_LOCATION_ENGINE_STATUS_LOAD_SUCCESS");
  EXPECT_STREQ(plix_loc_engine_status_name(26), "PLIX_LOCATION_ENGINE_STATUS_WEAK_GNSS_SIGNALS");
  EXPECT_STREQ(plix_loc_engine_status_name(27), "UNKNOWN");
}

TEST(PlixLoc, TrackingAndSingleShotThroughTheEngine) {
  svctest::in_image([] {
    const int fixes = g_fixes, shots = g_shots;
    plix_loc_kcallbacks_t cb = callbacks(true, true);
    uint32_t id = 0, session = 0;
    alignas(4) static uint8_t buf[512];
    ASSERT_EQ(plix_Loc_Init(&id, &cb), PLIX_LOC_OK);
    ASSERT_EQ(plix_Loc_Set_User_Buffer(id, buf, sizeof buf), PLIX_LOC_OK);
    const plix_Loc_Tracking_Options opt{sizeof opt, 1000, 0, 0, {}};
    ASSERT_EQ(plix_Loc_Start_Tracking(id, &opt, &session), PLIX_LOC_OK);
    EXPECT_NE(session, 0u);
    // The engine opens the modem's session on its own task: the fix once
    // the session is there, so that its report goes to it.
    ASSERT_TRUE(svctest::host_wait(
        [] { return control("modem gnss show").find("\"interval\":1000}") != std::string::npos; }));
    control("modem gnss fix 45.4642 9.19 122 10 87.5 8");
    ASSERT_TRUE(svctest::host_wait([fixes] { return g_fixes > fixes; })) << "no fix reached callback 4";
    EXPECT_EQ(g_fix_client.load(), id);
    EXPECT_EQ(g_last.size, 72u);
    EXPECT_LT(std::fabs(g_last.latitude - 45.4642), 1e-6);
    EXPECT_LT(std::fabs(g_last.longitude - 9.19), 1e-6);
    EXPECT_EQ(plix_Loc_Stop_Tracking(id, session), PLIX_LOC_OK);

    // Power 1 (the terrestrial kind; without it configured, the best
    // available position): the fix, at once.
    uint32_t shot_session = 0;
    ASSERT_EQ(plix_Loc_Get_Single_Shot(id, 1, &shot_session), PLIX_LOC_OK);
    EXPECT_NE(shot_session, 0u);
    ASSERT_TRUE(svctest::host_wait([shots] { return g_shots > shots; }, 60000)) << "no single shot reached callback 7";
    EXPECT_EQ(g_shot_error.load(), 0u);
    EXPECT_LT(std::fabs(g_last.latitude - 45.4642), 1e-6);

    // After Deinit no report reaches the client: tracking again, then
    // Deinit with the session running; no fix comes in two of its
    // intervals (on the host's clock, where the stand-in sends them).
    ASSERT_EQ(plix_Loc_Start_Tracking(id, &opt, &session), PLIX_LOC_OK);
    const int tracked = g_fixes;
    ASSERT_TRUE(svctest::host_wait([tracked] { return g_fixes > tracked; })) << "tracking did not resume";
    EXPECT_EQ(plix_Loc_Deinit(id), PLIX_LOC_OK);
    const int before = g_fixes;
    EXPECT_FALSE(svctest::host_wait([before] { return g_fixes > before; }, 2500));
  });
}

// A module's clients register its callbacks with the module host; each
// client's Deinit (and a refused Init) gives its registrations back, two
// clients with the same callbacks share them, and the module's other
// registrations stay and keep delivering.
TEST(PlixLoc, ModuleClientsGiveTheirCallbackRegistrationsBack) {
  svctest::in_image([] {
    static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
    rtos_module_instance *mod = testsupport::tiny_module_started(0x4C4F4341, "locreg", record);
    ASSERT_NE(mod, nullptr);
    const uint32_t base = plix_callback_record_count();
    ASSERT_TRUE(testsupport::run_on_module_thread(mod, [base](rtos_module_instance *m) {
      const uintptr_t handler = m->code_start + testsupport::kTinyModuleEntryOffset;
      uintptr_t other = 0;
      ASSERT_EQ(plix_callback_register(100777, 0, 0, 0, handler, &other), 0);
      auto *table = reinterpret_cast<plix_loc_callbacks_t *>(m->data_start);
      auto *ids = reinterpret_cast<uint32_t *>(m->data_start + sizeof *table);
      *table = plix_loc_callbacks_t{};
      table->size = sizeof *table;
      for (int w = 0; w < 3; w++) table->entry[w] = (uint32_t)handler;
      const auto call = [&](uint32_t req, uintptr_t p0, uintptr_t p1) {
        return rtos_module_kernel_call(req, p0, p1, PLIX_NO_ARGS);
      };
      const uintptr_t t = reinterpret_cast<uintptr_t>(table);
      EXPECT_EQ(call(PLIX_LOC_REQ_INIT, 0x1000, t), PLIX_LOC_ERR_INVALID_PARAM);  // id word outside
      EXPECT_EQ(plix_callback_record_count(), base + 1);
      ASSERT_EQ(call(PLIX_LOC_REQ_INIT, reinterpret_cast<uintptr_t>(&ids[0]), t), PLIX_LOC_OK);
      EXPECT_EQ(plix_callback_record_count(), base + 4);
      ASSERT_EQ(call(PLIX_LOC_REQ_INIT, reinterpret_cast<uintptr_t>(&ids[1]), t), PLIX_LOC_OK);
      EXPECT_EQ(plix_callback_record_count(), base + 4);
      EXPECT_EQ(call(PLIX_LOC_REQ_DEINIT, ids[0], 0), PLIX_LOC_OK);
      EXPECT_EQ(plix_callback_record_count(), base + 4);  // the second client still has them
      EXPECT_EQ(call(PLIX_LOC_REQ_DEINIT, ids[1], 0), PLIX_LOC_OK);
      EXPECT_EQ(plix_callback_record_count(), base + 1);
      EXPECT_EQ(plix_callback_slots_used(), base + 1);
      const uint32_t run = m->callbacks_run;
      reinterpret_cast<plix_trampoline_t>(other)(1, 2, 3, 4, 5, 6, 7, 8);
      EXPECT_TRUE(svctest::host_wait([m, run] { return m->callbacks_run > run; }, 2000));
    }));
    EXPECT_EQ(plix_loc_client_count(), 0u);
    rtos_module_stop(mod);
    rtos_module_unload(mod);
    EXPECT_EQ(plix_callback_record_count(), base);
  });
}

}  // namespace
