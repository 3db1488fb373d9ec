/*
 * G-Link transport to the power processor (transport "RPM", host "rpm"):
 * the FIFOs of the RPM's message RAM, intentless. Start-up entry
 * "xport_rpm"; it reports the link up at once and the core negotiates the
 * version with the RPM.
 */
#ifndef XPORT_RPM_H
#define XPORT_RPM_H

#ifdef __cplusplus
extern "C" {
#endif

void xport_rpm_init(void);
/* 0, or -11 when the RPM publishes no table of contents (no transport). */
int xport_rpm_start(void);
int xport_rpm_init_result(void);

#ifdef __cplusplus
}
#endif
#endif
