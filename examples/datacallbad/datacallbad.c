/* Bad input to the data-call requests (tests/image/data_call/
 * data_call_module_test.cpp): a handle another owner holds (its number in
 * "/mod/foreign"), numbers that name no handle, pointers outside the
 * module's memory, parameters out of range and an unused request. Each
 * step logs "datacallbad: <step> <result>"; the last line is
 * "datacallbad: done".
 */
#include "ymra_dss_api.h"
#include "ymra_fs_api.h"
#include "zelt_module.h"

#define DCB_OUTSIDE ((uintptr_t)0x10u) /* no module's memory */

static void on_event(dss_hndl h, void *user, int event, dss_evt_payload_t *p) { (void)h, (void)user, (void)event, (void)p; }

static void step(const char *what, int rc) { zm_logf("datacallbad: %s %d", what, rc); }

void module_main(void) {
  dss_hndl foreign = 0;
  char text[16] = {0};
  const int32_t fd = ymra_fs_api_open("/mod/foreign", 0, 0);
  if (fd >= 0) {
    const int32_t n = ymra_fs_api_read(fd, text, sizeof text - 1);
    ymra_fs_api_close(fd);
    for (int32_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++) foreign = foreign * 10u + (uint32_t)(text[i] - '0');
  }
  step("foreign stop", dss_stop_data_call(foreign));
  step("foreign release", dss_rel_data_srvc_hndl(foreign));
  uint32_t mtu = 0;
  step("foreign mtu", dss_get_link_mtu(foreign, &mtu));
  dss_hndl h = 0;
  step("handle", dss_get_data_srvc_hndl(on_event, 0, &h));
  step("handle to outside", dss_req(DSS_REQ_GET_HANDLE, DCB_OUTSIDE, 0, (uintptr_t)dss_dispatch, (uintptr_t)on_event));
  step("callback outside the code", dss_req(DSS_REQ_GET_HANDLE, (uintptr_t)&h, 0, (uintptr_t)dss_dispatch, DCB_OUTSIDE));
  step("no such handle", dss_start_data_call(h ^ 0x5A5A5A5Au));
  step("zero handle", dss_start_data_call(0));
  step("value record outside", dss_req(DSS_REQ_SET_PARAM, h, PLIX_DSS_CALL_INFO_APN_NAME_E, DCB_OUTSIDE, 0));
  dss_call_param_value_t v = {(const char *)DCB_OUTSIDE, 8};
  step("apn text outside", dss_set_data_call_param(h, PLIX_DSS_CALL_INFO_APN_NAME_E, &v));
  v.buf_val = "internet";
  v.num_val = 151;
  step("apn of 151", dss_set_data_call_param(h, PLIX_DSS_CALL_INFO_APN_NAME_E, &v));
  v.num_val = 8;
  step("apn", dss_set_data_call_param(h, PLIX_DSS_CALL_INFO_APN_NAME_E, &v));
  v.buf_val = 0;
  v.num_val = 7;
  step("ip version 7", dss_set_data_call_param(h, PLIX_DSS_CALL_INFO_IP_VERSION_E, &v));
  step("statistics to outside", dss_get_pkt_stats(h, (dss_data_pkt_stats_t *)DCB_OUTSIDE));
  step("unused request", dss_req(0x10275u, h, 0, 0, 0));
  step("release", dss_rel_data_srvc_hndl(h));
  step("released handle", dss_start_data_call(h));
  zm_logf("datacallbad: done");
}
