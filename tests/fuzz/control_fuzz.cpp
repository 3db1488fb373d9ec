// The control socket's line parser: each input is what one client writes,
// delivered in reads of the sizes its first octet sets (1 to 256), through
// the server's line assembly and command execution, with a command that
// echoes its words and one that fails with them. Every answer must be one
// line of JSON: the server writes it followed by a newline, so a newline
// inside it would break the client's framing.
#include <cstdlib>
#include <string>
#include <vector>

#include "run/control.h"

namespace {

void check_reply(const std::string &reply) {
  if (reply.empty() || reply.front() != '{' || reply.back() != '}') std::abort();
  for (unsigned char ch : reply)
    if (ch < 0x20) std::abort();
}

}  // namespace

// The commands are registered once libFuzzer starts, after every static
// object (the server's command table among them) is made.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  control::register_command("echo", "echo its words", [](const std::vector<std::string> &args, std::string &) {
    std::string list;
    for (const auto &a : args) list += (list.empty() ? "\"" : ",\"") + control::json_escape(a) + "\"";
    return "\"words\":[" + list + "]";
  });
  control::register_command("fail", "fail with its words", [](const std::vector<std::string> &args,
                                                              std::string &error) {
    for (const auto &a : args) error += a + " ";
    if (error.empty()) error = "failed";
    return std::string();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = static_cast<size_t>(data[0]) + 1;
  control::LineBuffer buf;
  for (size_t i = 1; i < size; i += chunk) {
    const size_t n = size - i < chunk ? size - i : chunk;
    buf.in.append(reinterpret_cast<const char *>(data + i), n);
    std::string line;
    for (control::LineTake t; (t = control::take_line(buf, line)) != control::LineTake::none;)
      if (t == control::LineTake::line) check_reply(control::execute(line));
  }
  return 0;
}
