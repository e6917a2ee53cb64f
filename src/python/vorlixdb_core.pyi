# Type information for the vorlixdb_core extension module. The parameter names, their order and
# which of them have defaults match the module's own signatures (checked by
# tests/python/test_package.py); the docstrings of the module say what each call does.
from collections.abc import Sequence
from typing import Any, ClassVar, Required, Self, TypeAlias, TypedDict, overload

import numpy as np
from numpy.typing import NDArray

__version__: str

# The 32-byte index key: bytes, or 32 integers from 0 to 255 in any sequence or array.
_IndexKey: TypeAlias = bytes | bytearray | Sequence[int] | NDArray[np.integer[Any]]

class _QueryHit(TypedDict):
    """One result of EncryptedIndex.query."""

    id: str
    distance: float
    metadata: dict[str, Any]

class _Item(TypedDict, total=False):
    """One item returned by EncryptedIndex.get: "id" and the included fields."""

    id: Required[str]
    vector: list[float]
    contents: bytes
    metadata: dict[str, Any]

class _IndexDescription(TypedDict):
    """The result of EncryptedIndex.index_config."""

    dimension: int
    metric: str
    index_type: str
    n_lists: int
    pq_dim: int
    pq_bits: int
    sq_bits: int

class StoreUnavailableError(ConnectionError, ValueError, RuntimeError):
    """The server of a storage location cannot be reached, or it refused the credentials."""

class StoreFullError(OSError, ValueError, RuntimeError):
    """A storage location ran out of disk space (errno ENOSPC)."""

class DBConfig:
    def __init__(
        self, location: str, table_name: str | None = None, connection_string: str | None = None
    ) -> None: ...

class Logger:
    @staticmethod
    def instance() -> Logger: ...
    def configure(self, level: str, to_file: bool = False, file_path: str | None = None) -> None: ...
    def info(self, message: str) -> None: ...
    def debug(self, message: str) -> None: ...
    def warning(self, message: str) -> None: ...
    def error(self, message: str) -> None: ...
    def critical(self, message: str) -> None: ...

class IndexConfig:
    @property
    def dimension(self) -> int: ...
    @property
    def metric(self) -> str: ...
    @property
    def index_type(self) -> str: ...
    @property
    def n_lists(self) -> int: ...
    def pq_dim(self) -> int: ...
    def pq_bits(self) -> int: ...
    def clone(self) -> Self: ...

class IndexIVFPQ(IndexConfig):
    def __init__(
        self, dimension: int | None = None, pq_dim: int | None = None, pq_bits: int | None = None
    ) -> None: ...
    @property
    def n_lists(self) -> int: ...
    def pq_dim(self) -> int: ...
    def pq_bits(self) -> int: ...

class IndexIVF(IndexConfig):
    def __init__(self, dimension: int | None = None) -> None: ...
    @property
    def n_lists(self) -> int: ...

class IndexIVFFlat(IndexConfig):
    def __init__(self, dimension: int | None = None) -> None: ...
    @property
    def n_lists(self) -> int: ...

class IndexIVFSQ(IndexConfig):
    def __init__(self, dimension: int | None = None, sq_bits: int = 16) -> None: ...
    @property
    def n_lists(self) -> int: ...
    def sq_bits(self) -> int: ...

class GPUConfig:
    def __init__(self, upsert: bool = False, train: bool = False) -> None: ...
    @property
    def upsert(self) -> bool: ...
    @property
    def train(self) -> bool: ...
    @property
    def query(self) -> bool: ...
    @property
    def all(self) -> bool: ...
    @property
    def none(self) -> bool: ...
    def __repr__(self) -> str: ...
    # Only another GPUConfig compares: anything else raises TypeError.
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class Client:
    def __init__(
        self,
        api_key: str,
        index_location: DBConfig,
        config_location: DBConfig,
        items_location: DBConfig,
        cpu_threads: int | None = 0,
        gpu_config: GPUConfig | None = ...,
    ) -> None: ...
    def list_indexes(self) -> list[str]: ...
    def create_index(
        self,
        index_name: str,
        index_key: _IndexKey,
        index_config: IndexConfig | None = None,
        embedding_model: str | None = None,
        metric: str | None = None,
        logger: Logger | None = None,
    ) -> EncryptedIndex: ...
    def load_index(
        self, index_name: str, index_key: _IndexKey, logger: Logger | None = None
    ) -> EncryptedIndex: ...
    def get_cpu_threads(self) -> int: ...
    def is_gpu_enabled(self) -> bool: ...
    def get_gpu_config(self) -> GPUConfig: ...

class EncryptedIndex:
    def is_trained(self) -> bool: ...
    def index_name(self) -> str: ...
    def index_type(self) -> str: ...
    def index_config(self) -> _IndexDescription: ...
    @property
    def n_lists(self) -> int: ...
    @property
    def dimension(self) -> int: ...
    @property
    def metric(self) -> str: ...
    def delete_index(self) -> None: ...
    def get(self, ids: Sequence[str], include: Sequence[str] = ...) -> list[_Item]: ...
    def train(
        self,
        n_lists: int | None = None,
        batch_size: int | None = None,
        max_iters: int | None = None,
        tolerance: float | None = None,
        max_memory: int | None = None,
    ) -> None: ...
    # upsert(items): a list of item dicts; upsert(ids, vectors): ids and a float32 matrix.
    @overload
    def upsert(self, arg1: list[dict[str, Any]], arg2: None = None) -> None: ...
    @overload
    def upsert(
        self, arg1: list[str] | NDArray[np.integer[Any]], arg2: NDArray[np.float32]
    ) -> None: ...
    def delete(self, ids: Sequence[str]) -> None: ...
    def query_numpy(
        self,
        query_vectors: NDArray[np.float32],
        top_k: int = 100,
        n_probes: int = 0,
        greedy: bool = False,
        batch: bool = False,
    ) -> NDArray[np.int64]: ...
    # One query (a flat list of numbers or a text) gives a flat list of results; an array or a
    # list of rows gives a flat list for one row and a list of lists for several.
    @overload
    def query(
        self,
        query_vectors: list[float] | None = None,
        query_contents: str | None = None,
        top_k: int | None = None,
        n_probes: int | None = None,
        filters: dict[str, Any] = ...,
        include: Sequence[str] = ...,
        greedy: bool = False,
    ) -> list[_QueryHit]: ...
    @overload
    def query(
        self,
        query_vectors: NDArray[np.float32] | list[list[float]] | list[NDArray[Any]],
        query_contents: str | None = None,
        top_k: int | None = None,
        n_probes: int | None = None,
        filters: dict[str, Any] = ...,
        include: Sequence[str] = ...,
        greedy: bool = False,
    ) -> list[Any]: ...
    def get_num_vectors(self) -> int: ...
    def list_ids(self) -> list[str]: ...
