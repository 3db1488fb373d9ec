/* Sample application of messaging for modules.
 *
 * It creates a messaging context and runs the context's event loop on a
 * task of its own, creates a notifier of the modem's device-management
 * service (its wake-up function and its notify callback say when the
 * service is there) and an identity client, sends the identity request
 * synchronously (it logs the IMEI) and asynchronously (the answer comes to
 * its callback on the loop's task), waits for one indication of the
 * service, tries a client of this processor's AT-parser service (refused:
 * it serves only the modem), and destroys the context, which releases its
 * clients and ends the loop.
 *
 * Each step logs a line "bxpapp: ..." on the console; a failed step logs
 * "bxpapp: FAILED <step> <code>" and the application ends there.
 */
#include <stddef.h>

#include "ymra_bxp_api.h"
#include "ymra_os_api.h"
#include "zelt_module.h"

#define BXPAPP_LOOP_PRIORITY 140u
#define BXPAPP_LOOP_STACK 16384u
#define BXPAPP_WAIT_TICKS 1000u /* 10 s in 10 ms ticks */
#define BXPAPP_TIMEOUT_MS 5000u
#define BXPAPP_ROUTER_NO_MODULE 1u /* the request router has no such API module yet */

/* ---- the device-management service's identity messages (its descriptor) -- */
#define DMS_SERVICE_ID 0x02u
#define DMS_IDENTITY 0x20u
#define DMS_EVENT_REPORT 0x01u

typedef struct resp_type {
  uint16_t result;
  uint16_t error;
} resp_type;
typedef struct identity_req {
  uint8_t fields_valid;
  uint32_t fields;
} identity_req;
typedef struct identity_resp {
  resp_type resp;
  uint8_t manufacturer_valid;
  char manufacturer[33];
  uint8_t model_valid;
  char model[33];
  uint8_t revision_valid;
  char revision[65];
  uint8_t imei_valid;
  char imei[16];
} identity_resp;
typedef struct event_ind {
  uint32_t event;
} event_ind;

#define STR (YMRA_BXP_STRING | YMRA_BXP_FLAGS_VARIABLE_LEN | YMRA_BXP_FLAGS_IS_ARRAY)
#define OPT(s, f, v) (YMRA_BXP_TLV_OPTIONAL | (offsetof(s, f) - offsetof(s, v)))

static const uint8_t k_resp_type[] = {YMRA_BXP_2_BYTE, offsetof(resp_type, result), YMRA_BXP_2_BYTE,
                                      offsetof(resp_type, error), YMRA_BXP_AGGREGATE_END};
static const uint8_t k_identity_req[] = {YMRA_BXP_TLV_LAST | OPT(identity_req, fields, fields_valid), 0x10,
                                         YMRA_BXP_4_BYTE, offsetof(identity_req, fields)};
static const uint8_t k_identity_resp[] = {
    0x02, YMRA_BXP_AGGREGATE, offsetof(identity_resp, resp), 0x00, 0x00,
    OPT(identity_resp, manufacturer, manufacturer_valid), 0x10, STR, offsetof(identity_resp, manufacturer), 32,
    OPT(identity_resp, model, model_valid), 0x11, STR, offsetof(identity_resp, model), 32,
    OPT(identity_resp, revision, revision_valid), 0x12, STR, offsetof(identity_resp, revision), 64,
    YMRA_BXP_TLV_LAST | OPT(identity_resp, imei, imei_valid), 0x13, STR, offsetof(identity_resp, imei), 15,
};
static const uint8_t k_event_ind[] = {YMRA_BXP_TLV_LAST | 0x01, YMRA_BXP_4_BYTE, offsetof(event_ind, event)};

static const ymra_bxp_type_table_entry k_types[] = {{sizeof(resp_type), k_resp_type}};
static const ymra_bxp_message_table_entry k_messages[] = {
    {sizeof(identity_req), k_identity_req}, {sizeof(identity_resp), k_identity_resp}, {sizeof(event_ind), k_event_ind}};
