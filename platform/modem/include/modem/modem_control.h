/*
 * Control-socket commands of the modem stand-in: one command "modem" whose
 * first word picks a sub-command from a table. Each feature file of the
 * stand-in (AT side, subsystem control, restart, hosted-service clients,
 * ...) adds its sub-commands to the table from its own registration
 * function; modem_register_control_commands calls those functions in the
 * order of the list in modem_control.cpp and registers "modem" with the
 * socket. Handlers run on the control thread and act only through the
 * stand-in's calls.
 */
#ifndef MODEM_MODEM_CONTROL_H
#define MODEM_MODEM_CONTROL_H

#ifdef __cplusplus
#include <string>
#include <vector>

#include "run/control.h"

namespace modem_control {

/* A sub-command's handler gets the words after its name. */
using Handler = control::Handler;

/* Adds "modem <name> ..." with its usage text (shown by "modem" alone and
 * by an unknown sub-command). A later addition of the same name replaces
 * the earlier one. */
void add(const std::string &name, const std::string &usage, Handler h);

/* Parses a decimal integer in [lo, hi]; false for anything else. */
bool parse_int(const std::string &text, long lo, long hi, long &out);

}  // namespace modem_control

extern "C" {
#endif

/* Fills the sub-command table (once) and registers "modem" with the control
 * socket; call before the socket starts. */
void modem_register_control_commands(void);

#ifdef __cplusplus
}
#endif
#endif
