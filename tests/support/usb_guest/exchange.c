/* The USB guest's exchange on a ttyUSB port, built static for the guest.
 *
 *   usb_guest_exchange TTY MODE
 *
 * MODE "at": AT gives OK. MODE "modem": AT gives OK, ATD*99# gives CONNECT,
 * 64 KiB written in data mode come back unchanged (the call's far end
 * echoes), "+++" after a second of silence gives OK and ATH gives OK;
 * the carrier (DCD, from the port's SERIAL_STATE) is reported once the
 * call is up. MODE "bridge:PORT" (backgrounded by /init) carries the
 * port's bytes, as they are, to and from one TCP connection on PORT after
 * the other: a program on the host reaches the port through the guest.
 * Each step prints one line "GUEST: ..." on the console; the tty is closed
 * last ("GUEST: CLOSED"), which drops DTR. Every wait is bounded. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static char got[4096];
static size_t got_len;

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

/* Reads until `want` has arrived or `ms` have passed. */
static int read_until(int fd, const char *want, int ms) {
  const long end = now_ms() + ms;
  got_len = 0;
  got[0] = 0;
  for (;;) {
    if (strstr(got, want)) return 1;
    const long left = end - now_ms();
    if (left <= 0) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)left) <= 0) continue;
    if (got_len + 1 >= sizeof got) got_len = 0;
    const ssize_t n = read(fd, got + got_len, sizeof got - 1 - got_len);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
    if (n > 0) got_len += (size_t)n;
    got[got_len] = 0;
  }
}

static void shown(const char *s, char *out, size_t cap) {
  size_t o = 0;
  for (; *s && o + 5 < cap; s++) {
    if (*s == '\r') { out[o++] = '\\'; out[o++] = 'r'; }
    else if (*s == '\n') { out[o++] = '\\'; out[o++] = 'n'; }
    else if (*s >= 32 && *s < 127) out[o++] = *s;
    else o += (size_t)snprintf(out + o, cap - o, "\\x%02x", (unsigned char)*s);
  }
  out[o] = 0;
}

static int command(int fd, const char *line, const char *want, const char *label, int ms) {
  tcflush(fd, TCIFLUSH);
  if (write(fd, line, strlen(line)) != (ssize_t)strlen(line)) {
    printf("GUEST: FAIL write %s\n", label);
    return 0;
  }
  const int ok = read_until(fd, want, ms);
  char s[512];
  shown(got, s, sizeof s);
  printf("GUEST: %s %s [%s]\n", label, ok ? "OK" : "FAIL", s);
  fflush(stdout);
  return ok;
}

/* Writes `n` bytes of a counting pattern and reads as many back. */
static int echo(int fd, size_t n) {
  unsigned char *out = malloc(n), *in = malloc(n);
  for (size_t i = 0; i < n; i++) out[i] = (unsigned char)(i * 7 + i / 251);
  size_t sent = 0, back = 0;
  const long end = now_ms() + 60000;
  while (back < n && now_ms() < end) {
    struct pollfd p = {fd, POLLIN | (sent < n ? POLLOUT : 0), 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    if ((p.revents & POLLOUT) && sent < n) {
      const size_t chunk = n - sent < 512 ? n - sent : 512;
      const ssize_t w = write(fd, out + sent, chunk);
      if (w > 0) sent += (size_t)w;
    }
    if (p.revents & POLLIN) {
      const ssize_t r = read(fd, in + back, n - back);
      if (r > 0) back += (size_t)r;
    }
  }
  const int same = back == n && memcmp(in, out, n) == 0;
  printf("GUEST: ECHO %zu/%zu %s\n", back, n, same ? "SAME" : "DIFFERS");
  fflush(stdout);
  free(out);
  free(in);
  return same;
}

/* Copies what one side has to the other; 0 once `from` has ended. */
static int pass(int from, int to) {
  char b[4096];
  const ssize_t n = read(from, b, sizeof b);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return 0;
  for (ssize_t at = 0; at < n;) {
    const ssize_t w = write(to, b + at, (size_t)(n - at));
    if (w > 0) {
      at += w;
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return 0;
    } else {
      struct pollfd p = {to, POLLOUT, 0};
      poll(&p, 1, 1000);
    }
  }
  return 1;
}

static int bridge(int tty, int port) {
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  if (ls < 0 || bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 4) != 0) {
    printf("GUEST: FAIL bridge port %d: %s\n", port, strerror(errno));
    return 1;
  }
  printf("GUEST: BRIDGE %d\n", port);
  for (;;) {
    const int c = accept(ls, NULL, NULL);
    if (c < 0) continue;
    tcflush(tty, TCIFLUSH);  /* what came while no one listened is no one's */
    for (;;) {
      struct pollfd p[2] = {{tty, POLLIN, 0}, {c, POLLIN, 0}};
      if (poll(p, 2, -1) <= 0) continue;
      if ((p[0].revents & POLLIN) && !pass(tty, c)) break;
      if ((p[1].revents & (POLLIN | POLLHUP)) && !pass(c, tty)) break;
    }
    close(c);
  }
}

int main(int argc, char **argv) {
  if (argc != 3) {
    printf("GUEST: FAIL usage\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    printf("GUEST: FAIL open %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  struct termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  /* CLOCAL: the carrier's drop after ATH hangs nothing up; HUPCL: the
   * close drops DTR. */
  t.c_cflag |= HUPCL | CREAD | CLOCAL;
  cfsetspeed(&t, B115200);
  tcsetattr(fd, TCSANOW, &t);
  if (strncmp(argv[2], "bridge:", 7) == 0) return bridge(fd, atoi(argv[2] + 7));
  printf("GUEST: OPENED %s\n", argv[1]);
  int ok = command(fd, "AT\r", "OK\r\n", "AT", 10000);
  if (ok && strcmp(argv[2], "modem") == 0) {
    ok = command(fd, "ATD*99#\r", "CONNECT", "DIAL", 20000);
    if (ok) {
      /* The carrier comes as a notification on the interrupt endpoint. */
      int lines = 0;
      for (int i = 0; i < 30; i++) {
        if (ioctl(fd, TIOCMGET, &lines) == 0 && (lines & TIOCM_CAR)) break;
        usleep(100000);
      }
      printf("GUEST: DCD %d DSR %d\n", !!(lines & TIOCM_CAR), !!(lines & TIOCM_DSR));
      usleep(200000);
      tcflush(fd, TCIFLUSH);
      ok = echo(fd, 64 * 1024);
      usleep(1200000);
      ok = command(fd, "+++", "OK\r\n", "ESCAPE", 10000) && ok;
      ok = command(fd, "ATH\r", "OK\r\n", "HANGUP", 10000) && ok;
    }
  }
  close(fd);
  printf("GUEST: CLOSED %s\n", ok ? "OK" : "FAIL");
  return ok ? 0 : 1;
}
