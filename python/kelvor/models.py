"""Model codes and the crosspoint geometry of each model's matrix card (card 0).

Crosspoint p (0-based) of a pattern is bit p of a Python int; with 1-based row r and column c
(columns counted over all boards of a row) p = (r - 1) * columns + (c - 1).

    model    rows  columns
    QL710      12       50   (5 boards of 10 columns)
    QL710B     12       50   (5 boards of 10 columns)
    QL711      10       48   (4 boards of 12 columns)
    QL712      16     2016   (21 boards of 96 columns)
    QL713       8       12
    QL713B     10       12
    QL713H      8       12
"""

from collections import namedtuple

__all__ = ["Geometry", "MODEL_NAMES", "MODEL_CODES", "GEOMETRY", "SLOT_COUNTS", "model_name"]

Geometry = namedtuple("Geometry", "rows columns")

MODEL_NAMES = {
    0x041A: "QL710",
    0x041B: "QL710B",
    0x042A: "QL711",
    0x043A: "QL712",
    0x044A: "QL713",
    0x044B: "QL713B",
    0x044F: "QL713H",
}
MODEL_CODES = {name: code for code, name in MODEL_NAMES.items()}

GEOMETRY = {
    "QL710": Geometry(12, 50),
    "QL710B": Geometry(12, 50),
    "QL711": Geometry(10, 48),
    "QL712": Geometry(16, 2016),
    "QL713": Geometry(8, 12),
    "QL713B": Geometry(10, 12),
    "QL713H": Geometry(8, 12),
}

#: Card slots of each model (the hardware-version and serial-number lists have one more entry,
#: the main board, in front).
SLOT_COUNTS = {
    "QL710": 6, "QL710B": 6, "QL711": 4, "QL712": 21, "QL713": 1, "QL713B": 1, "QL713H": 1,
}

SCPI_MODELS = frozenset({"QL711", "QL713B", "QL713H"})


def model_name(code):
    """The model name of a model code, or the code as "0xNNNN" when it is not one of ours."""
    return MODEL_NAMES.get(code, f"0x{code:04X}")
