# Type stub of the tarn_native extension module. Keep it in step with the
# module: tarn-python/tests/test_stub.py checks every name, signature,
# constant, docstring and subclassing rule against the built module, and runs
# mypy on typical calls and on calls the module refuses.
#
# The parameter types say what the module's converters take:
# - an int parameter takes any object with __index__ (SupportsIndex);
# - a bool parameter takes True or False (the module also takes a numpy bool
#   scalar, which the stub cannot name without importing numpy);
# - a float parameter takes what the interpreter's float conversion takes
#   (_Float: an int, a float, a numpy scalar, anything with __float__);
# - a dense vector is any sequence but a str whose items convert to float
#   (_DenseIn: a list, a tuple, a range, bytes, a one-dimensional numpy array);
# - a dict parameter takes a dict or a subclass, never another Mapping;
# - a list of names is a list or a tuple of str: the module takes any
#   sequence but refuses a str, which Sequence[str] would let through;
# - dict parameters whose values are free (field values, exact-match
#   filters) keep Any values: dict is invariant, so a tighter value type
#   would refuse a dict built beforehand with mixed values. Where the values
#   are typed, a type variable binds them for such dicts.

from collections.abc import Callable, Sequence
from typing import (Any, Final, Protocol, SupportsFloat, SupportsIndex, TypeAlias, TypeVar, final,
                    overload)

__all__ = [
    "hello",
    "create_and_open",
    "open",
    "create_and_open_status",
    "open_status",
    "destroy",
    "destroy_status",
    "init",
    "get_config",
    "require_module",
    "set_default_jieba_dict_dir",
    "get_default_jieba_dict_dir",
    "load_diskann_plugin",
    "is_diskann_plugin_loaded",
    "is_libaio_available",
    "DISKANN_PLUGIN_OK",
    "DISKANN_PLUGIN_UNSUPPORTED_PLATFORM",
    "DISKANN_PLUGIN_LIBAIO_MISSING",
    "DISKANN_PLUGIN_DLOPEN_FAILED",
    "DataType",
    "MetricType",
    "IndexType",
    "QuantizeType",
    "LogLevel",
    "LogType",
    "InvertIndexParam",
    "FlatIndexParam",
    "HnswIndexParam",
    "IVFIndexParam",
    "HnswQueryParam",
    "IVFQueryParam",
    "FtsIndexParam",
    "FtsQueryParam",
    "DiskAnnIndexParam",
    "DiskAnnQueryParam",
    "VamanaIndexParam",
    "VamanaQueryParam",
    "HnswRabitqIndexParam",
    "HnswRabitqQueryParam",
    "Doc",
    "FieldSchema",
    "VectorSchema",
    "CollectionSchema",
    "CollectionOption",
    "IndexOption",
    "OptimizeOption",
    "AddColumnOption",
    "AlterColumnOption",
    "CollectionStats",
    "StatusCode",
    "Status",
    "StatusWithCollection",
    "StatusWithDocs",
    "StatusWithDoc",
    "StatusWithCount",
    "StatusWithStats",
    "Collection",
    "Fts",
    "Query",
    "VectorQuery",
    "ReRanker",
    "RrfReRanker",
    "WeightedReRanker",
    "CallbackReRanker",
    "DocList",
]

_Float: TypeAlias = SupportsFloat | SupportsIndex

class _DenseIn(Protocol):
    """A dense vector as given: a sequence other than a str of float-convertible items."""
    def __getitem__(self, index: int, /) -> _Float:
        """The item at `index`."""

# A sparse vector as given: a dict of str to weight. Both value types are
# listed because dict is invariant.
_SparseIn: TypeAlias = dict[str, float] | dict[str, int]
_VectorIn: TypeAlias = _DenseIn | _SparseIn
# A stored vector as read back: dense floats, or the weights of a sparse one.
_VectorOut: TypeAlias = list[float] | dict[str, float]
# A JSON value as given: nested values inside lists and dicts are checked by
# the module only.
_JsonIn: TypeAlias = None | bool | int | float | str | list[Any] | dict[str, Any]
_StrList: TypeAlias = list[str] | tuple[str, ...]
_IndexParam: TypeAlias = (InvertIndexParam | FlatIndexParam | HnswIndexParam | IVFIndexParam
                          | FtsIndexParam | DiskAnnIndexParam | VamanaIndexParam
                          | HnswRabitqIndexParam)
_QueryParam: TypeAlias = (HnswQueryParam | IVFQueryParam | FtsQueryParam | DiskAnnQueryParam
                          | VamanaQueryParam | HnswRabitqQueryParam)
_Queries: TypeAlias = Query | Sequence[Query]

_V = TypeVar("_V", bound=_VectorIn)
_W = TypeVar("_W", bound=_Float)
_I = TypeVar("_I", bound=SupportsIndex)

class _Reranker(Protocol):
    """What a multi-query search fuses its results with: an object with a rerank method."""
    def rerank(self, query_results: list[list[Doc]], topn: int, /) -> Sequence[Doc]:
        """The fused documents of the per-query result lists, best first."""

def hello() -> str:
    """Basic health check helper."""
def create_and_open(path: str, schema: CollectionSchema, option: CollectionOption | None = None,
                    durability_mode: str = "always", checkpoint_interval: SupportsIndex = 100,
                    max_wal_ops: SupportsIndex | None = None,
                    max_wal_bytes: SupportsIndex | None = None) -> Collection:
    """Creates the collection directory `path` with `schema` and opens it."""
