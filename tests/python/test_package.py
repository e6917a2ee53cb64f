"""The package as its users meet it: version, docstrings, and the type stub that must agree with
the module's own signatures."""
import ast
import importlib.metadata
import importlib.util
import re
import subprocess
import sys
import types
from pathlib import Path

import pytest

import vorlixdb_core

ROOT = Path(__file__).resolve().parents[2]
STUB_SOURCE = ROOT / "src" / "python" / "vorlixdb_core.pyi"
QUICKSTART = ROOT / "examples" / "quickstart.py"
# The dunder methods the module defines itself, next to the public names.
OWN_DUNDERS = {"__init__", "__eq__", "__repr__"}


# ---- The runtime side: pybind11's signature lines ---------------------------------------------

def split_top_level(text):
    """Splits a parameter list at the commas outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def runtime_signature(func):
    """[(name, has_default)] without self, and the return annotation, from the signature line
    pybind11 puts first in every docstring."""
    line = func.__doc__.split("\n", 1)[0]
    match = re.fullmatch(r"\w+\((.*)\) -> (.+)", line)
    assert match, f"no signature line: {line!r}"
    params = [(p.split(":", 1)[0].split(" = ", 1)[0].strip(), " = " in p) for p in split_top_level(match.group(1))]
    if params and params[0][0] == "self":
        params = params[1:]
    return params, match.group(2)


def public_members(cls):
    """The class's own public names, and the dunder methods it defines (not the slot wrappers
    Python gives a class without a constructor)."""
    return sorted(
        n for n, v in vars(cls).items()
        if not n.startswith("_") or (n in OWN_DUNDERS and not isinstance(v, types.WrapperDescriptorType))
    )


def public_classes():
    return sorted(n for n in dir(vorlixdb_core) if not n.startswith("_") and isinstance(getattr(vorlixdb_core, n), type))


API = [(c, None) for c in public_classes()] + [(c, m) for c in public_classes() for m in public_members(getattr(vorlixdb_core, c))]


# ---- The stub side ------------------------------------------------------------------------------

def stub_classes(tree):
    """{class name: {member name: [(kind, [(param, has_default)])]}} for the public classes; kind is
    "property", "static" or "method" and there is one entry per overload."""
    out = {}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef) or node.name.startswith("_"):
            continue
        members = out.setdefault(node.name, {})
        for item in node.body:
            if isinstance(item, ast.AnnAssign):
                members.setdefault(item.target.id, []).append(("attribute", []))
            if not isinstance(item, ast.FunctionDef):
                continue
            decorators = {d.id for d in item.decorator_list if isinstance(d, ast.Name)}
            kind = "property" if "property" in decorators else "static" if "staticmethod" in decorators else "method"
            args = item.args.args if kind == "static" else item.args.args[1:]
            first_default = len(args) - len(item.args.defaults)
            params = [(a.arg, i >= first_default) for i, a in enumerate(args)]
            members.setdefault(item.name, []).append((kind, params))
    return out


@pytest.fixture(scope="module")
def stub_tree():
    return ast.parse(STUB_SOURCE.read_text())


def test_the_stub_and_py_typed_are_installed_where_type_checkers_look():
    site = Path(vorlixdb_core.__file__).parent
    stubs = site / "vorlixdb_core-stubs"
    assert (stubs / "__init__.pyi").read_text() == STUB_SOURCE.read_text()
    assert (stubs / "py.typed").exists()


def test_every_name_and_parameter_list_of_the_stub_matches_the_module(stub_tree):
    top = {n.name for n in stub_tree.body if isinstance(n, ast.ClassDef) and not n.name.startswith("_")}
    top |= {n.target.id for n in stub_tree.body if isinstance(n, ast.AnnAssign) and n.target.id == "__version__"}
    assert top == set(public_classes()) | {"__version__"}

    problems = []
    for cls_name, members in stub_classes(stub_tree).items():
        cls = getattr(vorlixdb_core, cls_name)
        missing = set(public_members(cls)) - set(members)
        problems += [f"{cls_name}.{m} is not in the stub" for m in sorted(missing)]
        for name, forms in members.items():
            where = f"{cls_name}.{name}"
            if name == "__hash__":
                if cls.__hash__ is not None:
                    problems.append(f"{where}: hashable at runtime")
                continue
            if not hasattr(cls, name):
                problems.append(f"{where}: missing at runtime")
                continue
            if forms[0][0] == "property":
                if not isinstance(vars(cls).get(name), property):
                    problems.append(f"{where}: not a property at runtime")
                continue
            params, returns = runtime_signature(getattr(cls, name))
            if returns == "object":
                problems.append(f"{where}: the module shows its result as object")
            for _, stub_params in forms:
                names = [p for p, _ in stub_params]
                if names != [p for p, _ in params]:
                    problems.append(f"{where}: stub {names} against runtime {[p for p, _ in params]}")
                elif len(forms) == 1 and stub_params != params:
                    problems.append(f"{where}: defaults differ: stub {stub_params}, runtime {params}")
                elif any(d and not rd for (_, d), (_, rd) in zip(stub_params, params)):
                    # An overload may require what the module lets be left out, never the reverse.
                    problems.append(f"{where}: an overload has a default the module lacks")
    assert problems == []


@pytest.mark.parametrize("cls_name,member", API, ids=[f"{c}.{m}" if m else c for c, m in API])
def test_public_names_have_docstrings_with_their_sections(cls_name, member):
    cls = getattr(vorlixdb_core, cls_name)
    if member is None:
        assert cls.__doc__ and cls.__doc__.strip()
        return
    attr = vars(cls)[member]
    if isinstance(attr, property):
        doc = attr.__doc__ or ""
        assert doc.strip() and "\nReturns:\n" in doc, doc
        return
    func = getattr(cls, member)
    params, returns = runtime_signature(func)
    doc = func.__doc__.split("\n", 1)[1].strip()
    assert doc, "no text below the signature line"
    for name, _ in params:
        assert re.search(rf"^Args:\n(?:.*\n)*?    {name} \(", doc, re.M), f"parameter {name} is not described"
    if returns != "None":
        assert "\nReturns:\n" in doc, "no Returns section"


def test_version_is_the_package_version():
    assert vorlixdb_core.__version__ == importlib.metadata.version("vorlixdb-core")


def test_mypy_checks_the_quickstart_against_the_stub(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (test extra)")
    wrong = tmp_path / "wrong_call.py"
    wrong.write_text(
        "import vorlixdb_core as vc\n"
        "store = vc.DBConfig('memory')\n"
        "index = vc.Client('', store, store, store).create_index('i', bytes(range(32)))\n"
        "reveal_type(index)\n"
        "reveal_type(index.query([1.0, 2.0]))\n"
        "index.train(n_lists='many')\n"
    )

    def mypy(*args):
        done = subprocess.run(
            [sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"), *args],
            capture_output=True, text=True, cwd=tmp_path, timeout=300,
        )
        return done.returncode, done.stdout + done.stderr

    # The stub itself is valid under the strictest settings.
    code, out = mypy("--strict", str(STUB_SOURCE))
    assert code == 0, out
    # The installed stub is what mypy uses for the module, including inside untyped functions.
    code, out = mypy("--check-untyped-defs", str(QUICKSTART), str(wrong))
    lines = out.splitlines()
    assert [l for l in lines if "quickstart" in l] == []
    assert 'Revealed type is "vorlixdb_core.EncryptedIndex"' in out, out
    assert 'Revealed type is "list[TypedDict(vorlixdb_core._QueryHit, ' in out, out
    assert re.search(r'Argument "n_lists" to "train" of "EncryptedIndex" has incompatible type "str"', out), out
    assert code == 1


def test_benchmark_gcm_rate():
    """The decryption rate bench/compare_faiss.py prints its floor from: positive for any row of
    at least an IV and a tag, refused below."""
    assert vorlixdb_core._aes_gcm_decrypt_rate(540, seconds=0.01) > 0
    assert vorlixdb_core._aes_gcm_decrypt_rate(28, seconds=0.01) > 0
    with pytest.raises(ValueError, match="row_bytes must be at least 28"):
        vorlixdb_core._aes_gcm_decrypt_rate(27)
