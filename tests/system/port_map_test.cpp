// The port map's file "rdm_config.csv" driven entirely from outside: real
// appsimage processes boot over one state folder, and fsput reads, edits
// and damages the file between the boots.
//
// What the map does is seen from the first UART: the AT engine answers
// there whatever the file says (it sets up its own ports), and a command it
// forwards to the modem (AT+CSQ) goes over the first virtual serial device,
// which the dial-up service holds only while the map gives it that device
// (device 139). Unmapping the dial-up service from device 139 makes the
// forwarded command fail with ERROR; a file that is regenerated gives the
// device back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fsput_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "port_map_file.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::read_host;
using testsupport::write_host;
using testsupport::ImageProcess;
using testsupport::TempDir;

constexpr int kBootMs = 30000;
constexpr int kForwardWaitMs = 10000;
constexpr size_t kFileBytes = testsupport::kPortMapFileBytes;
constexpr const char *kFile = "/rdm_config.csv";
constexpr const char *kPortcfg = "/nv/item_files/ostrel/portcfg";

// The dial-up service on the first virtual serial device, as the map keeps
// it, and the same line with the service unmapped (its default kept).
constexpr const char *kVsd0Line = "139,RDM_M2M_VSD_0_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,";
constexpr const char *kVsd0Unmapped = "139,RDM_M2M_VSD_0_DEV, ,RDM_DUN_SRVC,";

// ---- the file ----------------------------------------------------------

// The lines of the file by device id.
using Lines = std::map<int, std::string>;

// What a board's file holds once it has booted: the four AT ports are
// left to the AT engine (no lines), the services of devices that are not
// there or do not take them keep only their default (a blank mapped
// field), and every other device keeps its default service mapped.
Lines booted_lines() {
  struct Row {
    int id;
    const char *dev, *mapped, *dflt;
  };
  const Row rows[] = {
      {7, "RDM_USB_SER1_DEV", "RDM_DIAG_SRVC", "RDM_DIAG_SRVC"},
      {11, "RDM_USB_NET_WWAN_DEV", "RDM_DATA_WWAN_SRVC", "RDM_DATA_WWAN_SRVC"},
      {12, "RDM_SMD_DS_DEV", "RDM_DATA_SRVC", "RDM_DATA_SRVC"},
      {13, "RDM_SMD_DATA1_DEV", "RDM_DATA_SRVC", "RDM_DATA_SRVC"},
      {14, "RDM_SMD_DATA2_DEV", "RDM_DATA_SRVC", "RDM_DATA_SRVC"},
      {15, "RDM_SMD_DATA3_DEV", "RDM_DATA_SRVC", "RDM_DATA_SRVC"},
      {16, "RDM_SMD_DATA4_DEV", "RDM_DATA_SRVC", "RDM_DATA_SRVC"},
      {17, "RDM_SMD_DATA11_DEV", "RDM_DATA_SRVC", "RDM_DATA_SRVC"},
      {20, "RDM_MUX_PHYSICAL_DEV", " ", "RDM_DATA_MUX_SRVC"},
      {61, "RDM_USB_SER3_DEV", " ", "RDM_DATA_SRVC"},
      {103, "RDM_USB_SER4_DEV", " ", "RDM_DATA_SRVC"},
      {104, "RDM_USB_SER5_DEV", " ", "RDM_DATA_SRVC"},
      {105, "RDM_USB_SER6_DEV", "RDM_RSP_SRVC", "RDM_RSP_SRVC"},
      {134, "RDM_USB_SMCT_DEV", " ", "RDM_DATA_SRVC"},
      {135, "RDM_USB_DCI_DEV", " ", "RDM_DATA_SRVC"},
      {136, "RDM_USB_IPCR_DEV", "RDM_DATA_SRVC", "RDM_DATA_SRVC"},
      {137, "RDM_USB_LWIP_DEV", "RDM_DATA_SRVC", "RDM_DATA_SRVC"},
      {138, " ", " ", "RDM_DATA_SRVC"},  // the device has no map name
      {139, "RDM_M2M_VSD_0_DEV", "RDM_DUN_SRVC", "RDM_DUN_SRVC"},
      {140, "RDM_M2M_VSD_1_DEV", "RDM_DUN_SRVC", "RDM_DUN_SRVC"},
      {141, "RDM_M2M_VSD_2_DEV", "RDM_DUN_SRVC", "RDM_DUN_SRVC"},
      {142, "RDM_M2M_VSD_3_DEV", "RDM_DUN_SRVC", "RDM_DUN_SRVC"},
      {143, "RDM_M2M_VSD_4_DEV", "RDM_DUN_SRVC", "RDM_DUN_SRVC"},
  };
  Lines l;
  for (const Row &r : rows)
    l[r.id] = std::to_string(r.id) + "," + r.dev + "," + r.mapped + "," + r.dflt + ",";
  return l;
}