def open(path: str, option: CollectionOption | None = ..., reload: bool = False,
         durability_mode: str = "always", checkpoint_interval: SupportsIndex = 100,
         max_wal_ops: SupportsIndex | None = None,
         max_wal_bytes: SupportsIndex | None = None) -> Collection:
    """Opens the existing collection at `path`."""
def create_and_open_status(path: str, schema: CollectionSchema,
                           option: CollectionOption | None = None,
                           durability_mode: str = "always",
                           checkpoint_interval: SupportsIndex = 100,
                           max_wal_ops: SupportsIndex | None = None,
                           max_wal_bytes: SupportsIndex | None = None) -> StatusWithCollection:
    """create_and_open, with a failure reported in the status instead of raised."""
def open_status(path: str, option: CollectionOption | None = ..., reload: bool = False,
                durability_mode: str = "always", checkpoint_interval: SupportsIndex = 100,
                max_wal_ops: SupportsIndex | None = None,
                max_wal_bytes: SupportsIndex | None = None) -> StatusWithCollection:
    """open, with a failure reported in the status instead of raised."""
def destroy(path: str) -> None:
    """Removes the collection directory `path` and retires its open handles."""
def destroy_status(path: str) -> Status:
    """destroy, with a failure reported in the status instead of raised."""
def init(**kwargs: _JsonIn) -> None:
    """Sets the module-wide configuration from keyword arguments."""
def get_config() -> dict[str, Any]:
    """Returns the current global configuration as a Python dict."""
def require_module(module_name: str, install_hint: str = "") -> None:
    """Checks that a Python module is importable and raises `ImportError` if not."""
def set_default_jieba_dict_dir(path: str) -> None:
    """Sets the directory that holds the segmenter's word-frequency dictionary."""
def get_default_jieba_dict_dir() -> str | None:
    """Returns the segmenter's dictionary directory, or None for the built-in one."""
def load_diskann_plugin(path: str = "") -> int:
    """Activates the built-in DiskANN runtime and returns DISKANN_PLUGIN_OK."""
def is_diskann_plugin_loaded() -> bool:
    """Returns whether the DiskANN runtime is currently active in this process."""
def is_libaio_available() -> bool:
    """Returns whether the asynchronous-I/O backend required by DiskANN is usable."""

DISKANN_PLUGIN_OK: Final = 0
"""The DiskANN runtime is active."""
DISKANN_PLUGIN_UNSUPPORTED_PLATFORM: Final = -1
"""The platform has no DiskANN runtime (never returned)."""
DISKANN_PLUGIN_LIBAIO_MISSING: Final = -2
"""The asynchronous-I/O library is missing (never returned)."""
DISKANN_PLUGIN_DLOPEN_FAILED: Final = -3
"""A runtime library failed to load (never returned)."""

# ---------------------------------------------------------------------------
# Enumerations: namespaces of int constants (no instances).

@final
class DataType:
    """Python enum-like namespace for core `DataType` numeric constants."""
    UNDEFINED: Final = 0
    """No data type."""
    BINARY: Final = 1
    """Binary field."""
    STRING: Final = 2
    """String field."""
    BOOL: Final = 3
    """Boolean field."""
    INT32: Final = 4
    """Signed 32-bit integer field."""
    INT64: Final = 5
    """Signed 64-bit integer field."""
    UINT32: Final = 6
    """Unsigned 32-bit integer field."""
    UINT64: Final = 7
    """Unsigned 64-bit integer field."""
    FLOAT: Final = 8
    """32-bit float field."""
    DOUBLE: Final = 9
    """64-bit float field."""
    VECTOR_FP16: Final = 22
    """Dense vector of 16-bit floats."""
    VECTOR_FP32: Final = 23
    """Dense vector of 32-bit floats."""
    VECTOR_FP64: Final = 24
    """Dense vector of 64-bit floats."""
    VECTOR_INT8: Final = 26
    """Dense vector of 8-bit integers."""
    SPARSE_VECTOR_FP16: Final = 30
    """Sparse vector with 16-bit float weights."""
    SPARSE_VECTOR_FP32: Final = 31
    """Sparse vector with 32-bit float weights."""
    ARRAY_INT32: Final = 43
    """Array of signed 32-bit integers."""
    ARRAY_INT64: Final = 44
    """Array of signed 64-bit integers."""
    ARRAY_UINT32: Final = 45
    """Array of unsigned 32-bit integers."""
    ARRAY_UINT64: Final = 46
    """Array of unsigned 64-bit integers."""
    ARRAY_FLOAT: Final = 47
    """Array of 32-bit floats."""
    ARRAY_DOUBLE: Final = 48
    """Array of 64-bit floats."""
    ARRAY_STRING: Final = 41
    """Array of strings."""
    ARRAY_BOOL: Final = 42
    """Array of booleans."""

@final
class MetricType:
    """Python enum-like namespace for metric identifiers."""
    UNDEFINED: Final = 0
    """No metric."""
    L2: Final = 1
    """Squared Euclidean distance."""
    IP: Final = 2
    """Inner product."""
    COSINE: Final = 3
    """Cosine similarity."""
    MIPSL2: Final = 4
    """Maximum inner product through an L2 transform."""

@final
class IndexType:
    """Python enum-like namespace for index type identifiers."""
    UNDEFINED: Final = 0
    """No index."""
    HNSW: Final = 1
    """Hierarchical navigable small-world graph."""
    IVF: Final = 2
    """Inverted file of cluster lists."""
    FLAT: Final = 3
    """Exact scan."""
    INVERT: Final = 10
    """Inverted index of scalar field values."""
    HNSW_RABITQ: Final = 4
    """HNSW graph with RaBitQ metadata."""
    DISKANN: Final = 5
    """Disk-resident graph index."""
    VAMANA: Final = 6
    """Vamana graph."""
    FTS: Final = 11
    """Full-text index."""

