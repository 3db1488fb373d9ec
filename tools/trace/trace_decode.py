#!/usr/bin/env python3
"""Turns the trace stream read out of the trace buffer (diagnostic
subsystem 90, command 0x130 sub-command 2, or the ETR's memory) back into
events and text.

The stream is a run of 16-byte records, one per store into a stimulus port:
  u16 port, u8 offset in the port's window, u8 size, u32 value, u64 time
The offset says how the store was marked (bit 4 clear: marked, the first
store of a packet; 0x60/0xE0 and the like: a flag, which ends a packet;
0x70/0xF0: a trigger). A packet whose first word is 0x01021010 is a trace
event {id, argument words}; a framed packet carries {length, header word}
and then its bytes; stores outside a packet are plain data.

  trace_decode.py [FILE]        FILE or standard input; "-" for standard input
  trace_decode.py --hex TEXT    the stream as hexadecimal text

One line per event, packet or trigger:
  <time> port <n> event <id> [args...]
  <time> port <n> text "<text>"
  <time> port <n> data <hex> "<the bytes, '.' for those not printable>"
  <time> port <n> trigger
  <time> etm on|off id <trace id>    the processor trace switched (port 0xFFFF)
"""
import struct
import sys

EVENT_HEADER = 0x01021010
ETM_PORT = 0xFFFF  # the processor trace's switches, not a stimulus port
RECORD = struct.Struct("<HBBIQ")


def records(data):
    for off in range(0, len(data) - RECORD.size + 1, RECORD.size):
        port, offset, size, value, time = RECORD.unpack_from(data, off)
        if size not in (1, 2, 4):
            continue  # padding or a torn read
        yield port, offset, size, value, time


def kind(offset):
    low = offset & 0x7F
    if low & 0x60 == 0x60:
        return "trigger" if low & 0x10 else "flag"
    return "marked" if not low & 0x10 else "data"


def text_or_hex(raw):
    try:
        s = raw.decode("ascii")
        if all(32 <= ord(c) < 127 or c in "\t\n" for c in s):
            return 'text "%s"' % s
    except UnicodeDecodeError:
        pass
    shown = "".join(chr(b) if 32 <= b < 127 else "." for b in raw)
    return 'data %s "%s"' % (raw.hex(), shown)


def packet_line(words):
    """words: [(size, value)] of one packet."""
    if len(words) >= 2 and words[0] == (4, EVENT_HEADER) and all(s == 4 for s, _ in words):
        return "event %d%s" % (words[1][1], "".join(" %d" % v for _, v in words[2:]))
    if len(words) >= 2 and words[0][0] == 4 and words[1][0] == 4:
        length = words[0][1]
        raw = b"".join(v.to_bytes(s, "little") for s, v in words[2:])
        if length == len(raw):
            return text_or_hex(raw)
    return text_or_hex(b"".join(v.to_bytes(s, "little") for s, v in words))


def decode(data):
    lines = []
    open_packets = {}  # port -> (time, [(size, value)])
    plain = {}         # port -> (time, bytes)

    def flush_plain(port):
        if port in plain:
            t, raw = plain.pop(port)
            lines.append("%d port %d %s" % (t, port, text_or_hex(raw)))

    for port, offset, size, value, time in records(data):
        if port == ETM_PORT:
            lines.append("%d etm %s id %d" % (time, "on" if value & 1 else "off", (value >> 8) & 0x7F))
            continue
        k = kind(offset)
        if k == "marked":
            flush_plain(port)
            open_packets[port] = (time, [(size, value)])
        elif k == "data":
            if port in open_packets:
                open_packets[port][1].append((size, value))
            else:
                t, raw = plain.get(port, (time, b""))
                plain[port] = (t, raw + value.to_bytes(size, "little"))
        elif k == "flag":
            if port in open_packets:
                t, words = open_packets.pop(port)
                lines.append("%d port %d %s" % (t, port, packet_line(words)))
            else:
                flush_plain(port)
        else:
            lines.append("%d port %d trigger" % (time, port))
    for port in list(plain):
        flush_plain(port)
    for port, (t, words) in open_packets.items():
        lines.append("%d port %d %s (unterminated)" % (t, port, packet_line(words)))
    return lines


def main(argv):
    if len(argv) >= 2 and argv[0] == "--hex":
        data = bytes.fromhex(argv[1])
    elif argv and argv[0] != "-":
        with open(argv[0], "rb") as f:
            data = f.read()
    else:
        data = sys.stdin.buffer.read()
    for line in decode(data):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
