// The AT-instance port switch: attach, unbind, resume and the port tables,
// with the AT engine's serial layer recorded by a table of fakes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmux.h"
#include "vsd.h"

namespace {

std::vector<std::string> g_calls;
std::vector<std::string> g_codes;  // code changes the switch reported

int h1(int, int) { return 0; }
int h2(int, int) { return 0; }
void open_cb(int, int, int) {}
void code_changed(int instance, int code) {
  g_codes.push_back(std::to_string(instance) + "=" + std::to_string(code));
}

std::string name(vsd_data_handler_type h) { return h == h1 ? "h1" : h == h2 ? "h2" : h ? "?" : "null"; }
int s_init(int code) {
  g_calls.push_back("init " + std::to_string(code));
  return 0;
}
int s_bind(int code, vsd_data_handler_type h) {
  g_calls.push_back("bind " + std::to_string(code) + " " + name(h));
  return code == 4 && h ? -5 : 0;  // the second USB port refuses handlers
}
int s_resume(int code) {
  g_calls.push_back("resume " + std::to_string(code));
  return 0;
}
int c_bind(int dev, vsd_data_handler_type h) {
  g_calls.push_back("channel " + std::to_string(dev) + " " + name(h));
  return 0;
}

class Vsd : public ::testing::Test {
 protected:
  void SetUp() override {
    VSD_Reset();
    vsd_serial_ops ops{s_init, s_bind, s_resume, c_bind, open_cb, code_changed};
    VSD_SetSerialOps(&ops);
    VSD_Set_Data_Handler(1, h1);
    VSD_Set_Data_Handler(2, h2);
    g_calls.clear();
    g_codes.clear();
  }
};

TEST_F(Vsd, AttachHandsTheHandlerToTheCodesOwner) {
  EXPECT_EQ(VSD_Attach(1, VSD_PORT_UART1), 0);
  EXPECT_EQ(VSD_Attach(2, 7), 0);  // virtual device 2
  EXPECT_EQ(g_calls, (std::vector<std::string>{"init 1", "bind 1 h1", "channel 2 h2"}));
  EXPECT_EQ(VSD_Get_Port_Code(1), 1);
  EXPECT_EQ(VSD_Get_Port_Code(2), 7);
  // A code held by another instance is taken from it first.
  g_calls.clear();
  EXPECT_EQ(VSD_Attach(2, VSD_PORT_UART1), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"bind 1 null", "init 1", "bind 1 h2"}));
  EXPECT_EQ(VSD_Get_Port_Code(1), 0);
  // Code 0 unbinds.
  g_calls.clear();
  EXPECT_EQ(VSD_Attach(2, VSD_PORT_NONE), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"bind 1 null"}));
  EXPECT_EQ(VSD_Get_Port_Code(2), 0);
  // Every change of a code was reported, in order.
  EXPECT_EQ(g_codes, (std::vector<std::string>{"1=1", "2=7", "1=0", "2=1", "2=0"}));
}

TEST_F(Vsd, MultiplexerChannelsGetTheirCallbacks) {
  EXPECT_EQ(VSD_Attach(1, VSD_PORT_CMUX_DLCI1 + 1), 0);  // DLCI 2
  EXPECT_EQ(VSD_Get_Port_Code(1), 11);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"init 11"}));
  EXPECT_EQ(VSD_Rx_Resume(1), 0);
  EXPECT_EQ(g_calls.back(), "resume 1");  // the multiplexer's lower port
}

TEST_F(Vsd, ErrorResults) {
  for (int bad : {0, 7, -1}) {
    EXPECT_EQ(VSD_Attach(bad, 1), VSD_ERR_INSTANCE);
    EXPECT_EQ(VSD_Rx_Resume(bad), VSD_ERR_INSTANCE);
    EXPECT_EQ(VSD_Set_Data_Handler(bad, h1), VSD_ERR_INSTANCE);
  }
  EXPECT_EQ(VSD_Rx_Resume(3), VSD_ERR_UNBOUND);
  // A refused binding is passed back and the instance stays unbound.
  g_codes.clear();
  EXPECT_EQ(VSD_Attach(1, VSD_PORT_USB2), -5);
  EXPECT_EQ(VSD_Get_Port_Code(1), 0);
  EXPECT_TRUE(g_codes.empty());
  // A code above 13 only unbinds whoever had it, and answers 0.
  EXPECT_EQ(VSD_Attach(1, 14), 0);
  EXPECT_EQ(VSD_Get_Port_Code(1), 0);
  EXPECT_EQ(VSD_Attach(1, 5), 0);
  EXPECT_EQ(VSD_Rx_Resume(1), 0);  // a virtual device needs no resume
  g_calls.clear();
  EXPECT_EQ(VSD_Attach(2, VSD_PORT_UART2), 0);
  EXPECT_EQ(VSD_Rx_Resume(2), 0);
  EXPECT_EQ(g_calls.back(), "resume 2");
}

TEST_F(Vsd, PortTablesByVariant) {
  int n = 0;
  const vsd_port_entry *t = VSD_Port_Table_For_Variant(3, &n);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(VSD_Set_Port_Table(t, n), 3);
  EXPECT_EQ(VSD_Apply_Port_Entry(0), 0);
  EXPECT_EQ(VSD_Apply_Port_Entry(1), 0);
  EXPECT_EQ(VSD_Get_Port_Code(1), VSD_PORT_UART1);
  EXPECT_EQ(VSD_Get_Port_Code(2), VSD_PORT_USB1);
  EXPECT_EQ(VSD_Apply_Port_Entry(2), 0);  // AT port 3 has no handler yet
  EXPECT_EQ(VSD_Get_Port_Code(3), VSD_PORT_USB2);
  EXPECT_EQ(VSD_Apply_Port_Entry(3), -1);
  EXPECT_EQ(VSD_Apply_Port_Entry(-1), -1);
  EXPECT_EQ(VSD_Set_Port_Table(nullptr, 1), -1);
  t = VSD_Port_Table_For_Variant(99, &n);  // unknown variants get variant 0's
  ASSERT_EQ(n, 3);
  EXPECT_EQ(t[1].port_code, VSD_PORT_UART2);
  EXPECT_EQ(t[1].instance, 2);
}

}  // namespace
