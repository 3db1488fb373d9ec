// The host ends a UART core's far side can sit on: a pty this process
// opens (with its slave end held), a pty a program that ran before kept
// open for this one, or a listening TCP socket on loopback. Plain
// descriptors, no core state: the core model (uart_model.cpp) keeps what
// these return in its record and closes it.
#pragma once

#include <cstdint>
#include <string>

struct uart_host_end {
  int fd = -1, slave_fd = -1, listen_fd = -1;
  uint16_t tcp_port = 0;  // the port bound (for port 0: the one the system chose)
  std::string path;       // the pty's name, or "tcp:<port>"
};

void uart_host_set_nonblock(int fd);
// A new pty in raw mode; its master is non-blocking.
bool uart_host_open_pty(uart_host_end *out);
// "<master>,<slave>" descriptors handed over across an exec.
bool uart_host_adopt_pty(const char *fds, uart_host_end *out);
bool uart_host_open_tcp(uint16_t port, uart_host_end *out);