// Lines after the header, in id order; an empty line stands for a device
// without one.
std::string body(const Lines &lines) {
  std::string s;
  for (const auto &[id, line] : lines)
    if (!line.empty()) s += line + "\n";
  return s;
}

std::string zero_filled(std::string text) {
  text.resize(kFileBytes, '\0');
  return text;
}

// The whole file as the map writes it.
std::string map_file(const Lines &lines) { return zero_filled(testsupport::kPortMapFileHeader + body(lines)); }

Lines with(Lines l, int id, const std::string &line) {
  l[id] = line;
  return l;
}

// ---- the tools -----------------------------------------------------------

using Fsput = testsupport::FsputResult;

Fsput fsput(const std::string &dir, const std::vector<std::string> &args) {
  return testsupport::run_fsput(FSPUT_PATH, dir, args);
}

// A state folder under a temporary one, with the files fsput needs beside it.
struct Board {
  TempDir tmp{"port_map_test_"};
  std::string state = tmp.path() + "/state";

  // The file as it is on the flash now ("" with a failure when missing).
  std::string cat(const char *path = kFile) {
    const Fsput r = fsput(tmp.path(), {"--state", state, "cat", path});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  // Stores content as the file, as a user would with fsput.
  void put(const std::string &content) {
    const std::string host = tmp.path() + "/edited.csv";
    write_host(host, content);
    const Fsput r = fsput(tmp.path(), {"--state", state, "put", host, kFile, "cat", kFile});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.out, content);
  }

  // Boots appsimage over the folder, checks that the AT engine answers on
  // the first UART and that the image runs and shuts down cleanly, and
  // tells whether a forwarded command is answered. The image may still be
  // opening the virtual device when the first command comes: an ERROR is
  // retried for a while before it counts.
  bool boot() {
    bool forwarded = false;
    {
      ImageProcess img({"--state", state});
      EXPECT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
      const std::string host = testsupport::json_string(img.command("uart 1 info"), "host");
      HostPty pty(host);
      EXPECT_TRUE(pty.ok()) << host;
      EXPECT_NE(pty.command("AT\r").find("OK"), std::string::npos) << pty.got();
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kForwardWaitMs);
      while (!forwarded && std::chrono::steady_clock::now() < end) {
        const std::string r = pty.command("AT+CSQ\r");
        forwarded = r.find("+CSQ:") != std::string::npos && r.find("OK") != std::string::npos;
        if (!forwarded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_NE(img.command("status").find("\"ok\":true"), std::string::npos);
      EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
      EXPECT_EQ(img.wait_exit(kBootMs), 0);
    }
    EXPECT_EQ(console().find("ERR_FATAL"), std::string::npos) << console();
    return forwarded;
  }

  std::string console() const { return read_host(state + "/console.log"); }
};

// A file without its zero fill, shown for a failed comparison.
std::string shown(const std::string &file) { return file.substr(0, file.find('\0')); }

// First boot writes the file with its exact format, zero-filled to 2048
// bytes, and the port-configuration item with variant 0; restarts read the
// file back and leave it as it is, with the dial-up service on the first
// virtual device each time.
TEST(SystemPortMap, FirstBootWritesTheFileAndRestartsKeepIt) {
  Board b;
  ASSERT_FALSE(b.tmp.path().empty());
  const std::string want = map_file(booted_lines());
  for (int boot = 1; boot <= 2; boot++) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    EXPECT_TRUE(b.boot());
    const std::string got = b.cat();
    ASSERT_EQ(got.size(), kFileBytes);
    EXPECT_EQ(got, want) << shown(got);
  }
  EXPECT_EQ(b.cat(kPortcfg), std::string("\0\0", 2));
}

