#!/usr/bin/env python3
"""Nothing the tests run sends traffic beyond this machine (run under with_sim.sh).

    local_traffic_test.py KELVOR_TOOL

The test environment keeps LAN discovery on the loopback network (KELVOR_VISA_DISCOVERY). With
that environment, a search of every bus by the kelvor tool is traced at the system-call level
(strace, so the C library's own calls are seen too): every address it connects or sends to is
a loopback address, and the discovery broadcast went to 127.255.255.255 only. With discovery
off, no broadcast at all. Exits 77 (skipped) where strace cannot trace.
"""
import ipaddress
import os
import re
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
ADDRESS = re.compile(r'inet_addr\("([^"]+)"\)|inet_pton\(AF_INET6, "([^"]+)"')


def traced(env):
    with tempfile.NamedTemporaryFile(prefix="kelvor-strace-", suffix=".log") as log:
        proc = subprocess.run(
            ["strace", "-f", "-qq", "-e", "trace=connect,sendto,sendmsg,sendmmsg", "-o", log.name,
             TOOL, "list"], capture_output=True, text=True, env=env, timeout=60)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return proc.stdout, open(log.name).read().splitlines()


def destinations(lines):
    for line in lines:
        for v4, v6 in ADDRESS.findall(line):
            yield line, ipaddress.ip_address(v4 or v6)


def main():
    try:
        subprocess.run(["strace", "-o", os.devnull, "true"], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        print("strace cannot trace here: skipped")
        return 77
    setting = os.environ.get("KELVOR_VISA_DISCOVERY")
    assert setting in ("127.255.255.255", "off"), \
        f"the test environment must keep discovery local, KELVOR_VISA_DISCOVERY={setting!r}"

    env = dict(os.environ, KELVOR_VISA_DISCOVERY="127.255.255.255")
    # LeakSanitizer cannot run under ptrace (the sanitizer build): leaks are checked elsewhere.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    env.pop("KELVOR_VISA_LIBRARY", None)
    out, lines = traced(env)
    assert "TCPIP0::127.0.0.1::inst0::INSTR" in out, out
    seen = list(destinations(lines))
    assert seen, "\n".join(lines)
    for line, address in seen:
        mapped = getattr(address, "ipv4_mapped", None)
        assert address.is_loopback or (mapped is not None and mapped.is_loopback), line
    broadcasts = [line for line, address in seen
                  if "htons(111)" in line and line.split("(", 1)[0].endswith("sendto")]
    assert broadcasts and all('"127.255.255.255"' in line for line in broadcasts), broadcasts

    out, lines = traced(dict(env, KELVOR_VISA_DISCOVERY="off"))
    assert not any("127.255.255.255" in line for line in lines), lines
    print(f"{len(seen)} destinations, all on loopback; discovery off sends no broadcast")
    return 0


if __name__ == "__main__":
    sys.exit(main())
