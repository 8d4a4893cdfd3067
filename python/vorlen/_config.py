"""A run's configuration as the library takes it: the run file's sections.

A configuration is a path to a run file (TOML, as ``vorlen train --print-config`` writes
it) or a dict of the same sections::

    {"model": {"model": "tiny"}, "data": {"data": "corpus.txt"},
     "layout": {"tp": 2, "pp": 2, "seq_len": 128}, "schedule": {"steps": 10}}

Besides the sections of the run file, a ``[launch]`` section (or ``"launch"`` entry) holds what
``vorlen.train`` needs to start the ranks: ``nproc`` (local worker processes) and ``threads``
(intra-op threads per process). The library checks every other key and value.
"""

import os
import tomllib
from collections.abc import Mapping

LAUNCH_SETTINGS = ("nproc", "threads")


def load(config):
    """(sections, launch, source): the run file's sections (a new dict), the launch settings,
    and what to call the configuration in messages."""
    if isinstance(config, (str, os.PathLike)):
        source = os.fspath(config)
        with open(source, "rb") as f:  # FileNotFoundError names the path
            try:
                sections = tomllib.load(f)
            except tomllib.TOMLDecodeError as e:
                raise ValueError(f"{source}: {e}") from None
    elif isinstance(config, Mapping):
        source = "configuration"
        sections = {k: dict(v) if isinstance(v, Mapping) else v for k, v in config.items()}
    else:
        raise TypeError(f"a configuration is a run file's path or a dict of its sections, "
                        f"got {type(config).__name__}")
    launch = sections.pop("launch", {})
    if not isinstance(launch, Mapping):
        raise ValueError(f"{source}: launch must be a section (nproc, threads), got {launch!r}")
    for key, value in launch.items():
        if key not in LAUNCH_SETTINGS:
            raise ValueError(f"{source}: [launch] has no setting {key} (the settings are "
                             f"{', '.join(LAUNCH_SETTINGS)})")
        if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 0):
            raise ValueError(f"{source}: [launch] {key} must be a non-negative integer, got {value!r}")
    return sections, dict(launch), source