@final
class QuantizeType:
    """Python enum-like namespace for quantization identifiers."""
    UNDEFINED: Final = 0
    """No quantisation."""
    FP16: Final = 1
    """16-bit floats."""
    INT8: Final = 2
    """8-bit integers with a scale."""
    INT4: Final = 3
    """4-bit integers with a scale."""
    RABITQ: Final = 4
    """RaBitQ codes."""

@final
class LogLevel:
    """Python enum-like namespace for logging severity levels."""
    DEBUG: Final = 0
    """Debugging detail."""
    INFO: Final = 1
    """Information."""
    WARN: Final = 2
    """Warnings (the same level as WARNING)."""
    WARNING: Final = 2
    """Warnings (the same level as WARN)."""
    ERROR: Final = 3
    """Errors."""
    FATAL: Final = 4
    """Fatal errors."""

@final
class LogType:
    """Python enum-like namespace for log output destinations."""
    CONSOLE: Final = 0
    """Standard error."""
    FILE: Final = 1
    """A log file."""

# ---------------------------------------------------------------------------
# Index parameters (given to a schema column or to Collection.create_index).

@final
class InvertIndexParam:
    """Parameters of an inverted index on a scalar field."""
    def __new__(cls, enable_range_optimization: bool = False,
                enable_extended_wildcard: bool = False) -> InvertIndexParam:
        """Parameters of an inverted index on a scalar field."""
    @property
    def type(self) -> int:
        """IndexType.INVERT."""
    @property
    def enable_range_optimization(self) -> bool:
        """Whether range conditions are optimised."""
    @property
    def enable_extended_wildcard(self) -> bool:
        """Whether extended wildcards are enabled."""

@final
class FlatIndexParam:
    """Parameters of an exact-scan index."""
    def __new__(cls, metric_type: SupportsIndex = 2,
                quantize_type: SupportsIndex = 0) -> FlatIndexParam:
        """Parameters of an exact-scan index."""
    @property
    def type(self) -> int:
        """IndexType.FLAT."""
    @property
    def metric_type(self) -> int:
        """The MetricType number."""
    @property
    def quantize_type(self) -> int:
        """The QuantizeType number."""

@final
class HnswIndexParam:
    """Parameters of an HNSW graph index."""
    def __new__(cls, metric_type: SupportsIndex = 2, m: SupportsIndex = 50,
                ef_construction: SupportsIndex = 500, quantize_type: SupportsIndex = 0,
                use_contiguous_memory: bool = False) -> HnswIndexParam:
        """Parameters of an HNSW graph index."""
    @property
    def type(self) -> int:
        """IndexType.HNSW."""
    @property
    def metric_type(self) -> int:
        """The MetricType number."""
    @property
    def m(self) -> int:
        """Neighbours per node."""
    @property
    def ef_construction(self) -> int:
        """Candidate list size while building."""
    @property
    def quantize_type(self) -> int:
        """The QuantizeType number."""
    @property
    def use_contiguous_memory(self) -> bool:
        """Whether the graph is asked to use one contiguous block."""

@final
class IVFIndexParam:
    """Parameters of an inverted-file index."""
    def __new__(cls, metric_type: SupportsIndex = 2, n_list: SupportsIndex = 10,
                n_iters: SupportsIndex = 10, use_soar: bool = False,
                quantize_type: SupportsIndex = 0) -> IVFIndexParam:
        """Parameters of an inverted-file index."""
    @property
    def type(self) -> int:
        """IndexType.IVF."""
    @property
    def metric_type(self) -> int:
        """The MetricType number."""
    @property
    def n_list(self) -> int:
        """Number of clusters."""
    @property
    def n_iters(self) -> int:
        """Clustering iterations."""
    @property
    def use_soar(self) -> bool:
        """Whether vectors are also assigned to a second cluster."""
    @property
    def quantize_type(self) -> int:
        """The QuantizeType number."""

@final
class HnswQueryParam:
    """Query parameters of the HNSW graph road."""
    def __new__(cls, ef: SupportsIndex = 300, radius: _Float = 0.0, is_linear: bool = False,
                is_using_refiner: bool = False,
                extra_params: dict[str, _I] | None = None) -> HnswQueryParam:
        """Query parameters of the HNSW graph road."""
    @property
    def ef(self) -> int:
        """Candidate list size while searching."""
    @property
    def prefetch_offset(self) -> int:
        """The "prefetch_offset" extra parameter, or its default."""
    @property
    def prefetch_lines(self) -> int:
        """The "prefetch_lines" extra parameter, or its default."""

@final
class IVFQueryParam:
    """Query parameters of the inverted-file road."""
    # The stored text signature names only nprobe; the constructor takes all four.
    def __new__(cls, nprobe: SupportsIndex = 10, is_using_refiner: bool = False,
                radius: _Float = 0.0, is_linear: bool = False) -> IVFQueryParam:
        """Query parameters of the inverted-file road."""
    @property
    def nprobe(self) -> int:
        """Clusters searched."""

