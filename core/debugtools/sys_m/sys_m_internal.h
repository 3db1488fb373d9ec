// Private to the system monitor: the request task's signal bits and what
// the external host's port (sys_m_host_port.cpp) and the task share.
#pragma once

#include <cstdint>

// Signal bits of "sys_m" besides SYS_M_EVT_SHUTDOWN_REQ and _GO.
constexpr uint32_t kSysmHostCmdBit = 0x2;    // a host text command is in the buffer
constexpr uint32_t kSysmHostPortBit = 0x8;   // start-up has ended: open the host port

// Sets bits on the task's signal (nothing before the task runs).
void sys_m_signal(uint32_t bits);
// Sets bits on the task's signal when the named start-up event is
// signalled (the task must have made its signal).
void sys_m_signal_on_event(const char *name, uint32_t bits);

// The external host, on a platform that has one (sys_m_host_port.cpp).
bool sys_m_host_platform();
// sys_m_init's step: the port map's service, the failure-reason prefix and
// the opening once start-up has ended.
void sys_m_host_init();
// On the task: opens the host port through the port map unless the map
// opened it at start-up.
void sys_m_host_open_port();
// On the task: answers and carries out the command in the buffer.
void sys_m_host_run_command();
// A subsystem event from the host: signals its name, then tells the modem.
void sys_m_ssr_event_notify(const char *name);
// The final step's acknowledgement to the host: "ssr:ack" (for a reset
// sent plainly, else with pin D's line driven 0 first). 1 when sent.
int sys_m_host_final_ack(int restart);
