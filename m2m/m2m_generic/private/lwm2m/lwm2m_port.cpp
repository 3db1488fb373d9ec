// The empty forms of the core's services (lwm2m_port.h), all in this one
// file: what a core does before the agent fills its record in. Memory comes
// from the module-API pool and trace goes through the module trace call
// (class 11); the calls into later subsystems do nothing, the persistence
// calls answer "not stored" (-3) and an observation cannot be registered.
#include <cstdio>

#include "lwm2m_internal.h"
#include "time_genoff.h"
#include "ymra_os.h"
#include "ymra_trace.h"

namespace {

void *pool_alloc(uint32_t size) { return ymra_os_malloc(size); }
void pool_release(void *block) {
  if (block) ymra_os_free(block);
}
void trace(const char *source, uint32_t line, uint32_t level, const char *format, va_list args) {
  char text[YMRA_TRACE_USER_BUFFER_BYTES];
  std::vsnprintf(text, sizeof text, format, args);
  ymra_trace_log(source, line, TC_LWM2M, level, "%s", text);
}
uint64_t clock_ms() { return time_get_ms(); }

void no_context(Lwm2mContext *) {}
int32_t may_run(Lwm2mContext *) { return 1; }
void no_observers_changed(Lwm2mContext *, int32_t, int32_t, int32_t, int32_t) {}
void no_remove_below(Lwm2mContext *, int32_t, int32_t, int32_t) {}
int32_t no_observe(Lwm2mContext *, const Lwm2mAddress *, const uint8_t *, int32_t, int32_t, int32_t, int32_t,
                   int32_t) {
  return -1;
}
int32_t no_cancel(Lwm2mContext *, const Lwm2mAddress *, int32_t, int32_t, int32_t) { return -1; }
int32_t no_process_observers(Lwm2mContext *, int32_t) { return 0; }
void no_free_observations(Lwm2mContext *, int32_t) {}
int32_t no_time_alignment(Lwm2mContext *, uint64_t, int32_t) { return 0; }
int32_t observers_allowed(Lwm2mContext *) { return 1; }
int32_t no_persistency_check(Lwm2mContext *, uint8_t *) { return -1; }
int32_t not_stored(Lwm2mContext *, int32_t, int32_t) { return -3; }
int32_t no_attributes(Lwm2mContext *, const Lwm2mAttributeRecord *) { return -3; }
int32_t no_registration(Lwm2mContext *, const Lwm2mServerPersistRecord *) { return -3; }
int32_t no_queue(Lwm2mContext *, const Lwm2mQueuedNotification *) { return -1; }
void no_changed(Lwm2mContext *, const uint16_t *) {}
void no_server_changed(Lwm2mContext *, int32_t, int32_t) {}
int32_t no_whitelist(Lwm2mContext *, const char *) { return 0; }
int32_t no_maker_object(Lwm2mContext *, int32_t) { return -1; }
int32_t no_maker_instance(Lwm2mContext *, int32_t, int32_t) { return -1; }
int32_t no_registry(Lwm2mContext *, int32_t) { return 0; }
int32_t no_urc(Lwm2mContext *, const char *) { return -1; }
int32_t no_server_text(KiriStaticClient *, const char *) { return 1; }
int32_t no_reset_address(Lwm2mContext *, const char *, int32_t) { return 0; }
int32_t no_reset_mid(Lwm2mContext *, uint16_t) { return 0; }
int32_t no_handshake(Lwm2mContext *, int32_t, uint8_t *) { return -1; }
int32_t no_cancel_by_mid(Lwm2mContext *, const Lwm2mAddress *, uint16_t) { return -1; }
void no_notify_result(Lwm2mContext *, const Lwm2mAddress *, uint16_t, int32_t) {}
int32_t no_coap_params(Lwm2mContext *, uint8_t, uint8_t, int32_t) { return -1; }

constexpr Lwm2mCorePort kEmpty = {
    .alloc = pool_alloc,
    .release = pool_release,
    .log = trace,
    .now_ms = clock_ms,
    .set_update_registration = no_context,
    .update_registration_states = no_context,
    .process_bootstrap = no_context,
    .client_may_run = may_run,
    .observers_changed = no_observers_changed,
    .remove_observations_below = no_remove_below,
    .observe = no_observe,
    .cancel_observe = no_cancel,
    .process_observers = no_process_observers,
    .free_observations_of_server = no_free_observations,
    .observers_time_alignment = no_time_alignment,
    .observers_allowed = observers_allowed,
    .persistency_check = no_persistency_check,
    .save_object_instance = not_stored,
    .delete_object_instance_file = not_stored,
    .store_attributes = no_attributes,
    .store_server_registration = no_registration,
    .queue_notification = no_queue,
    .server_activity = no_context,
    .resource_changed = no_changed,
    .server_resource_changed = no_server_changed,
    .whitelist_sms_number = no_whitelist,
    .maker_object_ready = no_maker_object,
    .create_maker_instance = no_maker_instance,
    .register_security_instance = no_registry,
    .debug_urc = no_urc,
    .set_server_from_text = no_server_text,
    .reset_address = no_reset_address,
    .coap_reset_mid = no_reset_mid,
    .dtls_handshake_info = no_handshake,
    .cancel_observe_by_mid = no_cancel_by_mid,
    .notify_result = no_notify_result,
    .coap_params = no_coap_params,
};

Lwm2mCorePort g_port = kEmpty;

// Every entry of the record, in its order.
#define LWM2M_PORT_ENTRIES(X) \
  X(alloc) \
  X(release) \
  X(log) \
  X(now_ms) \
  X(set_update_registration) \
  X(update_registration_states) \
  X(process_bootstrap) \
  X(client_may_run) \
  X(observers_changed) \
  X(remove_observations_below) \
  X(observe) \
  X(cancel_observe) \
  X(process_observers) \
  X(free_observations_of_server) \
  X(observers_time_alignment) \
  X(observers_allowed) \
  X(persistency_check) \
  X(save_object_instance) \
  X(delete_object_instance_file) \
  X(store_attributes) \
  X(store_server_registration) \
  X(queue_notification) \
  X(server_activity) \
  X(resource_changed) \
  X(server_resource_changed) \
  X(whitelist_sms_number) \
  X(maker_object_ready) \
  X(create_maker_instance) \
  X(register_security_instance) \
  X(debug_urc) \
  X(set_server_from_text) \
  X(reset_address) \
  X(coap_reset_mid) \
  X(dtls_handshake_info) \
  X(cancel_observe_by_mid) \
  X(notify_result) \
  X(coap_params)

// Each null entry of the given record takes the empty form.
template <typename T> void take(T &slot, T given, T empty) { slot = given ? given : empty; }

}  // namespace

extern "C" {

void Lwm2mCore_SetPort(const Lwm2mCorePort *port) {
  if (!port) {
    g_port = kEmpty;
    return;
  }
  const Lwm2mCorePort &p = *port;
#define LWM2M_TAKE(entry) take(g_port.entry, p.entry, kEmpty.entry);
  LWM2M_PORT_ENTRIES(LWM2M_TAKE)
#undef LWM2M_TAKE
}

const Lwm2mCorePort *Lwm2mCore_GetPort(void) { return &g_port; }

}  // extern "C"
