#!/usr/bin/python3
"""The emulator against a standard Modbus client (pymodbus): reads, writes and refusals it
decodes. Starts the corvane-sim given as the argument on a free loopback port."""
import os
import subprocess
import sys
import tempfile

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

ILLEGAL_FUNCTION, ILLEGAL_ADDRESS, DEVICE_FAILURE = 1, 2, 4
failures = []


def check(what, condition):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def refused(what, response, code):
    check(f"{what}: a decoded exception, not {response!r}", isinstance(response, ExceptionResponse))
    if isinstance(response, ExceptionResponse):
        check(f"{what}: exception code {code}, not {response.exception_code}", response.exception_code == code)


def run(client):
    product = client.read_holding_registers(60000, 2, slave=0)
    check(f"product identifier read: {product!r}", not product.isError() and product.registers == [0x40E0, 0])
    serial = client.read_holding_registers(60028, 2, slave=0)
    check("serial number read", not serial.isError() and serial.registers == [470010000 >> 16, 470010000 & 0xFFFF])

    written = client.write_registers(20100, [0x1234, 0xBEEF, 7], slave=0)
    check(f"write of three registers: {written!r}", not written.isError() and written.count == 3)
    back = client.read_holding_registers(20100, 3, slave=0)
    check("what was written reads back", not back.isError() and back.registers == [0x1234, 0xBEEF, 7])

    refused("read past the last register", client.read_holding_registers(65535, 2, slave=0), ILLEGAL_ADDRESS)
    refused("write past the last register", client.write_registers(65535, [0, 1], slave=0), ILLEGAL_ADDRESS)
    refused("write of a read-only register", client.write_registers(49100, [0, 1], slave=0), DEVICE_FAILURE)
    refused("input registers, a function the unit does not know", client.read_input_registers(0, 1, slave=0),
            ILLEGAL_FUNCTION)

    again = client.read_holding_registers(60000, 2, slave=0)
    check("the connection still serves after the refusals", not again.isError() and again.registers == [0x40E0, 0])


def main():
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, STATION_SETTINGS=os.path.join(folder, "station.toml"))
        sim = subprocess.Popen([sys.argv[1], "--tcp", "127.0.0.1:0"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env, cwd=folder, text=True)
        try:
            line = sim.stdout.readline().split()
            if len(line) != 2 or line[0] != "tcp":
                print("FAILED: corvane-sim printed no endpoint:", line)
                return 1
            host, port = line[1].rsplit(":", 1)
            client = ModbusTcpClient(host, port=int(port), timeout=5, retries=0)
            if not client.connect():
                print("FAILED: no connection to", line[1])
                return 1
            try:
                run(client)
            finally:
                client.close()
        finally:
            sim.terminate()
            sim.wait(timeout=10)
    print("failures:", len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
