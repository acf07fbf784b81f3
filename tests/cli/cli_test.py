#!/usr/bin/env python3
"""The kelvor tool against kelvor-sim (run under with_sim.sh).

    cli_test.py KELVOR_TOOL [CASE...]     (every case, in order, without CASE)

Each case drives the tool as an operator would and checks both what it prints and, through the
simulator's control channel, what reached the instrument.
"""
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
RES = {name: f"TCPIP0::127.0.0.1::{name}::INSTR" for name in
       ("inst0", "inst1", "inst2", "inst3", "inst4", "inst5", "inst6")}
QL710, QL711, QL713, QL713B = RES["inst0"], RES["inst2"], RES["inst4"], RES["inst5"]


def kelvor(*args, ok=True, env=None):
    """Runs the tool; checks its exit status is 0 (ok) or non-zero (not ok)."""
    full_env = dict(os.environ)
    full_env.pop("KELVOR_RESOURCE", None)
    full_env.update(env or {})
    proc = subprocess.run([TOOL, *args], capture_output=True, text=True, env=full_env, timeout=30)
    if ok and proc.returncode != 0:
        raise AssertionError(f"kelvor {' '.join(args)} failed ({proc.returncode}):\n"
                             f"{proc.stdout}{proc.stderr}")
    if not ok and proc.returncode == 0:
        raise AssertionError(f"kelvor {' '.join(args)} succeeded:\n{proc.stdout}")
    return proc


def control(command):
    with socket.create_connection(("127.0.0.1", int(os.environ["KELVOR_SIM_CONTROL_PORT"]))) as s:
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


def sim_state(name):
    return control({"op": "state", "instrument": name})["state"]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def case_list():
    table = kelvor("list").stdout.splitlines()
    check(table[0].split() == ["RESOURCE", "MODEL", "SERIAL", "FIRMWARE"], table[0])
    check([QL713B, "QL713B", "20000713", "2.01"] in [line.split() for line in table], table)
    check([QL710, "QL710", "10000710", "3.06"] in [line.split() for line in table], table)
    entries = json.loads(kelvor("list", "--json").stdout)
    check(len(entries) == 8, entries)
    check(entries[2] == {"resource": QL711, "model": "QL711", "modelCode": 0x042A,
                         "serial": "20000711", "firmware": "1.20"}, entries[2])
    # A narrower search
    only = json.loads(kelvor("list", "--json", "-e", "TCPIP?*::inst4::INSTR").stdout)
    check([e["model"] for e in only] == ["QL713"], only)


def case_info():
    doc = json.loads(kelvor("-r", QL710, "info", "--json").stdout)
    check(doc["model"] == "QL710" and doc["serial"] == "10000710" and doc["firmware"] == "3.06"
          and doc["vendor"] == "VM", doc)
    check(len(doc["hardware"]) == 7 and doc["hardware"][0] == "2.3", doc)
    # The resource from the environment, the text form
    text = kelvor("info", env={"KELVOR_RESOURCE": QL713B}).stdout
    check("model     QL713B" in text and "serial    20000713" in text, text)


