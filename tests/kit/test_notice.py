"""The kit's own client of the notice, against a bus of the test's own that answers in either
byte order, with signals and header fields of any type among its answers, and a notification
service on it that reads markup or not."""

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
# A service that answers GetCapabilities with an error, and one that answers it only once the
# notice has come.
REFUSED, LATE = "refused", "late"


def message(order, kind, serial, fields, body=b""):
    """A message in byte order `order` ("<" or ">"), with `fields` as the header's raw bytes."""
    header = (b"l" if order == "<" else b"B") + bytes([kind, 0, 1])
    header += struct.pack(order + "III", len(body), serial, len(fields)) + fields
    return header + b"\0" * (-len(header) % 8) + body


def string(order, word):
    return struct.pack(order + "I", len(word)) + word.encode("utf-8") + b"\0"


def strings(order, words):
    """An array of strings, as a body or a header field holds one from its alignment on."""
    items = b""
    for word in words:
        items += b"\0" * (-len(items) % 4) + string(order, word)
    return struct.pack(order + "I", len(items)) + items


def answer(order, kind, reply_to, signature=b"", body=b""):
    fields = b"\x05\x01u\0" + struct.pack(order + "I", reply_to)
    if signature:
        fields += b"\x08\x01g\0" + bytes([len(signature)]) + signature + b"\0"
    return message(order, kind, 9, fields, body)


def hello_answers(order, serial):
    """NameAcquired's like, with a byte, a boolean and an array of strings as fields of no
    meaning, then Hello's return."""
    odd_fields = (b"\xc8\x01y\0" + b"\x07" + b"\0" * 3 + b"\xc9\x01b\0" +
                  struct.pack(order + "I", 1) + b"\xca\x02as\0" + b"\0" * 3 +
                  strings(order, ["a", "bc"]))
    return (message(order, SIGNAL, 7, odd_fields, string(order, "x:1")) +
            answer(order, METHOD_RETURN, serial, b"s", string(order, ":1.9")))


def calls(client, received):
    """Each method call that the client sends, as its serial, member and body, until it hangs
    up. It writes little-endian, with header fields of strings and signatures alone."""
    while True:
        while len(received) < 16 or len(received) < call_end(received):
            chunk = client.recv(4096)
            if not chunk:
                return
            received += chunk
        body_length, serial, fields_length = struct.unpack_from("<III", received, 4)
        end = call_end(received)
        member = header_strings(received[16:16 + fields_length])[3]
        yield serial, member, received[end - body_length:end]
        received = received[end:]


def call_end(data):
    body_length, _, fields_length = struct.unpack_from("<III", data, 4)
    return 16 + fields_length + (-(16 + fields_length) % 8) + body_length


def header_strings(data):
    fields, position = {}, 0
    while position < len(data):
        position += -position % 8
        code, kind = data[position], data[position + 2:position + 3]
        position += 4
        if kind == b"g":
            length, position = data[position], position + 1
        else:
            length, = struct.unpack_from("<I", data, position)
            position += 4
        fields[code] = data[position:position + length].decode("utf-8")
        position += length + 1
    return fields


def notify_words(body):
    """Notify's app name, summary and body."""
    words, position = [], 0
    for kind in "susss":
        position += -position % 4
        length, = struct.unpack_from("<I", body, position)
        position += 4
        if kind == "s":
            words.append(body[position:position + length].decode("utf-8"))
            position += length + 1
    return words[0], words[2], words[3]


class NotificationBus:
    """A socket that authenticates its one client, and answers its calls in byte order `order`
    as a notification service would: GetCapabilities with the list `capabilities`, with an error
    where REFUSED, or only after the notice where LATE; Notify with `notify_answer`. Keeps each
    notice that came in `notices`."""

    def __init__(self, test, order, capabilities, notify_answer=METHOD_RETURN):
        self.order = order
        self.capabilities = capabilities
        self.notify_answer = notify_answer
        self.notices = []
        self.asked = None
        self.path = os.path.join(support.temporary_folder(test), "bus")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(1)
        test.addCleanup(self.server.close)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        test.addCleanup(self.thread.join, 10)

    def serve(self):
        client, _ = self.server.accept()
        with client:
            client.settimeout(10)
            received, told_ok = b"", False
            while b"BEGIN\r\n" not in received:
                received += client.recv(4096)
                if received.startswith(b"\0AUTH") and b"\r\n" in received and not told_ok:
                    client.sendall(b"OK 0123456789abcdef\r\n")
                    told_ok = True
            for serial, member, body in calls(client, received.split(b"BEGIN\r\n", 1)[1]):
                client.sendall(self.answer(serial, member, body))

    def answer(self, serial, member, body):
        if member == "Hello":
            return hello_answers(self.order, serial)
        if member == "GetCapabilities":
            self.asked = serial
            if self.capabilities == LATE:
                return b""
            if self.capabilities == REFUSED:
                return answer(self.order, ERROR, serial)
            return self.listed(serial, self.capabilities)
        self.notices.append(notify_words(body))
        late = b""
        if self.capabilities == LATE and self.asked:
            late = self.listed(self.asked, ["body-markup"])
        return late + answer(self.order, self.notify_answer, serial, b"u",
                             struct.pack(self.order + "I", 1))

    def listed(self, serial, capabilities):
        return answer(self.order, METHOD_RETURN, serial, b"as", strings(self.order, capabilities))


def send_notice(bus, *words):
    """notice.py's status, sending `words` on `bus`."""
    return subprocess.run(
        [sys.executable, "-I", "-S", "-B", NOTICE] + list(words),
        env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus.path),
        stdin=subprocess.DEVNULL, timeout=30).returncode


class Notice(unittest.TestCase):
    def test_answered_in_either_byte_order(self):
        for order in ("<", ">"):
            for last, status in ((METHOD_RETURN, 0), (ERROR, 1)):
                with self.subTest(order=order, last=last):
                    bus = NotificationBus(self, order, ["body"], last)
                    self.assertEqual(send_notice(bus, "Tally", "Tally: setup failed",
                                                 "it failed"), status)

    def test_the_body_as_the_service_reads_it(self):
        """Markup where the service lists body-markup, else as it is, even where the service
        answers only once it has the notice; the app name and the summary as they are."""
        raw, markup = "R&D <x>", "R&amp;D &lt;x&gt;"
        cases = [("<", ["actions", "body", "body-markup"], markup), (">", ["body-markup"], markup),
                 ("<", ["body", "body-hyperlinks"], raw), (">", [], raw), ("<", REFUSED, raw),
                 ("<", LATE, raw)]
        for order, capabilities, body in cases:
            with self.subTest(order=order, capabilities=capabilities):
                bus = NotificationBus(self, order, capabilities)
                status = send_notice(bus, "R&D", "R&D: setup failed", raw)
                self.assertEqual((status, bus.notices), (0, [("R&D", "R&D: setup failed", body)]))


if __name__ == "__main__":
    unittest.main()
