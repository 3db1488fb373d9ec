// The modem stand-in's SIM card as a card: its files and the command APDUs
// it answers (modem_sim_card.cpp). AT+CSIM passes a host's APDUs to it,
// AT+CRSM selects a file and runs one command on it, and the identity
// module service reads the same encodings. The card's contents are the
// state record's: the identity of the card in use (modem_state.h), the SIM
// part of the profile, the forbidden networks and PLMN selectors the
// services also write.
//
// Every call runs with the state record locked by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modem_state.h"

namespace modem_card {

using Bytes = std::vector<uint8_t>;

// The status words a command APDU can end with.
constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwNotFound = 0x6A82;

// One logical channel's selection (modem_state.h); it starts at the MF.
using Channel = modem_state::CardChannel;

// Runs one command APDU (header, then Lc and data or Le as ISO 7816-3
// case 1 to 4 give them) on channel ch; the response APDU (data, SW1, SW2).
// A command that breaks the case rules answers 6700, never reads past cmd.
Bytes run_apdu(modem_state::Record &st, Channel &ch, const Bytes &cmd);

// Selects the file fid on ch, through path (file ids from the MF, "" for
// the usual place of fid: the MF for 2Fxx, the USIM application for the
// others); kSwOk or the card's status.
uint16_t select_path(modem_state::Record &st, Channel &ch, const Bytes &path, uint16_t fid);

// The IMSI and ICCID files as the card stores them.
Bytes imsi_file(const std::string &imsi);
Bytes iccid_file(const std::string &iccid);

// The PIN (PIN1) and PUK against the card's retry counters: a wrong one
// counts its counter down (at 0 the PIN wants the PUK, the PUK blocks the
// card for good); the right PUK sets a new PIN. The counters are the
// card's memory (written to the profile).
enum class PinCheck { kOk, kWrong, kBlocked, kPermanentlyBlocked };
PinCheck check_pin(modem_state::Record &st, const std::string &pin);
PinCheck unblock_pin(modem_state::Record &st, const std::string &puk, const std::string &new_pin);

}  // namespace modem_card
