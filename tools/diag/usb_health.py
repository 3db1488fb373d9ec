"""The USB stack's health commands (diagnostic subsystem 75, codes 2258-2262).

  usb stats            suspend, resume, reset and event-14 counts, the
                       oscillator-shutdown counts without and with VDD min
  usb bamsm EVENT      inject an event into the BAM flow state machine: a
                       number (the whole 32-bit value, group in the upper
                       half) or a name below (its group filled in)
  usb dump [SUB]       debug dump into the message stream (0 menu, 1 state)
  usb ack              the acknowledge command
"""
import struct

USB_SUBSYS = 75
CMDS = {"bamsm": 2258, "ack": 2260, "dump": 2261, "stats": 2262}
STATS = ["bus_suspend", "bus_resume", "bus_reset", "event_14", "xo_shutdown", "xo_shutdown_vddmin"]
STATUS = {0: "ok", 1: "refused by the flow machine", 2: "no flow machine"}
# name: (group, code)
EVENTS = {"host_ready_rise": (1, 1), "host_ready_fall": (1, 2), "bus_suspend": (2, 3),
          "bus_resume": (2, 4), "bus_reset": (2, 5), "bus_configured": (2, 6),
          "ipa_suspend_complete": (0, 7), "ipa_data_activity": (0, 8), "timer": (0, 9)}
USAGE = "usb stats | bamsm EVENT | dump [SUB] | ack"


def is_usb_health(cmd):
    return cmd in CMDS.values()


def request(args):
    head = lambda name: struct.pack("<BBH", 0x4B, USB_SUBSYS, CMDS[name])  # noqa: E731
    if args in (["stats"], ["ack"]):
        return head(args[0])
    if len(args) in (1, 2) and args[0] == "dump":
        sub = int(args[1], 0) if len(args) == 2 else 1
        if 0 <= sub <= 255:
            return head("dump") + bytes([sub])
    if len(args) == 2 and args[0] == "bamsm":
        name = args[1].lower()
        if name in EVENTS:
            group, code = EVENTS[name]
            value = group << 16 | code
        else:
            try:
                value = int(args[1], 0)
            except ValueError:
                raise ValueError(USAGE)
        if 0 <= value <= 0xFFFFFFFF:
            return head("bamsm") + struct.pack("<I", value)
    raise ValueError(USAGE)


def decode(cmd, data):
    """Named fields of a response body (after the 4-byte header)."""
    d = {"kind": "usb", "cmd": next(k for k, v in CMDS.items() if v == cmd)}
    if cmd == CMDS["stats"] and len(data) >= 4 * len(STATS):
        d.update(zip(STATS, struct.unpack_from("<%dI" % len(STATS), data, 0)))
        d["ok"] = True
    elif cmd != CMDS["stats"] and len(data) >= 1:
        d["status"] = data[0]
        d["ok"] = data[0] == 0
        if data[0] != 0:
            d["error"] = STATUS.get(data[0], "status %d" % data[0])
    else:
        d["ok"] = False
        d["error"] = "short response"
        d["data"] = data.hex()
    return d
