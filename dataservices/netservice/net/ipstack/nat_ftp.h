// The FTP gateway's text side (nat_ftp.cpp): finding the address and port an
// FTP control segment announces, and writing them anew. The NAT (nat.cpp)
// does the packet side: which segments to look at, the expectations, the
// sequence adjustments.
#ifndef NAT_FTP_H
#define NAT_FTP_H

#include <cstddef>
#include <cstdint>

namespace net {

enum class FtpKind : uint8_t {
  none,
  port,     // a client's "PORT h1,h2,h3,h4,p1,p2"
  eprt,     // a client's "EPRT |1|a.b.c.d|port|" (IPv4 only)
  passive,  // a server's "227 ... (h1,h2,h3,h4,p1,p2)"
};

// What a segment announces: the address (network order) and port, and the
// bytes [start, end) of the payload that hold them.
struct FtpAnnounce {
  FtpKind kind = FtpKind::none;
  uint32_t addr = 0;
  uint16_t port = 0;
  uint32_t start = 0, end = 0;
};

// A client command (from_server false: PORT or EPRT) or a server's passive
// reply (true: 227) at the start of the payload; kind none when the payload
// is neither or its numbers are malformed (each of the six 0 to 255, a port
// 1 to 65535).
FtpAnnounce ftp_parse(const uint8_t *payload, uint32_t length, bool from_server);
// True when the payload starts with the command (letters without case).
bool ftp_starts_with(const uint8_t *payload, uint32_t length, const char *command);
// The announcement's text for addr (network order) and port, in the form of
// `kind`: its length, at most `cap`.
uint32_t ftp_format(FtpKind kind, uint32_t addr, uint16_t port, char *out, size_t cap);

}  // namespace net

#endif
