"""The kit's own client of the notice, against a bus of the test's own that answers in either
byte order, with signals and header fields of any type among its answers."""

import os
import socket
import struct
import subprocess
import sys
import threading
import unittest

import support

NOTICE = os.path.join(support.START, "notice.py")
SIGNAL, METHOD_RETURN, ERROR = 4, 2, 3


def message(order, kind, serial, fields, body=b""):
    """A message in byte order `order` ("<" or ">"), with `fields` as the header's raw bytes."""
    header = (b"l" if order == "<" else b"B") + bytes([kind, 0, 1])
    header += struct.pack(order + "III", len(body), serial, len(fields)) + fields
    return header + b"\0" * (-len(header) % 8) + body


def answers(order, last):
    """NameAcquired's like, with a byte and a boolean field, Hello's return, then `last`."""
    odd_fields = (b"\xc8\x01y\0" + b"\x07" + b"\0" * 3 + b"\xc9\x01b\0" +
                  struct.pack(order + "I", 1))
    serial_field = b"\x05\x01u\0" + struct.pack(order + "I", 1)
    return (message(order, SIGNAL, 7, odd_fields, struct.pack(order + "I", 3) + b"x:1\0") +
            message(order, METHOD_RETURN, 8, serial_field, struct.pack(order + "I", 4) +
                    b":1.9\0") +
            message(order, last, 9, serial_field.replace(struct.pack(order + "I", 1),
                                                         struct.pack(order + "I", 2))))


class Bus:
    """A socket that authenticates its one client and sends it `replies` once it has begun."""

    def __init__(self, test, replies):
        self.path = os.path.join(support.temporary_folder(test), "bus")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(1)
        test.addCleanup(self.server.close)
        self.thread = threading.Thread(target=self.serve, args=(replies,), daemon=True)
        self.thread.start()
        test.addCleanup(self.thread.join, 10)

    def serve(self, replies):
        client, _ = self.server.accept()
        with client:
            client.settimeout(10)
            received = b""
            while b"BEGIN\r\n" not in received:
                received += client.recv(4096)
                if received.startswith(b"\0AUTH") and b"\r\n" in received and \
                        b"OK" not in received:
                    client.sendall(b"OK 0123456789abcdef\r\n")
                    received += b"OK"
            client.sendall(replies)
            while client.recv(4096):
                pass


class Notice(unittest.TestCase):
    def test_answered_in_either_byte_order(self):
        for order in ("<", ">"):
            for last, status in ((METHOD_RETURN, 0), (ERROR, 1)):
                with self.subTest(order=order, last=last):
                    bus = Bus(self, answers(order, last))
                    done = subprocess.run(
                        [sys.executable, "-I", "-S", "-B", NOTICE, "Tally",
                         "Tally: setup failed", "it failed"],
                        env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus.path),
                        stdin=subprocess.DEVNULL, timeout=30)
                    self.assertEqual(done.returncode, status)


if __name__ == "__main__":
    unittest.main()
