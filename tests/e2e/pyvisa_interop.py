#!/usr/bin/python3
"""An independent VISA client (pyvisa with its pure-Python backend) talks to kelvor-sim: the
identity of the first instrument, then one binary frame (the version query of a QL710)."""
import sys

try:
    import pyvisa
except ImportError:
    print("pyvisa is not installed")
    sys.exit(77)

RESOURCE = "TCPIP0::127.0.0.1::inst0::INSTR"

rm = pyvisa.ResourceManager("@py")
instrument = rm.open_resource(RESOURCE)
instrument.timeout = 5000

identity = instrument.query("*IDN?").strip()
fields = identity.split(",")
if len(fields) != 4 or fields[0] != "Valdmoore" or fields[1] != "QL710":
    sys.exit(f"unexpected identity: {identity!r}")

instrument.write_raw(bytes([0x0B, 0x00, 0x00, 0x00]))
reply = instrument.read_raw()
if len(reply) < 6 or reply[:2] != bytes([0x0B, 0x00]):
    sys.exit(f"unexpected version reply: {reply.hex(' ')}")
version = f"{reply[4]:x}.{reply[5]:02x}"
if version != fields[3]:
    sys.exit(f"version frame says {version}, identity says {fields[3]}")

instrument.close()
rm.close()
print(f"{RESOURCE}: {identity}; version frame {reply.hex(' ')}")