extern const ymra_bxp_type_table_object k_table;
static const ymra_bxp_type_table_object *const k_refs[] = {&k_table};
const ymra_bxp_type_table_object k_table = {1, 3, 1, k_types, k_messages, k_refs, NULL};
static const ymra_bxp_service_message_table_entry k_reqs[] = {{DMS_IDENTITY, 0, 7}};
static const ymra_bxp_service_message_table_entry k_resps[] = {{DMS_IDENTITY, 1, 200}};
static const ymra_bxp_service_message_table_entry k_inds[] = {{DMS_EVENT_REPORT, 2, 7}};
static const ymra_bxp_service_object k_dms = {
    YMRA_BXP_IDL_LIB_VERSION, 1, DMS_SERVICE_ID, 200, {1, 1, 1}, {k_reqs, k_resps, k_inds}, &k_table, 0x4B, NULL};

/* This processor's AT-parser service: only its identity is needed to ask. */
static const ymra_bxp_service_object k_at_parser = {
    YMRA_BXP_IDL_LIB_VERSION, 1, 0xECu, 512, {0, 0, 0}, {NULL, NULL, NULL}, NULL, 1, NULL};

/* ---- the application ---------------------------------------------------- */
static uint32_t g_ctx, g_loop_task;
static uint64_t g_loop_stack[BXPAPP_LOOP_STACK / sizeof(uint64_t)];
static uint8_t g_payload[512];
static volatile uint32_t g_woken, g_notified, g_async_done, g_ind_seen, g_loop_ended;
static volatile int32_t g_loop_result = -1;
static identity_resp g_sync, g_async;
static ymra_bxp_notification g_note;

static int step_failed(const char *step, int32_t code) {
  zm_logf("bxpapp: FAILED %s %d", step, code);
  return 1;
}

static void loop_task(uintptr_t arg) {
  (void)arg;
  g_loop_result = ymra_bxp_event_loop(g_ctx, g_payload, sizeof g_payload);
  zm_logf("bxpapp: event loop ended (kind 8) %d", g_loop_result);
  g_loop_ended = 1;
}

static void on_wake(uintptr_t data) {
  if (data == 0x5A) g_woken++;
}

static void on_notify(uint32_t client, uintptr_t svc, uint32_t event, uintptr_t data) {
  (void)client, (void)data;
  if (svc == (uintptr_t)&k_dms && event == YMRA_BXP_SERVICE_NEW) g_notified++;
}

static void on_async(uint32_t client, uint32_t msg, void *resp, uint32_t len, uintptr_t data, int32_t result) {
  (void)client, (void)len;
  if (msg != DMS_IDENTITY || resp != &g_async || data != 7) return;
  zm_logf("bxpapp: async answer %s (result %d)", g_async.manufacturer, result);
  g_async_done = 1;
}

/* The indication's bytes: TLV 1, u32 event. */
static void on_ind(uint32_t client, uint32_t msg, const void *bytes, uint32_t len, uintptr_t data) {
  (void)client, (void)data;
  const uint8_t *b = (const uint8_t *)bytes;
  uint32_t ev = 0;
  if (len == 7 && b[0] == 0x01) ev = (uint32_t)b[3] | ((uint32_t)b[4] << 8) | ((uint32_t)b[5] << 16) | ((uint32_t)b[6] << 24);
  zm_logf("bxpapp: indication 0x%x event 0x%x", msg, ev);
  g_ind_seen = 1;
}

static int wait_for(volatile uint32_t *flag) {
  for (uint32_t i = 0; i < BXPAPP_WAIT_TICKS && !*flag; i++) zm_sleep_ticks(1);
  return *flag != 0;
}

static int start_loop(void) {
  int32_t rc = ymra_bxp_context_create(&g_ctx);
  if (rc != 0) return step_failed("context", rc);
  zm_log("bxpapp: context created");
  const uint32_t ids[] = {YMRA_OS_API_ITEM_CREATE, YMRA_OS_API_ITEM_NAME, YMRA_OS_API_TASK_STACK,
                          YMRA_OS_API_TASK_STACK_SIZE, YMRA_OS_API_TASK_PRIORITY};
  const uintptr_t vals[] = {0, (uintptr_t) "bxpLoop", (uintptr_t)g_loop_stack, sizeof g_loop_stack,
                            BXPAPP_LOOP_PRIORITY};
  uint32_t attr = 0;
  /* Started at boot, the application may come before the module API's OS
   * layer has registered with the request router: ask again a while. */
  uint32_t r = BXPAPP_ROUTER_NO_MODULE;
  for (uint32_t i = 0; i < BXPAPP_WAIT_TICKS && r == BXPAPP_ROUTER_NO_MODULE; i++) {
    r = ymra_os_api_attr(YMRA_OS_SUB_TASK_SETATTR, &attr, 5, ids, vals);
    if (r == BXPAPP_ROUTER_NO_MODULE) zm_sleep_ticks(1);
  }
  if (r != 0) return step_failed("loop task attributes", (int32_t)r);
  r = ymra_os_api_task_create(&g_loop_task, &attr, loop_task, 0);
  if (r != 0) return step_failed("loop task", (int32_t)r);
  return 0;
}

