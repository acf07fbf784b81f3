import pytest

import kelvor

# Every model with its card geometry, and a few crosspoints: the corners and one inside.
MODELS = [
    ("QL710", 12, 50),
    ("QL710B", 12, 50),
    ("QL711", 10, 48),
    ("QL712", 16, 2016),
    ("QL713", 8, 12),
    ("QL713B", 10, 12),
    ("QL713H", 8, 12),
]


def closed_points(sim, name):
    return sorted(tuple(point) for point in sim.state(name)["closed"])


@pytest.mark.parametrize("model, rows, columns", MODELS)
def test_patterns_as_points_and_as_ints_reach_the_instrument(connect, sim, model, rows,
                                                             columns):
    instrument, name = connect(model)
    assert instrument.geometry == (rows, columns)
    assert instrument.prepare() == 0
    assert closed_points(sim, name) == []

    points = [(1, 1), (rows, columns), (2, columns - 1), (rows - 1, 3)]
    instrument.op_matrix(points)
    assert closed_points(sim, name) == sorted(points)

    # As an int: crosspoint p = (row - 1) * columns + (column - 1).
    instrument.op_matrix((1 << 1) | (1 << (columns + 4)) | (1 << (rows * columns - 1)))
    assert closed_points(sim, name) == [(1, 2), (2, 5), (rows, columns)]

    instrument.clear()
    assert closed_points(sim, name) == []


@pytest.mark.parametrize("model", ["QL713B", "QL713H"])
def test_point_state_reads_back_what_was_switched(connect, sim, model):
    instrument, name = connect(model)
    instrument.prepare()
    instrument.op_matrix([(1, 1), (3, 12), (8, 7)])
    assert instrument.get_point_state() == (1 << 0) | (1 << 35) | (1 << 90)
    instrument.connect(2, 2)
    instrument.disconnect(1, 1)
    assert instrument.get_closed_points() == [(2, 2), (3, 12), (8, 7)]
    assert closed_points(sim, name) == [(2, 2), (3, 12), (8, 7)]


def test_single_crosspoints_on_a_binary_model(connect, sim):
    instrument, name = connect("QL713")
    instrument.prepare()
    instrument.connect(4, 6)
    instrument.connect(8, 12)
    instrument.disconnect(4, 6)
    assert closed_points(sim, name) == [(8, 12)]
    instrument.connect(1, 1)
    instrument.disconnect_all()
    assert closed_points(sim, name) == []


def test_old_crosspoint_spellings_still_work_with_a_warning(connect, sim):
    instrument, name = connect("QL713")
    instrument.prepare()
    with pytest.warns(DeprecationWarning):
        instrument.close(2, 3)
    assert closed_points(sim, name) == [(2, 3)]
    with pytest.warns(DeprecationWarning):
        instrument.open(2, 3)
    assert closed_points(sim, name) == []
    assert not instrument.closed


@pytest.mark.parametrize("row, column, message", [
    (0, 1, "row 0 outside 1..8"),
    (9, 1, "row 9 outside 1..8"),
    (1, 13, "column 13 outside 1..12"),
])
def test_a_crosspoint_outside_the_card_names_the_range(connect, sim, row, column, message):
    instrument, name = connect("QL713")
    instrument.prepare()
    frames = sim.state(name)["frames"]["relayState"]
    with pytest.raises(ValueError, match=message):
        instrument.connect(row, column)
    assert sim.state(name)["frames"]["relayState"] == frames


def test_auxiliary_channels(connect, sim):
    instrument, name = connect("QL713H")
    instrument.prepare()
    instrument.close_channel(2)
    assert sim.state(name)["switches"] == [2]
    instrument.open_channel(2)
    assert sim.state(name)["switches"] == []


@pytest.mark.parametrize("pattern, error", [
    ([(0, 1)], ValueError),
    ([(11, 1)], ValueError),
    ([(1, 13)], ValueError),
    ([(1, 1, 1)], TypeError),
    ([5], TypeError),
    (1 << 120, ValueError),
    (-1, ValueError),
])
def test_patterns_outside_the_card_are_refused_before_sending(connect, sim, pattern, error):
    instrument, name = connect("QL713B")
    instrument.prepare()
    instrument.op_matrix([(5, 5)])
    with pytest.raises(error):
        instrument.op_matrix(pattern)
    assert closed_points(sim, name) == [(5, 5)]


def test_relay_positions_and_counters(connect, sim):
    instrument, name = connect("QL713B")
    instrument.prepare()
    instrument.reset_all_relay_counts()
    instrument.op_matrix([(1, 1)])
    positions = instrument.get_relay_position()
    counters = instrument.get_relay_count()
    assert len(positions) == len(counters) == 152
    state = sim.state(name)
    assert [i + 1 for i, p in enumerate(positions) if p] == state["closedRelays"]
    assert counters == state["relayCounters"]


def test_connect_and_disconnect_keep_what_was_set_before(connect, sim):
    # A crosspoint opened by disconnect_all or replaced by op_matrix stays as it was when
    # another one is connected afterwards.
    instrument, name = connect("QL713")
    instrument.prepare()
    instrument.connect(1, 1)
    instrument.disconnect_all()
    instrument.connect(2, 2)
    assert closed_points(sim, name) == [(2, 2)]
    instrument.op_matrix([(5, 5), (6, 6)])
    instrument.connect(7, 7)
    instrument.disconnect(5, 5)
    assert closed_points(sim, name) == [(6, 6), (7, 7)]
