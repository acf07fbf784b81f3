import pytest

import kelvor


def test_error_carries_code_message_and_function(connect):
    instrument, _ = connect("QL713B")
    with pytest.raises(kelvor.KelvorError) as caught:
        instrument.set_gpib_address(31)
    error = caught.value
    assert (error.code, error.function) == (-10028, "KELVOR_SetGPIBAddress")
    assert error.message == kelvor.error_message(-10028)
    assert error.instrument_text is None
    assert str(error) == f"KELVOR_SetGPIBAddress: {error.message} (-10028)"


def test_unsupported_operation(connect):
    instrument, _ = connect("QL710")
    with pytest.raises(kelvor.KelvorError) as caught:
        instrument.get_point_state()
    assert caught.value.code == -10010


@pytest.mark.parametrize("model, faults, action, text", [
    ("QL713B", {"scpiErrorAfter": ":ROUTe:CLOSe"},
     lambda i: i.op_matrix([(1, 1)]), '"Hardware error"'),
    ("QL711", {}, lambda i: i.reset_relay_count(100000, slot=1), '"Data out of range"'),
    ("QL713H", {}, lambda i: i.reset_relay_count(100000), '"Data out of range"'),
])
def test_instrument_error_carries_the_instruments_text(connect, sim, model, faults, action,
                                                       text):
    instrument, name = connect(model)
    instrument.prepare()
    sim.faults(name, faults)
    with pytest.raises(kelvor.KelvorError) as caught:
        action(instrument)
    assert caught.value.code == kelvor.INSTRUMENT_ERROR
    assert text in caught.value.instrument_text
    assert text in str(caught.value)
    # The text was taken with the error: the instrument's store is empty again.
    assert instrument.last_error() == "MCU no error"


def test_failed_self_test_keeps_its_operator_text(connect, sim):
    instrument, name = connect("QL713")
    assert instrument.self_test() == "SelfTest Success!"
    sim.configure(name, {"slots": [{"fitted": True, "loopBack": False}]})
    try:
        with pytest.raises(kelvor.KelvorError) as caught:
            instrument.self_test()
    finally:
        sim.configure(name, {"slots": [{"fitted": True, "loopBack": True}]})
    assert caught.value.code == -10008
    assert caught.value.detail == "Spi Loop Back Fail"


def test_context_manager_disconnects_on_exit(bench):
    _, resource = bench["by_model"]["QL713"]
    with kelvor.connect(resource) as instrument:
        assert instrument.sw_version() == "1.05"
    assert instrument.closed
    with pytest.raises(ValueError):
        instrument.sw_version()


def test_context_manager_passes_errors_through(bench):
    _, resource = bench["by_model"]["QL713B"]
    with pytest.raises(kelvor.KelvorError) as caught:
        with kelvor.connect(resource) as instrument:
            instrument.set_lan_mode(2)
    assert caught.value.code == -10030
    assert instrument.closed
