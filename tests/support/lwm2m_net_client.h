// The maker's agent for the network tests of the LWM2M client (the system
// test and benchmark of its CoAP seam): the files of a factory tree with
// one management server at coap://10.64.0.1:5683 (no security, short
// server id 1) and an Access Control instance for /1/0 it owns, with
// lwm2mtest on; and lwm2mtest commands through a NetImage's diagnostic port.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lwm2mtest_answer.h"
#include "net_image.h"

namespace testsupport {

inline std::vector<std::pair<std::string, std::string>> lwm2m_net_client_files() {
  return {{"/nv/item_files/test/lwm2mtest", "1"},
          {"/lwm2m/VRK/lwm2m_VRK.ini", "[GENERAL]\nAGENT_ID=0\n"},
          {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
          {"/lwm2m/VRK/DEF/0_0", "0_0=coap://10.64.0.1:5683\r\n1_0=0\r\n2_0=3\r\n10_0=1\r\n"},
          {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n1_0=20\r\n6_0=0\r\n7_0=U\r\n"},
          {"/lwm2m/VRK/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"}};
}

// The lwm2mtest answer line of one command ("" when none came).
inline std::string lwm2mtest_line(NetImage &net, const std::string &args) {
  return lwm2mtest_answer([&net](const std::string &a) { return net.diag_output("lwm2mtest " + a, 30); }, args, false);
}

// byte i of lwm2mtest's /bench as the service fills it
inline uint8_t lwm2m_bench_byte(size_t i) { return uint8_t(i * 31 + (i >> 8)); }

}  // namespace testsupport
