// The engine's reading of an HTTP/1.1 response, without I/O: assembling
// the status, header and chunk-size lines from the bytes read, what the
// header lines of a head mean, and the chunk-size line. The engine reads
// the connection and hands the bytes here (iphttp.cpp, iphttp_body.cpp);
// the fuzz target http_response hands it any response.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One line of a response as the engine keeps it, assembled byte by byte:
// CR followed by LF ends it; a bare LF, and a CR not followed by LF, are
// data; at most kKeep characters are kept (the rest are dropped), never
// the CR that ends it; the text is always terminated.
struct IPHTTPLine {
  static constexpr uint32_t kKeep = 997;
  char *text = nullptr;
  uint32_t size = 0;  // of text, at least 1
  uint32_t length = 0;
  bool cr = false;

  void start(char *buffer, uint32_t buffer_size);
  // True when c ended the line.
  bool feed(char c);
};

// What the head of a 2xx response tells.
struct IPHTTPHead {
  // The body's bound: only the Content-Length header itself with a
  // decimal number of at most 31 bits sets it; -1 when unknown (the body
  // runs to the close).
  int32_t content_length = -1;
  uint32_t ring_length = 0;    // the unsolicited code's length: the value as it parses
  char content_type[100] = {};  // at most 99 characters
  bool chunked = false;
};

// One header line into the head (the line may be cut in place).
void iphttp_head_line(char *line, IPHTTPHead *head);
// The body's bound from a header line (see IPHTTPHead); -1 when it sets none.
int32_t iphttp_body_length(const char *line);
// The size a chunk-size line announces: the hexadecimal number at its
// start, the rest (an extension, anything after a space) ignored; 0 for
// the last chunk, and for a line that holds no number. The line is cut at
// its first space.
uint32_t iphttp_chunk_size(char *line);

// If line begins with prefix (ASCII case ignored) and holds a space, the
// signed decimal number after the first space up to the next (the line is
// cut there); 0 otherwise.
int32_t IPHTTP_ParseNumericRes(char *line, const char *prefix);
// The first place of pattern in text, ASCII case ignored; none when either
// is missing or text has no terminator within limit + 1 characters.
const char *utils_strncasestr(const char *text, const char *pattern, uint32_t limit);
