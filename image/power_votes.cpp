// The votes of services that sit below the power-resource graph in the
// build: the timer service's client "timer_clk_client" on "/clk/cpu" is
// made through the graph by the binding installed here. The timer service keeps its own binding
// record so that it does not depend on the graph.
#include "image_parts.h"
#include "npa.h"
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

}  // namespace

// Start-up row "npa": the graph, then the timer service's binding to it
// (the timer's own start-up looks "/clk/cpu" up in a later group).
void image_npa_init() {
  npa_init();
  timer_set_npa_binding(&kTimerBinding);
}
