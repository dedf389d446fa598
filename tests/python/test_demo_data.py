import numpy as np
import pandas as pd
import pytest

from raduviroda.demo_data import KNOWN_DATASETS, load_demo_data

COLUMNS = [
    "timestamp",
    "site",
    "weather",
    "irradiance_w_m2",
    "ambient_temp_c",
    "module_temp_c",
    "wind_speed_m_s",
    "ac_power_kw",
    "inverter_status",
]
MEASURED = ["irradiance_w_m2", "ambient_temp_c", "module_temp_c", "wind_speed_m_s", "ac_power_kw"]


@pytest.fixture(scope="module")
def full():
    return load_demo_data("openpv")


@pytest.fixture(scope="module")
def sampled():
    return load_demo_data("openpv_sampled")


def test_default_is_the_sample_and_both_sets_are_known():
    assert KNOWN_DATASETS == ("openpv_sampled", "openpv")
    pd.testing.assert_frame_equal(load_demo_data(), load_demo_data("openpv_sampled"))


@pytest.mark.parametrize("name", KNOWN_DATASETS)
def test_columns_dtypes_and_missing_values(name, full, sampled):
    table = full if name == "openpv" else sampled
    assert list(table.columns) == COLUMNS
    assert table["timestamp"].dtype == np.dtype("datetime64[ns]")
    assert isinstance(table["site"].dtype, pd.CategoricalDtype)
    assert list(table["weather"].cat.categories) == ["sunny", "cloudy", "rain"]
    status = table["inverter_status"]
    # pandas 3 gives its str dtype, older pandas object; either way only text or missing.
    assert pd.api.types.is_string_dtype(status) or status.dtype == object
    assert all(isinstance(v, str) for v in status.dropna())
    for column in MEASURED:
        assert table[column].dtype == np.float64, column
    has_missing = table.isna().any()
    assert not has_missing["timestamp"] and not has_missing["site"]
    assert has_missing[MEASURED + ["weather", "inverter_status"]].all()
    assert isinstance(table.index, pd.RangeIndex) and table.index.start == 0


def test_full_set_is_a_regular_year_for_three_sites(full):
    assert len(full) == 365 * 96 * 3
    assert full["site"].nunique() == 3
    for _, rows in full.groupby("site", observed=True):
        steps = rows["timestamp"].diff().dropna()
        assert (steps == pd.Timedelta(minutes=15)).all()
        assert rows["timestamp"].iloc[0] == pd.Timestamp("2023-01-01 00:00")
        assert rows["timestamp"].iloc[-1] == pd.Timestamp("2023-12-31 23:45")


def test_sample_is_every_20th_row_of_the_full_set(full, sampled):
    expected = full.iloc[::20].reset_index(drop=True)
    pd.testing.assert_frame_equal(sampled, expected)
    assert 5000 <= len(sampled) <= 6000
    assert sampled["site"].nunique() == 3


def test_values_are_physically_plausible(full):
    hour = full["timestamp"].dt.hour
    irradiance = full["irradiance_w_m2"]
    power = full["ac_power_kw"]
    assert irradiance.min() == 0.0 and irradiance.max() < 1200.0
    assert (irradiance[(hour < 3) | (hour >= 23)].dropna() == 0.0).all()
    assert irradiance[(hour >= 11) & (hour <= 13)].mean() > 100.0
    assert power.min() == 0.0
    assert (power[irradiance == 0.0].dropna() == 0.0).all()
    summer = full["timestamp"].dt.month.isin([6, 7])
    winter = full["timestamp"].dt.month.isin([12, 1])
    temperature = full["ambient_temp_c"]
    assert temperature[summer].mean() > temperature[winter].mean() + 5.0
    weather = full["weather"]
    assert irradiance[weather == "sunny"].mean() > irradiance[weather == "rain"].mean()
    assert ((full["module_temp_c"] - full["ambient_temp_c"]).dropna() >= 0.0).all()
    assert (full["wind_speed_m_s"].dropna() >= 0.0).all()
    assert set(full["inverter_status"].dropna()) == {"ok", "clipping", "standby", "fault"}


def test_loads_are_identical_and_independent():
    first = load_demo_data("openpv")
    first.loc[0, "ac_power_kw"] = -1.0
    first["site"] = "changed"
    second = load_demo_data("openpv")
    third = load_demo_data("openpv")
    pd.testing.assert_frame_equal(second, third)
    assert second.loc[0, "ac_power_kw"] != -1.0
    assert second["site"].iloc[0] != "changed"


@pytest.mark.parametrize("name", ["", "OpenPV", "openpv_full", None])
def test_unknown_name_lists_the_known_ones(name):
    with pytest.raises(ValueError, match="openpv_sampled, openpv"):
        load_demo_data(name)