def case_switching():
    # Points closed by separate runs add up where the instrument reports its state.
    kelvor("-r", QL713B, "close", "1,1", "2,3")
    kelvor("-r", QL713B, "close", "3:4")
    check(sim_state("inst5")["closed"] == [[1, 1], [2, 3], [3, 4]], sim_state("inst5"))
    kelvor("-r", QL713B, "open", "2,3")
    check(sim_state("inst5")["closed"] == [[1, 1], [3, 4]], sim_state("inst5"))
    doc = json.loads(kelvor("-r", QL713B, "state", "--json").stdout)
    check(doc["closed"] == [[1, 1], [3, 4]] and doc["rows"] == 10 and doc["columns"] == 12, doc)
    check(doc["words"][0] == "0x08000001", doc)
    check(sum(doc["relays"]) == sim_state("inst5")["relays"]["closed"], doc)
    grid = kelvor("-r", QL713B, "state").stdout.splitlines()
    check(grid[2].split() == ["1", "X..........."] and grid[4].split() == ["3", "...X........"],
          grid)
    # A pattern word, then clear
    kelvor("-r", QL713B, "matrix", "0x3")
    check(sim_state("inst5")["closed"] == [[1, 1], [1, 2]], sim_state("inst5"))
    kelvor("-r", QL713B, "clear")
    check(sim_state("inst5")["closed"] == [], sim_state("inst5"))
    # An auxiliary channel with a crosspoint (QL713H)
    kelvor("-r", RES["inst6"], "close", "--channel", "2", "1,1")
    state = sim_state("inst6")
    check(state["switches"] == [2] and state["closed"] == [[1, 1]], state)
    # A binary model
    kelvor("-r", QL713, "close", "2,2")
    check(sim_state("inst4")["closed"] == [[2, 2]], sim_state("inst4"))
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
        f.write("0x1,\n0\n")
        f.flush()
        kelvor("-r", QL713, "matrix", "--file", f.name)
    check(sim_state("inst4")["closed"] == [[1, 1]], sim_state("inst4"))


def case_settings():
    doc = json.loads(kelvor("-r", QL713B, "settings", "--json").stdout)
    check(doc == {"baudRate": None, "gpibAddress": 10, "lanMode": "manual",
                  "ipAddress": "192.168.1.20", "controlMode": None}, doc)
    kelvor("-r", QL713B, "settings", "--gpib", "7", "--lan-mode", "auto")
    state = sim_state("inst5")
    check(state["gpibAddress"] == 7 and state["lanMode"] == "auto", state)
    doc = json.loads(kelvor("-r", QL711, "settings", "--json").stdout)
    check(doc["baudRate"] == 115200 and doc["controlMode"] == 0, doc)
    text = kelvor("-r", QL713B, "settings").stdout
    check("GPIB address: 7" in text and "LAN mode: auto" in text, text)


def case_update():
    image = bytes((i * 37 + 5) & 0xFF for i in range(300))
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(image)
        f.flush()
        proc = kelvor("-r", QL713B, "update", "--progress", f.name)
        check("100% 300/300 bytes" in proc.stderr, proc.stderr)
        received = sim_state("inst5")["firmwareUpdate"]["image"]
        check(received["size"] == 300 and received["finished"]
              and received["sha256"] == hashlib.sha256(image).hexdigest(), received)
        # A refused block: the library's status and message, non-zero exit
        control({"op": "faults", "instrument": "inst5", "faults": {"refuseBlock": 1}})
        proc = kelvor("-r", QL713B, "update", f.name, ok=False)
        check("Online update check fail (-10009)" in proc.stderr, proc.stderr)


def case_errors():
    check(kelvor("errors", "-10012").stdout.strip() == "-10012  Handle Error", "text")
    doc = json.loads(kelvor("errors", "-10026", "--json").stdout)
    check(doc == {"code": -10026, "message": "Resource is not present in the system"}, doc)
    check(len(json.loads(kelvor("errors", "--json").stdout)) == 33, "every code")
    proc = kelvor("errors", "5", ok=False)
    check("ErrorCode error (-10005)" in proc.stderr, proc.stderr)


