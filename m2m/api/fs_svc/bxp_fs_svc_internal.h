// What the file requests and the host commands of service 0xE5 share: the
// LWM2M read record and hooks, and the LWM2M request parser. The service's
// task is their only user.
#pragma once

#include "bxp_fs_svc.h"

namespace fs_svc {

extern bxp_fs_svc_lwm2m_req g_lwm2m_read;
extern bxp_fs_svc_lwm2m_read_fn g_read_hook;
extern bxp_fs_svc_lwm2m_write_fn g_write_hook;
extern bxp_fs_svc_lwm2m_cmd_fn g_cmd_hook;

// Five decimal integers separated by commas, then (with_text) a comma and
// a text; false, with a debug message, when fewer than five are found.
bool parse_lwm2m(const char *text, bxp_fs_svc_lwm2m_req *out, bool with_text);

}  // namespace fs_svc