// A user's edit of the file (the dial-up service taken off the first
// virtual device, the line changed in place so the file keeps its size) is
// taken at the next boot, is still there after another restart, and
// undoing it gives the device back.
TEST(SystemPortMap, AnEditedFileIsTakenAtTheNextBootAndKeptAcrossRestarts) {
  Board b;
  ASSERT_FALSE(b.tmp.path().empty());
  ASSERT_TRUE(b.boot());
  std::string file = b.cat();
  const size_t at = file.find(kVsd0Line);
  ASSERT_NE(at, std::string::npos) << shown(file);
  file = zero_filled(file.replace(at, std::string(kVsd0Line).size(), kVsd0Unmapped));
  b.put(file);

  const std::string edited = map_file(with(booted_lines(), 139, kVsd0Unmapped));
  for (int boot = 1; boot <= 2; boot++) {
    SCOPED_TRACE("boot with the edit " + std::to_string(boot));
    EXPECT_FALSE(b.boot()) << "the dial-up service still holds the first virtual device";
    const std::string got = b.cat();
    EXPECT_EQ(got, edited) << shown(got);
  }

  file = b.cat();
  file = zero_filled(file.replace(file.find(kVsd0Unmapped), std::string(kVsd0Unmapped).size(), kVsd0Line));
  b.put(file);
  EXPECT_TRUE(b.boot());
  const std::string got = b.cat();
  EXPECT_EQ(got, map_file(booted_lines())) << shown(got);
}

// A case of a file laid in before a boot: its name (a test name), what the
// file holds, the file after the boot and whether the forwarded command is
// answered.
struct FileCase {
  const char *name;
  std::string lines;
  Lines after;
  bool forwarded;
};
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }
std::string case_name(const ::testing::TestParamInfo<FileCase> &info) { return info.param.name; }

// Boots a board with the file laid in: the forwarded command as the case
// says, and the file as the boot left it.
void boot_with_file(const FileCase &c) {
  Board b;
  ASSERT_FALSE(b.tmp.path().empty());
  b.put(c.lines);
  EXPECT_EQ(b.boot(), c.forwarded) << (c.forwarded ? "the dial-up service lost the first virtual device"
                                                    : "the dial-up service still holds the first virtual device");
  const std::string got = b.cat();
  EXPECT_EQ(got, map_file(c.after)) << shown(got);
}

// Files that cannot be read as a whole port map are regenerated from the
// default map: the edit each carries (the dial-up service off the first
// virtual device) is not taken.
std::vector<FileCase> damaged_files() {
  const std::string header = testsupport::kPortMapFileHeader;
  const std::string edited = body(with(booted_lines(), 139, kVsd0Unmapped));
  const std::string good = zero_filled(header + edited);
  const std::string comments = header.substr(header.find('\n') + 1);  // the header without its version line
  // Cut in the middle of the default service's name on the edited line.
  const size_t cut = good.find(kVsd0Unmapped) + std::string(kVsd0Unmapped).size() - 8;
  std::string garbage(kFileBytes, '\0');
  for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<char>((i * 131 + 7) ^ (i >> 3));
  const struct {
    const char *name;
    std::string content;
  } files[] = {
      {"Empty", ""},
      {"ZeroFillOnly", std::string(kFileBytes, '\0')},
      {"CutOffInsideALine", good.substr(0, cut)},
      {"CutOffAfterTheLastLineWithoutZeroFill", header + edited},
      {"LongerThan2048Bytes", good + "143,RDM_M2M_VSD_4_DEV, ,RDM_DUN_SRVC,\n"},
      {"GarbageBytes", garbage},
      {"VersionNumbersDiffer", zero_filled("#Format Version:145.4.3\n" + comments + edited)},
      {"VersionLineMissing", zero_filled(comments + edited)},
      {"VersionLineWithoutItsLineEnd", zero_filled("#Format Version:145.4.2" + edited)},
  };
  std::vector<FileCase> cases;
  for (const auto &f : files) cases.push_back({f.name, f.content, booted_lines(), true});
  return cases;
}

