#!/usr/bin/python3
"""Programs sharing simulated instruments (run under with_sim.sh).

    sharing_e2e.py KELVOR_TOOL

- A firmware update in one process while a colleague's `kelvor list`, `kelvor info` and a
  pyvisa-py `*IDN?` reach the same QL713B: the update's image arrives whole (SHA-256 confirmed
  by the simulator), the others are told the instrument is busy or are served after it.
- Two programs switching the same QL712 never interleave the four frames of a pattern.
- A lock that another program (pyvisa-py) keeps ends the library's operation with the
  resource-locked status, nothing sent.
- A program killed while it holds an instrument does not leave it locked.

The Python programs use the kelvor package (PYTHONPATH, KELVOR_LIBRARY); pyvisa-py is the
independent VISA client.
"""
import faulthandler
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

faulthandler.dump_traceback_later(150, exit=True)

TOOL = sys.argv[1]
QL712 = "TCPIP0::127.0.0.1::inst3::INSTR"
QL713B = "TCPIP0::127.0.0.1::inst5::INSTR"


def control(command):
    port = int(os.environ["KELVOR_SIM_CONTROL_PORT"])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall((json.dumps(command) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    answer = json.loads(data)
    assert answer["ok"], answer
    return answer


def state(name):
    return control({"op": "state", "instrument": name})["state"]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def kelvor(*args, timeout=60):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=timeout)


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting: {what}")
        time.sleep(0.02)


def start_update(image_path):
    """Starts `kelvor update` on the QL713B, slowed down by the simulator (every reply 40 ms
    late), and returns once the update holds the instrument."""
    control({"op": "faults", "instrument": "inst5", "faults": {"delayMs": 40}})
    update = subprocess.Popen([TOOL, "-r", QL713B, "update", image_path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_until(lambda: state("inst5")["locked"] or update.poll() is not None, 20,
               "the update to lock the instrument")
    if update.poll() is not None:
        raise AssertionError(f"the update ended early: {update.communicate()}")
    return update


def case_update_shared():
    import pyvisa
    from pyvisa.errors import VisaIOError

    image = bytes((i * 131 + 7) & 0xFF for i in range(128 * 200 + 17))  # 201 blocks, 8 s or more
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(image)
        f.flush()
        update = start_update(f.name)
        try:
            # A colleague's search: the locked instrument is left out, the others are listed.
            listing = kelvor("--json", "list")
            busy = update.poll() is None
            check(listing.returncode == 0, listing.stderr)
            found = [entry["resource"] for entry in json.loads(listing.stdout)]
            check(QL712 in found, found)
            if busy:
                check(QL713B not in found, f"a locked instrument was listed: {found}")

            # Naming it: told why it did not answer.
            info = kelvor("-r", QL713B, "info")
            if update.poll() is None:
                check(info.returncode == 1 and "another program holds locked" in info.stderr,
                      info.stderr)

            # pyvisa: refused at once while the update runs, served once it has ended.
            rm = pyvisa.ResourceManager("@py")
            other = rm.open_resource(QL713B)
            other.timeout = 1000
            if update.poll() is None:
                try:
                    answer = other.query("*IDN?")
                    check(update.poll() is not None,
                          f"pyvisa was answered during the update: {answer!r}")
                except VisaIOError:
                    pass
            # pyvisa-py's viLock does not wait (it sends no waitlock flag): ask until it is had.
            deadline = time.monotonic() + 60
            while True:
                try:
                    other.lock_excl(timeout=1000)
                    break
                except VisaIOError:
                    check(time.monotonic() < deadline, "the instrument stayed locked")
                    time.sleep(0.1)
            check(update.poll() is not None or state("inst5")["lockLink"] != 0,
                  "pyvisa got the lock while the update held it")
            other.timeout = 5000
            identity = other.query("*IDN?")
            check(identity.startswith("Valdmoore,QL713B,"), identity)
            other.unlock()
            other.close()
            rm.close()
        finally:
            out, err = update.communicate(timeout=120)
        check(update.returncode == 0, f"the update failed: {out}{err}")
        control({"op": "faults", "instrument": "inst5", "faults": "clear"})

    sim = state("inst5")
    received = sim["firmwareUpdate"]["image"]
    check(received["finished"] and received["size"] == len(image)
          and received["sha256"] == hashlib.sha256(image).hexdigest(), received)
    check(sim["malformedMessages"] == 0, sim)
    check(sim["lockRefusals"] > 0, f"nobody met the lock: {sim['lockRefusals']}")
    check(not sim["locked"], sim)
    # Free again: listed by the next search.
    found = [e["resource"] for e in json.loads(kelvor("--json", "list").stdout)]
    check(QL713B in found, found)


def switcher(rows, rounds):
    program = (
        "import sys, kelvor\n"
        f"rows, rounds = {rows!r}, {rounds}\n"
        f"kelvor.find(kelvor.instrument._literal({QL712!r}))\n"
        f"inst = kelvor.connect({QL712!r})\n"
        "inst.prepare()\n"
        "print('ready', flush=True)\n"
        "sys.stdin.readline()\n"
        "for i in range(rounds):\n"
        "    inst.op_matrix([(r, i % 20 + 1) for r in rows])\n"
        "print('done', flush=True)\n"
    )
    return subprocess.Popen([sys.executable, "-c", program], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def case_two_programs_switch_one_ql712():
    import pyvisa

    rounds = 40
    rows = {"A": [1, 2], "B": [5, 6, 7]}
    programs = {name: switcher(r, rounds) for name, r in rows.items()}
    try:
        for name, program in programs.items():
            line = program.stdout.readline().strip()
            if line != "ready":
                raise AssertionError(f"{name}: {line!r} {program.communicate()}")
        before = state("inst3")["frames"]
        for program in programs.values():  # both at once
            program.stdin.write("go\n")
            program.stdin.flush()
        for name, program in programs.items():
            out, err = program.communicate(timeout=120)
            check(program.returncode == 0 and "done" in out, f"{name}: {out}{err}")
    finally:
        for program in programs.values():
            if program.poll() is None:
                program.kill()

    sim = state("inst3")
    frames = sim["frames"]
    check(frames["relayState"] - before["relayState"] == 4 * rounds * len(programs), frames)
    check(frames["groupsOutOfOrder"] == 0, f"patterns were interleaved: {frames}")
    check(sim["malformedMessages"] == 0, sim)
    last = {name: sorted([r, (rounds - 1) % 20 + 1] for r in rs) for name, rs in rows.items()}
    check(sim["closed"] in last.values(), f"closed {sim['closed']}, last patterns {last}")

    # The counter does see interleaving: a frame of row group 1 where group 0 was due.
    rm = pyvisa.ResourceManager("@py")
    raw = rm.open_resource(QL712)
    raw.timeout = 5000
    payload = 21 * 49 * 2
    raw.write_raw(bytes([0x13, 0x01]) + payload.to_bytes(2, "little") + bytes(payload))
    raw.read_bytes(4)
    raw.close()
    rm.close()
    check(state("inst3")["frames"]["groupsOutOfOrder"] == 1, state("inst3")["frames"])


def case_a_lock_held_elsewhere_ends_the_operation():
    """pyvisa-py holds the QL712 beyond the time-out: the library's four-frame pattern ends with
    the resource-locked status within the time-out, having sent nothing; once unlocked, it goes
    through."""
    import pyvisa
    import kelvor

    kelvor.find(kelvor.instrument._literal(QL712))
    inst = kelvor.connect(QL712)
    inst.prepare()
    rm = pyvisa.ResourceManager("@py")
    holder = rm.open_resource(QL712)
    holder.lock_excl(timeout=1000)
    try:
        before = state("inst3")["frames"]["relayState"]
        started = time.monotonic()
        try:
            inst.op_matrix([(3, 4)])
            raise AssertionError("switched while another program held the instrument")
        except kelvor.KelvorError as error:
            check(error.code == kelvor.RESOURCE_LOCKED, str(error))
        elapsed = time.monotonic() - started
        check(elapsed < 2.0 + 1.5, f"the refusal took {elapsed:.1f} s")
        check(state("inst3")["frames"]["relayState"] == before, "frames reached the instrument")
    finally:
        holder.unlock()
        holder.close()
        rm.close()
    inst.op_matrix([(3, 4)])
    check(state("inst3")["closed"] == [[3, 4]], state("inst3")["closed"])
    inst.close()


def case_killed_holder_frees_the_instrument():
    image = bytes(range(256)) * 40
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(image)
        f.flush()
        update = start_update(f.name)
        update.send_signal(signal.SIGKILL)
        update.communicate(timeout=30)
        wait_until(lambda: not state("inst5")["locked"], 5,
                   "the killed program's lock to be released")
        control({"op": "faults", "instrument": "inst5", "faults": "clear"})
        # The instrument serves the next program, and takes a whole image again.
        info = kelvor("--json", "-r", QL713B, "info")
        check(info.returncode == 0 and json.loads(info.stdout)["model"] == "QL713B", info.stderr)
        again = kelvor("-r", QL713B, "update", f.name)
        check(again.returncode == 0, again.stderr)
    received = state("inst5")["firmwareUpdate"]["image"]
    check(received["finished"] and received["sha256"] == hashlib.sha256(image).hexdigest(),
          received)


CASES = {
    "update_shared": case_update_shared,
    "two_programs_switch_one_ql712": case_two_programs_switch_one_ql712,
    "a_lock_held_elsewhere_ends_the_operation": case_a_lock_held_elsewhere_ends_the_operation,
    "killed_holder_frees_the_instrument": case_killed_holder_frees_the_instrument,
}


def main():
    try:
        import pyvisa  # noqa: F401
    except ImportError:
        print("pyvisa is not installed")
        return 77
    failed = 0
    for name in sys.argv[2:] or list(CASES):
        started = time.monotonic()
        try:
            CASES[name]()
            print(f"{name}: ok ({time.monotonic() - started:.1f} s)")
        except AssertionError as error:
            failed += 1
            print(f"{name}: FAILED: {error}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
