#!/usr/bin/python3
"""A test positioning server speaking the Wi-Fi positioning kit's format
(location/wifi/kit/include/wifi_pos_kit.h) over TCP.

Each connection: one request read whole (its length follows from its AP and
cell counts), logged as a JSON line to LOG; then, as the file MODE says:
  answer   the 15-byte answer: latitude 48.85, longitude 2.35, 30 m
  silent   no answer; the connection is held open for 40 s
  short    7 bytes of the answer, then the connection is closed
Usage: wifi_kit_server.py ADDR PORT MODEFILE LOG
"""
import json
import socket
import struct
import sys
import threading
import time


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def handle(conn, mode_file, log):
    head = read_exact(conn, 16)
    if head is None or head[:4] != b"WPQ1":
        conn.close()
        return
    partner = struct.unpack_from("<I", head, 4)[0]
    aps, cells = head[14], head[15]
    body = read_exact(conn, aps * 13 + cells * 15)
    if body is None:
        conn.close()
        return
    macs, cell_list = [], []
    for i in range(aps):
        e = body[i * 13:(i + 1) * 13]
        macs.append(":".join("%02x" % b for b in e[:6]))
    for i in range(cells):
        e = body[aps * 13 + i * 15: aps * 13 + (i + 1) * 15]
        t, mcc, mnc, area, cid, rssi = struct.unpack("<BHHIIh", e)
        cell_list.append({"type": t, "mcc": mcc, "mnc": mnc, "area": area, "cid": cid})
    mode = open(mode_file).read().strip()
    with open(log, "a") as f:
        f.write(json.dumps({"partner": partner, "device": head[8:14].hex(), "macs": macs, "cells": cell_list,
                            "mode": mode}) + "\n")
    answer = b"WPA1" + struct.pack("<BiiH", 0, 488500000, 23500000, 30)
    if mode == "silent":
        time.sleep(40)
    elif mode == "short":
        conn.sendall(answer[:7])
    else:
        conn.sendall(answer)
    conn.close()


def main():
    addr, port, mode_file, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(4)
    print("ready", flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=handle, args=(conn, mode_file, log), daemon=True).start()


if __name__ == "__main__":
    main()
