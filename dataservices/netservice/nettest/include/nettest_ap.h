/*
 * nettest's way into the mobile access point (nettest_ap.cpp, a table of
 * its own in the subsystem of nettest.h): one client request of tembo.h,
 * posted from nettest's own client slot with the service's handle, and
 * its answer. The LAN side (NAT, DMZ, DHCP server, DNS proxy, IPv6
 * bridge) is the access point's to set; this only asks it, as any client
 * would.
 *
 *  75 ap          u32 cmd (a TEMBO_CMD_* client request), u32 value (for
 *                 the DMZ requests the IPv4 address's 4 bytes in network
 *                 order)
 *                                                 -> i32 result (0 answered, -1 refused: not a
 *                                                    client request or no client slot free,
 *                                                    1 no answer within NETTEST_AP_WAIT_MS),
 *                                                    u32 msg (the response id), i32 ap_result,
 *                                                    i32 error, u32 value, u8 already, u8 code,
 *                                                    u8 call_status, u8 0
 */
#ifndef NETTEST_AP_H
#define NETTEST_AP_H

#ifdef __cplusplus
extern "C" {
#endif

/* A request blocks the diagnostic task at most this long. */
#define NETTEST_AP_WAIT_MS 5000u

enum { NETTEST_AP = 75 };

void nettest_ap_register(void);

#ifdef __cplusplus
}
#endif
#endif
