#!/usr/bin/env python3
"""The Windows kelvor.exe (and its kelvor.dll) under wine against a Linux kelvor-sim, over
loopback VXI-11 (run under with_sim.sh).

    wine_cli_test.py KELVOR_EXE [CASE...]     (every case, in order, without CASE)

The program runs as `$KELVOR_WINE KELVOR_EXE ...` (wine by default). The cases of cli_test.py
run unchanged (their temporary files have Linux paths, which wine maps through its Z: drive);
one more passes raw bytes, and two reach instruments with nothing configured: by resource name,
and by the portmapper broadcast of the VXI-11 LAN discovery.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_test  # noqa: E402
from cli_test import check, kelvor, sim_state  # noqa: E402

# Nothing configured: no resource list, no serial ports.
UNCONFIGURED = {"KELVOR_VISA_RESOURCES": None, "KELVOR_VISA_SERIAL": "off"}


def case_by_name():
    # With discovery off only the name given can find the instrument; the spellings that VISA
    # takes for one resource all reach it.
    env = dict(UNCONFIGURED, KELVOR_VISA_DISCOVERY="off")
    for name, model, serial in [
        ("TCPIP0::127.0.0.1::inst5::INSTR", "QL713B", "20000713"),
        ("tcpip::127.0.0.1::inst2::instr", "QL711", "20000711"),
        ("TCPIP::127.0.0.1::inst4::INSTR", "QL713", "10000713"),
        ("TCPIP0::localhost::inst0::INSTR", "QL710", "10000710"),
    ]:
        doc = json.loads(kelvor("-r", name, "info", "--json", env=env).stdout)
        check(doc["model"] == model and doc["serial"] == serial, f"{name}: {doc}")
    # What a session opened by name sends reaches the instrument.
    kelvor("-r", "tcpip0::127.0.0.1::inst5::instr", "close", "2,3", env=env)
    check(sim_state("inst5")["closed"] == [[2, 3]], sim_state("inst5"))
    kelvor("-r", "TCPIP::127.0.0.1::inst5::INSTR", "clear", env=env)
    check(sim_state("inst5")["closed"] == [], sim_state("inst5"))
    # A device that the simulator does not serve is no instrument.
    proc = kelvor("-r", "TCPIP0::127.0.0.1::inst9::INSTR", "info", ok=False, env=env)
    check(proc.returncode == 1, proc.stderr)


def case_discovery():
    # The simulator's inst0 answers the broadcast through the machine's portmapper.
    inst0 = {"resource": "TCPIP0::127.0.0.1::inst0::INSTR", "model": "QL710", "modelCode": 0x041A,
             "serial": "10000710", "firmware": "3.06"}
    env = dict(UNCONFIGURED, KELVOR_VISA_DISCOVERY="127.255.255.255")
    entries = json.loads(kelvor("list", "--json", env=env).stdout)
    check(inst0 in entries, entries)
    table = [line.split() for line in kelvor("list", env=env).stdout.splitlines()]
    check([inst0["resource"], "QL710", "10000710", "3.06"] in table, table)
    # The only instrument found is the one used when none is named.
    doc = json.loads(kelvor("info", "--json", env=env).stdout)
    check(doc["resource"] == inst0["resource"] and doc["serial"] == "10000710", doc)
    # Found by the broadcast alone: without it, nothing.
    env["KELVOR_VISA_DISCOVERY"] = "off"
    entries = json.loads(kelvor("list", "--json", env=env).stdout)
    check(entries == [], entries)


def case_raw():
    # Arguments reach the program as typed: no wildcard expansion of "*IDN?" by the C runtime.
    doc = json.loads(kelvor("-r", cli_test.QL713B, "raw", "--query", "*IDN?", "--json").stdout)
    check(doc["written"] == 6 and doc["reply"].split(",")[1:3] == ["QL713B", "20000713"], doc)
    # A binary frame and its reply as hex: the QL713's firmware version query (1.05).
    reply = kelvor("-r", cli_test.QL713, "raw", "--hex", "--query", "0B 00 00 00").stdout
    check(reply.split() == ["0B", "00", "01", "05", "00", "00"], reply)


CASES = dict(cli_test.CASES, raw=case_raw, by_name=case_by_name, discovery=case_discovery)

if __name__ == "__main__":
    cli_test.TOOL = [os.environ.get("KELVOR_WINE", "wine"), os.path.abspath(sys.argv[1])]
    sys.exit(cli_test.run(CASES, sys.argv[2:]))
