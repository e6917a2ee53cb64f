import os
import sys

import pytest

# Native log lines and telemetry never leave the machine in tests.
os.environ.pop("VORLIX_TELEMETRY_URL", None)


@pytest.fixture(scope="session")
def vc():
    import vorlixdb_core

    return vorlixdb_core