static int use_identity(void) {
  uint32_t notifier = 0, client = 0;
  g_note.wake_fn = (uintptr_t)on_wake;
  g_note.data = 0x5A;
  int32_t rc = ymra_bxp_notifier_init(g_ctx, &k_dms, &g_note, &notifier);
  if (rc != 0) return step_failed("notifier", rc);
  if ((rc = ymra_bxp_notify_cb(g_ctx, notifier, on_notify, 0)) != 0) return step_failed("notify callback", rc);
  if (!wait_for(&g_notified) || !wait_for(&g_woken)) return step_failed("service notice", 0);
  zm_log("bxpapp: identity service is there");
  rc = ymra_bxp_client_init_wait(g_ctx, &k_dms, YMRA_BXP_INSTANCE_ANY, on_ind, 0, NULL, BXPAPP_TIMEOUT_MS, &client);
  if (rc != 0) return step_failed("client", rc);
  rc = ymra_bxp_send_sync(g_ctx, client, DMS_IDENTITY, NULL, 0, &g_sync, sizeof g_sync, BXPAPP_TIMEOUT_MS);
  if (rc != 0 || !g_sync.imei_valid) return step_failed("sync request", rc);
  zm_logf("bxpapp: imei %s", g_sync.imei);
  uint32_t txn = 0;
  rc = ymra_bxp_send_async(g_ctx, client, DMS_IDENTITY, NULL, 0, &g_async, sizeof g_async, on_async, 7, &txn);
  if (rc != 0 || txn == 0) return step_failed("async request", rc);
  if (!wait_for(&g_async_done)) return step_failed("async answer", 0);
  zm_log("bxpapp: waiting for an indication");
  if (!wait_for(&g_ind_seen)) return step_failed("indication", 0);
  return 0;
}

/* Only the modem may use this processor's AT-parser service. */
static int try_at_parser(void) {
  uint32_t client = 0;
  int32_t rc = ymra_bxp_client_init_wait(g_ctx, &k_at_parser, 1, NULL, 0, NULL, BXPAPP_TIMEOUT_MS, &client);
  if (rc != 0) return step_failed("AT-parser client", rc);
  uint8_t resp[64];
  uint32_t len = 0;
  rc = ymra_bxp_send_raw_sync(g_ctx, client, 0x01, NULL, 0, resp, sizeof resp, &len, BXPAPP_TIMEOUT_MS);
  /* The result TLV: {2, 4, 0, result, error}. */
  const uint32_t result = len >= 7 && resp[0] == 0x02 ? (uint32_t)(resp[3] | (resp[4] << 8)) : 0xFFFFu;
  const uint32_t error = len >= 7 && resp[0] == 0x02 ? (uint32_t)(resp[5] | (resp[6] << 8)) : 0xFFFFu;
  zm_logf("bxpapp: AT-parser request answered %d, result %u error %u", rc, result, error);
  if ((rc = ymra_bxp_release(g_ctx, client)) != 0) return step_failed("AT-parser release", rc);
  return 0;
}

void module_main(void) {
  zm_log("bxpapp: started");
  if (start_loop() || use_identity() || try_at_parser()) return;
  const int32_t rc = ymra_bxp_context_destroy(&g_ctx);
  if (rc != 0 || g_ctx != 0) {
    step_failed("context destroy", rc);
    return;
  }
  if (!wait_for(&g_loop_ended) || g_loop_result != 0) {
    step_failed("loop end", g_loop_result);
    return;
  }
  zm_log("bxpapp: done");
}
