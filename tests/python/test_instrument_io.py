import hashlib

import pytest

import kelvor


def test_settings_round_trip_through_the_instrument(connect, sim):
    instrument, name = connect("QL713B")
    instrument.set_gpib_address(7)
    instrument.set_lan_mode(1)
    instrument.set_ip_address("192.168.1.42")
    assert instrument.get_gpib_address() == 7
    assert instrument.get_lan_mode() == 1
    assert instrument.get_ip_address() == "192.168.1.42"
    state = sim.state(name)
    assert (state["gpibAddress"], state["lanMode"], state["ipAddress"]) == (7, "auto",
                                                                           "192.168.1.42")


def test_ql711_baud_rate_and_control_mode(connect, sim):
    instrument, name = connect("QL711")
    instrument.set_baud_rate(57600)
    assert instrument.get_baud_rate() == 57600
    instrument.set_control_mode(1 - instrument.get_control_mode())
    mode = instrument.get_control_mode()
    assert sim.state(name)["controlMode"] == mode
    with pytest.raises(kelvor.KelvorError) as caught:
        instrument.set_control_mode(mode)
    assert caught.value.code == -10025


def test_serial_numbers_and_versions(connect, sim):
    instrument, name = connect("QL713")
    instrument.set_sn(12345678, 23)
    serials = instrument.get_sn()
    assert len(serials) == 30 and serials[0] == 12345678
    hardware = instrument.hw_version()
    assert hardware[0] == "2.3" and len(hardware) == 2
    with pytest.raises(kelvor.KelvorError) as caught:
        instrument.set_card_sn(12345678, 12, 7)
    assert caught.value.code == -10021


def test_diagnostics_of_a_binary_model(connect):
    instrument, _ = connect("QL710")
    instrument.prepare()
    assert instrument.get_card_type() == "Z8140"
    assert instrument.board_in_place_info() == [1, 1, 1, 1, 1, 1, 0]
    assert instrument.spi_loop_test_info() == [1, 1, 1, 1, 1]


def test_raw_write_read_and_query(connect):
    instrument, _ = connect("QL713B")
    assert instrument.query("*IDN?\n") == "Valdmoore,QL713B,20000713,2.01"
    assert instrument.write("*IDN?\n") == 6
    assert instrument.read_raw(256) == b"Valdmoore,QL713B,20000713,2.01\n"


BLOCK = 128


def test_firmware_update_sends_the_image(connect, sim, tmp_path):
    instrument, name = connect("QL713")
    image = bytes(range(256)) + b"kelvor" * 10  # 316 bytes: two full blocks and a short one
    path = tmp_path / "firmware.bin"
    path.write_bytes(image)
    instrument.online_update(path)
    received = sim.state(name)["firmwareUpdate"]["image"]
    assert received["size"] == len(image)
    assert received["blocks"] == -(-len(image) // BLOCK)
    assert received["sha256"] == hashlib.sha256(image).hexdigest()


def test_a_refused_block_fails_the_update(connect, sim, tmp_path):
    instrument, name = connect("QL713")
    path = tmp_path / "firmware.bin"
    path.write_bytes(bytes(400))
    sim.faults(name, {"refuseBlock": 1})
    with pytest.raises(kelvor.KelvorError) as caught:
        instrument.online_update(path)
    assert caught.value.code == -10009


@pytest.mark.parametrize("make, error", [
    (lambda d: d / "missing.bin", FileNotFoundError),
    (lambda d: d, IsADirectoryError),
    (lambda d: (d / "empty.bin").write_bytes(b"") and None or d / "empty.bin", ValueError),
])
def test_an_image_that_is_not_there_or_empty_is_refused_before_sending(connect, sim, tmp_path,
                                                                       make, error):
    instrument, name = connect("QL713")
    before = sim.state(name)["firmwareUpdate"]
    with pytest.raises(error):
        instrument.online_update(make(tmp_path))
    assert sim.state(name)["firmwareUpdate"] == before


def test_firmware_update_reports_progress(connect, sim, tmp_path):
    instrument, name = connect("QL713")
    path = tmp_path / "firmware.bin"
    path.write_bytes(bytes(300))
    reports = []
    instrument.online_update(path, progress=lambda sent, total: reports.append((sent, total)))
    assert reports == [(128, 300), (256, 300), (300, 300)]
    assert sim.state(name)["firmwareUpdate"]["image"]["size"] == 300


@pytest.mark.parametrize("answer", ["cancel", "raise"])
def test_firmware_update_cancelled_by_progress(connect, sim, tmp_path, answer):
    instrument, name = connect("QL713")
    path = tmp_path / "firmware.bin"
    path.write_bytes(bytes(1000))
    reports = []

    def progress(sent, total):
        reports.append(sent)
        if answer == "raise":
            raise KeyboardInterrupt
        return False

    before = sim.state(name)["firmwareUpdate"]
    expected = KeyboardInterrupt if answer == "raise" else kelvor.KelvorError
    with pytest.raises(expected) as caught:
        instrument.online_update(path, progress=progress)
    if answer == "cancel":
        assert caught.value.code == -10009
    assert reports == [128]
    after = sim.state(name)["firmwareUpdate"]
    assert after["transfers"] == before["transfers"]  # no image completed
    assert after["receivedBlocks"] - before["receivedBlocks"] == 1


def test_ctrl_c_cancels_an_update_between_blocks(connect, sim, tmp_path):
    import os
    import signal
    instrument, name = connect("QL713")
    path = tmp_path / "firmware.bin"
    path.write_bytes(bytes(1000))
    before = sim.state(name)["firmwareUpdate"]
    sent = []

    def progress(done, total):
        sent.append(done)
        if done == 256:
            os.kill(os.getpid(), signal.SIGINT)  # as Ctrl-C in the terminal

    with pytest.raises(KeyboardInterrupt):
        instrument.online_update(path, progress=progress)
    assert sent == [128, 256]  # the next block never went
    after = sim.state(name)["firmwareUpdate"]
    assert after["transfers"] == before["transfers"]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_self_test_text_and_visa_time_outs(connect, sim):
    instrument, name = connect("QL713B")
    instrument.prepare()
    text = instrument.self_test()
    assert text and not text.endswith(("\n", "\r"))
    sim.faults(name, {"noReply": True})
    with pytest.raises(kelvor.KelvorTimeoutError) as caught:
        instrument.query("*IDN?\n")
    assert isinstance(caught.value, TimeoutError)
    assert caught.value.message == "VI_ERROR_TMO: time-out"
