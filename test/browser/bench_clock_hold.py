"""A test's hold on an emulated bench's clock, for the browser tests."""
import os
import socket
import struct


class ClockHold:
    """A fixture's bench clock held by the test as one more party on it (docs/virtual_time.md):
    the clock stands from the moment this joins, and moves only `step` at a time, while every
    other party waits. A run on that bench cannot get past the bench time the test lets it."""
    # kind (1: sleep), poll period (0), wake at (us), serial bytes written, read, poll's quiet end (0)
    REQUEST = struct.Struct('=IIqQQq')

    def __init__(self, folder):
        self.page = os.path.join(folder, 'bench-clock.time')
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(os.path.join(folder, 'bench-clock'))
        self.step(0)

    def now_us(self):
        with open(self.page, 'rb') as f:
            return struct.unpack('=q', f.read(8))[0]

    def step(self, microseconds):
        """Lets the clock move `microseconds` of bench time; returns once it stands there."""
        self.socket.sendall(self.REQUEST.pack(1, 0, self.now_us() + microseconds, 0, 0, 0))
        reply = b''
        while len(reply) < 8:
            chunk = self.socket.recv(8 - len(reply))
            if not chunk:
                raise RuntimeError('the bench clock at ' + self.page + ' went away')
            reply += chunk

    def close(self):
        self.socket.close()
