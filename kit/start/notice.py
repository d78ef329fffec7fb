"""Sends the desktop a notice over the session bus, where neither gdbus nor busctl is there.

Run by setup.sh as `python3 -I -S notice.py APP-NAME SUMMARY BODY`. It asks the notification
service first whether it reads the body as markup, for 2 s, and sends the body as markup where
it does. It ends with 0 once the service has answered the notice, and with 1 where no bus or no
service answers it in 5 s.

A client of its own, of the few lines that two method calls take: a system that runs no systemd
and lacks GLib's tools has no other.
"""

import html
import os
import socket
import struct
import sys
import time
from urllib.parse import unquote_to_bytes

NOTIFY_LIMIT, ASKING_LIMIT = 5, 2
METHOD_RETURN, ERROR = 2, 3
REPLY_SERIAL, SIGNATURE = 5, 8
# The struct format of each type of a fixed size, which is its alignment too.
FIXED = {"y": "B", "b": "I", "n": "h", "q": "H", "i": "i", "u": "I", "h": "I", "x": "q",
         "t": "Q", "d": "d"}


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


def notifications_call(serial, member, signature="", body=b""):
    return method_call(serial, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                       "org.freedesktop.Notifications", member, signature, body)


def alignment(code):
    if code in FIXED:
        return struct.calcsize(FIXED[code])
    return {"s": 4, "o": 4, "a": 4, "g": 1, "v": 1}.get(code, 8)


def type_end(signature, start):
    """Where the complete type that starts at `start` in `signature` ends."""
    if signature[start] == "a":
        return type_end(signature, start + 1)
    if signature[start] in "({":
        index = start + 1
        while signature[index] not in ")}":
            index = type_end(signature, index)
        return index + 1
    return start + 1


class Reader:
    """The values in a message that came, in the byte order that it names, from `position` on."""

    def __init__(self, data, order, position):
        self.data = data
        self.order = order
        self.position = position

    def value(self, signature):
        """The value of `signature`, one complete type: an array as a list, a struct as a tuple.
        The bus sends header fields of any type, which are read to be passed over."""
        code = signature[0]
        self.position += -self.position % alignment(code)
        if code in FIXED:
            value, = struct.unpack_from(self.order + FIXED[code], self.data, self.position)
            self.position += struct.calcsize(FIXED[code])
            return value
        if code in "sog":
            length = self.value("y" if code == "g" else "u")
            text = self.data[self.position:self.position + length]
            self.position += length + 1
            return text.decode("utf-8", "replace")
        if code == "v":
            return self.value(self.value("g"))
        if code == "a":
            return self.array(signature[1:])
        members, index = [], 1
        while index < len(signature) - 1:
            end = type_end(signature, index)
            members.append(self.value(signature[index:end]))
            index = end
        return tuple(members)

    def array(self, element):
        length = self.value("u")
        # The elements start at their alignment, even where there are none.
        self.position += -self.position % alignment(element[0])
        end = self.position + length
        items = []
        while self.position < end:
            items.append(self.value(element))
        return items


class Connection:
    def __init__(self, address):
        self.deadline = time.monotonic() + NOTIFY_LIMIT
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.settimeout(NOTIFY_LIMIT)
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

    def send(self, *messages):
        self.socket.sendall(b"".join(messages))

    def answer(self, serial, limit):
        """The answer to call `serial`, as its type, header fields and a reader of its body; an
        OSError where it does not come in `limit` seconds. What else comes is passed over: the
        bus's signals, and answers to calls that were given up."""
        self.deadline = time.monotonic() + limit
        while True:
            kind, fields, body = self.next_message()
            if kind in (METHOD_RETURN, ERROR) and fields.get(REPLY_SERIAL) == serial:
                return kind, fields, body

    def next_message(self):
        while len(self.received) < 16:
            self.read()
        order = {b"l": "<", b"B": ">"}.get(self.received[0:1])
        if not order:
            raise OSError("the bus sent what is not a message")
        body_length, _, fields_length = struct.unpack_from(order + "III", self.received, 4)
        body_start = 16 + fields_length + (-(16 + fields_length) % 8)
        while len(self.received) < body_start + body_length:
            self.read()
        message = self.received[:body_start + body_length]
        self.received = self.received[len(message):]
        fields = dict(Reader(message, order, 12).value("a(yv)"))
        return message[1], fields, Reader(message, order, body_start)


def capabilities(connection, serial):
    """What the notification service says that it does, in its answer to call `serial`; nothing
    where it does not say in time, as it is then told nothing that it might not read."""
    try:
        kind, fields, body = connection.answer(serial, ASKING_LIMIT)
        if kind == METHOD_RETURN and fields.get(SIGNATURE) == "as":
            return body.value("as")
    except (OSError, struct.error, IndexError):
        pass
    return []


def main():
    # As their bytes came, which setup.sh made UTF-8.
    app_name, summary, text = (os.fsencode(word).decode("utf-8", "replace")
                               for word in sys.argv[1:4])
    address = bus_address()
    if not address:
        return 1
    try:
        connection = Connection(address)
        connection.send(method_call(1, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "Hello"),
                        notifications_call(2, "GetCapabilities"))
        if "body-markup" in capabilities(connection, 2):
            text = html.escape(text, quote=False)
        connection.send(notifications_call(3, "Notify", "susssasa{sv}i",
                                           notify_body(app_name, summary, text)))
        kind, _, _ = connection.answer(3, NOTIFY_LIMIT)
        return 0 if kind == METHOD_RETURN else 1
    except (OSError, struct.error, IndexError):
        return 1


if __name__ == "__main__":
    sys.exit(main())
