"""Fixtures of the Python package's tests: the kelvor-sim bench (started by with_sim.sh) and its
control channel."""

import json
import os
import socket

import pytest

import kelvor


class SimControl:
    """kelvor-sim's control channel: one JSON command per line, one JSON answer per line."""

    def __init__(self, port):
        self.port = port

    def send(self, command):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as connection:
            connection.sendall((json.dumps(command) + "\n").encode())
            answer = json.loads(connection.makefile("r").readline())
        assert answer.get("ok"), f"{command} -> {answer}"
        return answer

    def state(self, name):
        return self.send({"op": "state", "instrument": name})["state"]

    def faults(self, name, faults):
        self.send({"op": "faults", "instrument": name, "faults": faults})

    def configure(self, name, settings):
        self.send({"op": "configure", "instrument": name, "settings": settings})


@pytest.fixture(scope="session")
def sim():
    port = os.environ.get("KELVOR_SIM_CONTROL_PORT")
    if not port:
        pytest.fail("run these tests through tests/e2e/with_sim.sh (no KELVOR_SIM_CONTROL_PORT)")
    return SimControl(int(port))


@pytest.fixture(scope="session")
def bench(sim):
    """{model: (simulator name, resource)} of the bench, and one search by the package."""
    listed = sim.send({"op": "list"})["instruments"]
    found = kelvor.find()
    return {"listed": listed, "found": found,
            "by_model": {i["model"]: (i["name"], i["resource"]) for i in listed}}


@pytest.fixture(autouse=True)
def no_faults(sim, bench):
    for entry in bench["listed"]:
        sim.faults(entry["name"], "clear")


@pytest.fixture
def connect(bench):
    """connect(model) -> (Instrument, simulator name); closed after the test."""
    opened = []

    def _connect(model):
        name, resource = bench["by_model"][model]
        instrument = kelvor.connect(resource)
        opened.append(instrument)
        return instrument, name

    yield _connect
    for instrument in opened:
        instrument.close()
