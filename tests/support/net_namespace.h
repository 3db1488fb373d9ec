// Network namespaces for tests whose peers are Linux: nothing they send
// leaves the machine, and they need no privileges.
//
// A NetNamespace is a holder process made with `unshare -rn` (its own user
// and network namespace, "root" inside). Programs run in it through
// `nsenter -t PID -U -n --preserve-credentials`: appsimage (ImageProcess
// with launcher()), ping, ip, python3. A LAN namespace (lan()) is a second
// network namespace in the same user namespace, so an interface made in
// the first (the module's TAP) can be moved there with
// `ip link set IF netns PID`.
//
// tcpdump cannot drop its privileges inside `unshare -r`; capture() runs it
// from outside, as the machine's root, entering only the network namespace
// (`nsenter -t PID -n tcpdump -U -w FILE`); it needs the test to run as
// root, and reports false otherwise.
//
// Every command has a time-out; the destructor kills what is still running
// and the holders, which takes their namespaces with them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class NetNamespace {
 public:
  // A new user and network namespace with its loopback up.
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace &) = delete;
  NetNamespace &operator=(const NetNamespace &) = delete;

  // False when the machine refuses unprivileged namespaces (tests skip).
  bool ok() const { return holder_ > 0; }
  pid_t pid() const { return holder_; }

  // The argument prefix that runs a program inside.
  std::vector<std::string> launcher() const;
  // Runs a shell command inside; its exit code (-1 on time-out, when it is
  // killed), with stdout and stderr in *out when given.
  int run(const std::string &command, std::string *out = nullptr, int timeout_ms = 20000) const;
  // Starts a shell command inside without waiting; stop() ends it.
  pid_t spawn(const std::string &command, const std::string &log_file = "/dev/null") const;

  // Until a socket inside listens on `address:port` ("10.64.0.1:53", or
  // ":4491" for any address), TCP or UDP; false after timeout_ms. A peer started with spawn() is not yet
  // serving when spawn returns (a loaded host starts it late).
  bool wait_listening(const std::string &address_port, bool udp = false, int timeout_ms = 10000) const;

  // The LAN namespace (made on first use, null when it cannot be): the
  // first of the child namespaces.
  NetNamespace *lan() { return child(0); }
  // Child network namespace i in the same user namespace (made on first
  // use with those before it; null when it cannot be).
  NetNamespace *child(size_t i);

  // tcpdump of interface `iface` into `file` until stop_capture();
  // false when it cannot start (not root, no tcpdump).
  bool capture(const std::string &iface, const std::string &file);
  void stop_capture();

  // Ends a spawned process (SIGTERM, then SIGKILL after a second).
  static void stop(pid_t pid);

 private:
  explicit NetNamespace(const NetNamespace &parent, int);
  pid_t start_checked(const std::vector<std::string> &argv, pid_t from);
  pid_t holder_ = -1;
  pid_t capture_ = -1;
  std::string capture_file_;
  std::vector<std::unique_ptr<NetNamespace>> children_;
};

// Runs argv and waits up to timeout_ms; exit code or -1 (killed on time-out).
int run_argv(const std::vector<std::string> &argv, std::string *out, int timeout_ms);

}  // namespace testsupport
