import gc
import os
import importlib
import subprocess
import sys

import pytest


def test_import_gives_the_same_module_object_twice(vc):
    first = sys.modules.pop("vorlixdb_core")
    again = importlib.import_module("vorlixdb_core")
    assert again is first
    assert again.__doc__ == "Pybind11 bindings for VorlixDB"


def test_classes_are_registered_and_abstract_ones_cannot_be_built(vc):
    for name in ["DBConfig", "Logger", "IndexConfig", "IndexIVFPQ", "IndexIVF", "IndexIVFFlat", "IndexIVFSQ", "GPUConfig", "Client", "EncryptedIndex"]:
        assert hasattr(vc, name), name
    for cls in (vc.Logger, vc.IndexConfig, vc.EncryptedIndex):
        with pytest.raises(TypeError):
            cls()


def test_json_bridge_is_released_at_exit_and_a_failing_json_import_fails_the_import():
    code = (
        "import sys\n"
        "sys.modules['json'] = None\n"
        "try:\n"
        "    import vorlixdb_core\n"
        "except ImportError as e:\n"
        "    print(str(e))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.startswith("Failed to import json module: ")
    # A normal interpreter exit with the module loaded releases the bridge cleanly.
    done = subprocess.run([sys.executable, "-c", "import vorlixdb_core; print('ok')"], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


def test_json_is_not_used_after_its_release_at_exit():
    # atexit runs handlers last-in first-out: one registered before the import runs after the
    # module has released json.dumps and json.loads.
    code = (
        "import atexit\n"
        "def late():\n"
        "    for call in (lambda: index.get(['a']), lambda: index.query([1.0, 2.0], filters={'k': 1})):\n"
        "        try:\n"
        "            call()\n"
        "        except Exception as e:\n"
        "            print(type(e).__name__, e)\n"
        "atexit.register(late)\n"
        "import vorlixdb_core as vc\n"
        "store = vc.DBConfig('threadsafememory')\n"
        "client = vc.Client('', store, store, store)\n"
        "index = client.create_index('late', bytes(range(1, 33)), vc.IndexIVFFlat(2))\n"
        "index.upsert([{'id': 'a', 'vector': [1.0, 2.0], 'metadata': {'k': 1}}])\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "RuntimeError JSON bridge is not available (interpreter is shutting down)",
        "ValueError Failed to serialize filters to JSON: JSON bridge is not available (interpreter is shutting down)",
    ]


IMPORT_UNDER_CAP = """
import os, resource, sys

def vm():
    return int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024

extra = int(sys.argv[1])
before = vm()
if extra:
    resource.setrlimit(resource.RLIMIT_AS, (before + extra * 2**20, resource.RLIM_INFINITY))
try:
    import vorlixdb_core
    print("imported", (vm() - before) >> 20, len(os.listdir("/proc/self/task")))
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.parametrize("extra_mib", [0, 150, 300, 600])
def test_import_under_an_address_space_cap_ends_and_keeps_no_idle_blas_buffers(extra_mib):
    """The import under a cap of the process's size plus 150 to 600 MiB imports or raises
    MemoryError, and never waits on BLAS worker threads that retry their buffers forever. Without
    a cap it adds well under 384 MiB of address space and no thread: BLAS starts no workers."""
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")}
    done = subprocess.run([sys.executable, "-c", IMPORT_UNDER_CAP, str(extra_mib)], capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    outcome = done.stdout.split()
    assert outcome[0] in ("imported", "MemoryError"), done.stdout
    if extra_mib == 0:
        grown_mib, threads = int(outcome[1]), int(outcome[2])
        assert grown_mib < 384 and threads == 1, done.stdout