class SystemPortMapDamaged : public ::testing::TestWithParam<FileCase> {};

TEST_P(SystemPortMapDamaged, FilesAreRegenerated) { boot_with_file(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Files, SystemPortMapDamaged, ::testing::ValuesIn(damaged_files()), case_name);

// A file with its version line and size intact is read line by line: a
// line that names no service leaves its device without one, lines that
// name no device are ignored, the last of two lines for a device counts,
// and a file that moves an AT port off the dial-up service is rewritten
// with the rest of what it says. The AT engine keeps the first UART in
// every case.
std::vector<FileCase> intact_files() {
  const std::string header = testsupport::kPortMapFileHeader;
  const Lines booted = booted_lines();
  const Lines unmapped = with(booted, 139, kVsd0Unmapped);
  const std::string others = body(with(booted, 139, ""));
  // The lines after the header, the file after the boot, forwarded.
  std::vector<FileCase> cases = {
      {"UnknownServiceName", others + "139,RDM_M2M_VSD_0_DEV,RDM_NO_SUCH_SRVC,RDM_DUN_SRVC,\n", unmapped,
       false},
      {"DeviceNameIsNotExamined", others + "139,NO_SUCH_DEV, ,RDM_DUN_SRVC,\n", unmapped, false},
      // The rewrite leaves out a device without services, so the next start
      // (fsput's own boot before its cat) gives the device its default back.
      {"NoServiceFields", others + "139,RDM_M2M_VSD_0_DEV\n", booted, false},
      {"IdsOutsideTheDevices",
       body(booted) + "0,RDM_NULL_DEV,RDM_DIAG_SRVC, ,\n145,RDM_M2M_VSD_0_DEV, , ,\n1139,RDM_M2M_VSD_0_DEV, , ,\n"
                      ",RDM_M2M_VSD_0_DEV, , ,\n",
       booted, true},
      {"LastOfDuplicateLinesCountsUnmapped", body(booted) + kVsd0Unmapped + "\n", unmapped, false},
      {"LastOfDuplicateLinesCountsMapped", body(unmapped) + kVsd0Line + "\n", booted, true},
      {"OversizeFieldSkipsItsLine",
       body(booted) + "139,RDM_M2M_VSD_0_DEV," + std::string(45, 'X') + ",RDM_DUN_SRVC,\n", booted, true},
      {"GarbageLines",
       body(booted) + std::string("\xff\xfe\x80,139,,\n\x01\x02 junk\t139 \n") + std::string(8, '\0') +
           "\n;;;;\n",
       booted, true},
      {"CommentLinesAnywhere", "#139,RDM_M2M_VSD_0_DEV, , ,\n" + others + "# a note\n" + kVsd0Unmapped + "\n",
       unmapped, false},
      {"AtPortOffTheDialUpServiceIsRewrittenTheRestKept",
       "1,RDM_UART1_DEV,RDM_DIAG_SRVC,RDM_DUN_SRVC,\n" + body(unmapped), unmapped, false},
  };
  for (FileCase &c : cases) c.lines = zero_filled(header + c.lines);
  return cases;
}

class SystemPortMapIntact : public ::testing::TestWithParam<FileCase> {};

TEST_P(SystemPortMapIntact, LinesAreTakenOrIgnored) { boot_with_file(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Lines, SystemPortMapIntact, ::testing::ValuesIn(intact_files()), case_name);

}  // namespace
