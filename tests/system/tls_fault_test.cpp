// The TLS 1.3 client against a scripted server that breaks one rule per
// connection (tests/support/tls13_fault_server.py, on the far end of
// context 1 in the test's own network namespace), driven through nettest's
// tls commands on the diagnostic port of a booted appsimage. Each row: the
// Connect status, the alerts the server received (exactly these, so a
// doubled or missing alert shows), and what a read gives: after a connected
// handshake the answer to a line, after a failed one the failure, at once.
// Every row takes a new connection and socket and shuts both down; the rows
// outnumber the service's ten connection slots, so a slot left taken fails
// a later row, and the packet pools end as they began.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "net_image.h"
#include "own_netns.h"

namespace {

using testsupport::NetImage;

constexpr const char *kModule = "10.64.0.2";
constexpr int kPort = 4433;
constexpr long kConnected = -20007, kAlert = -20005, kClosed = -20012;

struct Row {
  const char *name;     // the server's case
  const char *options;  // nettest tls option commands for the connection ("" none)
  long connect;         // the Connect status
  const char *alerts;   // the alerts on the wire, as the server prints them
  const char *read;     // after a connected handshake, a line written: what a read gives ("": it fails)
};

// x25519 is offered only when TLS 1.3 alone is allowed (option 4 '4');
// otherwise the shares are P-256, P-384 and P-521.
constexpr const char *kTls13Only = "4 byte:0x34";
// No key share in the first hello (option 6).
constexpr const char *kNoShare = "6 byte:1";

const Row kRows[] = {
    {"clean", "", kConnected, "[[1, 0]]", "enilcitats\\n"},
    {"clean", kTls13Only, kConnected, "[[1, 0]]", "enilcitats\\n"},
    // Records and their headers.
    // The server's FIN after part of a record ends the waiting Connect at
    // once; Shutdown then sends close_notify.
    {"truncated_header", "", kClosed, "[[1, 0]]", nullptr},
    {"truncated_protected_header", "", kClosed, "[[1, 0]]", nullptr},
    {"plaintext_record_16385", "", kAlert, "[[2, 22]]", nullptr},
    {"protected_record_over_limit", "", kAlert, "[[2, 22]]", nullptr},
    {"plaintext_unknown_type", "", kAlert, "[[2, 10]]", nullptr},
    {"appdata_before_server_hello", "", kAlert, "[[2, 10]]", nullptr},
    {"plaintext_after_server_hello", "", kAlert, "[[2, 40]]", nullptr},
    {"protected_unknown_inner_type", "", kAlert, "[[2, 10]]", nullptr},
    {"alert_of_three_bytes", "", kAlert, "[[2, 50]]", nullptr},
    // Lengths inside handshake messages.
    {"server_hello_session_id_33", "", kAlert, "[[2, 50]]", nullptr},
    {"server_hello_extensions_past_end", "", kAlert, "[[2, 50]]", nullptr},
    {"server_hello_longer_than_record", "", kAlert, "[[2, 50]]", nullptr},
    {"ee_list_past_end", "", kAlert, "[[2, 50]]", nullptr},
    {"certificate_list_past_end", "", kAlert, "[[2, 50]]", nullptr},
    {"certificate_verify_signature_past_end", "", kAlert, "[[2, 50]]", nullptr},
    {"finished_one_byte_short", "", kAlert, "[[2, 50]]", nullptr},
    {"certificate_request_extensions_past_end", "", kAlert, "[[2, 50]]", nullptr},
    {"certificate_request_with_context", "", kAlert, "[[2, 47]]", nullptr},
    {"certificate_request_without_signature_algorithms", "", kAlert, "[[2, 109]]", nullptr},
    // Extensions never sent, out of place or twice.
    {"sh_alpn_never_sent", "", kAlert, "[[2, 47]]", nullptr},
    {"sh_pre_shared_key_never_offered", "", kAlert, "[[2, 110]]", nullptr},
    {"sh_without_key_share", "", kAlert, "[[2, 47]]", nullptr},
    {"sh_key_share_twice", "", kAlert, "[[2, 47]]", nullptr},
    {"ee_alpn_never_sent", "", kAlert, "[[2, 110]]", nullptr},
    {"ee_early_data_never_offered", "", kAlert, "[[2, 110]]", nullptr},
    {"ee_server_name_twice", "", kAlert, "[[2, 47]]", nullptr},
    {"certificate_entry_key_share", "", kAlert, "[[2, 47]]", nullptr},
    // The downgrade sentinel: illegal_parameter, never the TLS 1.2 kit.
    {"downgrade_sentinel_tls13", "", kAlert, "[[2, 47]]", nullptr},
    {"downgrade_sentinel_tls12", "", kAlert, "[[2, 47]]", nullptr},
    // Retry requests: one is answered; a second, one asking for a share
    // the hello had, or one that changes nothing, is refused.
    {"hrr_then_hello", kNoShare, kConnected, "[[1, 0]]", "enilcitats\\n"},
    {"hrr_twice", kNoShare, kAlert, "[[2, 10]]", nullptr},
    {"hrr_for_group_already_shared", "", kAlert, "[[2, 47]]", nullptr},
    {"hrr_without_change", "", kAlert, "[[2, 47]]", nullptr},
    // Key shares.
    {"x25519_share_31_bytes", kTls13Only, kAlert, "[[2, 51]]", nullptr},
    {"x25519_share_all_zero", kTls13Only, kAlert, "[[2, 51]]", nullptr},
    {"p256_share_short", "", kAlert, "[[2, 51]]", nullptr},
    {"p256_share_off_curve", "", kAlert, "[[2, 51]]", nullptr},
    {"p256_share_infinity", "", kAlert, "[[2, 51]]", nullptr},
    {"p256_share_x_is_p", "", kAlert, "[[2, 51]]", nullptr},
    {"share_of_group_not_offered", "", kAlert, "[[2, 47]]", nullptr},
    // Authentication.
    {"certificate_verify_bad_signature", "", kAlert, "[[2, 51]]", nullptr},
    {"wrong_finished", "", kAlert, "[[2, 51]]", nullptr},
    // After the handshake, in answer to the first line.
    {"ccs_after_handshake", "", kConnected, "[[2, 40]]", ""},
    {"zero_length_appdata_then_line", "", kConnected, "[[1, 0]]", "after empty\\n"},
    {"all_zero_plaintext", "", kConnected, "[[2, 10]]", ""},
    {"appdata_16385", "", kConnected, "[[2, 22]]", ""},
    {"key_update_request_2", "", kConnected, "[[2, 47]]", ""},
    {"key_update_two_bytes", "", kConnected, "[[2, 50]]", ""},
    {"ticket_empty", "", kConnected, "[[2, 50]]", ""},
    {"ticket_length_past_end", "", kConnected, "[[2, 50]]", ""},
    {"record_bad_tag", "", kConnected, "[[2, 20]]", ""},
};

// The nettest answers of one diagnostic-tool run, in order.
std::vector<std::string> answers(const std::string &out) {
  std::vector<std::string> lines;
  for (size_t p = 0; p < out.size();) {
    size_t e = out.find('\n', p);
    if (e == std::string::npos) e = out.size();
    const std::string line = out.substr(p, e - p);
    if (line.find("\"kind\": \"nettest\"") != std::string::npos ||
        line.find("\"kind\": \"timeout\"") != std::string::npos)
      lines.push_back(line);
    p = e + 1;
  }
  return lines;
}

// Several nettest commands in one connection of the tool.
std::string batch(const std::vector<std::string> &cmds) {
  std::string args;
  for (size_t i = 0; i + 1 < cmds.size(); i++) args += " --pre 'nettest " + cmds[i] + "'";
  return args + " nettest " + cmds.back();
}

TEST(SystemTlsFaults, EachFaultEndsWithItsAlertAndStatus) {
  NetImage net({"--rmnet0", "tun:tun0"}, {testsupport::held_call_config("internet", 10)});
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_TRUE(net.wait_address(0, kModule)) << net.nettest("interface 0");
  testsupport::Certs certs(net.dir());
  ASSERT_TRUE(certs.ok);
  std::string names;
  for (const Row &r : kRows) names += std::string(names.empty() ? "" : ",") + r.name;
  const std::string log = net.dir() + "/fault_server.log";
  const pid_t server =
      net.ns().spawn("/usr/bin/python3 " TLS13_FAULT_SERVER " --listen 0.0.0.0:" + std::to_string(kPort) + " --cert " +
                         certs.path("ecserver.pem") + " --key " + certs.path("ecserver.key") + " --cases " + names,
                     log);
  ASSERT_EQ(net.ns().run("for i in $(seq 100); do grep -q listening " + log + " && exit 0; sleep 0.1; done; exit 1",
                         nullptr, 15000),
            0)
      << testsupport::read_file(log);
  const std::string pools_before = net.nettest("pools");

  auto result = [&](const std::string &cmd) { return NetImage::field(net.nettest(cmd), "result"); };
  ASSERT_EQ(result("tls store 2 ca " + certs.path("ca.pem")), 0);
  const long obj = result("tls obj new 2");
  ASSERT_NE(obj, 0);
  ASSERT_EQ(result("tls load " + std::to_string(obj) + " 2 ca"), 0);

  // A row's socket and connection come with the row before (one run of
  // the tool a row).
  const std::vector<std::string> next = {"sock open inet stream", "tls con new " + std::to_string(obj) + " 1"};
  std::vector<std::string> a = answers(net.diag_output(batch(next)));
  size_t reported = 0;  // server lines read so far
  for (const Row &row : kRows) {
    SCOPED_TRACE(std::string(row.name) + (*row.options ? " with option " + std::string(row.options) : ""));
    ASSERT_GE(a.size(), 2u);
    const long sock = NetImage::field(a[a.size() - 2], "result"), con = NetImage::field(a.back(), "result");
    ASSERT_GT(sock, 0);
    ASSERT_NE(con, 0) << "no free connection slot";
    const std::string s = std::to_string(sock), c = std::to_string(con);
    std::vector<std::string> cmds = {"sock connect " + s + " 10.64.0.1 " + std::to_string(kPort) + " 5000",
                                     "tls con fd " + c + " " + s,
                                     "tls config " + c + " 0x34 name=server.test sni=server.test check=1,1,1"};
    if (*row.options) cmds.push_back("tls option " + c + " " + row.options);
    cmds.push_back("tls connect " + c);
    const bool connected = row.connect == kConnected;
    if (connected) cmds.push_back("tls write " + c + " 11 staticline\\n");
    // A failed connection's socket is failed: the read's wait for a
    // readable socket ends at once and the read answers -1 (a wait that ran
    // out would answer 0).
    cmds.push_back("tls read " + c + " 1024 3000");
    cmds.push_back("tls shutdown " + c);
    cmds.push_back("sock close " + s);
    const size_t own = cmds.size();
    if (&row != &kRows[std::size(kRows) - 1]) cmds.insert(cmds.end(), next.begin(), next.end());
    a = answers(net.diag_output(batch(cmds), 20));
    ASSERT_EQ(a.size(), cmds.size()) << net.diag_output("nettest counters");
    size_t i = *row.options ? 4 : 3;
    // (The TCP connect may answer -1 for "already connected" after its wait;
    // the handshake's status tells.)
    EXPECT_EQ(NetImage::field(a[i++], "result"), row.connect) << "Connect";
    if (connected) {
      EXPECT_EQ(NetImage::field(a[i++], "result"), 11) << "Write";
    }
    const std::string read = a[i++];
    if (connected && *row.read) {
      EXPECT_EQ(NetImage::text(read, "data").substr(0, 64), row.read) << read.substr(0, 200);
    } else {
      EXPECT_EQ(NetImage::field(read, "result"), -1) << "a failed connection's read: " << read.substr(0, 200);
    }
    EXPECT_EQ(NetImage::field(a[i++], "result"), 0) << "Shutdown";
    EXPECT_EQ(NetImage::field(a[own - 1], "result"), 0) << "socket close";

    // The server's line for this case: the alerts it received.
    std::vector<std::string> lines;
    for (int w = 0; w < 100 && lines.size() <= reported; w++) {
      lines.clear();
      const std::string out = testsupport::read_file(log);
      for (size_t p = out.find("{\"case\""); p != std::string::npos; p = out.find("{\"case\"", p + 1))
        if (out.find('\n', p) != std::string::npos) lines.push_back(out.substr(p, out.find('\n', p) - p));
      if (lines.size() <= reported) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(lines.size(), reported) << "the server did not finish the case";
    const std::string line = lines[reported];
    reported++;
    EXPECT_NE(line.find("\"case\": \"" + std::string(row.name) + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"alerts\": " + std::string(row.alerts) + ","), std::string::npos) << line;
    EXPECT_NE(line.find("\"notes\": []"), std::string::npos) << line;
  }
  EXPECT_EQ(result("tls obj free " + std::to_string(obj)), 0);
  EXPECT_EQ(net.nettest("pools"), pools_before) << "packet buffers held after the rows";
  EXPECT_NE(net.img().command("status").find("\"all_groups_done\":true"), std::string::npos) << "the image runs on";
  testsupport::NetNamespace::stop(server);
}

}  // namespace
