"""Pixels of a view image, as the application sends them, turned into a numpy array.

The pixel buffer holds ``height`` rows, top row first, each of ``width`` pixels of
``channels`` bytes (for four channels: red, green, blue, alpha). It arrives as base64 text;
bytes and flat or nested lists of integers from 0 to 255 are taken as well.
"""

from __future__ import annotations

import base64
import binascii
from typing import Any

import numpy as np


def pixels_to_array(height: Any, width: Any, channels: Any, buffer: Any) -> np.ndarray:
    """Return the pixels as a ``uint8`` array of shape (height, width, channels)."""
    shape = []
    for name, value in (("height", height), ("width", width), ("channels", channels)):
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ValueError(f"the image's {name} is {value!r}, not a whole number of 0 or more")
        shape.append(value)
    if isinstance(buffer, str):
        try:
            data = np.frombuffer(bytearray(base64.b64decode(buffer, validate=True)), np.uint8)
        except (binascii.Error, ValueError) as error:
            raise ValueError(f"the image's pixel buffer is not base64 text: {error}") from None
    elif isinstance(buffer, (bytes, bytearray)):
        data = np.frombuffer(bytearray(buffer), np.uint8)
    elif isinstance(buffer, (list, tuple)):
        values = np.asarray(buffer)
        if values.size and (values.dtype.kind not in "iu"
                            or values.min() < 0 or values.max() > 255):
            raise ValueError("the image's pixel buffer holds values that are not bytes (0 to 255)")
        data = values.astype(np.uint8).ravel()
    else:
        raise ValueError(f"the image's pixel buffer is {type(buffer).__name__}, not pixel data")
    expected = shape[0] * shape[1] * shape[2]
    if data.size != expected:
        raise ValueError(
            f"the image's pixel buffer holds {data.size} bytes, but {shape[0]} x {shape[1]} "
            f"pixels of {shape[2]} channels take {expected}")
    return data.reshape(shape)
