// The runs of a firmware update on one state folder: appsimage booted
// again and again on virtual time, as the module reboots through the
// update, until a boot stays up (the update done, or given up), with what
// UART1 carried, the boot loader's lines and each run's end. A power cut
// can be spread over the runs: it falls after that many programs and
// erases counted from the first run on.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boot_and_type.h"
#include "host_pty.h"
#include "image_process.h"

namespace testsupport {

constexpr int kFotaResetExit = 3;
constexpr int kFotaCutExit = 75;
constexpr int kFotaNoImageExit = 77;

struct FotaRuns {
  std::string uart;                     // UART1 over every run
  std::vector<std::string> boot_lines;  // "boot: ..." lines of the console, in order
  std::vector<int> exits;               // each run's exit code; the last run's -1 when it stayed up
  std::vector<long> ops;                // each run's programs and erases (reset runs)
  bool up = false;                      // the last run stayed up with its AT commands registered
  std::string sha256;                   // of the partition ("apps") over apps_bytes, from the run that stayed up
  std::string status;                   // its "status"
  long up_ops = -1;                     // its programs and erases by then
  std::string trouble;
};

inline std::vector<std::string> fota_console_boot_lines(const std::string &state, size_t skip) {
  std::istringstream in(read_console_log(state));
  std::vector<std::string> out;
  std::string line;
  size_t n = 0;
  while (std::getline(in, line))
    if (line.rfind("boot: ", 0) == 0 && n++ >= skip) out.push_back(line);
  return out;
}

inline size_t fota_count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) n++;
  return n;
}

// The AT port answers and the feature commands are registered (#OTAUP,
// which the main task registers with the application commands, answers
// its test form): the start-up's commands are all there.
inline bool fota_at_ready(HostPty &pty) {
  if (!at_ready(pty)) return false;
  for (int i = 0; i < 100; i++) {
    if (pty.command_final("AT#OTAUP=?\r", 2000).find("\r\nOK\r\n") != std::string::npos) {
      pty.clear();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The last lines of a run's console, for a message that says why it failed.
inline std::string console_end(const ImageProcess &img) {
  return last_bytes(img.console_log(), 3000);
}

// Boots the folder until a run stays up (at most max_runs). first_args go
// to the first run only; cut >= 0 arms a power cut (torn octets `torn`,
// the rest of the page noisy from seed `noise` when it is not 0) after
// that many operations of the runs. A non-empty `starts` gets, as
// starts/N, a copy of the folder as run N found it.
inline FotaRuns fota_run_until_up(const std::string &state, uint64_t apps_bytes,
                                  const std::vector<std::string> &first_args = {}, int max_runs = 10,
                                  long cut = -1, uint32_t torn = 0, const std::string &partition = "apps",
                                  uint32_t noise = 0, const std::string &starts = {}) {
  FotaRuns r;
  size_t boot_lines_seen = fota_console_boot_lines(state, 0).size();
  for (int run = 0; run < max_runs; run++) {
    const std::string start = starts + "/" + std::to_string(run);
    if (!starts.empty() && std::system(("rm -rf " + start + " && mkdir -p " + starts + " && cp -a --sparse=always " +
                                        state + " " + start)
                                           .c_str()) != 0) {
      r.trouble = "cannot copy the folder";
      return r;
    }
    std::vector<std::string> args{"--state", state, "--virtual-time"};
    if (run == 0) args.insert(args.end(), first_args.begin(), first_args.end());
    if (cut >= 0) {
      args.push_back("--nand-cut");
      args.push_back(std::to_string(cut) + "," + std::to_string(torn) + "," + std::to_string(noise));
    }
    // UART1's pty is the test's: what the run sent before its reset or
    // power cut stays readable after the image has gone.
    HeldPty line;
    if (!line.ok()) {
      r.trouble = "no pty for UART1";
      return r;
    }
    args.push_back("--uart1");
    args.push_back(line.spec());
    ImageProcess img(args, {}, line.fds());
    HostPty pty(line.path());
    if (!pty.ok()) {
      r.trouble = "no UART1";
      return r;
    }
    int code = -1;
    // Up: the feature commands answer (an update run forwards what it
    // does not know to the modem, which refuses #OTAUP). One probe at a
    // time: the next goes once the last one has its answer, or after 2 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    auto last_probe = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    size_t answered_at = 0;
    while (code < 0 && std::chrono::steady_clock::now() < end && (code = img.wait_exit(20)) < 0) {
      pty.drain(20);
      const std::string &got = pty.got();
      if (got.find("\r\nOK\r\n") != std::string::npos) break;
      const size_t errors = fota_count(got, "ERROR");
      if (errors > answered_at || std::chrono::steady_clock::now() - last_probe > std::chrono::seconds(2)) {
        answered_at = errors;
        last_probe = std::chrono::steady_clock::now();
        pty.send("AT#OTAUP=?\r");
      }
    }
    // A run that ended has put all it sent in the pty: read it to the end.
    pty.drain(200);
    for (size_t had = 0; code >= 0 && had != pty.got().size();) {
      had = pty.got().size();
      pty.drain(50);
    }
    r.uart += pty.got();
    const std::vector<std::string> lines = fota_console_boot_lines(state, boot_lines_seen);
    boot_lines_seen += lines.size();
    r.boot_lines.insert(r.boot_lines.end(), lines.begin(), lines.end());
    long ops = -1;
    for (const std::string &l : lines) {
      unsigned p = 0, e = 0;
      if (std::sscanf(l.c_str(), "boot: reset %*d after %u programs and %u erases", &p, &e) == 2) ops = p + e;
    }
    r.exits.push_back(code);
    r.ops.push_back(ops);
    if (code < 0) {
      if (std::chrono::steady_clock::now() >= end) {
        r.trouble = "a run neither ended nor came up; the console's end:\n" + console_end(img);
        return r;
      }
      r.up = true;
      r.sha256 = json_string(img.command("flash sha256 " + partition + " " + std::to_string(apps_bytes)), "sha256");
      r.status = img.command("status");
      const std::string nand = img.command("nand info");
      r.up_ops = json_number(nand, "programs") + json_number(nand, "erases");
      img.command("shutdown");
      if (img.wait_exit(60000) < 0) r.trouble = "the run that stayed up did not end at its shutdown";
      return r;
    }
    if (cut >= 0) cut = code == kFotaCutExit ? -1 : (ops >= 0 && ops <= cut ? cut - ops : -1);
    if (code != kFotaResetExit && code != kFotaCutExit) {
      r.trouble = "a run ended with " + std::to_string(code) + "; the console's end:\n" + console_end(img);
      return r;
    }
  }
  r.trouble = "no run stayed up";
  return r;
}

}  // namespace testsupport