@final
class FtsIndexParam:
    """Full-text index parameters (tokenizer/analyzer selection + token filters)."""
    def __new__(cls, tokenizer_name: str = "standard", filters: _StrList | None = ...,
                extra_params: str = "") -> FtsIndexParam:
        """Full-text index parameters (tokenizer/analyzer selection + token filters)."""
    @property
    def type(self) -> int:
        """IndexType.FTS."""
    @property
    def tokenizer_name(self) -> str:
        """The tokenizer's name."""
    @property
    def filters(self) -> list[str]:
        """The token filters, in order."""
    @property
    def extra_params(self) -> str:
        """Extra parameters as text."""

@final
class FtsQueryParam:
    """Full-text query parameters (default boolean operator for bare terms)."""
    def __new__(cls, default_operator: str = "") -> FtsQueryParam:
        """Full-text query parameters (default boolean operator for bare terms)."""
    @property
    def default_operator(self) -> str:
        """The operator joining bare terms."""

@final
class DiskAnnIndexParam:
    """Parameters of a disk-resident graph index with a product-quantised layout."""
    def __new__(cls, metric_type: SupportsIndex = 2, max_degree: SupportsIndex = 100,
                list_size: SupportsIndex = 50, pq_chunk_num: SupportsIndex = 0,
                quantize_type: SupportsIndex = 0) -> DiskAnnIndexParam:
        """Parameters of a disk-resident graph index with a product-quantised layout."""
    @property
    def type(self) -> int:
        """IndexType.DISKANN."""
    @property
    def metric_type(self) -> int:
        """The MetricType number."""
    @property
    def max_degree(self) -> int:
        """Most neighbours per node."""
    @property
    def list_size(self) -> int:
        """Candidate list size while building."""
    @property
    def pq_chunk_num(self) -> int:
        """Product-quantisation chunks (0: the default)."""
    @property
    def quantize_type(self) -> int:
        """The QuantizeType number."""

@final
class DiskAnnQueryParam:
    """DiskANN runtime query parameters (beam-search candidate list size)."""
    def __new__(cls, list_size: SupportsIndex = 300) -> DiskAnnQueryParam:
        """DiskANN runtime query parameters (beam-search candidate list size)."""
    @property
    def list_size(self) -> int:
        """Candidate list size while searching."""

@final
class VamanaIndexParam:
    """Vamana graph index parameters, searched by the HNSW-style graph traversal."""
    def __new__(cls, metric_type: SupportsIndex = 2, max_degree: SupportsIndex = 64,
                search_list_size: SupportsIndex = 100, alpha: _Float = 1.2,
                saturate_graph: bool = False, use_contiguous_memory: bool = False,
                use_id_map: bool = False, quantize_type: SupportsIndex = 0) -> VamanaIndexParam:
        """Vamana graph index parameters, searched by the HNSW-style graph traversal."""
    @property
    def type(self) -> int:
        """IndexType.VAMANA."""
    @property
    def metric_type(self) -> int:
        """The MetricType number."""
    @property
    def max_degree(self) -> int:
        """Most neighbours per node."""
    @property
    def search_list_size(self) -> int:
        """Candidate list size while building."""
    @property
    def alpha(self) -> float:
        """Pruning factor."""
    @property
    def saturate_graph(self) -> bool:
        """Whether neighbour lists are filled up to max_degree."""
    @property
    def use_contiguous_memory(self) -> bool:
        """Whether the graph is asked to use one contiguous block."""
    @property
    def use_id_map(self) -> bool:
        """Whether an id map is kept."""
    @property
    def quantize_type(self) -> int:
        """The QuantizeType number."""

@final
class VamanaQueryParam:
    """Vamana runtime query parameters (graph traversal breadth + radius)."""
    def __new__(cls, ef_search: SupportsIndex = 200, radius: _Float = 0.0,
                is_linear: bool = False, is_using_refiner: bool = False,
                extra_params: dict[str, _I] | None = None) -> VamanaQueryParam:
        """Vamana runtime query parameters (graph traversal breadth + radius)."""
    @property
    def ef_search(self) -> int:
        """Candidate list size while searching."""

@final
class HnswRabitqIndexParam:
    """HNSW index with RaBitQ quantization (quantization stored as metadata)."""
    def __new__(cls, metric_type: SupportsIndex = 2, total_bits: SupportsIndex = 7,
                num_clusters: SupportsIndex = 16, m: SupportsIndex = 50,
                ef_construction: SupportsIndex = 500,
                sample_count: SupportsIndex = 0) -> HnswRabitqIndexParam:
        """HNSW index with RaBitQ quantization (quantization stored as metadata)."""
    @property
    def type(self) -> int:
        """IndexType.HNSW_RABITQ."""
    @property
    def metric_type(self) -> int:
        """The MetricType number."""
    @property
    def total_bits(self) -> int:
        """Bits per quantised dimension."""
    @property
    def num_clusters(self) -> int:
        """Clusters of the quantiser."""
    @property
    def m(self) -> int:
        """Neighbours per node."""
    @property
    def ef_construction(self) -> int:
        """Candidate list size while building."""
    @property
    def sample_count(self) -> int:
        """Training sample size (0: every vector)."""
    @property
    def quantize_type(self) -> int:
        """QuantizeType.RABITQ."""

@final
class HnswRabitqQueryParam:
    """HNSW + RaBitQ runtime query parameters (graph traversal breadth + radius)."""
    def __new__(cls, ef: SupportsIndex = 300, radius: _Float = 0.0, is_linear: bool = False,
                is_using_refiner: bool = False) -> HnswRabitqQueryParam:
        """HNSW + RaBitQ runtime query parameters (graph traversal breadth + radius)."""
    @property
    def ef(self) -> int:
        """Candidate list size while searching."""

