#!/usr/bin/env python3
"""A small MQTT-SN 1.2 gateway for the MQTT-SN tests.

sn_gateway.py <port> [--relay <host> <port> <user> <password>]

It serves clients over UDP: CONNECT with the will exchange, REGISTER both
ways, PUBLISH at QoS -1 to 2 both ways, SUBSCRIBE and UNSUBSCRIBE for all
three topic types, PINGREQ, DISCONNECT with a sleep duration (messages for
a sleeping client are kept and delivered at its awake ping) and the will
updates. What a client publishes reaches the gateway's other subscribers
and is printed as "PUB <topic> <qos> <payload>". "ready" is printed once it
listens. With --relay it also relays to an MQTT broker: what clients
publish on a named topic goes out with mosquitto_pub, and each topic a
client subscribes to is followed with a mosquitto_sub whose messages reach
the gateway's subscribers.

Lines on standard input drive it:
  pub <topic> <qos> <payload>   publish to the subscribers of topic
  disconnect                    a DISCONNECT to every client
  register <topic>              a REGISTER to every client
  fault <name>                  play a fault on the next client request it
                                concerns: zero, beyond, pingreq, advertise (a
                                datagram before the REGACK), short_ack, refuse (REGACK),
                                short_suback, connack<code>, drop<n> (ignore
                                n CONNECTs), no_pingresp
"""
import select
import socket
import struct
import subprocess
import sys

PREDEFINED = {1234: "pre/1234", 7: "pre/7"}
ids = {}  # topic name -> id (normal topics)
clients = {}  # address -> state
fault = None
out = sys.stdout
relay = None  # (host, port, user, password)
followers = {}  # topic name -> mosquitto_sub process


def say(text):
    out.write(text + "\n")
    out.flush()


def msg(mtype, body=b""):
    n = 2 + len(body)
    if n >= 256:
        return struct.pack(">BHB", 1, n + 2, mtype) + body
    return bytes([n, mtype]) + body


def topic_id(name):
    if name not in ids:
        ids[name] = 0x21 + len(ids)
    return ids[name]


def name_of(ttype, raw):
    if ttype == 1:
        return PREDEFINED.get(struct.unpack(">H", raw)[0], "pre/unknown")
    if ttype == 2:
        return raw.decode()
    tid = struct.unpack(">H", raw)[0]
    for n, i in ids.items():
        if i == tid:
            return n
    return None


class Client:
    def __init__(self):
        self.id = ""
        self.will = None
        self.will_msg = b""
        self.subs = {}  # topic name -> (qos, ttype, raw)
        self.asleep = False
        self.kept = []
        self.next_id = 1
        self.pending_connack = None


def deliver(sock, addr, c, topic, qos, payload):
    """A PUBLISH of topic to client c as it subscribed to it."""
    if topic not in c.subs:
        return
    q, ttype, raw = c.subs[topic]
    q = min(q, qos)
    mid = c.next_id if q > 0 else 0
    c.next_id += 1
    flags = (q << 5) | ttype
    m = msg(12, bytes([flags]) + raw + struct.pack(">H", mid) + payload)
    if c.asleep:
        c.kept.append(m)
    else:
        sock.sendto(m, addr)


def publish_all(sock, topic, qos, payload, origin=None):
    for addr, c in clients.items():
        if addr != origin:
            deliver(sock, addr, c, topic, qos, payload)
    if origin is not None and origin in clients:
        deliver(sock, origin, clients[origin], topic, qos, payload)


