// Control socket server: one host thread polls the listening socket and its
// clients; each complete line is one command, answered by one JSON line.
// Commands run on this host thread and act on the simulated world only
// through the device models.
//
// Clients are served independently; no client can hold the server:
// - sockets are non-blocking and written with MSG_NOSIGNAL, so a client that
//   hangs up before its answer costs only that answer;
// - a client's output queue holds at most the answer to one line: the next
//   line is read and run only once that answer has gone out. A client that
//   reads nothing for kStallMs while an answer waits is dropped (log line on
//   stderr); its further lines stay unread in its socket meanwhile;
// - a line longer than kMaxLine is answered "line too long" once and
//   discarded whole, up to and including its newline;
// - at most kMaxClients clients; one more is told "too many clients" and
//   closed;
// - when accept fails for want of descriptors or memory, the listening
//   socket rests for kAcceptBackoffMs instead of waking the loop at once.
#include "run/control.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace control {
namespace {

struct Command {
  std::string help;
  Handler handler;
};

// The command table is made on first use and lives for the process: models
// register their commands while the board is installed, which test fixtures
// do from static constructors that may run before this file's own.
struct Registry {
  std::mutex mu;
  std::map<std::string, Command> commands;
};

Registry &registry() {
  static Registry *r = new Registry;
  return *r;
}
std::thread g_thread;
std::atomic<bool> g_stop{false};
int g_listen = -1;
int g_wake[2] = {-1, -1};
std::string g_path;

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxClients = 64;
constexpr size_t kReadChunk = 4096;
// Long enough for any client that reads at all (a reply of a megabyte leaves
// in milliseconds); short enough that a client slot is not held for long.
constexpr int kStallMs = 5000;
constexpr int kAcceptBackoffMs = 100;

using Clock = std::chrono::steady_clock;

std::vector<std::string> split(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

struct Client {
  int fd = -1;
  unsigned id = 0;
  LineBuffer lines;      // bytes read, not yet run; at most kMaxLine + kReadChunk
  std::string out;       // the answer not yet sent
  Clock::time_point last_progress;
};

void drop(Client &c, const char *why) {
  std::fprintf(stderr, "appsimage: control client %u %s, dropped (%zu bytes unsent)\n", c.id, why,
               c.out.size());
  close(c.fd);
  c.fd = -1;
}

// Sends what the client's socket takes now; false when the client is gone.
bool flush(Client &c) {
  while (!c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c.out.erase(0, (size_t)n);
    c.last_progress = Clock::now();
  }
  return true;
}

// Runs the client's complete lines while their answers leave at once.
// False when the client is gone.
bool pump(Client &c) {
  for (;;) {
    if (!flush(c)) return false;
    if (!c.out.empty()) return true;
    std::string line;
    LineTake t = take_line(c.lines, line);
    if (t == LineTake::none) return true;
    c.out = (t == LineTake::too_long ? std::string("{\"ok\":false,\"error\":\"line too long\"}")
                                 : execute(line)) +
            "\n";
    c.last_progress = Clock::now();
  }
}

void serve() {
  pthread_setname_np(pthread_self(), "control");
  std::vector<Client> clients;
  unsigned next_id = 1;
  Clock::time_point accept_resume{};
  bool backoff_logged = false;
  while (!g_stop) {
    Clock::time_point now = Clock::now();
    bool listening = now >= accept_resume;
    int timeout = -1;
    auto wait_until = [&](Clock::time_point t) {
      int ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      ms = std::max(ms, 0);
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (!listening) wait_until(accept_resume);
    std::vector<pollfd> fds;
    fds.push_back({listening ? g_listen : -1, POLLIN, 0});
    fds.push_back({g_wake[0], POLLIN, 0});
    for (auto &c : clients) {
      fds.push_back({c.fd, (short)(c.out.empty() ? POLLIN : POLLOUT), 0});
      if (!c.out.empty()) wait_until(c.last_progress + std::chrono::milliseconds(kStallMs));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[1].revents) break;
    now = Clock::now();
    for (size_t i = 2; i < fds.size(); i++) {
      Client &c = clients[i - 2];
      short ev = fds[i].revents;
      if (ev & POLLOUT) {
        if (!pump(c)) {
          close(c.fd);
          c.fd = -1;
          continue;
        }
      } else if (ev & (POLLIN | POLLHUP | POLLERR)) {
        char tmp[kReadChunk];
        ssize_t n = read(c.fd, tmp, sizeof tmp);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          close(c.fd);
          c.fd = -1;
          continue;
        }
        c.lines.in.append(tmp, (size_t)n);
        if (!pump(c)) {
          close(c.fd);
          c.fd = -1;
          continue;
        }
      }
      if (c.fd >= 0 && !c.out.empty() && now - c.last_progress >= std::chrono::milliseconds(kStallMs))
        drop(c, "does not read its answers");
    }
    std::erase_if(clients, [](const Client &c) { return c.fd < 0; });
    if (fds[0].revents & POLLIN) {
      int fd = accept4(g_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        backoff_logged = false;
        if (clients.size() >= kMaxClients) {
          static const char kFull[] = "{\"ok\":false,\"error\":\"too many clients\"}\n";
          if (send(fd, kFull, sizeof kFull - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          }
          close(fd);
        } else {
          Client c;
          c.fd = fd;
          c.id = next_id++;
          c.last_progress = now;
          clients.push_back(std::move(c));
        }
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!backoff_logged)
          std::fprintf(stderr, "appsimage: control socket cannot accept (%s), retrying\n",
                       std::strerror(errno));
        backoff_logged = true;
        accept_resume = now + std::chrono::milliseconds(kAcceptBackoffMs);
      }
    }
  }
  for (auto &c : clients) close(c.fd);
}

}  // namespace

LineTake take_line(LineBuffer &b, std::string &line) {
  for (;;) {
    size_t nl = b.in.find('\n');
    if (b.discarding) {
      if (nl == std::string::npos) {
        b.in.clear();
        return LineTake::none;
      }
      b.in.erase(0, nl + 1);
      b.discarding = false;
      continue;
    }
    if (nl == std::string::npos) {
      if (b.in.size() <= kMaxLine) return LineTake::none;
      b.in.clear();
      b.discarding = true;
      return LineTake::too_long;
    }
    if (nl > kMaxLine) {
      b.in.erase(0, nl + 1);
      return LineTake::too_long;
    }
    line = b.in.substr(0, nl);
    b.in.erase(0, nl + 1);
    return LineTake::line;
  }
}

std::string json_escape(const std::string &s) {
  std::string out;
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", ch);
          out += esc;
        } else {
          out += (char)ch;
        }
    }
  }
  return out;
}

