import os
import re
import subprocess
import sys
from pathlib import Path

QUICKSTART = Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_runs_end_to_end_on_the_default_rocksdb_location(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path))
    # 10,000 vectors: the fewest that training accepts.
    done = subprocess.run(
        [sys.executable, str(QUICKSTART), "--count", "10000", "--dimension", "16"],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600,
    )
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "upserted 10000 vectors, 10000 items stored" in out
    assert "trained: True, lists: 32" in out
    nearest = re.findall(r"^\s+(item-\d+)\s+distance", out.split("nearest 5 to item-0:")[1], re.M)[:5]
    assert nearest[0] == "item-0" and len(nearest) == 5
    books = out.split("nearest 5 books from 2010 on:")[1].split("get item-0")[0]
    rows = re.findall(r"distance\s+[\d.]+\s+(\w+)\s+year (\d+)", books)
    assert len(rows) == 5 and all(category == "books" and int(year) >= 2010 for category, year in rows)
    assert "get item-0: metadata {'category': 'books', 'year': 1990}, contents b'item number 0'" in out
    assert "after delete: 9998 items stored; item-0 found again: False" in out
    assert re.search(r"deleted index 'quickstart-[0-9a-f]{8}'", out)
    # The stores lived in the default data directory under HOME.
    assert sorted(p.name for p in (tmp_path / ".vorlixdb" / "data").iterdir()) == ["config", "contents", "id", "index", "metadata", "vectors"]


def readme_quickstart():
    """The README's first Python block."""
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    return re.search(r"```python\n(.*?)```", readme, re.S).group(1)


def test_readme_quickstart_runs_again_and_again_with_its_kept_key(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path))
    script = tmp_path / "readme_quickstart.py"
    script.write_text(readme_quickstart())
    outputs = []
    for _ in range(2):
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                              env=env, cwd=tmp_path, timeout=600)
        assert done.returncode == 0, done.stderr
        outputs.append(done.stdout)
    for out in outputs:
        first_hit, item = out.splitlines()[:2]
        assert first_hit.startswith("[{'id': 'doc-0', 'distance': ")
        assert item == "[{'id': 'doc-0', 'metadata': {'year': 2024}, 'contents': b'first document'}]"
    # The second run opened the index of the first with the key the first one kept, readable by
    # its owner alone.
    assert (tmp_path / "docs.key").stat().st_mode & 0o777 == 0o600