def handle(sock, data, addr):
    global fault
    if len(data) < 2:
        return
    if data[0] == 1:
        mtype, body = data[3], data[4:]
    else:
        mtype, body = data[1], data[2:]
    c = clients.setdefault(addr, Client())
    if mtype == 4:  # CONNECT
        flags = body[0]
        c.id = body[4:].decode()
        say("CONNECT %s will=%d clean=%d duration=%d" % (c.id, (flags >> 3) & 1, (flags >> 2) & 1,
                                                       struct.unpack(">H", body[2:4])[0]))
        c.asleep = False
        if fault and fault.startswith("drop"):
            left = int(fault[4:]) - 1
            fault = "drop%d" % left if left > 0 else None
            say("DROPPED")
            return
        if fault and fault.startswith("connack"):
            code = int(fault[7:])
            fault = None
            sock.sendto(msg(5, bytes([code])), addr)
            return
        if flags & 0x08:
            sock.sendto(msg(6), addr)
        else:
            sock.sendto(msg(5, b"\x00"), addr)
            for m in c.kept:
                sock.sendto(m, addr)
            c.kept = []
    elif mtype == 7:  # WILLTOPIC
        c.will = body[1:].decode() if body else None
        say("WILLTOPIC %s qos=%d retain=%d" % (c.will, (body[0] >> 5) & 3, (body[0] >> 4) & 1))
        sock.sendto(msg(8), addr)
    elif mtype == 9:  # WILLMSG
        c.will_msg = body
        say("WILLMSG %s" % body.decode())
        sock.sendto(msg(5, b"\x00"), addr)
    elif mtype == 10:  # REGISTER
        mid = body[2:4]
        name = body[4:].decode()
        tid = topic_id(name)
        say("REGISTER %s %d" % (name, tid))
        if fault == "zero":
            sock.sendto(b"\x00\x0b\x00\x01", addr)
        elif fault == "pingreq":
            sock.sendto(msg(22), addr)
        elif fault == "advertise":
            sock.sendto(msg(0, b"\x01\x00\x3c"), addr)
            sock.sendto(msg(2, b"\x01"), addr)
        elif fault == "beyond":
            sock.sendto(b"\x09\x0b\x00\x01" + mid + b"\x00", addr)
        elif fault == "short_ack":
            fault = None
            sock.sendto(b"\x06\x0b" + struct.pack(">H", tid) + mid, addr)
            return
        elif fault == "refuse":
            fault = None
            sock.sendto(msg(11, struct.pack(">H", 0) + mid + b"\x02"), addr)
            return
        fault = None
        sock.sendto(msg(11, struct.pack(">H", tid) + mid + b"\x00"), addr)
    elif mtype == 11:  # REGACK for the gateway's REGISTER
        say("REGACK %d rc=%d" % (struct.unpack(">H", body[0:2])[0], body[4]))
    elif mtype == 12:  # PUBLISH
        flags = body[0]
        qos = (flags >> 5) & 3
        ttype = flags & 3
        raw, mid, payload = body[1:3], body[3:5], body[5:]
        topic = name_of(ttype, raw)
        say("PUB %s %d %s" % (topic, -1 if qos == 3 else qos, payload.decode(errors="replace")))
        if qos == 1:
            sock.sendto(msg(13, raw + mid + b"\x00"), addr)
        elif qos == 2:
            sock.sendto(msg(15, mid), addr)
        if topic:
            publish_all(sock, topic, 2 if qos == 3 else qos, payload, addr)
            if relay:
                subprocess.Popen(broker_args("mosquitto_pub") + ["-t", topic, "-q", str(0 if qos == 3 else qos),
                                                                  "-m", payload.decode(errors="replace")])
    elif mtype == 16:  # PUBREL
        sock.sendto(msg(14, body[0:2]), addr)
    elif mtype == 15:  # PUBREC for the gateway's QoS 2 PUBLISH
        sock.sendto(msg(16, body[0:2]), addr)
    elif mtype == 23:  # PINGRESP to the gateway's PINGREQ
        say("PINGRESP")
    elif mtype in (13, 14):  # PUBACK, PUBCOMP
        say("ACK %d" % mtype)
    elif mtype in (18, 20):  # SUBSCRIBE, UNSUBSCRIBE
        flags = body[0]
        qos, ttype = (flags >> 5) & 3, flags & 3
        mid, raw = body[1:3], body[3:]
        if ttype == 0:
            name = raw.decode()
            tid = topic_id(name)
            raw = struct.pack(">H", tid)
        else:
            name, tid = name_of(ttype, raw), 0
        if mtype == 18:
            c.subs[name] = (qos, ttype, raw)
            if relay and name not in followers:
                followers[name] = subprocess.Popen(broker_args("mosquitto_sub") + ["-t", name, "-q", "2", "-v"],
                                                   stdout=subprocess.PIPE, text=True, bufsize=1)
            say("SUBSCRIBE %s %d" % (name, qos))
            if fault == "short_suback":
                fault = None
                sock.sendto(b"\x07\x13" + bytes([qos << 5]) + struct.pack(">H", tid) + mid, addr)
                return
            sock.sendto(msg(19, bytes([qos << 5]) + struct.pack(">H", tid) + mid + b"\x00"), addr)
        else:
            c.subs.pop(name, None)
            say("UNSUBSCRIBE %s" % name)
            sock.sendto(msg(21, mid), addr)
    elif mtype == 22:  # PINGREQ
        if body:
            say("AWAKE %s" % body.decode())
            for m in c.kept:
                sock.sendto(m, addr)
            c.kept = []
        else:
            say("PING")
        if fault == "no_pingresp":
            return
        sock.sendto(msg(23), addr)
    elif mtype == 24:  # DISCONNECT
        if len(body) >= 2:
            c.asleep = True
            say("SLEEP %d" % struct.unpack(">H", body[0:2])[0])
        else:
            say("DISCONNECT")
            clients.pop(addr, None)
        sock.sendto(msg(24), addr)
    elif mtype == 26:  # WILLTOPICUPD
        c.will = body[1:].decode() if body else None
        say("WILLTOPICUPD %s" % c.will)
        sock.sendto(msg(27, b"\x00"), addr)
    elif mtype == 28:  # WILLMSGUPD
        c.will_msg = body
        say("WILLMSGUPD %s" % body.decode())
        sock.sendto(msg(29, b"\x00"), addr)
    else:
        say("TYPE %d" % mtype)


