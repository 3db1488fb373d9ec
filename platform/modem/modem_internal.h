// Private plumbing of the modem stand-in: the pieces modem_start
// (modem_start.cpp) starts in order, and the table of messaging services.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "modem/modem_bxp.h"
#include "modem_state.h"

struct bxp_idl_service_object;
struct modem_bxp_msg_handler;

struct modem_bxp_client;

struct modem_config;
struct modem_channel;

namespace modem_internal {

void host_yield();
void set_target_info(uint32_t pa);
void reset_mutexes();
uint8_t *smem_base();
// Lays shared memory out as the modem's boot does.
void smem_boot(const ::modem_config &c);
// G-Link engine.
void glink_start(const ::modem_config &c);
void glink_stop();
// A modem restart: the engine forgets its channels, its FIFO positions and
// the link, and serves no doorbell until glink_restart_up finds the FIFOs
// again and sends the version (modem_restart.cpp).
void glink_restart_down();
void glink_restart_up();
// Waits (host time, bounded) until this processor's transport has reset
// its FIFO positions after the shutdown announcement; false on time-out.
bool glink_wait_peer_reset(int timeout_ms);
// modem_channel_send with an observer: fn sees the whole packet once its
// last fragment has room in the FIFO, just before this processor can read
// it, so a record of what crossed is complete before anything answers it.
// fn runs under the engine's locks and must take no lock of the modem's.
struct SendObserver {
  void (*fn)(const uint8_t *data, uint32_t size, void *ctx);
  void *ctx;
};
int channel_send(modem_channel *ch, const void *data, uint32_t size, const SendObserver *on_publish);
// Router node on "IPCRTR" (its thread lives for the process). router_stop
// ends the boot's send on the channel and drops what is queued both ways,
// before the engine's next start frees the channels.
void router_start();
void router_stop();
// AT parser: serves the AT data channels from the state record.
int at_start();
void at_stop();

// One messaging service of the modem: started after the router node, in
// table order, and stopped in reverse by modem_stop. stop may be null when
// the service keeps nothing beyond the router's registry.
struct ServiceRow {
  const char *name;
  int (*start)();
  void (*stop)();
};
// The table (modem_services.cpp).
extern const ServiceRow kServices[];
extern const size_t kServiceCount;

// The modem's end of the packet pipe (modem_net_pipe.cpp): the data links'
// state for the module, and with data their packets to and from the packet
// bridge (without, the A2 carries them). Started once, before the bridge.
void net_pipe_start(bool data);

// Row functions of the services.
int dms_start();
int mkr_start();
int uim_start();
int wms_start();  // short messages: raw send (modem_bxp_wms.cpp)
// The wireless data service's PDP profile messages (modem_bxp_wds_profile.cpp).
int32_t wds_profile_list(void *ctx, uint16_t msg_id, const void *req, void *resp);
int32_t wds_profile_set(void *ctx, uint16_t msg_id, const void *req, void *resp);
int32_t wds_profile_add(void *ctx, uint16_t msg_id, const void *req, void *resp);
int32_t wds_profile_delete(void *ctx, uint16_t msg_id, const void *req, void *resp);
int32_t wds_profile_get_settings(void *ctx, uint16_t msg_id, const void *req, void *resp);
int32_t wds_profile_get(void *ctx, uint16_t msg_id, const void *req, void *resp);
int32_t wds_profile_create(void *ctx, uint16_t msg_id, const void *req, void *resp);
int32_t wds_profile_attach(void *ctx, uint16_t msg_id, const void *req, void *resp);
void profile_control_register();  // modem profile
void sms_control_register();      // modem sms
void dms_control_register();      // modem dms (modem_bxp_dms.cpp)
void hwmutex_control_register();  // modem hwmutex (modem_hw.cpp)
void nipd_control_register();     // modem nipd|applock (modem_nipd_control.cpp)
// The network-access service (modem_bxp_nas.cpp) and its "modem nw" words.
int nas_start();
void nas_control_register();
int snsr_start();  // the sensor service (modem_bxp_snsr.cpp)
int tmd_start();   // the thermal-mitigation service (modem_bxp_tmd.cpp)
// The location service and its "modem gnss" (modem_bxp_loc.cpp), and the
// sentences of its builder for a fix at a UTC time (modem_gnss_nmea.cpp).
int loc_start();
void gnss_control_register();
std::vector<std::string> nmea_sentences(const modem_state::Record::GnssFix &fix, uint64_t utc_ms);
std::string nmea_sentence(const std::string &body);  // "$" body "*hh\r\n"
// The location service's further messages (modem_bxp_loc_more.cpp):
// batching, distance tracking, geofences, ZPP, injections and queries, the
// satellite report and "$PZRN1" of each session report, and their "modem
// gnss" words. Called by modem_bxp_loc.cpp; none under the record's lock
// unless said.
const modem_bxp_raw_handler *loc_raw_handlers(uint32_t *count);
void loc_more_reset();  // the service comes up: no client has anything yet
void loc_more_client_gone(uint32_t node, uint32_t port);  // under the record's lock
void loc_more_fix_changed(const modem_state::Record::GnssFix &before, const modem_state::Record::GnssFix &now);
void loc_more_session_report(uint32_t node, uint32_t port, uint64_t mask, const modem_state::Record::GnssFix &f);
// Under the record's lock: when the batching is next due (max: never); due
// batching takes the fix (outside the lock).
std::chrono::steady_clock::time_point loc_more_next_due();
void loc_more_tick(std::chrono::steady_clock::time_point now, const modem_state::Record::GnssFix &f);
// A "modem gnss" command of these words: true when handled (out or error
// set); "fault off" also ends `fault gone` and returns false.
bool loc_more_command(const std::vector<std::string> &a, std::string &out, std::string &error);
std::string loc_more_show();  // JSON fields, after the others
// 1 while the modem sends its own standard sentences in 0x60 (`modem gnss
// nmea on`): off by default, the location engine being the NMEA provider.
int loc_modem_nmea();
void loc_wake();              // the sessions' thread looks at what is due again
uint64_t utc_ms();            // the host's UTC time in ms, the fixes' time stamps
void snsr_control_register();
void tmd_control_register();  // modem tmd
int pmapp_start();               // the PMIC application service (modem_bxp_pmapp.cpp)
void pmapp_control_register();   // modem pmapp
int dport_start();               // the data-port service (modem_bxp_dport.cpp)
void dport_control_register();   // modem dport
int wds_start();             // modem_bxp_wds.cpp
int data_services_start();   // modem_bxp_data.cpp
// The tethered host's control channel "DATA40_CNTL" (modem_tether.cpp):
// its channel service, the port mapper's bindings, "modem tether".
int tether_start();
void tether_bind(const char *port, uint32_t ep_type, uint32_t iface_id);
void tether_release(const char *port);
void tether_control_register();
// Registers a service of instance 0 with its handlers (modem_bxp_data.cpp).
int serve(const bxp_idl_service_object *svc, const modem_bxp_msg_handler *h, uint32_t n);
int aux_start();             // 0x2A, 0x4F and voice (modem_bxp_aux.cpp)
void aux_control_register();  // modem aux
int at_service_start();       // service 8 (modem_bxp_at.cpp)
void at_service_control_register();  // modem atsvc
// The AT service's handlers of the virtual SIM's messages, its client
// forgotten (modem_vsim_control.cpp), and "modem vsim".
const modem_bxp_msg_handler *vsim_handlers(uint32_t *count);
void vsim_control_register();
// The remote-SIM service and its "modem rsim" (modem_bxp_rsim.cpp).
int rsim_start();
void rsim_control_register();
void data_control_register();  // modem call|apn (modem_data_control.cpp)
int pdc_start();
// The network time service and its control sub-command "modem time"
// (modem_bxp_time.cpp).
int time_start();
int diag_start();  // modem_diag.cpp
void diag_stop();
void diag_control_register();
void time_control_register();
// The maker's service's state indication to its clients.
void mkr_send_state(uint32_t state);

// Runs a job on the services' worker thread, after the handler that posts
// it has answered (modem_defer.cpp).
void defer(std::function<void()> job);

// Power-saving indications of the device-management service to every client
// that talked to it: the status (0x0062, periodic timer when valid) and the
// configuration change (0x0067, from the record).
void dms_send_psm_status(uint32_t status, bool periodic_valid, uint32_t periodic);
void dms_send_psm_cfg_changed();

// Control-socket sub-commands of the services: modem cfun|psm|hold|svc|fplmn
// (modem_svc_control.cpp).
void svc_control_register();
// "modem pdc [activate]": the configuration packages (modem_bxp_pdc.cpp).
void pdc_control_register();
int ssctl_start();
// Trace control (service 0x3C) and its "modem trace" (modem_tracectl.cpp).
int tracectl_start();
void tracectl_control_register();

// Control sub-commands of each feature file (modem_control.cpp lists them).
void at_control_register();
void hosted_clients_control_register();
// The modem's one client of this processor's file service (0xE5), opened on
// first use; null while the modem does not run.
modem_bxp_client *hosted_fs_client();
// The file-service client's host-command sink (a row of modem_services.cpp)
// and its control sub-commands "host" and "file" (modem_fs_client.cpp).
int fs_client_start();
void fs_client_stop();
void fs_client_control_register();
void smd_control_register();
void smp2p_control_register();
// The modem's half of LOOPBACK: forgets the channel of an earlier boot.
void smd_boot();
void ssctl_control_register();
void a2_control_register();  // modem_a2_control.cpp
// Request 0x23 to this processor's subsystem control: 0 once answered.
int ssctl_send_event(const char *subsys, uint32_t event, int timeout_ms);
void restart_control_register();

}  // namespace modem_internal
