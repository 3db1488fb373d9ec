// The start-up task's helpers: waiting for a modem service to appear.
#pragma once

#include <cstdint>

#include "bxp_client.h"
#include "zelt.h"

extern "C" {
// The service-arrival wait: on the waiting thread's stack.
typedef struct svc_wait_t {
  volatile uint8_t done;
  zelt_thread_t waiter;
  zelt_signal_t signal;
} svc_wait_t;

// The notifier callback of a waiting task: event 0 (the service is there)
// completes the wait, signalling bit 0 unless it runs in the waiter itself.
void svc_wait_notify(bxp_client_handle h, const bxp_idl_service_object *svc, uint32_t event, void *data);
}

namespace devinfo {
// Waits until the service exists (bounded by the messaging time-out); true
// when it does.
bool wait_for_service(const bxp_idl_service_object *svc);
}