# ---------------------------------------------------------------------------
# Documents and schemas.

@final
class Doc:
    """Python-facing document object."""
    @overload
    def __new__(cls, id: str, score: _Float | None = None,
                vectors: dict[str, _VectorIn] | None = None,
                fields: dict[str, Any] | None = None) -> Doc:
        """A document: its id, score, vectors by name and JSON field values by name."""
    @overload
    def __new__(cls, id: str, score: _Float | None = None, vectors: dict[str, _V] | None = None,
                fields: dict[str, Any] | None = None) -> Doc:
        """The same, for vectors in a dict built beforehand, whose value type binds _V."""
    @property
    def id(self) -> str:
        """The document's id."""
    @property
    def score(self) -> float | None:
        """The query score, or None."""
    @property
    def fields(self) -> dict[str, Any]:
        """A new dict of the field values by name."""
    @property
    def vectors(self) -> dict[str, _VectorOut]:
        """A new dict of the vectors by name."""
    def has_field(self, name: str) -> bool:
        """Whether the document has the field `name`."""
    def has_vector(self, name: str) -> bool:
        """Whether the document has the vector `name`."""
    def field(self, name: str) -> Any:
        """The value of the field `name`, or None."""
    def vector(self, name: str) -> _VectorOut | None:
        """The vector `name`, or None."""
    def field_names(self) -> list[str]:
        """The field names."""
    def vector_names(self) -> list[str]:
        """The vector names."""

DocList = list[Doc]
"""A list of Doc."""

@final
class FieldSchema:
    """Python-facing scalar field schema."""
    def __new__(cls, name: str, data_type: SupportsIndex, nullable: bool = False,
                index_param: _IndexParam | None = None) -> FieldSchema:
        """A scalar field: its name, DataType number, nullability and index."""
    @property
    def name(self) -> str:
        """The field's name."""
    @property
    def data_type(self) -> int:
        """The DataType number."""
    @property
    def nullable(self) -> bool:
        """Whether documents may lack the field."""
    @property
    def index_param(self) -> dict[str, Any] | None:
        """The index parameter object, or None."""

@final
class VectorSchema:
    """Python-facing vector field schema."""
    def __new__(cls, name: str, data_type: SupportsIndex, dimension: SupportsIndex = 0,
                index_param: _IndexParam | None = None) -> VectorSchema:
        """A vector column: its name, DataType number, dimension (0: unchecked) and index."""
    @property
    def name(self) -> str:
        """The vector's name."""
    @property
    def data_type(self) -> int:
        """The DataType number."""
    @property
    def dimension(self) -> int:
        """The dimension (0: lengths are not checked)."""
    @property
    def index_param(self) -> dict[str, Any] | None:
        """The index parameter object, or None."""

@final
class CollectionSchema:
    """Python-facing collection schema."""
    def __new__(cls, name: str, fields: FieldSchema | list[FieldSchema] | None = None,
                vectors: VectorSchema | list[VectorSchema] | None = None) -> CollectionSchema:
        """A collection's name with its fields and vectors."""
    @property
    def name(self) -> str:
        """The collection's name."""
    @property
    def fields(self) -> list[FieldSchema]:
        """The fields, in order."""
    @property
    def vectors(self) -> list[VectorSchema]:
        """The vectors, in order."""
    def field(self, name: str) -> FieldSchema | None:
        """The field `name`, or None."""
    def vector(self, name: str) -> VectorSchema | None:
        """The vector `name`, or None."""

# ---------------------------------------------------------------------------
# Options and statistics.

@final
class CollectionOption:
    """Options of an open."""
    def __new__(cls, read_only: bool = False, enable_mmap: bool = True,
                index_cache_size: SupportsIndex = 0, max_doc_id: SupportsIndex = 0,
                segment_num: SupportsIndex = 0, latency_mode: bool = False) -> CollectionOption:
        """Options of an open."""
    @property
    def read_only(self) -> bool:
        """Whether the handle refuses writes."""
    @property
    def enable_mmap(self) -> bool:
        """Whether index files may be memory-mapped."""
    @property
    def segment_num(self) -> int:
        """Documents-file segments a checkpoint writes (0: the default)."""

@final
class IndexOption:
    """Options of an index build."""
    def __new__(cls, concurrency: SupportsIndex = 0) -> IndexOption:
        """Options of an index build."""
    @property
    def concurrency(self) -> int:
        """Build threads (0: the default)."""

@final
class OptimizeOption:
    """Steps of Collection.optimize."""
    def __new__(cls, concurrency: SupportsIndex = 0, compact_docs: bool = False,
                sort_by_id: bool = False, prune_orphan_columns: bool = False,
                rebuild_ann_metadata: bool = True, checkpoint: bool = True) -> OptimizeOption:
        """Steps of Collection.optimize."""
    @property
    def concurrency(self) -> int:
        """Threads (0: the default)."""
    @property
    def compact_docs(self) -> bool:
        """Whether documents are compacted."""
    @property
    def sort_by_id(self) -> bool:
        """Whether documents are sorted by id."""
    @property
    def prune_orphan_columns(self) -> bool:
        """Whether values of columns outside the schema are removed."""
    @property
    def rebuild_ann_metadata(self) -> bool:
        """Whether the vector index metadata is rebuilt."""
    @property
    def checkpoint(self) -> bool:
        """Whether a checkpoint follows."""

@final
class AddColumnOption:
    """Options of Collection.add_column."""
    def __new__(cls, concurrency: SupportsIndex = 0) -> AddColumnOption:
        """Options of Collection.add_column."""
    @property
    def concurrency(self) -> int:
        """Threads (0: the default)."""

