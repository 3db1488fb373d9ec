/* A module that hands the messaging requests what a careless or hostile
 * application might: pointers outside its memory (also inside its service
 * descriptor), numbers that name nothing of its own, a request number of
 * the range that is not used, and a context destroyed with two clients
 * still on it. Each case logs "bxpbad: <case> <result>"; the image must
 * answer each one and go on. */
#include <stddef.h>

#include "ymra_bxp_api.h"
#include "zelt_module.h"

#define OUTSIDE ((uintptr_t)0x1000u) /* no module's memory */
#define TIMEOUT_MS 5000u

typedef struct resp_type {
  uint16_t result;
  uint16_t error;
} resp_type;
typedef struct identity_resp {
  resp_type resp;
  uint8_t imei_valid;
  char imei[16];
} identity_resp;

static const uint8_t k_resp_type[] = {YMRA_BXP_2_BYTE, offsetof(resp_type, result), YMRA_BXP_2_BYTE,
                                      offsetof(resp_type, error), YMRA_BXP_AGGREGATE_END};
static const uint8_t k_resp[] = {0x02, YMRA_BXP_AGGREGATE, offsetof(identity_resp, resp), 0x00, 0x00,
                                 YMRA_BXP_TLV_LAST | YMRA_BXP_TLV_OPTIONAL | (offsetof(identity_resp, imei) -
                                                                              offsetof(identity_resp, imei_valid)),
                                 0x13, YMRA_BXP_STRING | YMRA_BXP_FLAGS_VARIABLE_LEN | YMRA_BXP_FLAGS_IS_ARRAY,
                                 offsetof(identity_resp, imei), 15};
static const ymra_bxp_type_table_entry k_types[] = {{sizeof(resp_type), k_resp_type}};
static const ymra_bxp_message_table_entry k_messages[] = {{0, NULL}, {sizeof(identity_resp), k_resp}};
extern const ymra_bxp_type_table_object k_table;
static const ymra_bxp_type_table_object *const k_refs[] = {&k_table};
const ymra_bxp_type_table_object k_table = {1, 2, 1, k_types, k_messages, k_refs, NULL};
static const ymra_bxp_service_message_table_entry k_reqs[] = {{0x20, 0, 0}};
static const ymra_bxp_service_message_table_entry k_resps[] = {{0x20, 1, 200}};
static const ymra_bxp_service_object k_dms = {
    YMRA_BXP_IDL_LIB_VERSION, 1, 0x02, 200, {1, 1, 0}, {k_reqs, k_resps, NULL}, &k_table, 0x4B, NULL};

/* The same service with a type table outside the module's memory. */
static const ymra_bxp_service_object k_wild_table = {
    YMRA_BXP_IDL_LIB_VERSION, 1, 0x02, 200, {1, 1, 0}, {k_reqs, k_resps, NULL},
    (const ymra_bxp_type_table_object *)OUTSIDE, 0x4B, NULL};
/* A table whose message stream points outside the module's memory. */
static const ymra_bxp_message_table_entry k_wild_messages[] = {{0, NULL}, {sizeof(identity_resp),
                                                                          (const uint8_t *)OUTSIDE}};
static const ymra_bxp_type_table_object k_wild_stream_table = {1, 2, 0, k_types, k_wild_messages, NULL, NULL};
static const ymra_bxp_service_object k_wild_stream = {
    YMRA_BXP_IDL_LIB_VERSION, 1, 0x02, 200, {1, 1, 0}, {k_reqs, k_resps, NULL}, &k_wild_stream_table, 0x4B, NULL};
/* A message count beyond any service's. */
static const ymra_bxp_service_object k_long_table = {
    YMRA_BXP_IDL_LIB_VERSION, 1, 0x02, 200, {5000, 1, 0}, {k_reqs, k_resps, NULL}, &k_table, 0x4B, NULL};

static uint32_t g_ctx, g_client_a, g_client_b;
static identity_resp g_resp;

static void report(const char *what, int32_t rc) { zm_logf("bxpbad: %s %d", what, rc); }

void module_main(void) {
  uint32_t token = 0;
  report("context to outside", ymra_bxp_req(YMRA_BXP_CONTEXT_CREATE, OUTSIDE, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  report("context to null", ymra_bxp_req(YMRA_BXP_CONTEXT_CREATE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  report("context", ymra_bxp_context_create(&g_ctx));
  report("unused request", ymra_bxp_req(0x10044u, g_ctx, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  report("wait on no context", ymra_bxp_req(YMRA_BXP_WAIT_EVENT, g_ctx + 1000, (uintptr_t)&token, 0, 0, 0, 0, 0, 0,
                                            0, 0));
  report("descriptor outside", ymra_bxp_notifier_init(g_ctx, (const ymra_bxp_service_object *)OUTSIDE, NULL, &token));
  report("type table outside", ymra_bxp_notifier_init(g_ctx, &k_wild_table, NULL, &token));
  report("stream outside", ymra_bxp_notifier_init(g_ctx, &k_wild_stream, NULL, &token));
  report("message table too big", ymra_bxp_notifier_init(g_ctx, &k_long_table, NULL, &token));
  report("client out outside",
         ymra_bxp_client_init_wait(g_ctx, &k_dms, YMRA_BXP_INSTANCE_ANY, NULL, 0, NULL, TIMEOUT_MS,
                                   (uint32_t *)OUTSIDE));
  report("client", ymra_bxp_client_init_wait(g_ctx, &k_dms, YMRA_BXP_INSTANCE_ANY, NULL, 0, NULL, TIMEOUT_MS,
                                             &g_client_a));
  report("second client", ymra_bxp_client_init_wait(g_ctx, &k_dms, YMRA_BXP_INSTANCE_ANY, NULL, 0, NULL, TIMEOUT_MS,
                                                    &g_client_b));
  report("request from outside",
         ymra_bxp_send_sync(g_ctx, g_client_a, 0x20, (const void *)OUTSIDE, 8, &g_resp, sizeof g_resp, TIMEOUT_MS));
  report("response to outside",
         ymra_bxp_send_sync(g_ctx, g_client_a, 0x20, NULL, 0, (void *)OUTSIDE, sizeof g_resp, TIMEOUT_MS));
  report("no such client", ymra_bxp_send_sync(g_ctx, g_client_b + 1000, 0x20, NULL, 0, &g_resp, sizeof g_resp,
                                              TIMEOUT_MS));
  report("client on another context", ymra_bxp_send_sync(g_ctx + 1, g_client_a, 0x20, NULL, 0, &g_resp,
                                                         sizeof g_resp, TIMEOUT_MS));
  report("fetch nothing", ymra_bxp_req(YMRA_BXP_FETCH, g_ctx, g_client_a, 77, 4, (uintptr_t)&token, 4, 0, 0, 0, 0));
  report("request", ymra_bxp_send_sync(g_ctx, g_client_a, 0x20, NULL, 0, &g_resp, sizeof g_resp, TIMEOUT_MS));
  zm_logf("bxpbad: imei %s", g_resp.imei);
  report("destroy from outside", ymra_bxp_req(YMRA_BXP_CONTEXT_DESTROY, OUTSIDE, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  report("destroy with two clients", ymra_bxp_context_destroy(&g_ctx));
  report("context word cleared", (int32_t)g_ctx);
  report("released client", ymra_bxp_send_sync(g_ctx, g_client_a, 0x20, NULL, 0, &g_resp, sizeof g_resp, TIMEOUT_MS));
  zm_log("bxpbad: done");
}
