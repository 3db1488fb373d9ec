// The messaging services of the modem stand-in, one row each. A new service
// is a file of its own (descriptor in core/mproc/bxp/idl, handlers over the
// state record, a start function declared in modem_internal.h) and one row
// here; modem_start starts the rows in order once the router node is up
// and modem_stop stops them in reverse.
#include "modem_internal.h"

namespace modem_internal {

const ServiceRow kServices[] = {
    {"dms", dms_start, nullptr},        // device management: identity, power saving
    {"uim", uim_start, nullptr},        // identity module: the forbidden-networks file
    {"nas", nas_start, nullptr},        // network access: registration, signal, cells, scan, eDRX, mode
    {"mkr", mkr_start, nullptr},        // the maker's service: internal AT, NV items, mode
    {"ssctl", ssctl_start, nullptr},    // subsystem control (instance 34)
    {"wds", wds_start, nullptr},        // wireless data: data calls (modem_bxp_wds.cpp)
    {"data", data_services_start, nullptr},  // data format, port mapping, filters, non-IP, internal IPv6
    {"pdc", pdc_start, nullptr},        // configuration packages ("<state>/modem/mbn.ini")
    {"time", time_start, nullptr},      // network time: the time bases shared with this processor
    {"fs_client", fs_client_start, fs_client_stop},  // host commands to this processor's 0xE5
    {"diag", diag_start, diag_stop},    // diagnostic service: command server, data and control records
    {"wms", wms_start, nullptr},        // short messages: raw send (modem_bxp_wms.cpp)
    {"tracectl", tracectl_start, nullptr},  // trace control: the debug agent's requests (modem_tracectl.cpp)
    {"snsr", snsr_start, nullptr},      // sensors: configurations, values and their indication
    {"tmd", tmd_start, nullptr},        // thermal mitigation: the six devices' levels (modem_bxp_tmd.cpp)
    {"loc", loc_start, nullptr},        // location: sessions, reports, NMEA, aiding data (modem_bxp_loc.cpp)
    {"aux", aux_start, nullptr},        // radio mode (0x2A), 0x4F, voice (0x09): what device information binds
    {"atsvc", at_service_start, nullptr},  // AT service (8): what the AT task waits for at start-up
    {"rsim", rsim_start, nullptr},      // remote SIM (0x32): a card played by this processor (modem_bxp_rsim.cpp)
    {"pmapp", pmapp_start, nullptr},    // PMIC application (0x11): the USB VBUS state (modem_bxp_pmapp.cpp)
    {"dport", dport_start, nullptr},    // data ports (0xED): their states and this processor's port requests
};
const size_t kServiceCount = sizeof kServices / sizeof kServices[0];

}  // namespace modem_internal
