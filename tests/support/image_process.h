// A booted appsimage process, driven from outside through its control socket.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

class ImageProcess {
 public:
  // Starts the image with a fresh state folder under /tmp and extra args.
  explicit ImageProcess(std::vector<std::string> extra_args = {});
  // The same, started through a launcher (the argument prefix of
  // NetNamespace::launcher(): the image runs inside the namespace).
  ImageProcess(std::vector<std::string> extra_args, std::vector<std::string> launcher);
  // The same with descriptors of the test's that the image inherits (each
  // kept close-on-exec here, so no other image started meanwhile gets it).
  ImageProcess(std::vector<std::string> extra_args, std::vector<std::string> launcher, std::vector<int> inherited);
  ~ImageProcess();
  ImageProcess(const ImageProcess &) = delete;
  ImageProcess &operator=(const ImageProcess &) = delete;

  // Sends one command line and returns the JSON reply line ("" on failure).
  std::string command(const std::string &line);
  // Polls "status" until its reply contains text, up to timeout_ms.
  bool wait_status(const std::string &text, int timeout_ms);
  // The same for any command line.
  bool wait_reply(const std::string &line, const std::string &text, int timeout_ms);
  // Waits until the host model has configured the USB device and the
  // modem port is open and enabled, so its one receive read is posted (it
  // holds a large memory item from then on).
  bool wait_usb_modem_port(int timeout_ms);
  // Waits for the process to exit; returns its exit code, 128+signal when
  // a signal ended it, or -1 on timeout (the process runs on; the
  // destructor kills it).
  int wait_exit(int timeout_ms);
  void send_signal(int sig);
  // The console file of the state folder in use.
  std::string console_log() const;
  // Every thread's backtrace, from gdb attached for a moment: what a case
  // that found the image silent prints to show where it waits.
  std::string thread_stacks() const;
  // The state folder the image uses: the last "--state" of the extra
  // arguments, else the fresh one (the only one removed at the end).
  const std::string &state_dir() const { return state_; }
  pid_t pid() const { return pid_; }

 private:
  bool connect_control(int timeout_ms);
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string fresh_;  // made here, removed at the end
  std::string state_;
  std::string control_;
};

// Path of the appsimage binary under test.
std::string appsimage_path();
// A state folder's console log, its rotated parts (console.log.3 ... .1) first.
std::string read_console_log(const std::string &state);
// The end of text: its last `bytes` bytes, or all of it when shorter.
inline std::string last_bytes(const std::string &text, size_t bytes) {
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}
// The lines of text that hold any of words: a console's lines of the parts
// a failure's output shows.
inline std::string lines_with(const std::string &text, std::initializer_list<const char *> words) {
  std::string out;
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    const std::string line = text.substr(p, e - p);
    for (const char *w : words)
      if (line.find(w) != std::string::npos) {
        out += line + "\n";
        break;
      }
    p = e + 1;
  }
  return out;
}

// A field of a control reply: the string value of "key" ("" when absent),
// or the number value (-1 when absent).
inline std::string json_string(const std::string &json, const std::string &key) {
  const std::string k = "\"" + key + "\":\"";
  size_t p = json.find(k);
  if (p == std::string::npos) return {};
  p += k.size();
  return json.substr(p, json.find('"', p) - p);
}

inline long json_number(const std::string &json, const std::string &key) {
  const std::string k = "\"" + key + "\":";
  size_t p = json.find(k);
  return p == std::string::npos ? -1 : strtol(json.c_str() + p + k.size(), nullptr, 10);
}

}  // namespace testsupport
