// The files of the maker's LWM2M agent ("VRK") for system tests that boot
// appsimage with it: its INI, a factory tree (DEF/) with one management
// server and no bootstrap server, and the enable marker. At boot the task
// "lwm2m" starts the agent, which activates PDP context 1 and registers.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline const char *lwm2m_agent_ini() {
  return "[GENERAL]\nAGENT_ID=0\nAPN_CID=1\nDTLS_ENABLED=0\nSMS_IN_REG=0\nACL_TEST_ACTIVE=1\n"
         "[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=1\n[SERVER_OBJECT]\nDM_LIFETIME=20\n";
}

// The factory tree with its server at server_uri and the Server instance's
// lifetime in seconds.
inline std::vector<std::pair<std::string, std::string>> lwm2m_agent_files(const std::string &server_uri,
                                                                          const std::string &lifetime = "20") {
  return {{"/lwm2m/VRK/lwm2m_VRK.ini", lwm2m_agent_ini()},
          {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
          {"/lwm2m/VRK/DEF/0_0", "0_0=" + server_uri + "\r\n1_0=0\r\n2_0=3\r\n10_0=1\r\n"},
          {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n1_0=" + lifetime + "\r\n6_0=0\r\n7_0=U\r\n"},
          {"/lwm2m/VRK/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"},
          {"/lwm2m_b01_enabled", ""}};
}

}  // namespace testsupport
