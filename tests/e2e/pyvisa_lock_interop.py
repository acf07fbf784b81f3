#!/usr/bin/python3
"""An independent VISA client (pyvisa with its pure-Python backend) locks an instrument of
kelvor-sim over VXI-11: while one session holds the lock, another session's query is refused (and
never reaches the instrument: the holder's exchange is intact); once unlocked, it is served. A
program killed while it holds the lock leaves the instrument unlocked. Run under with_sim.sh."""
import faulthandler
import json
import os
import signal
import socket
import subprocess
import sys
import time

try:
    import pyvisa
    from pyvisa.errors import VisaIOError
except ImportError:
    print("pyvisa is not installed")
    sys.exit(77)

# A hang shows where it is before the test's own time-out ends it.
faulthandler.dump_traceback_later(45, exit=True)

RESOURCE = "TCPIP0::127.0.0.1::inst5::INSTR"
IDENTITY = "Valdmoore,QL713B,"


def state():
    port = int(os.environ["KELVOR_SIM_CONTROL_PORT"])
    with socket.create_connection(("127.0.0.1", port), timeout=5) as control:
        control.sendall(b'{"op":"state","instrument":"inst5"}\n')
        return json.loads(control.makefile().readline())["state"]


def check(condition, message):
    if not condition:
        sys.exit(message)


rm = pyvisa.ResourceManager("@py")
holder = rm.open_resource(RESOURCE)
other = rm.open_resource(RESOURCE)
for session in (holder, other):
    session.timeout = 2000

holder.lock_excl(timeout=1000)
check(state()["locked"], "the lock is not held on the instrument")
holder.write("*IDN?")
started = time.monotonic()
try:
    answer = other.query("*IDN?")
    sys.exit(f"another session was served while the instrument is locked: {answer!r}")
except VisaIOError:
    pass
check(time.monotonic() - started < 1.5, "the refusal took longer than its time-out")
check(state()["lockRefusals"] == 1, f"refusals counted: {state()['lockRefusals']}")
reply = holder.read()
check(reply.startswith(IDENTITY), f"the holder's reply was disturbed: {reply!r}")
holder.unlock()
check(not state()["locked"], "the instrument stays locked after the unlock")
reply = other.query("*IDN?")
check(reply.startswith(IDENTITY), f"unexpected identity: {reply!r}")

# Another program takes the lock and is killed while it holds it.
program = (
    "import pyvisa, sys, time\n"
    "rm = pyvisa.ResourceManager('@py')\n"
    f"s = rm.open_resource('{RESOURCE}')\n"
    "s.lock_excl(timeout=1000)\n"
    "print('locked', flush=True)\n"
    "time.sleep(60)\n"
)
child = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, text=True)
try:
    check(child.stdout.readline().strip() == "locked", "the other program did not lock")
    check(state()["locked"], "the other program's lock is not held")
    child.send_signal(signal.SIGKILL)
    child.wait(10)
finally:
    if child.poll() is None:
        child.kill()
deadline = time.monotonic() + 3
while state()["locked"] and time.monotonic() < deadline:
    time.sleep(0.02)
check(not state()["locked"], "the killed program left the instrument locked")
reply = other.query("*IDN?")
check(reply.startswith(IDENTITY), f"unexpected identity after the kill: {reply!r}")

holder.close()
other.close()
rm.close()
print(f"{RESOURCE}: locked, refused another session, unlocked; a killed holder freed it")
