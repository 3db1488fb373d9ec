// What the two halves of the network-access service share: the base
// (modem_bxp_nas.cpp: registration, signal, cells, scans, eDRX, mode
// preference) and the further messages the device-information service
// uses (modem_bxp_nas_more.cpp: error rate, serving-cell mode, setting
// blocks, status records, time zone, timer, signal reporting).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modem/modem_bxp.h"
#include "nas_service_v01.h"

namespace modem_nas {

// The further messages' handlers; the base adds them to its own.
extern const modem_bxp_msg_handler kMoreHandlers[];
extern const uint32_t kMoreHandlerCount;

// The indications a client switched on with message 0x03 (under the base's
// lock).
enum Ind { kSysInfo, kSelPref, kSigInfo, kEdrx, kCellMode, kValue, kIndCount };
bool wanted(Ind which);

// An error the next answer to a message carries (`modem nw refuse`), 0
// none; taken once.
uint16_t take_refusal(uint16_t msg_id);

// The system information and error-rate indications to the clients that
// want them (the base's senders).
void send_sys_info();
void send_err_rate();

// The eDRX state as the answer and the change indication carry it, and
// that indication to the clients that want it.
void edrx_fill(nas_get_edrx_resp_msg_v01 &r, uint32_t lte_mode);
void send_edrx_ind();

// The further "modem nw" words: the answer, with handled set when the
// words were theirs; and their part of "modem nw list".
std::string more_command(const std::vector<std::string> &a, std::string &error, bool &handled);
std::string more_list();
extern const char kMoreUsage[];

}  // namespace modem_nas
