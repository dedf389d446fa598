"""Demo tables: photovoltaic power and weather measurements.

The tables are synthesised on the spot from a fixed seed, so they need no
download and every call returns the same values:

``"openpv"``
    One year (2023) at 15-minute resolution for three PV sites, one row per
    site and time stamp (105,120 rows), sorted by time stamp, then site.
``"openpv_sampled"``
    Every 20th row of ``"openpv"`` (5,256 rows, all sites, index 0..n-1).

Columns:

==================  ==============  =============================================
``timestamp``       datetime64[ns]  local standard time of the measurement
``site``            category        plant name
``weather``         category        "sunny", "cloudy" or "rain"; missing at times
``irradiance_w_m2`` float64         global horizontal irradiance, W/m^2, 0 at night
``ambient_temp_c``  float64         air temperature, deg C
``module_temp_c``   float64         PV module temperature, deg C
``wind_speed_m_s``  float64         wind speed, m/s
``ac_power_kw``     float64         inverter AC output, kW
``inverter_status`` string          "ok", "clipping", "standby" or "fault"
==================  ==============  =============================================

Measured columns have missing values (NaN; a missing status is None/NaN):
isolated sensor dropouts and a few data-logger outages of several hours.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

__all__ = ["KNOWN_DATASETS", "load_demo_data"]

KNOWN_DATASETS = ("openpv_sampled", "openpv")

_SEED = 20230615
_YEAR = 2023
_STEP_MINUTES = 15
_SAMPLE_EVERY = 20

# name, latitude, longitude, UTC offset of local standard time (h),
# DC capacity (kWp), inverter AC limit (kW), mean annual temperature (deg C)
_SITES = (
    ("Northfield", 53.4, -2.2, 0, 480.0, 350.0, 9.5),
    ("Harbourside", 50.7, -1.9, 0, 250.0, 200.0, 11.0),
    ("Valleyview", 47.3, 8.5, 1, 120.0, 95.0, 9.0),
)

_WEATHER = ("sunny", "cloudy", "rain")
_STATUS = np.array(["ok", "clipping", "standby", "fault"], dtype=object)

_BLOCK_STEPS = 12  # weather is decided per 3-hour block
_DROPOUT_RATE = 0.002
_OUTAGES_PER_SITE = 4


def load_demo_data(dataset: str = "openpv_sampled") -> pd.DataFrame:
    """Return a fresh copy of the demo table ``dataset``.

    Known names are listed in [`KNOWN_DATASETS`][raduviroda.demo_data.KNOWN_DATASETS]; any
    other name raises `ValueError`.
    """
    if dataset not in KNOWN_DATASETS:
        raise ValueError(
            f"Unknown demo data set {dataset!r}; known data sets: {', '.join(KNOWN_DATASETS)}"
        )
    table = _generate_openpv()
    if dataset == "openpv_sampled":
        table = table.iloc[::_SAMPLE_EVERY].reset_index(drop=True)
    return table


def _smoothed_noise(rng: np.random.Generator, shape: tuple[int, int], width: int) -> np.ndarray:
    """Standard-normal noise along axis 0, smoothed over about ``width`` steps."""
    raw = rng.standard_normal((shape[0] + width, shape[1]))
    kernel = np.exp(-np.arange(width * 3) / width)
    kernel /= np.sqrt(np.sum(kernel**2))  # keep unit variance
    columns = [np.convolve(raw[:, j], kernel)[width : width + shape[0]] for j in range(shape[1])]
    return np.stack(columns, axis=1)


def _generate_openpv() -> pd.DataFrame:
    rng = np.random.default_rng(_SEED)

    start = np.datetime64(f"{_YEAR}-01-01T00:00", "m")
    end = np.datetime64(f"{_YEAR + 1}-01-01T00:00", "m")
    times = np.arange(start, end, np.timedelta64(_STEP_MINUTES, "m"))
    n_times, n_sites = times.size, len(_SITES)

    lat = np.radians([s[1] for s in _SITES])
    lon = np.array([s[2] for s in _SITES])
    utc_offset = np.array([s[3] for s in _SITES], dtype=float)
    capacity = np.array([s[4] for s in _SITES])
    ac_limit = np.array([s[5] for s in _SITES])
    mean_temp = np.array([s[6] for s in _SITES])

    minutes = (times - start).astype(np.int64)
    day_of_year = (minutes // 1440 + 1)[:, None].astype(float)
    clock_hour = ((minutes % 1440) / 60.0)[:, None]

    # Solar position: declination, equation of time and hour angle.
    declination = np.radians(23.44) * np.sin(2 * np.pi * (284 + day_of_year) / 365)
    b = 2 * np.pi * (day_of_year - 81) / 364
    eq_of_time_h = (9.87 * np.sin(2 * b) - 7.53 * np.cos(b) - 1.5 * np.sin(b)) / 60
    solar_hour = clock_hour + (lon - 15 * utc_offset) / 15 + eq_of_time_h
    hour_angle = np.radians(15 * (solar_hour - 12))
    cos_zenith = np.clip(
        np.sin(lat) * np.sin(declination) + np.cos(lat) * np.cos(declination) * np.cos(hour_angle),
        0.0,
        None,
    )
    # Haurwitz clear-sky model.
    clear_sky = np.zeros_like(cos_zenith)
    day = cos_zenith > 0.01
    clear_sky[day] = 1098.0 * cos_zenith[day] * np.exp(-0.059 / cos_zenith[day])

    # Weather per 3-hour block: a slowly varying wetness, drier in summer.
    n_blocks = -(-n_times // _BLOCK_STEPS)
    block_day = (np.arange(n_blocks) * _BLOCK_STEPS * _STEP_MINUTES / 1440)[:, None]
    season = np.cos(2 * np.pi * (block_day - 196) / 365)  # 1 in mid July
    wetness = _smoothed_noise(rng, (n_blocks, n_sites), 6) - 0.6 * season
    weather_block = np.digitize(wetness, [-0.35, 0.9])  # 0 sunny, 1 cloudy, 2 rain
    weather = np.repeat(weather_block, _BLOCK_STEPS, axis=0)[:n_times]

    # Clearness index: steady in sun, patchy under clouds, low in rain.
    kt_mean = np.array([0.92, 0.55, 0.22])[weather]
    kt_spread = np.array([0.03, 0.18, 0.06])[weather]
    kt = np.clip(kt_mean + kt_spread * _smoothed_noise(rng, (n_times, n_sites), 2), 0.03, 1.05)
    # Rounded before use, so that power is zero wherever irradiance reads zero.
    irradiance = np.round(clear_sky * kt, 1)

    annual = -np.cos(2 * np.pi * (day_of_year - 20) / 365)  # -1 in late January
    diurnal = np.cos(2 * np.pi * (clock_hour - 15) / 24)  # warmest at 15:00
    ambient = (
        mean_temp
        + 8.0 * annual
        + np.array([4.5, 2.5, 1.5])[weather] * diurnal
        - np.array([0.0, 0.5, 2.0])[weather]
        + 1.5 * _smoothed_noise(rng, (n_times, n_sites), 96)
    )

    gusts = rng.weibull(2.0, (n_times, n_sites)) * np.array([3.0, 4.0, 6.0])[weather]
    wind = 0.6 * gusts + 1.2 * np.abs(_smoothed_noise(rng, (n_times, n_sites), 8))

    # Faiman module temperature model.
    module = ambient + irradiance / (25.0 + 6.8 * wind)

    dc_power = capacity * irradiance / 1000.0 * (1 - 0.004 * (module - 25.0))
    ac_power = np.minimum(np.clip(0.965 * dc_power, 0.0, None), ac_limit)

    status = np.where(irradiance <= 0.0, 2, np.where(ac_power >= ac_limit, 1, 0))
    # A few inverter faults of one day each: no output while the sun shines.
    for site in range(n_sites):
        for first_day in rng.choice(365, size=2, replace=False):
            rows = slice(first_day * 96, (first_day + 1) * 96)
            ac_power[rows, site] = 0.0
            status[rows, site] = np.where(irradiance[rows, site] > 0.0, 3, 2)

    measured = {
        "irradiance_w_m2": irradiance,
        "ambient_temp_c": np.round(ambient, 2),
        "module_temp_c": np.round(module, 2),
        "wind_speed_m_s": np.round(wind, 1),
        "ac_power_kw": np.round(ac_power, 2),
    }
    status_text = _STATUS[status]

    # Data-logger outages: every measured value and the status are missing.
    for site in range(n_sites):
        starts = rng.integers(0, n_times - 64, size=_OUTAGES_PER_SITE)
        lengths = rng.integers(8, 64, size=_OUTAGES_PER_SITE)
        for first, length in zip(starts, lengths):
            rows = slice(first, first + length)
            for values in measured.values():
                values[rows, site] = np.nan
            status_text[rows, site] = None
    # Isolated sensor dropouts.
    for values in measured.values():
        values[rng.random(values.shape) < _DROPOUT_RATE] = np.nan
    # The weather feed misses a report now and then.
    weather_codes = np.where(rng.random(weather.shape) < 0.005, -1, weather)

    columns = {
        "timestamp": np.repeat(times.astype("datetime64[ns]"), n_sites),
        "site": pd.Categorical.from_codes(
            np.tile(np.arange(n_sites), n_times), categories=[s[0] for s in _SITES]
        ),
        "weather": pd.Categorical.from_codes(weather_codes.ravel(), categories=list(_WEATHER)),
    }
    columns.update({name: values.ravel() for name, values in measured.items()})
    # Object array: pandas stores it with its default string dtype.
    columns["inverter_status"] = status_text.ravel()
    return pd.DataFrame(columns)
