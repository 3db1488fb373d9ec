// The modem's message store and sending, shared by the short-message
// service (modem_bxp_wms.cpp) and the AT parser's SMS commands
// (modem_at_sms_cmds.cpp). Every function expects the state record's lock
// held by the caller; none of them sends anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modem_state.h"

namespace modem_sms {

// Messages the modem's own storage (1) holds; the card's (0) holds as many
// as the profile's sms_slots.
constexpr uint32_t kModemSlots = 50;

// True when the bytes are one SMS-SUBMIT (service centre first) whose
// user-data length its bytes hold exactly.
bool submit_ok(const uint8_t *p, uint32_t n);
// True when the bytes are one SMS-DELIVER (service centre first) whose
// user data its bytes hold.
bool deliver_ok(const uint8_t *p, uint32_t n);

uint32_t capacity(const modem_state::Record &st, uint32_t storage);
// Stores at the first free index; false when the storage is full.
bool put(modem_state::Record &st, uint32_t storage, modem_state::Record::StoredSms m, uint32_t &index);
// The network takes an SMS-SUBMIT: kept in the sent list; its message
// reference, 0 when not registered (nothing kept).
uint16_t send(modem_state::Record &st, const uint8_t *pdu, uint32_t n);

// Upper-case hexadecimal text of bytes, and back (false for odd lengths,
// other characters or more than cap bytes).
std::string hex(const uint8_t *p, size_t n);
bool unhex(const std::string &v, std::vector<uint8_t> &out, size_t cap);

// A new message in storage/index or on the transfer route: the service's
// event report to its clients and the AT channels' +CMTI / +CMT. Called
// without the state lock.
void announce_stored(uint32_t storage, uint32_t index);

}  // namespace modem_sms
