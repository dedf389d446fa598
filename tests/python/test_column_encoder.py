"""The column encoder writes a column's values from memory; what it writes must carry exactly the
values the JSON encoder writes for the same data, and what it does not cover it leaves alone."""

import json

import numpy as np
import pandas as pd
import pytest

import raduviroda
from raduviroda import CustomJsonEncoder as encoder_module
from raduviroda._native import encode_values

RNG = np.random.default_rng(20261213)
ROWS = 2000


def random_doubles(rows):
    # Every bit pattern: subnormals, huge and tiny exponents, NaNs and infinities among them.
    values = RNG.integers(0, 2**64, rows, dtype=np.uint64).view(np.float64)
    special = [0.0, -0.0, 1.0, 0.1, 1e16, 1e21, 1e-7, 5e-324, np.inf, -np.inf, np.nan, 2.0**53]
    values[: len(special)] = special
    return values


def random_dates(unit, rows):
    # Years 1 to 9999 (before and after the epoch), at the unit's resolution, with NaT.
    low = np.datetime64("0001-01-01", unit).astype(np.int64)
    high = np.datetime64("9999-12-31T23:59:59", unit).astype(np.int64)
    values = RNG.integers(low, high, rows).astype(f"datetime64[{unit}]")
    values[::7] = np.datetime64("NaT")
    return values


def random_text(rows):
    # Plain ASCII (copied as it is) and text with escapes and multi-byte characters, in lengths
    # on both sides of the eight-byte steps of the plain-text check.
    plain = list("abcXYZ 09/~")
    alphabet = list('ab "\\/\n\t\r\x00\x01\x1f\x7fü€日本😀')
    text = ["".join(RNG.choice(plain if i % 2 else alphabet, RNG.integers(0, 20)))
            for i in range(rows)]
    text[::5] = [None] * len(text[::5])
    return text


COVERED = {
    "float64": random_doubles(ROWS),
    "float64 strided": random_doubles(2 * ROWS)[::2],
    "float64 reversed": random_doubles(ROWS)[::-1],
    "float32": np.clip(random_doubles(ROWS), -3e38, 3e38).astype(np.float32),
    **{dtype: RNG.integers(np.iinfo(dtype).min, np.iinfo(dtype).max, ROWS, dtype=dtype,
                           endpoint=True)
       for dtype in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64")},
    "bool": RNG.integers(0, 2, ROWS).astype(bool),
    **{f"datetime64[{unit}]": random_dates(unit, ROWS)
       for unit in ("D", "h", "m", "s", "ms", "us")},
    "datetime64[ns]": (np.array(["1677-09-22", "2262-04-11", "1969-12-31T23:59:59.999999999",
                                 "1970-01-01", "NaT"], "datetime64[ns]")),
    "text list": random_text(ROWS),
    "bool list": [True, None, False] * 100,
    "number list": [1, -2, 2**63 - 1, -(2**63), 2**64 - 1, 0.5, float("nan"), None, 1e300],
    "all missing": [None, None],
    "numpy floats in a list": [np.float64(1.5), None],
    "empty array": np.array([], dtype=np.float64),
}


def encoder_values(data, backend):
    previous = encoder_module._backend
    encoder_module.set_backend(backend)
    try:
        return json.loads(json.dumps(data, cls=encoder_module.CustomJsonEncoder))
    finally:
        encoder_module.set_backend(previous)


BACKENDS = ["json", pytest.param("orjson", marks=pytest.mark.skipif(
    encoder_module._orjson is None, reason="orjson is not installed"))]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", list(COVERED))
def test_same_values_as_the_json_encoder(name, backend):
    data = COVERED[name]
    written = encode_values(data)
    assert written is not None, "the column encoder should cover this column"
    ours = json.loads(written)
    reference = encoder_values(data, backend)
    # Same values of the same Python types (1 and 1.0 would pass ==; their texts differ).
    assert json.dumps(ours) == json.dumps(reference)


def test_float_text_is_the_shortest_round_trip_form():
    values = random_doubles(ROWS)
    parsed = np.array([np.nan if v is None else v for v in json.loads(encode_values(values))])
    finite = np.isfinite(values)
    assert np.array_equal(parsed[finite].view(np.uint64), values[finite].view(np.uint64))
    assert np.isnan(parsed[~finite]).all()
    assert encode_values(np.array([0.1, 3.0, 1e21])) == b"[0.1,3.0,1e+21]"


LEFT_TO_THE_ENCODER = {
    "float16": np.zeros(2, np.float16),
    "two dimensions": np.zeros((2, 2)),
    "object array": np.array([1, "a"], dtype=object),
    "big endian": np.zeros(2, ">f8"),
    "year 10000": np.array(["10000-01-01"], "datetime64[D]"),
    "timedelta": np.array([1, 2], "timedelta64[s]"),
    "integer beyond 64 bits": [2**64],
    "mixed list": ["a", 1],
    "numpy integers in a list": [np.int64(1)],
    "curves": [[[0, 1], [2, 3]], None],
    "tuple": (1.0, 2.0),
    "Series": pd.Series([1.0]),
}


@pytest.mark.parametrize("name", list(LEFT_TO_THE_ENCODER))
def test_what_it_does_not_cover_is_left_to_the_json_encoder(name):
    assert encode_values(LEFT_TO_THE_ENCODER[name]) is None


@pytest.mark.parametrize("text", [b"caf\xe9".decode("utf-8", "surrogateescape"), "\ud800x"])
def test_text_utf8_cannot_carry_is_refused_naming_column_and_row(text):
    with pytest.raises(ValueError, match=r"column 'label', row 2: .*not valid Unicode"):
        encode_values(["a", None, text], "label")


def test_upload_of_raw_columns_with_invalid_text_leaves_the_table(orv):
    orv.send_data(pd.DataFrame({"n": [1.0, 2.0]}))
    columns = [{"name": "n", "data": [3.0, 4.0]},
               {"name": "t", "data": ["ok", "caf\udce9"], "type": "String"}]
    with pytest.raises(ValueError, match="column 't', row 1"):
        raduviroda.send_data(orv, columns, "replace")
    assert orv.get_data()["n"].tolist() == [1.0, 2.0]


def test_every_double_survives_the_emulator_bit_for_bit(orv):
    values = random_doubles(ROWS)
    with pytest.warns(RuntimeWarning, match="'x': infinite"):
        orv.send_data(pd.DataFrame({"x": values}))
    back = orv.get_data()["x"].to_numpy()
    finite = np.isfinite(values)
    assert np.array_equal(back[finite].view(np.uint64), values[finite].view(np.uint64))
    assert np.isnan(back[~finite]).all()


def test_a_table_in_slices_arrives_whole(orv, monkeypatch):
    frame = pd.DataFrame({
        "x": random_doubles(1001),
        "n": np.arange(1001),
        "when": random_dates("s", 1001),
        "flag": pd.array([True, None, False] * 333 + [True, True], dtype="boolean"),
        "label": pd.Series(random_text(1001), dtype=object),
    })
    monkeypatch.setattr(raduviroda, "_UPLOAD_SLICE_ROWS", 100)
    with pytest.warns(RuntimeWarning, match="'x': infinite"):
        orv.send_data(frame)
    sliced = orv.get_data()
    monkeypatch.setattr(raduviroda, "_UPLOAD_SLICE_ROWS", 10**9)
    with pytest.warns(RuntimeWarning, match="'x': infinite"):
        orv.send_data(frame, mode="replace")
    pd.testing.assert_frame_equal(sliced, orv.get_data())
    assert len(sliced) == 1001 and sliced["label"].tolist() == frame["label"].tolist()
