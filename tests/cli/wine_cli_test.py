#!/usr/bin/env python3
"""The Windows kelvor.exe (and its kelvor.dll) under wine against a Linux kelvor-sim, over
loopback VXI-11 (run under with_sim.sh).

    wine_cli_test.py KELVOR_EXE [CASE...]     (every case, in order, without CASE)

The program runs as `$KELVOR_WINE KELVOR_EXE ...` (wine by default). The cases of cli_test.py
run unchanged, reach by name and list by discovery among them (their temporary files have Linux
paths, which wine maps through its Z: drive). Three more: raw bytes, and what the cases there
leave out of reaching instruments with nothing configured, by resource name and by the
portmapper broadcast of the VXI-11 LAN discovery.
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
    # (cli_test's reach_by_name reads identities in every spelling.) Sessions opened by a name
    # alone, with discovery off, carry commands to the instrument: SCPI and binary frames.
    env = dict(UNCONFIGURED, KELVOR_VISA_DISCOVERY="off")
    kelvor("-r", "tcpip::127.0.0.1::inst5::instr", "close", "2,3", env=env)
    check(sim_state("inst5")["closed"] == [[2, 3]], sim_state("inst5"))
    doc = json.loads(kelvor("-r", "TCPIP::127.0.0.1::inst5::INSTR", "state", "--json",
                            env=env).stdout)
    check(doc["closed"] == [[2, 3]], doc)
    kelvor("-r", "tcpip0::localhost::inst4::INSTR", "close", "1,2", env=env)
    check(sim_state("inst4")["closed"] == [[1, 2]], sim_state("inst4"))


def case_discovery():
    # (cli_test's list_by_discovery checks the list.) The one instrument the broadcast finds is
    # the one used when none is named; without the broadcast nothing is found.
    env = dict(UNCONFIGURED, KELVOR_VISA_DISCOVERY="127.255.255.255")
    doc = json.loads(kelvor("info", "--json", env=env).stdout)
    check(doc["resource"] == "TCPIP0::127.0.0.1::inst0::INSTR" and doc["model"] == "QL710"
          and doc["serial"] == "10000710", doc)
    env["KELVOR_VISA_DISCOVERY"] = "off"
    check(json.loads(kelvor("list", "--json", env=env).stdout) == [], "found without discovery")
    proc = kelvor("info", ok=False, env=env)
    check("no instrument found" in proc.stderr, proc.stderr)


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