void register_command(const std::string &name, const std::string &help, Handler h) {
  std::lock_guard<std::mutex> lock(registry().mu);
  registry().commands[name] = {help, std::move(h)};
}

std::string execute(const std::string &line) {
  std::vector<std::string> words = split(line);
  if (words.empty()) return "{\"ok\":false,\"error\":\"empty command\"}";
  std::string name = words[0];
  words.erase(words.begin());
  Handler h;
  {
    std::lock_guard<std::mutex> lock(registry().mu);
    if (name == "help") {
      std::string list;
      for (auto &[n, c] : registry().commands)
        list += (list.empty() ? "" : ",") + ("{\"name\":\"" + json_escape(n) + "\",\"help\":\"" +
                                             json_escape(c.help) + "\"}");
      return "{\"ok\":true,\"commands\":[" + list + "]}";
    }
    auto it = registry().commands.find(name);
    if (it == registry().commands.end())
      return "{\"ok\":false,\"error\":\"unknown command: " + json_escape(name) + "\"}";
    h = it->second.handler;
  }
  std::string error;
  std::string body = h(words, error);
  if (!error.empty()) return "{\"ok\":false,\"error\":\"" + json_escape(error) + "\"}";
  return "{\"ok\":true" + (body.empty() ? "" : "," + body) + "}";
}

bool start(const std::string &path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  g_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g_listen < 0) return false;
  unlink(path.c_str());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(g_listen, (sockaddr *)&addr, sizeof addr) < 0 || listen(g_listen, 8) < 0) {
    close(g_listen);
    g_listen = -1;
    return false;
  }
  if (pipe2(g_wake, O_CLOEXEC) < 0) return false;
  g_path = path;
  g_stop = false;
  g_thread = std::thread(serve);
  return true;
}

bool start_on(int listen_fd, const std::string &path) {
  if (listen_fd < 0) return false;
  fcntl(listen_fd, F_SETFD, FD_CLOEXEC);
  g_listen = listen_fd;
  if (pipe2(g_wake, O_CLOEXEC) < 0) return false;
  g_path = path;
  g_stop = false;
  g_thread = std::thread(serve);
  return true;
}

int keep_listener() {
  if (g_listen < 0) return -1;
  fcntl(g_listen, F_SETFD, 0);
  return g_listen;
}

void stop() {
  if (g_listen < 0) return;
  g_stop = true;
  if (write(g_wake[1], "x", 1) < 0) {
  }
  if (g_thread.joinable()) g_thread.join();
  close(g_listen);
  close(g_wake[0]);
  close(g_wake[1]);
  g_listen = -1;
  unlink(g_path.c_str());
}

}  // namespace control
