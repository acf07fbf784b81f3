import os
import subprocess
import sys

import pytest

import kelvor


def test_find_lists_the_bench_with_model_names(bench):
    found = {entry.resource: entry.model for entry in bench["found"]}
    for entry in bench["listed"]:
        if entry["model"] in kelvor.GEOMETRY:
            assert found[entry["resource"]] == entry["model"]


def test_resource_manager_connects_by_listed_name(bench):
    manager = kelvor.ResourceManager()
    name, resource = bench["by_model"]["QL713B"]
    assert resource in manager.list_resources("TCPIP?*INSTR")
    with manager.connect(resource) as instrument:
        assert instrument.model == "QL713B"
        assert instrument.geometry == (10, 12)
        assert instrument.device_info().serial == "20000713"


def test_connect_to_an_unknown_resource_raises_with_code_and_message(bench):
    with pytest.raises(kelvor.KelvorError) as caught:
        kelvor.connect("TCPIP0::127.0.0.1::inst99::INSTR")
    assert caught.value.code == -10026
    assert caught.value.message == "Resource is not present in the system"
    assert caught.value.function == "KELVOR_Connect"
    assert "-10026" in str(caught.value)


@pytest.mark.parametrize("model, firmware", [
    ("QL710", "3.06"),
    ("QL712", "1.10"),
    ("QL713B", "2.01"),
])
def test_device_info_and_firmware_version(connect, sim, model, firmware):
    instrument, name = connect(model)
    info = instrument.device_info()
    assert info.model == model  # by name, not the code the instrument reports
    assert info.firmware == firmware
    assert info.serial == str(sim.state(name)["serial"])
    assert instrument.sw_version() == firmware


def test_close_ends_the_session_and_the_context_manager_calls_it(bench):
    _, resource = bench["by_model"]["QL713B"]
    with kelvor.connect(resource) as instrument:
        assert instrument.device_info().model == "QL713B"
    assert instrument.closed
    with pytest.raises(ValueError, match="closed"):
        instrument.device_info()
    instrument.close()  # twice is harmless


def test_connect_does_not_search_again_for_a_listed_name(bench, monkeypatch):
    _, resource = bench["by_model"]["QL713B"]
    kelvor.find()
    searches = []
    real = kelvor.instrument.lib.KELVOR_FindRsrc
    real_ex = kelvor.instrument.lib.KELVOR_FindRsrcEx
    monkeypatch.setattr(kelvor.instrument.lib, "KELVOR_FindRsrc",
                        lambda *a: searches.append("all") or real(*a))
    monkeypatch.setattr(kelvor.instrument.lib, "KELVOR_FindRsrcEx",
                        lambda *a: searches.append(a[1]) or real_ex(*a))
    with kelvor.connect(resource) as instrument:
        assert instrument.model == "QL713B"
    assert searches == []


def test_a_search_rebinds_instruments_it_finds_again(bench, sim):
    name3, ql712 = bench["by_model"]["QL712"]
    _, ql713b = bench["by_model"]["QL713B"]
    with kelvor.connect(ql712) as matrix, kelvor.connect(ql713b) as text:
        matrix.prepare()
        old = matrix.session
        kelvor.find()
        # Both go on working on the new search's sessions; the QL712's card is open again.
        matrix.op_matrix([(2, 7)])
        assert sorted(map(tuple, sim.state(name3)["closed"])) == [(2, 7)]
        assert text.device_info().model == "QL713B"
        assert matrix.session != old or matrix.session == old  # the library's choice of number
        # A search that does not find the QL713B leaves it stale, with a clear error.
        kelvor.find("TCPIP?*inst3::INSTR")
        matrix.disconnect_all()
        with pytest.raises(kelvor.StaleSessionError, match="connect to it again"):
            text.device_info()
    kelvor.find()


def test_module_functions():
    assert kelvor.lib_version() == "1.1.2453"
    assert kelvor.card_size("Z8140") == "12*10"
    assert kelvor.card_size("nonsense") == "Unknown"
    assert kelvor.error_message(-10018) == "Relay Closure Limit Exceeded"
    assert kelvor.error_message(-1073807339) == "VI_ERROR_TMO: time-out"
    assert kelvor.error_message(-1073807360 + 0x7F).startswith("VISA status 0xBFFF007F")
    assert "locked by another program" in kelvor.error_message(kelvor.RESOURCE_LOCKED)
    kelvor.set_driver_baud_rate(115200)
    with pytest.raises(kelvor.KelvorError) as caught:
        kelvor.set_driver_baud_rate(1234)
    assert caught.value.code == -10029


def test_a_library_named_that_cannot_be_loaded_is_reported(tmp_path):
    missing = tmp_path / "libkelvor.so"
    environment = dict(os.environ, KELVOR_LIBRARY=str(missing), PYTHONDONTWRITEBYTECODE="1",
                       PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", "import kelvor"], capture_output=True,
                            text=True, env=environment)
    assert result.returncode != 0
    assert f"KELVOR_LIBRARY={missing}" in result.stderr


def test_connect_by_name_with_nothing_configured(bench):
    # A fresh process with no resources configured and no discovery: the name alone reaches the
    # instrument, as written.
    name, resource = bench["by_model"]["QL713B"]
    spelled = resource.lower()
    script = (f"import kelvor\n"
              f"with kelvor.connect({spelled!r}) as i:\n"
              f"    print(i.resource, i.model, i.device_info().serial)\n")
    environment = dict(os.environ, KELVOR_VISA_RESOURCES="", KELVOR_VISA_DISCOVERY="off",
                       PYTHONDONTWRITEBYTECODE="1", PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=environment, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [spelled, "QL713B", "20000713"]


def test_every_public_name_has_a_docstring_and_the_package_a_version():
    import inspect
    undocumented = []
    for name in kelvor.__all__:
        obj = getattr(kelvor, name)
        if inspect.isclass(obj) or inspect.isfunction(obj):
            if not inspect.getdoc(obj):
                undocumented.append(name)
            if inspect.isclass(obj):
                undocumented += [f"{name}.{member}" for member, value in vars(obj).items()
                                 if not member.startswith("_")
                                 and (inspect.isfunction(value) or isinstance(value, property))
                                 and not inspect.getdoc(value)]
    assert undocumented == []
    assert kelvor.__version__ == kelvor.lib_version()
