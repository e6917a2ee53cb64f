import pytest


@pytest.mark.parametrize("location", ["redis", "memory", "postgres", "rocksdb", "threadsafememory", "s3"])
def test_known_locations(vc, location):
    vc.DBConfig(location)
    vc.DBConfig(location, "table", "")


@pytest.mark.parametrize("location", ["none", "Redis", "MEMORY", "", "sqlite"])
def test_unknown_locations(vc, location):
    with pytest.raises(ValueError, match="^Unknown DB location: " + location + "$"):
        vc.DBConfig(location)


def test_dbconfig_type_errors(vc):
    for bad in (None, 3):
        with pytest.raises(TypeError):
            vc.DBConfig(bad)


def test_logger_is_one_shared_object(vc, capfd):
    a, b = vc.Logger.instance(), vc.Logger.instance()
    for bad in ("debug", "INFO"):
        with pytest.raises(ValueError, match="^Invalid log level: " + bad + "$"):
            a.configure(bad)
    a.info("hidden at the initial level")
    assert "hidden" not in capfd.readouterr().out
    a.configure("info")
    b.info("shown")
    b.debug("never")
    out = capfd.readouterr().out
    assert "[INFO] shown" in out and "never" not in out
    a.configure("error")


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda vc: vc.IndexIVFPQ(), dict(dimension=0, metric="euclidean", index_type="ivfpq", n_lists=1, pq_dim=0, pq_bits=8)),
        (lambda vc: vc.IndexIVFPQ(64, 8, 4), dict(dimension=64, index_type="ivfpq", pq_dim=8, pq_bits=4)),
        (lambda vc: vc.IndexIVF(32), dict(dimension=32, index_type="ivf", n_lists=1, pq_dim=0, pq_bits=0)),
        (lambda vc: vc.IndexIVFFlat(), dict(dimension=0, index_type="ivfflat", n_lists=1)),
        (lambda vc: vc.IndexIVFSQ(128), dict(dimension=128, index_type="ivfsq", sq_bits=16, pq_dim=0)),
        (lambda vc: vc.IndexIVFSQ(sq_bits=3), dict(sq_bits=3)),
    ],
)
def test_index_config_defaults(vc, make, expected):
    config = make(vc)
    assert isinstance(config, vc.IndexConfig)
    for name, value in expected.items():
        got = getattr(config, name)
        assert (got() if callable(got) else got) == value, name


def test_index_config_clone_and_type_errors(vc):
    source = vc.IndexIVF(64)
    copy = source.clone()
    assert type(copy) is vc.IndexIVF and copy.dimension == 64
    del source
    assert copy.dimension == 64
    assert not hasattr(vc.IndexConfig, "sq_bits")
    for bad, error in ((lambda: vc.IndexIVFSQ(sq_bits=None), TypeError), (lambda: vc.IndexIVF(-1), ValueError),
                       (lambda: vc.IndexIVF(1.5), TypeError)):
        with pytest.raises(error):
            bad()
    with pytest.raises(AttributeError):
        vc.IndexIVF(4).dimension = 5


def test_gpu_config(vc):
    none = vc.GPUConfig()
    assert none.none and not none.all
    both = vc.GPUConfig(upsert=True, train=True)
    assert both.upsert and both.train and not both.query and not both.all
    assert repr(both) == "GPUConfig(upsert=True, train=True, query=False)"
    assert both == vc.GPUConfig(True, True)
    # Another type compares unequal, as Python's own values do (no signature dump).
    assert (both == 0, both != 0, both == "GPUConfig") == (False, True, False)
    with pytest.raises(TypeError):
        hash(both)
