// A test or benchmark process in a user and network namespace of its own,
// entered at load time while the process has one thread, so a TUN device
// it makes and the Linux servers it starts exist only there and nothing
// reaches outside the machine; Linux servers as shell commands killed with
// their object; and one set of openssl-made certificates (a CA, servers
// for "server.test" and "other.test", an expired one, a client, and a
// second CA that signed none of them; "ecserver" is an ECDSA server for
// "server.test").
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

inline bool write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path);
  f << text;
  return bool(f);
}

inline std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Entered at load time, while the process has one thread.
inline bool enter_namespace() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return uid == 0 && unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
  write_file("/proc/self/setgroups", "deny");
  write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  // Linux's own connections to its addresses run over the loopback.
  return std::system("ip link set lo up") == 0;
}
inline const bool g_in_namespace = enter_namespace();

// A shell command started in the namespace, killed when the object goes;
// its standard output and error go to a file, its input may be fed.
class Peer {
 public:
  Peer(const std::string &command, const std::string &log) : log_(log) {
    const std::string full = "exec " + command + " >" + log + " 2>&1";
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      close(in[1]);
      execl("/bin/sh", "sh", "-c", full.c_str(), (char *)nullptr);
      _exit(127);
    }
    close(in[0]);
    in_ = in[1];
  }
  ~Peer() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  // Asks the peer to end (SIGTERM to its group, so a server saves what it
  // keeps) and waits up to ms for it; false when it had to be killed.
  bool terminate(int ms = 10000) {
    if (pid_ <= 0) return true;
    kill(-pid_, SIGTERM);
    for (int waited = 0; waited < ms; waited += 20) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void feed(const std::string &text) {
    if (in_ >= 0 && ::write(in_, text.data(), text.size()) < 0) {}
  }
  std::string output() const { return read_file(log_); }
  // Waits (host time) until the output holds text.
  bool wait_output(const std::string &text, int ms = 10000) const {
    for (int waited = 0; waited < ms; waited += 20) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int in_ = -1;
};

// The certificate set, made with openssl in dir. Every certificate is
// valid from a day back (the expired one ended an hour ago): one made
// valid from now could read as not yet valid to a module whose clock is a
// second behind the host's.
struct Certs {
  std::string dir;
  bool ok = false;
  explicit Certs(const std::string &d) : dir(d) {
    const std::string sh =
        "cd " + dir +
        " && printf '%s\\n' '[ca]' 'default_ca=tca' '[tca]' 'database=index.txt' 'new_certs_dir=.'"
        " 'serial=serial' 'default_md=sha256' 'policy=any' 'unique_subject=no' 'email_in_dn=no' '[any]'"
        " 'commonName=supplied' '[v3ca]' 'basicConstraints=critical,CA:TRUE' 'keyUsage=critical,keyCertSign,cRLSign'"
        " 'subjectKeyIdentifier=hash' > ca.cnf && : > index.txt && echo 1000 > serial"
        " && start=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ) && past=$(date -u -d '-1 hour' +%Y%m%d%H%M%SZ)"
        " && for c in ca:TestCA ca2:OtherCA; do set -- $(echo $c | tr : ' ');"
        " openssl req -new -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj /CN=$2 &&"
        " openssl ca -batch -notext -config ca.cnf -selfsign -keyfile $1.key -in $1.csr -out $1.pem"
        " -startdate $start -days 30 -extensions v3ca || exit 1; done"
        " && for n in server:server.test:30 other:other.test:30 expired:server.test:0"
        " client:client.test:30; do set -- $(echo $n | tr : ' ');"
        " openssl req -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj /CN=$2 &&"
        " echo subjectAltName=DNS:$2 > $1.ext && if [ $3 = 0 ]; then end=\"-enddate $past\"; else end=\"-days $3\"; fi &&"
        " openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in $1.csr -out $1.pem"
        " -startdate $start $end -extfile $1.ext || exit 1; done"
        // An ECDSA (P-256) server for server.test under the same CA.
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ecserver.key"
        " -out ecserver.csr -subj /CN=server.test && echo subjectAltName=DNS:server.test > ecserver.ext"
        " && openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in ecserver.csr -out ecserver.pem"
        " -startdate $start -days 30 -extfile ecserver.ext";
    ok = std::system(("(" + sh + ") >" + dir + "/certs.log 2>&1").c_str()) == 0;
  }
  std::string path(const std::string &name) const { return dir + "/" + name; }
  std::string text(const std::string &name) const { return read_file(path(name)); }
};

}  // namespace testsupport
