/*
 * Control socket of the simulated world: a Unix stream socket taking one
 * text command per line ("name arg1 arg2 ...") and answering one JSON object
 * per line. Models of the simulated world register their own commands.
 */
#ifndef RUN_CONTROL_H
#define RUN_CONTROL_H

#include <functional>
#include <string>
#include <vector>

namespace control {

// A handler gets the words after the command name and returns the JSON
// members of its reply (without braces), e.g. "\"group\":3". The server adds
// "ok":true, or "ok":false with "error" when the handler sets error.
using Handler = std::function<std::string(const std::vector<std::string> &args, std::string &error)>;

void register_command(const std::string &name, const std::string &help, Handler h);

// Starts serving on path (replacing a stale socket file). Returns false when
// the socket cannot be created.
bool start(const std::string &path);
// Serves on a listening socket the program that ran before kept open at
// path (see keep_listener).
bool start_on(int listen_fd, const std::string &path);
// The listening socket, left open across an exec; -1 when not serving.
int keep_listener();
void stop();

// Executes one command line as the socket would (tests, stdin).
std::string execute(const std::string &line);

// Line assembly of one client: the bytes read are appended to `in`;
// take_line hands out the next complete line (without its newline). A line
// longer than the line limit is dropped whole, up to and including its
// newline, and reported once as too_long.
struct LineBuffer {
  std::string in;
  bool discarding = false;  // inside an over-long line, until its newline
};
enum class LineTake { none, line, too_long };
LineTake take_line(LineBuffer &b, std::string &line);

std::string json_escape(const std::string &s);

}  // namespace control

#endif
