// The trace library's start-up entries: each runs its service's
// initialisation and drops the result, which the service keeps itself.
#include "vorx.h"
#include "vorx_startup.h"

extern "C" {
int vorx_control_diag(void);

void vorx_rcinit(void) { (void)vorx_init(); }
void vorx_err_rcinit(void) { (void)vorx_err(); }
void tracer_simple_rcinit(void) { (void)tracer_simple(); }
void vorx_control_rcinit(void) {
  (void)vorx_control();
  (void)vorx_control_diag();
}
}
