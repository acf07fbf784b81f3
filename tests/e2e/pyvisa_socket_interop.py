#!/usr/bin/python3
"""An independent VISA client (pyvisa with its pure-Python backend) reads the identity of every
instrument kelvor-sim serves on a raw TCP port (KELVOR_SIM_SOCKET), with the line feed as read
termination, and checks it against what the simulator says it is."""
import json
import os
import socket
import sys

try:
    import pyvisa
except ImportError as missing:
    print(f"not installed: {missing.name}")
    sys.exit(77)

ports = os.environ.get("KELVOR_SIM_SOCKET", "")
control_port = os.environ.get("KELVOR_SIM_CONTROL_PORT", "")
if not ports or not control_port:
    sys.exit("no KELVOR_SIM_SOCKET: run through with_sim.sh --sim-arg --socket --sim-arg NAME")


def sim_identity(name):
    with socket.create_connection(("127.0.0.1", int(control_port)), timeout=5) as control:
        control.sendall((json.dumps({"op": "state", "instrument": name}) + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = control.recv(65536)
            if not chunk:
                break
            answer += chunk
    return json.loads(answer)["state"]["identity"]


rm = pyvisa.ResourceManager("@py")
for entry in ports.split(";"):
    name, resource = entry.split("=", 1)
    instrument = rm.open_resource(resource)
    instrument.timeout = 5000
    instrument.read_termination = "\n"
    instrument.write_termination = "\n"
    identity = instrument.query("*IDN?")
    expected = sim_identity(name)
    if identity != expected:
        sys.exit(f"{resource} ({name}): identity {identity!r}, the simulator says {expected!r}")
    instrument.close()
    print(f"{resource} ({name}): {identity}")
rm.close()
