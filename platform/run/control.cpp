// Control socket server: one host thread polls the listening socket and its
// clients; each complete line is one command. Commands run on this host
// thread and act on the simulated world only through the device models.
#include "run/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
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

std::mutex g_mu;
std::map<std::string, Command> g_commands;
std::thread g_thread;
std::atomic<bool> g_stop{false};
int g_listen = -1;
int g_wake[2] = {-1, -1};
std::string g_path;

constexpr size_t kMaxLine = 4096;

std::vector<std::string> split(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

void serve() {
  struct Client {
    int fd;
    std::string buf;
  };
  std::vector<Client> clients;
  while (!g_stop) {
    std::vector<pollfd> fds;
    fds.push_back({g_listen, POLLIN, 0});
    fds.push_back({g_wake[0], POLLIN, 0});
    for (auto &c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) {
      int fd = accept(g_listen, nullptr, nullptr);
      if (fd >= 0) clients.push_back({fd, {}});
    }
    for (size_t i = 2; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      Client &c = clients[i - 2];
      char tmp[1024];
      ssize_t n = read(c.fd, tmp, sizeof tmp);
      if (n <= 0) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      bool overlong = false;
      for (const std::string &line : take_lines(c.buf, tmp, (size_t)n, &overlong)) {
        std::string reply = execute(line) + "\n";
        if (write(c.fd, reply.data(), reply.size()) < 0) break;
      }
      if (overlong) {  // a line that never ends is refused
        std::string reply = "{\"ok\":false,\"error\":\"line too long\"}\n";
        if (write(c.fd, reply.data(), reply.size()) < 0) {
        }
      }
    }
    std::erase_if(clients, [](const Client &c) { return c.fd < 0; });
  }
  for (auto &c : clients) close(c.fd);
}

}  // namespace

std::vector<std::string> take_lines(std::string &buf, const char *data, size_t n, bool *overlong) {
  std::vector<std::string> lines;
  buf.append(data, n);
  size_t nl;
  while ((nl = buf.find('\n')) != std::string::npos) {
    lines.push_back(buf.substr(0, nl));
    buf.erase(0, nl + 1);
  }
  *overlong = buf.size() > kMaxLine;
  if (*overlong) buf.clear();
  return lines;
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
  std::lock_guard<std::mutex> lock(g_mu);
  g_commands[name] = {help, std::move(h)};
}

std::string execute(const std::string &line) {
  std::vector<std::string> words = split(line);
  if (words.empty()) return "{\"ok\":false,\"error\":\"empty command\"}";
  std::string name = words[0];
  words.erase(words.begin());
  Handler h;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (name == "help") {
      std::string list;
      for (auto &[n, c] : g_commands)
        list += (list.empty() ? "" : ",") + ("{\"name\":\"" + json_escape(n) + "\",\"help\":\"" +
                                             json_escape(c.help) + "\"}");
      return "{\"ok\":true,\"commands\":[" + list + "]}";
    }
    auto it = g_commands.find(name);
    if (it == g_commands.end())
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
  if (pipe(g_wake) < 0) return false;
  g_path = path;
  g_stop = false;
  g_thread = std::thread(serve);
  return true;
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
