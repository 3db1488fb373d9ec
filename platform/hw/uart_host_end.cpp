// Opening a UART's host end (uart_host_end.h).
#include "uart_host_end.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Each opener works in locals and resets and fills *out only after its last failure return, so a
// false result leaves the caller's record as it was. The pty paths set fd and slave_fd; the TCP
// path sets only listen_fd, because its data descriptor comes from a later accept.
void uart_host_set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool uart_host_open_pty(uart_host_end *out) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) return false;
  if (grantpt(m) != 0 || unlockpt(m) != 0) {
    close(m);
    return false;
  }
  const char *name = ptsname(m);
  if (!name) {
    close(m);
    return false;
  }
  // Holding the slave open keeps the master readable while no terminal
  // program has the pty open (no hang-up), and carries raw line settings.
  int s = open(name, O_RDWR | O_NOCTTY);
  // A slave that cannot be opened is tolerated: slave_fd stays -1 and the call still succeeds.
  if (s >= 0) {
    termios t{};
    if (tcgetattr(s, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(s, TCSANOW, &t);
    }
  }
  uart_host_set_nonblock(m);
  *out = uart_host_end{};
  out->fd = m;
  out->slave_fd = s;
  out->path = name;
  return true;
}

bool uart_host_adopt_pty(const char *fds, uart_host_end *out) {
  int m = -1, s = -1;
  // "7,-1" passes as a master without a slave; "7" alone converts one number and is refused.
  if (std::sscanf(fds, "%d,%d", &m, &s) != 2 || m < 0) return false;
  const char *name = ptsname(m);
  if (!name) return false;
  uart_host_set_nonblock(m);
  // hw_uart_keep_pty cleared this flag so the descriptors would survive the exec; setting it again
  // keeps them out of later ones.
  fcntl(m, F_SETFD, FD_CLOEXEC);
  if (s >= 0) fcntl(s, F_SETFD, FD_CLOEXEC);
  *out = uart_host_end{};
  out->fd = m;
  out->slave_fd = s;
  out->path = name;
  return true;
}

bool uart_host_open_tcp(uint16_t port, uart_host_end *out) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  if (l < 0) return false;
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, (sockaddr *)&a, sizeof a) != 0 || listen(l, 1) != 0) {
    close(l);
    return false;
  }
  // With port 0, a still holds 0 after bind; getsockname overwrites it with the bound port.
  socklen_t len = sizeof a;
  getsockname(l, (sockaddr *)&a, &len);
  uart_host_set_nonblock(l);
  *out = uart_host_end{};
  out->listen_fd = l;
  out->tcp_port = ntohs(a.sin_port);
  out->path = "tcp:" + std::to_string(out->tcp_port);
  return true;
}
