/* The trace library's start-up entries: "vorx" and "tracer_simple" (group
 * 0), "vorx_err", "vorx_control" and "vorx_bxp_ctrl_client" (group 1). */
#ifndef VORX_STARTUP_H
#define VORX_STARTUP_H

#ifdef __cplusplus
extern "C" {
#endif

void vorx_rcinit(void);
void tracer_simple_rcinit(void);
void vorx_err_rcinit(void);
void vorx_control_rcinit(void);
void vorx_bxp_ctrl_client_rcinit(void);

#ifdef __cplusplus
}
#endif
#endif