def broker_args(tool):
    host, port, user, password = relay
    return [tool, "-h", host, "-p", port, "-u", user, "-P", password]


def command(sock, other, line):
    global fault
    words = line.split(" ", 3)
    if words[0] == "pub" and len(words) == 4:
        publish_all(sock, words[1], int(words[2]), words[3].encode())
    elif words[0] == "disconnect":
        for addr in list(clients):
            sock.sendto(msg(24), addr)
    elif words[0] == "register" and len(words) == 2:
        for addr in clients:
            sock.sendto(msg(10, struct.pack(">HH", topic_id(words[1]), 9) + words[1].encode()), addr)
    elif words[0] == "fill":
        # A REGISTER of 1,024 bytes: no room behind it for the terminator.
        for addr in clients:
            sock.sendto(msg(10, struct.pack(">HH", 0x70, 10) + b"f" * (1024 - 8)), addr)
    elif words[0] == "other" and len(words) == 2:
        # A PUBLISH from another port, then the same from the gateway's own.
        for addr, c in clients.items():
            if words[1] in c.subs:
                _, ttype, raw = c.subs[words[1]]
                other.sendto(msg(12, bytes([ttype]) + raw + b"\x00\x00" + b"stray"), addr)
    elif words[0] == "fault" and len(words) == 2:
        fault = words[1]
    say("DONE %s" % line)


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    global relay
    sock.bind(("0.0.0.0", int(sys.argv[1])))
    if len(sys.argv) == 7 and sys.argv[2] == "--relay":
        relay = tuple(sys.argv[3:7])
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("0.0.0.0", 0))
    say("ready")
    buf = ""
    while True:
        pipes = {p.stdout: t for t, p in followers.items()}
        r, _, _ = select.select([sock, sys.stdin] + list(pipes), [], [])
        for pipe in r:
            if pipe in pipes:
                line = pipe.readline()
                if line:
                    topic, _, payload = line.rstrip("\n").partition(" ")
                    publish_all(sock, topic, 2, payload.encode())
        if sock in r:
            data, addr = sock.recvfrom(2048)
            handle(sock, data, addr)
        if sys.stdin in r:
            chunk = sys.stdin.readline()
            if not chunk:
                return
            command(sock, other, chunk.strip())


if __name__ == "__main__":
    main()