@final
class AlterColumnOption:
    """Options of Collection.alter_column."""
    def __new__(cls, concurrency: SupportsIndex = 0) -> AlterColumnOption:
        """Options of Collection.alter_column."""
    @property
    def concurrency(self) -> int:
        """Threads (0: the default)."""

@final
class CollectionStats:
    """Python-facing snapshot of collection runtime statistics."""
    def __new__(cls) -> CollectionStats:
        """An empty snapshot."""
    @property
    def collection_name(self) -> str:
        """The collection's name."""
    @property
    def doc_count(self) -> int:
        """Documents held."""
    @property
    def read_only(self) -> bool:
        """Whether the handle is read-only."""
    @property
    def wal_active_seq(self) -> int:
        """Number of the active log segment."""
    @property
    def wal_checkpoint_seq(self) -> int:
        """Number of the last checkpointed log segment."""
    @property
    def wal_ops_since_checkpoint(self) -> int:
        """Write calls since the last checkpoint."""
    @property
    def wal_bytes_since_checkpoint(self) -> int:
        """Log bytes since the last checkpoint."""
    @property
    def indexed_field_count(self) -> int:
        """Scalar fields with an inverted index."""
    @property
    def ivf_index_count(self) -> int:
        """Vector columns with IVF lists."""
    @property
    def hnsw_index_count(self) -> int:
        """Vector columns with a graph."""
    @property
    def ivf_centroid_count(self) -> int:
        """IVF centroids over all columns."""
    @property
    def ivf_posting_count(self) -> int:
        """IVF list entries over all columns."""
    @property
    def hnsw_graph_node_count(self) -> int:
        """Graph nodes over all columns."""
    @property
    def hnsw_graph_edge_count(self) -> int:
        """Graph edges over all columns."""
    @property
    def query_count(self) -> int:
        """Queries answered."""
    @property
    def fts_query_count(self) -> int:
        """Full-text queries answered."""
    @property
    def ann_hnsw_query_count(self) -> int:
        """Queries answered on the graph road."""
    @property
    def ann_ivf_query_count(self) -> int:
        """Queries answered on the IVF road."""
    @property
    def ann_linear_query_count(self) -> int:
        """Queries answered by a linear scan."""
    @property
    def ann_queries_with_filter_count(self) -> int:
        """Vector queries with a filter."""
    @property
    def ann_queries_with_radius_count(self) -> int:
        """Vector queries with a radius."""
    @property
    def ann_queries_with_refiner_count(self) -> int:
        """Vector queries with the refiner."""
    @property
    def ann_prefetch_query_count(self) -> int:
        """Vector queries with prefetch parameters."""
    @property
    def ann_candidates_scanned_total(self) -> int:
        """Candidates scored by vector queries."""
    @property
    def ann_candidates_scanned_max(self) -> int:
        """Most candidates scored by one vector query."""
    @property
    def ann_recent_window_size(self) -> int:
        """Queries in the recent-candidates window."""
    @property
    def ann_recent_candidates_avg(self) -> int:
        """Mean candidates per query over the window."""
    @property
    def ann_recent_candidates_max(self) -> int:
        """Most candidates of one query in the window."""
    @property
    def ann_hnsw_recent_candidates_avg(self) -> int:
        """Mean candidates per graph query over the window."""
    @property
    def ann_hnsw_recent_candidates_max(self) -> int:
        """Most candidates of one graph query in the window."""
    @property
    def ann_ivf_recent_candidates_avg(self) -> int:
        """Mean candidates per IVF query over the window."""
    @property
    def ann_ivf_recent_candidates_max(self) -> int:
        """Most candidates of one IVF query in the window."""
    @property
    def ann_linear_recent_candidates_avg(self) -> int:
        """Mean candidates per linear query over the window."""
    @property
    def ann_linear_recent_candidates_max(self) -> int:
        """Most candidates of one linear query in the window."""
    @property
    def diskann_index_count(self) -> int:
        """Vector columns with a DiskANN file."""
    @property
    def ann_diskann_query_count(self) -> int:
        """Queries answered on the DiskANN road."""
    @property
    def ann_diskann_recent_candidates_avg(self) -> int:
        """Mean candidates per DiskANN query over the window."""
    @property
    def ann_diskann_recent_candidates_max(self) -> int:
        """Most candidates of one DiskANN query in the window."""

# ---------------------------------------------------------------------------
# Status results of the *_status forms.

@final
class StatusCode:
    """Namespace of the status code numbers."""
    OK: Final = 0
    """Success."""
    NOT_FOUND: Final = 1
    """Something named does not exist."""
    ALREADY_EXISTS: Final = 2
    """Something to create exists."""
    INVALID_ARGUMENT: Final = 3
    """An argument was refused."""
    PERMISSION_DENIED: Final = 4
    """The system refused access."""
    FAILED_PRECONDITION: Final = 5
    """The state does not allow the operation."""
    RESOURCE_EXHAUSTED: Final = 6
    """A limit was reached."""
    UNAVAILABLE: Final = 7
    """A resource is unavailable."""
    INTERNAL_ERROR: Final = 8
    """Any other failure (the same code as INTERNAL)."""
    INTERNAL: Final = 8
    """Any other failure (the same code as INTERNAL_ERROR)."""
    NOT_SUPPORTED: Final = 9
    """The operation is not supported."""
    UNKNOWN: Final = 10
    """Unknown failure."""