def case_failures():
    cases = [
        (["-r", "TCPIP0::127.0.0.1::nothing::INSTR", "info"],
         "Resource is not present in the system (-10026)"),
        (["-r", QL713B, "close", "11,1"], "parameter error (-10022)"),
        (["-r", QL713B, "update", "/nonexistent/image.bin"], "Online Update file open fail (-10006)"),
        (["-r", QL713B, "settings", "--gpib", "31"], "(-10028)"),
        (["-r", QL713, "state"], "(-10010)"),
        (["-r", QL710, "counters"], "(-10010)"),
        (["info"], "instruments found: name one with -r/--resource"),
    ]
    for args, expected in cases:
        proc = kelvor(*args, ok=False)
        check(proc.returncode == 1 and expected in proc.stderr, f"{args}: {proc.stderr}")
    # The instrument's own text comes with -10031.
    control({"op": "faults", "instrument": "inst5", "faults": {"scpiErrorAfter": ":ROUTe:LIFEtime"}})
    proc = kelvor("-r", QL713B, "reset-counters", "--json", ok=False)
    check("(-10031)" in proc.stderr and "Hardware error" in proc.stderr, proc.stderr)
    doc = json.loads(proc.stdout)
    check(doc["ok"] is False and doc["status"] == -10031 and "Hardware error" in doc["detail"], doc)
    # Command-line mistakes, and help everywhere
    check(kelvor("close", "--card", "7", ok=False).returncode == 2, "usage error")
    check(kelvor("frobnicate", ok=False).returncode == 2, "unknown subcommand")
    # A failing self test: its text comes with the status (the QL710's RF card loop-back).
    control({"op": "configure", "instrument": "inst0", "settings": {"rfLoopBack": 0}})
    proc = kelvor("-r", QL710, "selftest", "--kind", "1", "--json", ok=False)
    doc = json.loads(proc.stdout)
    check(doc["ok"] is False and doc["status"] == -10008
          and doc["detail"] == "RF Board Spi Loop Back Fail", doc)
    check("Spi loop back fail (-10008): RF Board Spi Loop Back Fail" in proc.stderr, proc.stderr)
    top = kelvor("--help").stdout
    check(all(s in top for s in ("list", "open-card", "reset-counters", "update", "raw")), top)
    check("--progress" in kelvor("update", "--help").stdout, "update help")


def case_reach_by_name():
    # Nothing configured: the name alone reaches the instrument, in any spelling VISA accepts,
    # and is reported as written.
    bare = {"KELVOR_VISA_RESOURCES": "", "KELVOR_VISA_DISCOVERY": "off"}
    for name in ("TCPIP0::127.0.0.1::inst5::INSTR", "tcpip0::127.0.0.1::inst5::instr",
                 "TCPIP::127.0.0.1::inst5::INSTR", "TCPIP0::localhost::inst5::INSTR"):
        doc = json.loads(kelvor("-r", name, "--json", "info", env=bare).stdout)
        check(doc["resource"] == name and doc["model"] == "QL713B", doc)
    proc = kelvor("-r", "TCPIP0::127.0.0.1::inst99::INSTR", "info", ok=False, env=bare)
    check("not present" in proc.stderr, proc.stderr)


def case_list_by_discovery():
    found = json.loads(kelvor("--json", "list", env={
        "KELVOR_VISA_RESOURCES": "", "KELVOR_VISA_DISCOVERY": "127.255.255.255"}).stdout)
    check([(i["resource"], i["model"]) for i in found] ==
          [("TCPIP0::127.0.0.1::inst0::INSTR", "QL710")], found)
    # Nothing found: where the search looked and how to name an instrument.
    text = kelvor("list", env={"KELVOR_VISA_RESOURCES": "", "KELVOR_VISA_DISCOVERY": "off"}).stdout
    for part in ("(no instruments found)", "built-in VISA", "KELVOR_VISA_SERIAL=off",
                 "no discovery", "KELVOR_VISA_RESOURCES", "kelvor -r TCPIP0::<address>::inst0"):
        check(part in text, text)
    text = kelvor("list", "-e", "TCPIP0::10.?*", env={
        "KELVOR_VISA_RESOURCES": "", "KELVOR_VISA_DISCOVERY_WAIT": "50"}).stdout
    check("(no instruments found)" in text and
          "discovery broadcast to 127.255.255.255, 50 ms" in text, text)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    failed = 0
    for name in sys.argv[2:] or list(CASES):
        try:
            CASES[name]()
            print(f"{name}: ok")
        except AssertionError as error:
            failed += 1
            print(f"{name}: FAILED\n{error}")
        finally:
            # Faults set by one case do not reach the next.
            for inst in RES:
                control({"op": "faults", "instrument": inst, "faults": "clear"})
    sys.exit(1 if failed else 0)
