// Sequential HTTP exchanges on a booted image's AT port (#HTTPQRY, its
// #HTTPRING, #HTTPRCV of the whole body) against the server profile 0
// names, and the image process's descriptors and resident memory around
// them: what a long run over a data link watches. HttpOverLink boots the
// image in a namespace (net_image.h: the includer defines FSPUT_PATH,
// DIAG_TOOL_PATH and DATACALL_MODULE_SIGNED_IMAGE) with nginx there.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot_and_type.h"
#include "host_pty.h"
#include "net_image.h"
#include "nginx_peer.h"

namespace testsupport {

struct HttpRun {
  int done = 0;
  int failures = 0;
  std::string first_failure;  // the port's text around the first one
};

// One GET of path on profile 0 whose body is `bytes` long: true when the
// ring announced 200 and #HTTPRCV gave the body and OK; else why.
inline bool http_exchange(HostPty &pty, const std::string &path, size_t bytes, std::string &why) {
  const std::string q = pty.command_final("AT#HTTPQRY=0,0,\"" + path + "\"\r", 20000);
  if (q.find("\r\nOK\r\n") == std::string::npos) {
    why = "#HTTPQRY: " + q;
    return false;
  }
  // The ring line whole: its end after the "#HTTPRING: " (the OK before it
  // has one of its own).
  bool whole = pty.read_until("#HTTPRING: ", 20000);
  const size_t ring = pty.got().find("#HTTPRING: ");
  for (int i = 0; whole && i < 100 && pty.got().find("\r\n", ring) == std::string::npos; i++) pty.drain(50);
  if (!whole || pty.got().find("\r\n", ring) == std::string::npos ||
      pty.got().compare(ring, 17, "#HTTPRING: 0,200,") != 0) {
    why = "ring: " + pty.got();
    return false;
  }
  const std::string r = pty.command_final("AT#HTTPRCV=0\r", 20000);
  const size_t ok = r.rfind("\r\nOK\r\n");
  if (ok == std::string::npos || r.find("<<<") == std::string::npos || ok - (r.find("<<<") + 3) != bytes) {
    why = "#HTTPRCV: " + r.substr(0, 300);
    return false;
  }
  return true;
}

inline HttpRun http_exchanges(HostPty &pty, int n, const std::string &path, size_t bytes) {
  HttpRun run;
  for (int i = 0; i < n; i++) {
    std::string why;
    if (http_exchange(pty, path, bytes, why)) {
      run.done++;
      continue;
    }
    if (run.failures++ == 0) run.first_failure = "exchange " + std::to_string(i) + ": " + why;
  }
  return run;
}

// The process's open descriptors (-1 when it cannot be read).
inline int process_fds(pid_t pid) {
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// The process's resident memory in KiB (-1 when it cannot be read).
inline long process_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Waits until the process is back to at most `idle` descriptors, at most
// ms; the count it saw last.
inline int process_fds_settled(pid_t pid, int idle, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int n = process_fds(pid);
  while (n > idle && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = process_fds(pid);
  }
  return n;
}

// The module's HTTP client on link 0 against nginx in the image's
// namespace (port 8080, a page of kBody bytes at /page), at `server` (the
// host's loopback is 10.0.2.2 over slirp; a TUN's side is 10.64.0.1): the
// data call up and profile 0 set.
struct HttpOverLink {
  static constexpr size_t kBody = 2000;
  NetImage net;
  pid_t nginx = -1;
  std::unique_ptr<HostPty> pty;

  explicit HttpOverLink(const std::vector<std::string> &args) : net(args) {}
  ~HttpOverLink() {
    if (nginx > 0) NetNamespace::stop(nginx);
  }
  HttpOverLink(const HttpOverLink &) = delete;
  HttpOverLink &operator=(const HttpOverLink &) = delete;

  // Why not ("" when ready).
  std::string start(const std::string &server) {
    if (!net.ok()) return net.why();
    const std::string www = net.dir() + "/www";
    if (std::system(("mkdir -p " + www).c_str()) != 0) return "no www folder";
    std::ofstream(www + "/page") << std::string(kBody, 'p');
    nginx = net.ns().spawn(nginx_command(www, 8080), www + "/nginx.out");
    pty = std::make_unique<HostPty>(json_string(net.img().command("uart 1 info"), "host"));
    if (!pty->ok() || !at_ready(*pty)) return "no AT port";
    pty->command_final("AT+CMEE=1\r");  // a failure says its number
    if (pty->command_final("AT#SGACT=1,1\r", 30000).find("\r\nOK\r\n") == std::string::npos) return pty->got();
    const std::string cfg = "AT#HTTPCFG=0,\"" + server + "\",8080,0,,,0,10\r";
    if (pty->command_final(cfg).find("\r\nOK\r\n") == std::string::npos) return pty->got();
    return "";
  }
  // One exchange, retried while nginx comes up; why not ("" when done).
  std::string first_exchange() {
    std::string why;
    for (int i = 0; i < 50; i++) {
      if (http_exchange(*pty, "/page", kBody, why)) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return why;
  }
  HttpRun exchanges(int n) { return http_exchanges(*pty, n, "/page", kBody); }
};

}  // namespace testsupport