@final
class Status:
    """The outcome of an operation: a code and a message."""
    def __new__(cls, code: SupportsIndex = ..., message: str = "") -> Status:
        """A status with a signed 32-bit code and a message."""
    @property
    def code(self) -> int:
        """The StatusCode number."""
    @property
    def message(self) -> str:
        """The message ("" on success)."""
    def ok(self) -> bool:
        """Whether the code is StatusCode.OK."""

@final
class StatusWithCollection:
    """A status with the collection opened, or None."""
    @property
    def status(self) -> Status:
        """The status."""
    @property
    def collection(self) -> Collection | None:
        """The collection, or None after a failure."""

@final
class StatusWithDocs:
    """A status with documents."""
    @property
    def status(self) -> Status:
        """The status."""
    @property
    def docs(self) -> list[Doc]:
        """A new list of the documents (empty after a failure)."""

@final
class StatusWithDoc:
    """A status with a document, or None."""
    @property
    def status(self) -> Status:
        """The status."""
    @property
    def doc(self) -> Doc | None:
        """The document, or None."""

@final
class StatusWithCount:
    """A status with a count."""
    @property
    def status(self) -> Status:
        """The status."""
    @property
    def count(self) -> int:
        """The count (0 after a failure)."""

@final
class StatusWithStats:
    """A status with statistics, or None."""
    @property
    def status(self) -> Status:
        """The status."""
    @property
    def stats(self) -> CollectionStats | None:
        """The statistics, or None after a failure."""

# ---------------------------------------------------------------------------
# The collection handle (made by open and create_and_open only).

@final
class Collection:
    """Python-facing collection handle."""
    def insert(self, docs: Sequence[Doc]) -> Status:
        """Logs and adds the documents."""
    def insert_status(self, docs: Sequence[Doc]) -> Status:
        """insert, by its status form."""
    def upsert(self, docs: Sequence[Doc]) -> Status:
        """Logs the documents and adds or replaces each by id."""
    def upsert_status(self, docs: Sequence[Doc]) -> Status:
        """upsert, by its status form."""
    def update(self, docs: Sequence[Doc]) -> Status:
        """Logs the documents and changes the existing ones by id."""
    def update_status(self, docs: Sequence[Doc]) -> Status:
        """update, by its status form."""
    def delete(self, ids: _StrList) -> Status:
        """Logs and removes the documents of the ids."""
    def delete_status(self, ids: _StrList) -> Status:
        """delete, by its status form."""
    def flush(self) -> None:
        """Checkpoints the collection."""
    def flush_status(self) -> Status:
        """flush, with a failure reported in the status instead of raised."""
    def get(self, id: str) -> Doc | None:
        """The document `id`, or None."""
    def get_status(self, id: str) -> StatusWithDoc:
        """get, with a missing document or failure reported in the status."""
    def set_index_option(self, option: IndexOption) -> None:
        """Sets the default options of later index builds through this handle."""
    def set_index_option_status(self, option: IndexOption) -> Status:
        """set_index_option, with a failure reported in the status instead of raised."""
    def create_index(self, field_name: str, index_param: _IndexParam,
                     option: IndexOption | None = ...) -> None:
        """Creates (persists) an index on a target field/vector column."""
    def create_index_status(self, field_name: str, index_param: _IndexParam,
                            option: IndexOption | None = ...) -> Status:
        """create_index, with a failure reported in the status instead of raised."""
    def optimize(self, option: OptimizeOption) -> None:
        """Runs the maintenance steps the option selects."""
    def optimize_status(self, option: OptimizeOption) -> Status:
        """optimize, with a failure reported in the status instead of raised."""
    def add_column(self, field_schema: FieldSchema | VectorSchema, expression: str = "",
                   option: AddColumnOption | None = ...) -> None:
        """Adds a column, backfilled from `expression` when given."""
    def add_column_status(self, field_schema: FieldSchema | VectorSchema, expression: str = "",
                          option: AddColumnOption | None = ...) -> Status:
        """add_column, with a failure reported in the status instead of raised."""
    def alter_column(self, old_name: str, new_name: str | None = None,
                     field_schema: FieldSchema | VectorSchema | None = None,
                     option: AlterColumnOption | None = ...) -> None:
        """Renames a column or changes its schema."""
    def alter_column_status(self, old_name: str, new_name: str | None = None,
                            field_schema: FieldSchema | VectorSchema | None = None,
                            option: AlterColumnOption | None = ...) -> Status:
        """alter_column, with a failure reported in the status instead of raised."""
    def count(self) -> int:
        """The number of documents."""
    def count_status(self) -> StatusWithCount:
        """count, with a failure reported in the status instead of raised."""
    @property
    def path(self) -> str:
        """The path the collection was opened with."""
    @property
    def option(self) -> CollectionOption:
        """The options of the open."""
    @property
    def schema(self) -> CollectionSchema:
        """The current schema."""
    @property
    def stats(self) -> CollectionStats:
        """A statistics snapshot."""
    def collect_stats(self) -> CollectionStats:
        """A statistics snapshot."""
    def stats_status(self) -> StatusWithStats:
        """collect_stats, with a failure reported in the status instead of raised."""
    def query(self, queries: _Queries | None = None, *, vectors: _Queries | None = None,
              topk: SupportsIndex = 10, filter: str | None = None, include_vector: bool = False,
              output_fields: _StrList | None = None,
              reranker: _Reranker | None = None) -> list[Doc]:
        """Vector similarity search with optional filtering and re-ranking."""
    def query_status(self, queries: _Queries | None = None, *,
                     vectors: _Queries | None = None, topk: SupportsIndex = 10,
                     filter: str | None = None, include_vector: bool = False,
                     output_fields: _StrList | None = None,
                     reranker: _Reranker | None = None) -> StatusWithDocs:
        """query, with a failure reported in the status instead of raised."""
    def GroupByQuery(self, queries: _Queries | None = None, *, vectors: _Queries | None = None,
                     group_field: str, group_topk: SupportsIndex = 3,
                     max_groups: SupportsIndex = 0, filter: str | None = None,
                     include_vector: bool = False,
                     output_fields: _StrList | None = None) -> dict[str, list[Doc]]:
        """The first query's best documents grouped by the value of `group_field`."""
    def fetch(self, ids: _StrList, *, output_fields: _StrList | None = None,
              include_vector: bool = True) -> dict[str, Doc]:
        """Retrieves documents by id, returning an id → `Doc` mapping."""
    def delete_by_filter(self, filter: str) -> None:
        """Logs and removes the documents the filter admits."""
    def delete_by_filter_status(self, filter: str) -> StatusWithCount:
        """delete_by_filter, with the count removed or the failure in the status."""
    def drop_index(self, field_name: str) -> None:
        """Drops the index of a column."""
    def drop_index_status(self, field_name: str) -> Status:
        """drop_index, with a failure reported in the status instead of raised."""
    def drop_column(self, field_name: str) -> None:
        """Drops a column and its values."""
    def drop_column_status(self, field_name: str) -> Status:
        """drop_column, with a failure reported in the status instead of raised."""
    def destroy(self) -> None:
        """Removes the collection's directory."""
    def destroy_status(self) -> Status:
        """destroy, with a failure reported in the status instead of raised."""

