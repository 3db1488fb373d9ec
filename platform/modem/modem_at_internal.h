// Private parts of the modem's AT parser stand-in: the command interpreter
// (modem_at_cmds.cpp and the files modem_at_cmd.h names) over the modem's
// state record (modem_state.h). The channel glue and the worker live in
// modem_at.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_at.h"
#include "modem_state.h"

namespace modem_at {

// The parser reads and changes the modem's one state record.
using modem_state::Identity;
using modem_state::Pdp;
using modem_state::Settings;
using State = modem_state::Record;
inline State &state() { return modem_state::record(); }
// The parser's tag as the origin of record changes it makes itself.
inline constexpr char kAtOrigin = 'A';
// Stands in urcs for "the registration URCs of each channel's report level".
inline const std::string kRegistrationUrc = "\x01reg";

// Runs one command line on a channel; returns the answer bytes. URCs that
// the command causes (registration changes) are appended to urcs as texts.
std::string run_line(uint32_t ch, const std::string &line, std::vector<std::string> &urcs);
// The final result of a command's result code, per the channel's Q, V and
// +CMEE.
std::string final_text(const Settings &s, int rc);
// "\r\n<text>\r\n" or, with V0, "<text>\r\n".
std::string frame_info(const Settings &s, const std::string &text);
// The registration URCs for a new state, for a channel's report levels.
std::vector<std::string> registration_urcs(const Settings &s);
// Local signals of a channel from its settings (DSR, CTS, DCD per &C).
uint32_t channel_sigs(const Settings &s);
// Sends a host command line to the sink (or the list). Never with the
// state record locked: the sink waits for the host's answer, which comes
// back through threads that read the record (the router's).
void host_command(const std::string &line);

// The radio commands of modem_at_net_cmds.cpp (#BND, #IOTBND, #EARFCNBAND,
// #EARFCNLOCK, #WS46, +WS46, #BSRCFG, #GETDEFCID, #SGACTAPPSEN, #SSLAPPSEN):
// form 0 execution, 1 read, 2 test, 3 set; the result as the parser's (0 OK,
// -1 ERROR, > 0 a CME code), information lines appended to info. The state
// record is locked by the caller.
int net_command(const std::string &name, int form, const std::vector<std::string> &args, State &st,
                std::vector<std::string> &info);
// The texts of net_command's answers that are neither OK nor ERROR
// ("N/A", "LOCKED"): they replace the final result.
inline constexpr int kNetAnswerNa = -2;
inline constexpr int kNetAnswerLocked = -3;

// A channel's open +CMGS/+CMGW prompt (modem_at_sms_cmds.cpp): the
// channel's bytes go to sms_prompt_byte while it is open; it answers true
// with the command's answer in out when Ctrl-Z or ESC ended the prompt.
// urc_wanted: whether an unsolicited code suits the channel's settings
// (+CMTI and +CMT its +CNMI, +CGEV its +CGEREP);
// sms_prompt_close drops a prompt (the channel opened or closed).
namespace cmd {
void sms_prompt_close(uint32_t ch);
bool sms_prompt_open(uint32_t ch);
bool sms_prompt_byte(uint32_t ch, char b, std::string &out);
bool urc_wanted(const Settings &s, const std::string &urc);
}  // namespace cmd

// AT&W writes the stored profile back to the profile file.
using modem_state::profile_save;

}  // namespace modem_at
