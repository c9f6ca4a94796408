#!/usr/bin/env python3
# Asks the network once for one TXT record (a one-shot mDNS query from a port other than 5353, so
# the responder answers this socket directly) and prints its strings in wire order, joined by ";".
# Usage: mdns-txt-query.py <full service name> <local IPv4 address>. Exits 1 without an answer.
import socket
import struct
import sys
import time

name, local = sys.argv[1], sys.argv[2]
qname = b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split(".")) + b"\0"
query = struct.pack("!HHHHHH", 0x1234, 0, 1, 0, 0, 0) + qname + struct.pack("!HH", 16, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
s.bind((local, 0))
s.settimeout(0.5)


def skip_name(data, pos):
    while True:
        n = data[pos]
        if n == 0:
            return pos + 1
        if n & 0xC0 == 0xC0:
            return pos + 2
        pos += 1 + n


deadline = time.time() + 5
while time.time() < deadline:
    s.sendto(query, ("224.0.0.251", 5353))
    try:
        data, _ = s.recvfrom(9000)
    except socket.timeout:
        continue
    _, _, qd, an, _, _ = struct.unpack("!HHHHHH", data[:12])
    pos = 12
    for _ in range(qd):
        pos = skip_name(data, pos) + 4
    for _ in range(an):
        pos = skip_name(data, pos)
        rtype, _, _, rdlen = struct.unpack("!HHIH", data[pos:pos + 10])
        pos += 10
        if rtype == 16:
            rdata, out, i = data[pos:pos + rdlen], [], 0
            while i < len(rdata):
                out.append(rdata[i + 1:i + 1 + rdata[i]].decode("utf-8", "replace"))
                i += 1 + rdata[i]
            print(";".join(out))
            sys.exit(0)
        pos += rdlen
sys.exit(1)