# ---------------------------------------------------------------------------
# Queries.

@final
class Fts:
    """Python-facing FTS placeholder query options."""
    def __new__(cls, query_string: str | None = None, match_string: str | None = None) -> Fts:
        """A full-text query: query syntax or plain match text, not both."""
    @property
    def query_string(self) -> str | None:
        """The query in query syntax, or None."""
    @property
    def match_string(self) -> str | None:
        """The plain match text, or None."""

class Query:
    """Python-facing single-query object."""
    def __new__(cls, field_name: str, id: str | None = None, vector: _DenseIn | None = None,
                sparse_vector: dict[str, _W] | None = None, param: _QueryParam | None = None,
                fts: Fts | None = None, filter: dict[str, Any] | None = None,
                filter_expr: str | None = None) -> Query:
        """A query of one column: by a document's id, a dense or sparse vector, or text."""
    @property
    def field_name(self) -> str:
        """The column queried."""
    @property
    def id(self) -> str | None:
        """The id of the document whose vector is the query, or None."""
    @property
    def vector(self) -> list[float] | None:
        """The dense query vector, or None."""
    @property
    def sparse_vector(self) -> dict[str, float] | None:
        """The sparse query vector, or None."""
    @property
    def filter_expr(self) -> str | None:
        """The filter text, or None."""
    def has_id(self) -> bool:
        """Whether the query has an id."""
    def has_vector(self) -> bool:
        """Whether the query has a non-empty dense or sparse vector."""
    def has_fts(self) -> bool:
        """Whether the query has full-text options."""
    def _validate(self) -> None:
        """Raises ValueError when the query's parts do not fit together."""

@final
class VectorQuery(Query):
    """Backward-compatible alias class for query usage (deprecated: use Query)."""
    def __new__(cls, field_name: str, id: str | None = None,
                vector: _DenseIn | None = None) -> VectorQuery:
        """A query by id or dense vector; warns DeprecationWarning."""

# ---------------------------------------------------------------------------
# Rerankers of multi-vector queries.

class ReRanker:
    """Abstract base so user code can `isinstance`-check and subclass rerankers."""
    def __new__(cls) -> ReRanker:
        """A reranker with no behaviour of its own."""

@final
class RrfReRanker(ReRanker):
    """Reciprocal Rank Fusion reranker."""
    def __new__(cls, rank_constant: SupportsIndex = 60) -> RrfReRanker:
        """Reciprocal Rank Fusion with the given rank constant."""
    @property
    def rank_constant(self) -> int:
        """The rank constant."""
    def rerank(self, query_results: Sequence[Sequence[Doc]], topn: SupportsIndex = 10, *,
               fields: object = None) -> list[Doc]:
        """The first `topn` documents by fused reciprocal rank."""

@final
class WeightedReRanker(ReRanker):
    """Weighted-sum reranker over per-sub-query min-max normalized scores."""
    def __new__(cls, weights: _DenseIn) -> WeightedReRanker:
        """A weighted sum with one weight per sub-query (1.0 beyond the last)."""
    @property
    def weights(self) -> list[float]:
        """The weights."""
    def rerank(self, query_results: Sequence[Sequence[Doc]], topn: SupportsIndex = 10, *,
               fields: object = None) -> list[Doc]:
        """The first `topn` documents by weighted normalised score."""

@final
class CallbackReRanker(ReRanker):
    """Reranker that delegates fusion to a user-supplied Python callable."""
    def __new__(cls, callback: Callable[[list[list[Doc]], Any, int], Any]) -> CallbackReRanker:
        """A reranker calling callback(query_results, fields, topn)."""
    def rerank(self, query_results: Sequence[Sequence[Doc]], topn: SupportsIndex = 10, *,
               fields: object = None) -> Any:
        """What the callback returns for these arguments."""
