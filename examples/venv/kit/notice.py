"""Sends the desktop a notice over the session bus, where neither gdbus nor busctl is there.

Run by setup.sh as `python3 -I -S notice.py APP-NAME SUMMARY BODY`. It ends with 0 once the
notification service has answered, and with 1 where no bus or no service answers in 5 s.

A client of its own, of the few lines that one method call takes: a system that runs no
systemd and lacks GLib's tools has no other.
"""

import os
import socket
import struct
import sys
import time
from urllib.parse import unquote_to_bytes

LIMIT = 5


def bus_address():
    """The session bus's socket, as a client finds it: the first of the addresses in
    DBUS_SESSION_BUS_ADDRESS that names one, or the user's runtime folder's."""
    for address in os.environ.get("DBUS_SESSION_BUS_ADDRESS", "").split(";"):
        kind, _, options = address.partition(":")
        if kind != "unix":
            continue
        values = dict(option.partition("=")[::2] for option in options.split(","))
        if "path" in values:
            return unquote_to_bytes(values["path"])
        if "abstract" in values:
            return b"\0" + unquote_to_bytes(values["abstract"])
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    return os.fsencode(os.path.join(runtime, "bus")) if runtime.startswith("/") else None


class Message:
    """A message's bytes in D-Bus's little-endian wire format, each value at its alignment."""

    def __init__(self):
        self.data = bytearray()

    def align(self, size):
        self.data += b"\0" * (-len(self.data) % size)

    def byte(self, value):
        self.data += bytes([value])

    def uint32(self, value, code="<I"):
        self.align(4)
        self.data += struct.pack(code, value)

    def string(self, text):
        raw = text.encode("utf-8", "replace")
        self.uint32(len(raw))
        self.data += raw + b"\0"

    def signature(self, text):
        self.byte(len(text))
        self.data += text.encode("ascii") + b"\0"


def method_call(serial, destination, path, interface, member, signature="", body=b""):
    fields = Message()
    for code, kind, value in ((1, "o", path), (2, "s", interface), (3, "s", member),
                              (6, "s", destination), (8, "g", signature)):
        if value:
            fields.align(8)
            fields.byte(code)
            fields.signature(kind)
            fields.signature(value) if kind == "g" else fields.string(value)
    header = Message()
    header.data += b"l\x01\x00\x01"
    header.uint32(len(body))
    header.uint32(serial)
    header.uint32(len(fields.data))
    header.data += fields.data
    header.align(8)
    return bytes(header.data) + body


def notify_body(app_name, summary, text):
    """Notify's arguments (susssasa{sv}i): no actions, no hints, the service's own timeout."""
    body = Message()
    body.string(app_name)
    body.uint32(0)
    body.string("dialog-error")
    body.string(summary)
    body.string(text)
    body.uint32(0)
    body.uint32(0)
    # An array's elements start at their alignment, even where there are none.
    body.align(8)
    body.uint32(-1, "<i")
    return bytes(body.data)


class Connection:
    def __init__(self, address):
        self.deadline = time.monotonic() + LIMIT
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.settimeout(LIMIT)
        self.socket.connect(address)
        self.received = b""
        uid = str(os.getuid()).encode("ascii").hex().encode("ascii")
        self.socket.sendall(b"\0AUTH EXTERNAL " + uid + b"\r\n")
        if not self.line().startswith(b"OK "):
            raise OSError("the bus refused this user")
        self.socket.sendall(b"BEGIN\r\n")

    def line(self):
        while b"\r\n" not in self.received:
            self.read()
        line, self.received = self.received.split(b"\r\n", 1)
        return line

    def read(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise OSError("no answer in time")
        self.socket.settimeout(left)
        chunk = self.socket.recv(65536)
        if not chunk:
            raise OSError("the bus hung up")
        self.received += chunk

    def call(self, serial, *arguments):
        """Sends a method call, and waits for its answer: True for a return, False for an
        error."""
        self.socket.sendall(method_call(serial, *arguments))
        while True:
            kind, reply_to = self.next_message()
            if kind in (2, 3) and reply_to == serial:
                return kind == 2

    def next_message(self):
        """The next message's type and the serial that it answers, if it answers one."""
        while len(self.received) < 16:
            self.read()
        if self.received[0:1] != b"l":
            raise OSError("the bus speaks big-endian, which this client does not read")
        kind = self.received[1]
        body_length, _, fields_length = struct.unpack_from("<III", self.received, 4)
        header_end = 16 + fields_length + (-(16 + fields_length) % 8)
        while len(self.received) < header_end + body_length:
            self.read()
        reply_to = reply_serial(self.received[16:16 + fields_length])
        self.received = self.received[header_end + body_length:]
        return kind, reply_to


def reply_serial(fields):
    """REPLY_SERIAL, of the header's fields (a(yv)): each field's value is one of a string, an
    object path, a signature or a 32-bit number."""
    at = 0
    while at < len(fields):
        at += -at % 8
        code, size = fields[at], fields[at + 1]
        kind = fields[at + 2:at + 2 + size].decode("ascii")
        at += 3 + size
        if kind == "g":
            at += 2 + fields[at]
            continue
        at += -at % 4
        (value,) = struct.unpack_from("<I", fields, at)
        if code == 5:
            return value
        at += 4 if kind == "u" else 4 + value + 1
    return None


def main():
    # As their bytes came, which setup.sh made UTF-8.
    app_name, summary, text = (os.fsencode(word).decode("utf-8", "replace")
                               for word in sys.argv[1:4])
    address = bus_address()
    if not address:
        return 1
    try:
        connection = Connection(address)
        connection.call(1, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "Hello")
        return 0 if connection.call(
            2, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify", "susssasa{sv}i",
            notify_body(app_name, summary, text)) else 1
    except (OSError, IndexError, struct.error, UnicodeDecodeError):
        return 1


if __name__ == "__main__":
    sys.exit(main())
