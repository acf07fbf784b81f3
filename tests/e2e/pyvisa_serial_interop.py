#!/usr/bin/python3
"""An independent VISA client (pyvisa with its pure-Python backend, over pyserial) reads the
identity of the instrument kelvor-sim serves on a pseudo-terminal (the first of
KELVOR_SIM_SERIAL)."""
import os
import sys

try:
    import pyvisa
    import serial  # noqa: F401  (pyvisa-py's serial lines need it)
except ImportError as missing:
    print(f"not installed: {missing.name}")
    sys.exit(77)

ports = os.environ.get("KELVOR_SIM_SERIAL", "")
if not ports:
    sys.exit("no KELVOR_SIM_SERIAL: run through with_sim.sh --sim-arg --serial --sim-arg NAME")
name, resource = ports.split(";")[0].split("=", 1)

rm = pyvisa.ResourceManager("@py")
instrument = rm.open_resource(resource)
instrument.timeout = 5000
instrument.baud_rate = 115200  # the simulated instrument listens at 115200 only
instrument.read_termination = "\n"
instrument.write_termination = "\n"

identity = instrument.query("*IDN?").strip()
fields = identity.split(",")
if len(fields) != 4 or fields[0] != "Valdmoore" or fields[1] != "QL713B":
    sys.exit(f"unexpected identity: {identity!r}")
instrument.close()
rm.close()
print(f"{resource} ({name}): {identity}")
