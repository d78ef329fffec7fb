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
METHOD_RETURN, ERROR = 2, 3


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

    def answer_to_last(self, *messages):
        """Sends `messages` at once, and waits for the answer to the last: True for a return,
        False for an error. The bus answers each in turn, Hello at once, so the last answer of
        theirs is the last one's."""
        self.socket.sendall(b"".join(messages))
        answers = 0
        while True:
            if self.next_message() in (METHOD_RETURN, ERROR):
                answers += 1
                if answers == len(messages):
                    return self.last_kind == METHOD_RETURN

    def next_message(self):
        """The next message's type, in the byte order that it names."""
        while len(self.received) < 16:
            self.read()
        order = {b"l": "<", b"B": ">"}.get(self.received[0:1])
        if not order:
            raise OSError("the bus sent what is not a message")
        body_length, _, fields_length = struct.unpack_from(order + "III", self.received, 4)
        end = 16 + fields_length + (-(16 + fields_length) % 8) + body_length
        while len(self.received) < end:
            self.read()
        self.last_kind = self.received[1]
        self.received = self.received[end:]
        return self.last_kind


def main():
    # As their bytes came, which setup.sh made UTF-8.
    app_name, summary, text = (os.fsencode(word).decode("utf-8", "replace")
                               for word in sys.argv[1:4])
    address = bus_address()
    if not address:
        return 1
    try:
        connection = Connection(address)
        return 0 if connection.answer_to_last(
            method_call(1, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "Hello"),
            method_call(2, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                        "org.freedesktop.Notifications", "Notify", "susssasa{sv}i",
                        notify_body(app_name, summary, text))) else 1
    except (OSError, struct.error):
        return 1


if __name__ == "__main__":
    sys.exit(main())
