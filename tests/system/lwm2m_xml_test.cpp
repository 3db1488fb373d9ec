// Custom objects from outside: appsimage in a network namespace with the
// maker's agent registering at the test LWM2M server (10.64.0.1:5683).
// Object descriptions laid into "XML/" between two boots define their
// objects at the next start: the registration lists them and the server
// creates, reads, writes and executes on them; broken descriptions beside
// them cost only themselves; an instance the server made is there again
// after a third start.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lwm2m_agent_tree.h"
#include "lwm2m_server_peer.h"
#include "lwm2m_xml_description.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

std::string code(const std::string &event) { return Lwm2mServerPeer::text(event, "code"); }

TEST(SystemLwm2mXml, DescribedObjectsAreDefinedAfterARestartAndServed) {
  auto net = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"},
                                        testsupport::lwm2m_agent_files("coap://10.64.0.1:5683"));
  ASSERT_TRUE(net->ok()) << net->why();
  Lwm2mServerPeer server(net->ns(), net->dir(), "--address 10.64.0.1 --port 5683");
  ASSERT_TRUE(server.ok()) << server.output();
  std::string reg = server.wait("\"event\":\"register\"", 60000);
  ASSERT_FALSE(reg.empty()) << server.output();
  EXPECT_EQ(Lwm2mServerPeer::text(reg, "payload").find("</33300"), std::string::npos) << reg;

  // The descriptions: two good ones named in "white_listed" among the XML
  // fault table, a good one that is not named, and a name that leaves the
  // folder.
  struct File {
    std::string name, text;
  };
  const std::vector<File> files = {
      {"33300.xml", testsupport::xml_description(testsupport::xml_test_object("33300"))},
      {"unclosed.xml", "<LWM2M><Object>"},
      {"mismatch.xml", "<LWM2M>\n<Object></Objects>\n</LWM2M>"},
      {"text.xml", "junk<LWM2M/>"},
      {"pi.xml", "<LWM2M/><?xml version=\"1.0\"?>"},
      {"big.xml", "<LWM2M>" + std::string(1024 * 1024, ' ') + "</LWM2M>"},
      {"deep.xml", testsupport::xml_nested(10000)},
      {"33301.xml", testsupport::xml_description(testsupport::xml_test_object("33301"))},
      {"33302.xml", testsupport::xml_description(testsupport::xml_test_object("33302"))},
  };
  std::vector<std::string> ops = {"mkdir", "/XML"};
  std::string listed;
  for (size_t i = 0; i < files.size(); i++) {
    const std::string host = net->dir() + "/xml" + std::to_string(i);
    testsupport::write_host(host, files[i].text);
    ops.insert(ops.end(), {"put", host, "/XML/" + files[i].name});
    if (files[i].name != "33302.xml") listed += files[i].name + "\n";
  }
  listed += "../lwm2m/VRK/DEF/1_0\n";
  const std::string list = net->dir() + "/white_listed", marker = net->dir() + "/marker";
  testsupport::write_host(list, listed);
  testsupport::write_host(marker, "");
  ops.insert(ops.end(), {"put", list, "/XML/white_listed", "put", marker, "/lwm2m_b01_enabled"});
  ASSERT_TRUE(net->restart(ops)) << net->why();

  // The client keeps its registration across the restart: the Update that
  // follows carries the object links (a Register would too).
  reg = server.wait("</33300>", 60000);
  ASSERT_FALSE(reg.empty()) << server.output();
  const std::string objects = Lwm2mServerPeer::text(reg, "payload");
  EXPECT_NE(objects.find("</33300>"), std::string::npos) << reg;
  EXPECT_NE(objects.find("</33301>"), std::string::npos) << "the good file after the broken ones: " << reg;
  EXPECT_EQ(objects.find("</33302"), std::string::npos) << "not named in white_listed: " << reg;
  EXPECT_NE(objects.find("</1/0>"), std::string::npos) << reg;

  // Create /33300/0 with Label "ab" and Counter 5 (TLV), then read, write
  // and execute it.
  std::string r = server.ask("post /33300 11542 0700c2006162c10105");
  EXPECT_EQ(code(r), "2.01") << r;
  r = server.ask("get /33300/0/0 0");
  EXPECT_EQ(code(r), "2.05") << r;
  EXPECT_EQ(Lwm2mServerPeer::text(r, "payload"), "6162") << r;
  EXPECT_EQ(Lwm2mServerPeer::text(server.ask("get /33300/0/1 0"), "payload"), "35");
  r = server.ask("put /33300/0/1 0 3432");
  EXPECT_EQ(code(r), "2.04") << r;
  r = server.ask("get /33300/0/1 0");
  EXPECT_EQ(Lwm2mServerPeer::text(r, "payload"), "3432") << r;
  r = server.ask("get /33300/0 11542");
  EXPECT_EQ(code(r), "2.05") << r;
  r = server.ask("get /33300/0/2 0");
  EXPECT_EQ(code(r), "2.05") << "the read-only value the application keeps: " << r;
  r = server.ask("put /33300/0/2 0 31");
  EXPECT_EQ(code(r).substr(0, 1), "4") << "a read-only resource: " << r;
  r = server.ask("post /33300/0/3");
  EXPECT_EQ(code(r), "2.04") << r;
  r = server.ask("get /33302/0");
  EXPECT_EQ(code(r), "4.04") << r;
  // The agent goes on: the Registration Update Trigger brings an Update.
  r = server.ask("post /1/0/8");
  EXPECT_EQ(code(r), "2.04") << r;
  EXPECT_FALSE(server.wait("\"event\":\"update\"", 10000).empty()) << server.output();

  // Another start: the instance's stored file fails while the client is
  // made (its object is not defined yet) and loads once the descriptions
  // are defined, with the values the server wrote.
  ASSERT_TRUE(net->restart({"put", marker, "/lwm2m_b01_enabled"})) << net->why();
  reg = server.wait("</33300/0>", 60000);
  ASSERT_FALSE(reg.empty()) << server.output();
  EXPECT_NE(Lwm2mServerPeer::text(reg, "payload").find("</33300/0>"), std::string::npos) << reg;
  EXPECT_EQ(Lwm2mServerPeer::text(server.ask("get /33300/0/0 0"), "payload"), "6162");
  EXPECT_EQ(Lwm2mServerPeer::text(server.ask("get /33300/0/1 0"), "payload"), "3432");
  EXPECT_EQ(code(server.ask("get /33300/0/2 0")), "2.05");
  r = server.ask("delete /33300/0");
  EXPECT_EQ(code(r), "2.02") << r;
  EXPECT_EQ(code(server.ask("get /33300/0")), "4.04");
  EXPECT_EQ(code(server.ask("post /33300 11542 0701c2006162c10105")), "2.01") << "made again under another id";
}

}  // namespace
