// The votes of services that sit below the power-resource graph in the
// build: the timer service's client "timer_clk_client" on "/clk/cpu" is
// made through the graph by the binding installed here. The timer service keeps its own binding
// record so that it does not depend on the graph. The PMIC driver's rails and
// mode nodes join the graph at the end of its start-up row "pm", where the
// RTC alarm service also gets its reply sender (the messaging layer's
// synchronous send, which the PMIC driver cannot link: the messaging layer
// sits above it), and the ADC driver the PMIC's static analog-input GPIO
// set-up (the PMIC driver sits above the ADC's).
#include "bxp_client.h"
#include "image_parts.h"
#include "npa.h"
#include "pm.h"
#include "pm_npa.h"
#include "pm_rtc.h"
#include "vadc.h"
#include "timer.h"

namespace {

void *create_client(const char *resource, const char *client_name) {
  return npa_create_sync_client(resource, client_name, NPA_CLIENT_REQUIRED);
}
void issue(void *client, uint32_t value) { npa_issue_required_request(static_cast<npa_client_handle>(client), value); }
void complete(void *client) { npa_complete_request(static_cast<npa_client_handle>(client)); }

// The timer's callback takes no argument: it rides in the context.
void available(void *context, uint32_t, void *, uint32_t) { reinterpret_cast<void (*)(void)>(context)(); }
void on_available(const char *resource, void (*cb)(void)) {
  npa_resource_available_cb(resource, available, reinterpret_cast<void *>(cb));
}

constexpr timer_npa_binding_type kTimerBinding = {create_client, issue, complete, on_available};

constexpr uint32_t kAlarmReplyTimeoutMs = 5000;
int send_alarm_reply(void *client, uint32_t msg, const void *reply, uint32_t len) {
  uint8_t answer[8] = {};
  return bxp_client_send_msg_sync((bxp_client_handle)(uintptr_t)client, msg, reply, len, answer, sizeof answer,
                                  kAlarmReplyTimeoutMs);
}

}  // namespace

// Start-up row "npa": the graph, then the timer service's binding to it
// (the timer's own start-up looks "/clk/cpu" up in a later group).
void image_npa_init() {
  npa_init();
  timer_set_npa_binding(&kTimerBinding);
}

void image_pm_init() {
  pm_rtc_alarm_reply_set(send_alarm_reply);
  pm_init();
  vadc_set_static_gpio_config(pm_gpio_set_static_analog);
  pm_apps_proc_npa_init();
}
