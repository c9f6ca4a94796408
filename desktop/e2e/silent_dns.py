#!/usr/bin/python3
# A DNS server for the end-to-end tests that reads every query and never answers, as one that has
# stopped answering does. Listens on ADDRESS port 53, over UDP and TCP (TCP connections are held
# open, unread). Writes "ready" once it listens, then "query NAME" for each question it receives,
# to standard output. Runs until it is killed.
# Usage: silent_dns.py ADDRESS
import socket
import sys
import threading


def question_name(packet):
    """The first question's name of a DNS message, or "?" when it cannot be read."""
    labels, at = [], 12
    try:
        while packet[at] != 0:
            length = packet[at]
            if length > 63:
                return "?"
            labels.append(packet[at + 1:at + 1 + length].decode("ascii", "replace"))
            at += 1 + length
    except IndexError:
        return "?"
    return ".".join(labels)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def hold_tcp(listener):
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)


def main():
    address = sys.argv[1]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((address, 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((address, 53))
    tcp.listen(16)
    threading.Thread(target=hold_tcp, args=(tcp,), daemon=True).start()
    say("ready")
    while True:
        packet, _ = udp.recvfrom(4096)
        say("query " + question_name(packet))


main()
