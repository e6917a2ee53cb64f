// The docstrings of the vorlixdb_core module, one constant per class, method and property, in
// the order the classes are registered. Each is a summary line, then Args, Returns and Raises
// sections; pybind11 puts the generated signature line above it. vorlixdb_core.pyi repeats the
// signatures for type checkers and tests/python/test_package.py keeps the two in step.
//
// Every method refuses a call whose arguments do not fit its parameters (a misspelt keyword, too
// many arguments, a missing one) with TypeError in Python's words
// ("train() got an unexpected keyword argument 'nlist'"), an argument of the wrong type with
// TypeError naming it, and one of the right type out of range with ValueError naming it and its
// bound; the Raises sections list the rest.
#pragma once

namespace vorlix::python::doc {

// ---- DBConfig -----------------------------------------------------------------------------------
inline constexpr const char* kDBConfig =
    R"doc(Where one store of a client lives: a location, an optional table name and an optional connection string.)doc";

// Location names are exact and lower case, so "RocksDB" gets the ValueError. Connection strings go
// unchecked until a Client opens the store, where kClientInit lists StoreUnavailableError and
// RuntimeError.
inline constexpr const char* kDBConfigInit = R"doc(Describe one storage location.

Nothing but the location name is checked here; the store checks its connection string when a
Client is built on it.

Args:
    location (str): "memory", "threadsafememory", "rocksdb", "postgres", "redis" or "s3" (exact,
        lower case).
    table_name (str | None): the table (postgres) or hash (redis) that holds the data (default
        None: the store's default).
    connection_string (str | None): the data directory (rocksdb), a libpq connection string
        (postgres), comma-separated "key:value" pairs (redis) or an "s3://BUCKET?..." URL (s3)
        (default None: the store's default).

Raises:
    ValueError: "Unknown DB location: " followed by the location, for any other name.)doc";

// ---- Logger -------------------------------------------------------------------------------------
inline constexpr const char* kLogger =
    R"doc(The process-wide logger of the module; obtain it with Logger.instance().)doc";

// Describes a shared singleton. A level set through one reference changes what every index logging
// through the default logger writes, unless create_index or load_index got its own logger.
inline constexpr const char* kLoggerInstance = R"doc(Return the process-wide logger.

Every call returns the same logger, so settings made through one reference hold for all. It
starts at level "error" on the console. Every index logs through it unless another logger is
passed as `logger` to Client.create_index or Client.load_index.

Returns:
    Logger: the logger (never a copy).)doc";

// Only four level names are accepted, so "debug" fails here even though kLoggerDebug still accepts
// calls and drops them. A file that fails to open is not raised; the logger falls back to the
// console.
inline constexpr const char* kLoggerConfigure = R"doc(Configure the logger instance.

Args:
    level (str): "info", "warning", "error" or "critical"; lines below it are dropped.
    to_file (bool): write to a file instead of the console (default False). A file that cannot
        be opened leaves the logger on the console and prints a line to standard error.
    file_path (str | None): the log file, opened for appending (default None:
        "vorlix_client.log" in the working directory).

Raises:
    ValueError: "Invalid log level: " followed by the name, for any other level name ("debug"
        included); the logger is left unchanged.)doc";

// Gives the stream split for all four levels. kLoggerWarning, kLoggerError and kLoggerCritical
// rely on it and state no destination of their own.
inline constexpr const char* kLoggerInfo = R"doc(Log a message at level INFO.

INFO and WARNING lines go to standard output, ERROR and CRITICAL lines to standard error, or all
to the log file when one is configured.

Args:
    message (str): the text to log.)doc";

// Promises silence at any configured level, because configure admits no "debug" level for the line
// to pass.
inline constexpr const char* kLoggerDebug = R"doc(Accept a message and drop it: debug messages are never logged.

Args:
    message (str): the text (ignored).)doc";

// At the starting "error" level from kLoggerInstance this line is dropped. Configuring "warning"
// or "info" lets it through to standard output.
inline constexpr const char* kLoggerWarning = R"doc(Log a message at level WARNING.

Args:
    message (str): the text to log.)doc";

// Passes at the starting "error" level and goes to standard error unless a log file is configured.
inline constexpr const char* kLoggerError = R"doc(Log a message at level ERROR.

Args:
    message (str): the text to log.)doc";

// The highest level: it is kept under every level configure accepts, so it is the only one still
// written at "critical".
inline constexpr const char* kLoggerCritical = R"doc(Log a message at level CRITICAL.

Args:
    message (str): the text to log.)doc";

// ---- IndexConfig and its classes -------------------------------------------------------------
inline constexpr const char* kIndexConfig =
    "Abstract base class for index configurations. This class provides the core properties of "
    "an index configuration, including dimension, distance metric and index type";

// A 0 here means not yet known, not a size; kIndexDimension promises the same 0 on an index until
// its first upsert.
inline constexpr const char* kIndexConfigDimension = R"doc(Get the vector dimensionality.

Returns:
    int: the dimension (0 until known: taken from the first vectors upserted).)doc";

// The three names match those create_index accepts. Any other stored value is reported as
// ValueError rather than passed through.
inline constexpr const char* kIndexConfigMetric = R"doc(Get the distance metric used in the index.

Returns:
    str: "cosine", "euclidean" or "squared_euclidean".

Raises:
    ValueError: "Invalid distance metric" for a stored value outside these three.)doc";

// Unlike the metric getter, an unexpected stored type does not raise here; it comes back as
// "unknown".
inline constexpr const char* kIndexConfigIndexType = R"doc(Get the index type as a lowercase string.

Returns:
    str: "ivf", "ivfpq", "ivfflat" or "ivfsq" ("unknown" for any other stored value).)doc";

// A new configuration reports 1. The real count appears only after train, which is why
// kIndexNLists says 1 until trained.
inline constexpr const char* kIndexConfigNLists =
    R"doc(Get the number of lists (coarse clusters) in the index.

Returns:
    int: the number of lists (1 for a new configuration).)doc";

// 0 marks a non-PQ type. On an IVFPQ configuration made with pq_dim None it is also 0 until the
// dimension is known, per kIndexIVFPQInit.
inline constexpr const char* kIndexConfigPQDim =
    R"doc(Get the Product Quantization (PQ) dimension, if applicable.

Returns:
    int: the PQ dimension, 0 for other index types.)doc";

// 0 for types without PQ. An IVFPQ made with pq_bits None reads 8, giving 2^8 = 256 codewords.
inline constexpr const char* kIndexConfigPQBits = R"doc(Get the number of bits per PQ code, if applicable.

Returns:
    int: bits per code, 0 for other index types.)doc";

// The copy keeps the concrete subclass, so an IndexIVFSQ clone still answers sq_bits; changing the
// clone leaves the original as it was.
inline constexpr const char* kIndexConfigClone = R"doc(Clone this IndexConfig object.

Returns:
    IndexConfig: an independent copy of the same concrete class (IndexIVF, IndexIVFFlat,
    IndexIVFPQ or IndexIVFSQ).)doc";

// Class docstring for IndexIVFPQ; its constructor, n_lists, pq_dim and pq_bits docstrings follow
// in registration order.
inline constexpr const char* kIndexIVFPQ =
    "Configuration for an IVFPQ index, which uses Product Quantization for coarse clustering.";

// Only types and signs are checked here. pq_bits 16 is accepted now but fails at train unless at
// least 2^16 = 65,536 vectors are stored, since training refuses more codewords than vectors.
inline constexpr const char* kIndexIVFPQInit = R"doc(Initialize the IVFPQ index configuration.

The metric is Euclidean (Client.create_index may replace it) and the number of lists 1 (train
chooses the lists). No value is checked here.

Args:
    dimension (int | None): vector dimension (default None: taken from the first vectors).
    pq_dim (int | None): number of PQ sub-vectors (default None: 0, chosen when the dimension is
        known).
    pq_bits (int | None): bits per PQ code (default None: 8).

Raises:
    TypeError: for a non-integer value.
    ValueError: for a negative value.)doc";

// Same value as the base n_lists getter: 1 until train chooses the lists.
inline constexpr const char* kIndexIVFPQNLists = R"doc(Get the number of lists in the IVFPQ index.

Returns:
    int: the number of lists.)doc";

// With pq_dim None this stays 0 until a dimension is known; it is then the number of sub-vectors
// each vector is split into.
inline constexpr const char* kIndexIVFPQPQDim =
    R"doc(Get the Product Quantization (PQ) dimension for the IVFPQ index.

Returns:
    int: the number of PQ sub-vectors.)doc";

// Sets the codeword count 2^pq_bits: 8 bits gives 256 and 13 gives 8,192, the setting kIndexTrain
// names as a minutes-long training.
inline constexpr const char* kIndexIVFPQPQBits =
    R"doc(Get the number of bits per quantizer in the IVFPQ index.

Returns:
    int: bits per PQ code.)doc";

// Class docstring for IndexIVF; kIndexTrain promises that an IVF index can be trained only once.
inline constexpr const char* kIndexIVF =
    "Configuration for an IVF index, which uses inverted file lists for coarse clustering.";

// Takes only a dimension: the metric is set through create_index and the list count by train.
inline constexpr const char* kIndexIVFInit = R"doc(Initialize the IVF index configuration.

The metric is Euclidean (Client.create_index may replace it) and the number of lists 1.

Args:
    dimension (int | None): vector dimension (default None: taken from the first vectors).

Raises:
    TypeError: for a non-integer dimension.
    ValueError: for a negative dimension.)doc";

// Reads 1 on a fresh configuration, as the constructor docstring states.
inline constexpr const char* kIndexIVFNLists = R"doc(Get the number of lists in the IVF index.

Returns:
    int: the number of lists.)doc";

// Class docstring for IndexIVFFlat, which, unlike IVF and IVFPQ, may be trained again per
// kIndexTrain.
inline constexpr const char* kIndexIVFFlat =
    "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering.";

// Same checks as kIndexIVFInit: a negative dimension is ValueError, a float or str dimension is
// TypeError, and None defers to the first upsert.
inline constexpr const char* kIndexIVFFlatInit = R"doc(Initialize the IVFFlat index configuration.

The metric is Euclidean (Client.create_index may replace it) and the number of lists 1.

Args:
    dimension (int | None): vector dimension (default None: taken from the first vectors).

Raises:
    TypeError: for a non-integer dimension.
    ValueError: for a negative dimension.)doc";

// Reads 1 until a training chooses the lists, as for every configuration class.
inline constexpr const char* kIndexIVFFlatNLists = R"doc(Get the number of lists in the IVFFlat index.

Returns:
    int: the number of lists.)doc";

// Class docstring for IndexIVFSQ, the type create_index uses, with 16-bit codes, when no
// configuration is given.
inline constexpr const char* kIndexIVFSQ =
    "Configuration for an IVFSQ index, which uses scalar quantization for vector compression.";

// sq_bits must be an int even though dimension may be None. A value such as 12 passes here and is
// refused only when the index trains, with the ValueError listed in kIndexTrain.
inline constexpr const char* kIndexIVFSQInit = R"doc(Initialize the IVFSQ index configuration.

The metric is Euclidean (Client.create_index may replace it) and the number of lists 1.

Args:
    dimension (int | None): vector dimension (default None: taken from the first vectors).
    sq_bits (int): bits per quantized value, 8 or 16 (default 16; checked when the index
        trains).

Raises:
    TypeError: for a non-integer value, or None as sq_bits.
    ValueError: for a negative value.)doc";

// Reads 1 for a new configuration, like the other list-count getters.
inline constexpr const char* kIndexIVFSQNLists = R"doc(Get the number of lists in the IVFSQ index.

Returns:
    int: the number of lists.)doc";

// Returns the stored value unchecked, so a 12 given to the constructor reads back as 12 until
// train refuses it.
inline constexpr const char* kIndexIVFSQSQBits = R"doc(Get the number of bits for scalar quantization.

Returns:
    int: bits per quantized value.)doc";

// ---- GPUConfig ----------------------------------------------------------------------------------
inline constexpr const char* kGPUConfig = "Configuration for GPU operations.";

// Flags are accepted without a GPU. The "built without CUDA" error appears only when the flagged
// operation runs, such as train with train=True, which kIndexTrain lists as RuntimeError.
inline constexpr const char* kGPUConfigInit = R"doc(Initialize the GPU operations configuration.

This build has no GPU kernels: an operation whose flag is set fails with the "built without
CUDA" error.

Args:
    upsert (bool): use a GPU for upserts (default False).
    train (bool): use a GPU for training (default False).)doc";

// Reflects the upsert constructor argument; False for GPUConfig().
inline constexpr const char* kGPUConfigUpsert = R"doc(Whether upserts use a GPU.

Returns:
    bool: True when the upsert flag is set.)doc";

// True only for a GPUConfig made with train=True; such a client's trainings then raise
// RuntimeError.
inline constexpr const char* kGPUConfigTrain = R"doc(Whether training uses a GPU.

Returns:
    bool: True when the train flag is set.)doc";

// No constructor argument sets query, so every GPUConfig built through the constructor reads False
// here.
inline constexpr const char* kGPUConfigQuery = R"doc(Whether queries use a GPU.

Returns:
    bool: True when the query flag is set (the constructor never sets it).)doc";

// Needs the query flag too, so with the constructor alone this is False even for
// GPUConfig(upsert=True, train=True).
inline constexpr const char* kGPUConfigAll = R"doc(Whether every operation uses a GPU.

Returns:
    bool: True when the upsert, train and query flags are all set.)doc";

// GPUConfig() reads True; setting either constructor flag makes it False.
inline constexpr const char* kGPUConfigNone = R"doc(Whether no operation uses a GPU.

Returns:
    bool: True when no flag is set.)doc";

// The repr lists all three flags in the order upsert, train, query, with unset ones shown as
// False.
inline constexpr const char* kGPUConfigRepr = R"doc(Show the flags.

Returns:
    str: for example "GPUConfig(upsert=True, train=False, query=False)".)doc";

// Compares flags only. Because the objects are unhashable, they cannot be used as dict keys or set
// members.
inline constexpr const char* kGPUConfigEq = R"doc(Compare the flags of two GPU configurations.

GPUConfig objects are not hashable.

Args:
    other (GPUConfig): the configuration to compare with.

Returns:
    bool: True when both have the same flags.

Raises:
    TypeError: when other is not a GPUConfig.)doc";

// ---- Client -------------------------------------------------------------------------------------
inline constexpr const char* kClient =
    R"doc(A connection to three storage locations that creates, opens and lists encrypted indexes.

Indexes made by a client keep it alive for as long as they live.)doc";

// Persistent stores are opened here, so an unreachable server fails the constructor rather than a
// later call. StoreUnavailableError is a ConnectionError, ValueError and RuntimeError at once, so
// an except clause for any of those catches it.
inline constexpr const char* kClientInit = R"doc(Create a client over three storage locations.

Persistent stores connect (postgres, redis) or open their database (rocksdb, s3) here.

Args:
    api_key (str): key sent with usage telemetry (telemetry is off unless VORLIX_TELEMETRY_URL
        is set).
    index_location (DBConfig): postings, vectors, metadata and ids.
    config_location (DBConfig): index configurations.
    items_location (DBConfig): item contents.
    cpu_threads (int | None): worker threads (default 0: leave the runtime's count).
    gpu_config (GPUConfig | None): operations to run on a GPU (default GPUConfig(): none).

Raises:
    ValueError: for an API key holding a carriage return, line feed or NUL character, or a
        telemetry URL that is not a plain HTTPS server address.
    StoreUnavailableError: when the server of a store cannot be reached or refuses the
        credentials (a ConnectionError, also a ValueError and RuntimeError).
    RuntimeError: when a store cannot be opened for another reason.)doc";

// For "memory" and "threadsafememory" locations the list spans the whole process, so two clients
// on such locations see each other's indexes. Non-UTF-8 names come back as surrogate escapes
// instead of failing.
inline constexpr const char* kClientListIndexes =
    R"doc(List the indexes stored at the client's configuration location.

Returns:
    list[str]: the index names (bytes that are not UTF-8 are kept as surrogate escapes); for the
    in-process locations, every index of the process.

Raises:
    StoreUnavailableError: when the location's server cannot be reached or refuses the
        credentials.
    ValueError: when the location does not support listing, or the store fails otherwise.)doc";

// Worked limits: a 255-character name passes and a 256-character one fails; a 31-byte key, or one
// holding the element 256, fails with ValueError. Passing "" as embedding_model acts as None. The
// configuration object is copied, so later changes to it do not reach the index.
inline constexpr const char* kClientCreateIndex = R"doc(Create a new encrypted index.

With an embedding model the index embeds text contents on upsert and text queries on query; its
dimension is the model's and its metric Euclidean unless `metric` is given.

Args:
    index_name (str): the index name (1 to 255 characters).
    index_key (bytes | list | tuple | array-like): the 32-byte index key, as bytes or 32 integers
        from 0 to 255; everything stored is encrypted with it, and it cannot be recovered.
    index_config (IndexConfig | None): type and shape (default None: IVFSQ with 16-bit codes and
        the dimension of the first vectors). The object is copied, not changed.
    embedding_model (str | None): sentence-transformers model name or path for automatic
        embeddings (default None: none; "" is the same as None).
    metric (str | None): "cosine", "euclidean" or "squared_euclidean" (default None: the
        configuration's).
    logger (Logger | None): the index's logger (default None: Logger.instance(), as configured).

Returns:
    EncryptedIndex: the new, untrained index.

Raises:
    ValueError: for a key that is not 32 bytes or 32 integers from 0 to 255, an all-zero key,
        an empty or too long name or one that is not UTF-8, an unknown metric, an index of that
        name that already exists, a model that cannot be loaded (or the embeddings extra not
        installed), or a failing store.)doc";

// Key errors split across types. A wrong length is ValueError, but an element outside 0 to 255 or
// a wrong key is RuntimeError. A "memory" location cannot load at all.
inline constexpr const char* kClientLoadIndex = R"doc(Open an existing encrypted index.

Args:
    index_name (str): the index name.
    index_key (bytes | list | tuple | array-like): the 32-byte key the index was created with.
    logger (Logger | None): the index's logger (default None: Logger.instance(), as configured).

Returns:
    EncryptedIndex: the stored index.

Raises:
    ValueError: for a key that is not 32 bytes or 32 elements, an empty name, or a client with
        a "memory" location (such indexes cannot be loaded again).
    RuntimeError: for a missing index, a wrong key, a key element outside 0 to 255 or a failing
        store.)doc";

// Returns the constructor's value, not a live thread count; 0 means the runtime's own count was
// left in place.
inline constexpr const char* kClientGetCpuThreads = R"doc(Return the worker thread count given to the client.

Returns:
    int: the cpu_threads the client was made with (0 when not given).)doc";

// True when any of the three flags is set, the opposite of GPUConfig.none on the client's
// configuration.
inline constexpr const char* kClientIsGpuEnabled = R"doc(Whether any operation of the client uses a GPU.

Returns:
    bool: True when the client's GPUConfig has any flag set.)doc";

// Returns a fresh object on each call, so compare it with == rather than with is.
inline constexpr const char* kClientGetGpuConfig = R"doc(Return the client's GPU configuration.

Returns:
    GPUConfig: a new object equal to the one the client was made with.)doc";

// ---- EncryptedIndex -----------------------------------------------------------------------------
inline constexpr const char* kEncryptedIndex = R"doc(An open encrypted index, made by Client.create_index or Client.load_index.

One index object runs one operation at a time. Every call lets other Python threads run while it
waits on a store or on a training. The descriptions (is_trained, index_name, index_type,
index_config, n_lists, dimension, metric) read the stored state, so they tell what other objects
and processes did to the index. After delete_index() every method raises RuntimeError "Not
connected to any index. ..."; once another object or process deleted the index, every method
raises RuntimeError "Index '<name>' does not exist at this location."; while a training of
another client rebuilds the index, the reads raise RuntimeError "The index is being rebuilt by
a training; ...". Every method raises StoreUnavailableError (a ConnectionError) when a store's
server cannot be reached.)doc";

// Reads the stored state, so it turns True when another object or process trains the same index.
inline constexpr const char* kIndexIsTrained = R"doc(Whether the index has been trained.

Returns:
    bool: True once train() has computed the lists.

Raises:
    RuntimeError: after delete_index().)doc";

// The same name passed to create_index or load_index; like every method, it raises RuntimeError
// once delete_index ran.
inline constexpr const char* kIndexIndexName = R"doc(Return the index name.

Returns:
    str: the name given to create_index or load_index.

Raises:
    RuntimeError: after delete_index().)doc";

// Unlike IndexConfig.index_type, this offers no "unknown" value for a stored index.
inline constexpr const char* kIndexIndexType = R"doc(Return the index type.

Returns:
    str: "ivf", "ivfpq", "ivfflat" or "ivfsq".

Raises:
    RuntimeError: after delete_index().)doc";

// Every key is present, with 0 for parameters the type lacks: an IVFSQ index reports pq_dim 0 and
// pq_bits 0, and an IVFPQ index reports sq_bits 0.
inline constexpr const char* kIndexIndexConfig = R"doc(Describe the index configuration.

Returns:
    dict: {"dimension": int, "metric": str, "index_type": str, "n_lists": int, "pq_dim": int,
    "pq_bits": int, "sq_bits": int}, every key present; parameters the index type does not
    have are 0.

Raises:
    RuntimeError: after delete_index().)doc";

// Reads 1 on an untrained index; after train it holds the count given as n_lists or chosen from
// the number of vectors.
inline constexpr const char* kIndexNLists = R"doc(The number of lists (coarse clusters).

Returns:
    int: 1 until the index is trained.

Raises:
    RuntimeError: after delete_index().)doc";

// An index made without a dimension reads 0 until its first upsert, and query_numpy raises
// RuntimeError while it is 0.
inline constexpr const char* kIndexDimension = R"doc(The vector dimension.

Returns:
    int: the dimension (0 until the first vectors are upserted into an index made without one).

Raises:
    RuntimeError: after delete_index().)doc";

// Holds the metric given to create_index, or the configuration's Euclidean when none was given.
inline constexpr const char* kIndexMetric = R"doc(The distance metric.

Returns:
    str: "cosine", "euclidean" or "squared_euclidean".

Raises:
    RuntimeError: after delete_index().)doc";

// Final across processes: after it returns, other objects fail with "does not exist" instead of
// the local "Not connected" message, and a new index of the same name is never taken for the old
// one. A store failure leaves the index usable, so the call can be retried.
inline constexpr const char* kIndexDeleteIndex = R"doc(Delete every stored trace of the index.

The object stays, but every later call on it raises RuntimeError. The deletion is final for every
object of every process: once it returns, their calls raise RuntimeError "Index '<name>' does not
exist at this location." and write nothing, then or when they are released, and create_index
with the name makes a new, empty index that none of them takes for theirs. A training of another
client that is rebuilding the index is waited for (one whose rebuild has not begun stops with an
error), and so are batches of other objects that are being written.

Raises:
    RuntimeError: when the stores fail (the index stays usable and the call may be repeated), or
        when the index was already deleted.)doc";

// Omits ids with nothing stored, so the result may be shorter than ids: asking for ["a", "b"] when
// only "a" is stored returns one dict. Absent contents and metadata read as b"" and {} rather than
// being left out.
inline constexpr const char* kIndexGet = R"doc(Read stored items by id.

Args:
    ids (list[str]): the ids to read.
    include (list[str]): the fields to return, from "vector", "contents" and "metadata"
        (default ["vector", "contents", "metadata"]).

Returns:
    list[dict]: one dict per stored item, in the order of `ids` (ids with nothing stored in the
    included fields are left out). Each has "id" (str) first, then the included fields in the order given:
    "vector" (list[float]), "contents" (bytes, b"" when none) and "metadata" (dict, {} when
    none).

Raises:
    ValueError: for an id given as bytes that are not UTF-8 (nothing is read), or an include
        name other than "vector", "contents" and "metadata".
    RuntimeError: after delete_index(), or when the stores fail.)doc";

// Below 10,000 vectors it returns silently rather than raising. With n_lists 6,000, the 2 x
// n_lists rule needs 12,000 stored items. Cost example: 100 iterations x batch 10,000 x 1,000
// lists x dimension 128 is 1.28e11 steps. tolerance and max_memory are validated yet change
// nothing.
inline constexpr const char* kIndexTrain = R"doc(Train the index: compute its lists and quantizers and re-file the stored items.

Needs at least 10,000 stored vectors; with fewer it returns without training. IVF and IVFPQ
indexes train once; IVFFlat and IVFSQ may be trained again. The interpreter lock is released
while it runs.

Time: k-means runs exactly max_iters iterations (there is no convergence test), each comparing
batch_size vectors with every codeword, so its time grows with max_iters x batch_size x
(n_lists + 2^pq_bits for IVFPQ) x dimension. Large settings take long: IVFPQ with pq_bits 13
takes minutes and pq_bits 16 about an hour. Ctrl-C (KeyboardInterrupt) stops the training
between k-means iterations with nothing stored: the index stays as it was, trained or not. Once
the items are being re-filed under the new lists, the training finishes first and the
KeyboardInterrupt follows when it returns.

Args:
    n_lists (int | None): number of lists, at least 1 (default None: chosen from the number of
        vectors).
    batch_size (int | None): k-means mini-batch size, at least 1 (default None: chosen).
    max_iters (int | None): k-means iterations, all of them run (default None: 100).
    tolerance (float | None): accepted for compatibility and checked (a finite number from 0),
        but not used: k-means runs max_iters iterations with no convergence test (default None).
    max_memory (int | None): accepted and checked (at least 1, in MB), but not used: training
        has no memory budget (default None).

Raises:
    KeyboardInterrupt: on Ctrl-C before the re-filing began (the index is unchanged).
    ValueError: for n_lists, batch_size or max_memory of 0, a negative or non-finite tolerance,
        fewer than 2 x n_lists stored items, too many lists, pq_bits, pq_dim or
        sq_bits the index type does not support, or more codewords (2^pq_bits) than stored
        vectors to train them from.
    RuntimeError: for a second training of an IVF or IVFPQ index, a GPU train flag, a failing
        store, or after delete_index(); "Index '<name>' does not exist at this location: the
        index was deleted during the training." when another object or process deleted the
        index before the training's rebuild began (nothing more is written).
    TypeError: for a non-integer argument.
    ValueError: for a negative argument, or n_lists beyond 2147483647.)doc";

// Both call shapes use arg1: with arg2 None it holds dicts, otherwise ids. Integer ids become
// decimal text, so an id array [7, 42] stores "7" and "42", which query_numpy parses back to 7 and
// 42. Given ids ["a", "a"], only the first item is kept.
inline constexpr const char* kIndexUpsert = R"doc(Add items, or replace the stored items of the same ids.

Two forms, chosen by `arg2`: upsert(arg1) with `arg1` a list of dicts, each {"id": str,
"vector": list[float] | numpy array, "contents": str | bytes, "metadata": dict} with "id" and
at least one of "vector" and "contents" (text contents without a vector are embedded by the
index's model); or upsert(arg1, arg2) with the ids in `arg1`, as a list of str or a
one-dimensional integer NumPy array (stored as decimal text), and the vectors in `arg2`, a
two-dimensional float32 NumPy array with one row per id. Of repeated ids only the first item
is stored.

Args:
    arg1 (list[dict] | list[str] | numpy.ndarray): the items (list of dicts), or their ids when
        `arg2` is given.
    arg2 (numpy.ndarray | None): float32 array of shape (len(ids), dimension) (default None:
        `arg1` holds dicts).

Raises:
    ValueError: for any refused batch, naming the item's position: an empty or malformed list,
        an item without "id" or without both "vector" and "contents", contents that are neither
        str nor bytes (or a str with a lone surrogate), metadata that is not a dict of JSON
        values (NaN, infinity, values of other types) or that filters could not read back (a
        lone surrogate, a number beyond a double, more than 1,000 levels of nesting), an id given as
        bytes that are not UTF-8, vectors of differing length, NaN or infinite
        values, a dimension other than the index's, vectors that are not a two-dimensional
        float32 array, texts to embed without an embedding model, a model that fails, or a
        failing store.
    RuntimeError: after delete_index().)doc";

// Waits up to 10 minutes for a running training of another client, so the rebuild cannot restore
// the deleted items. Unknown ids are skipped without error.
inline constexpr const char* kIndexDelete = R"doc(Delete items by id.

Ids that are not stored are ignored. Queries skip deleted items at once. While another client
or process trains the index, the delete waits for the training to end, so that the rebuild never
brings a deleted item back.

Args:
    ids (list[str]): the ids to delete.

Raises:
    ValueError: for an id given as bytes that are not UTF-8 (nothing is deleted).
    RuntimeError: when the stores fail, after delete_index(), or when another client's training
        did not end within 10 minutes.)doc";

// Trades checks for speed: there is no conversion, so a float64 or Fortran-ordered array raises
// TypeError. With batch, a (3, 128) array and top_k 10, the result has shape (3, 10); an id "doc7"
// or a missing result appears as -1.
inline constexpr const char* kIndexQueryNumpy =
    R"doc(Search with a float32 array and return only the result ids, as int64 (for benchmarks).

No filters, metadata or distances, and no conversion: the array must already be float32 and
C-contiguous. Result ids are parsed as decimal integers; a missing result or an id that is not
one is -1. The interpreter lock is released while it runs.

Args:
    query_vectors (numpy.ndarray): float32, C-contiguous: one vector (the first shape[0] values)
        or, with `batch`, shape (queries, dimension).
    top_k (int): results per query, at most 100000 (default 100).
    n_probes (int): lists to probe (default 0: chosen adaptively).
    greedy (bool): widen each query's probe set by over-fetching lists (default False).
    batch (bool): treat the array as several queries (default False).
    (top_k and n_probes: ints from 0; greedy and batch: bools.)

Returns:
    numpy.ndarray: int64 ids, shape (top_k,) or, with `batch`, (queries, top_k).

Raises:
    TypeError: for an array that is not float32 and C-contiguous, or flags that are not bools.
    IndexError: for a 0-dimensional array, or a one-dimensional one with `batch`.
    ValueError: for an array with fewer values than its first axes describe, NaN or infinite
        values, or a dimension other than the index's.
    RuntimeError: when the index has no dimension yet, the stores fail, or after
        delete_index().)doc";

// Vectors win over text when both are given. The return shape follows the query: a (1, d) array
// yields a flat list of dicts, and a (2, d) array a list of two lists. Every result dict has id,
// distance and metadata even when include omits some.
inline constexpr const char* kIndexQuery = R"doc(Find the nearest stored items.

Query vectors are a float32 NumPy array (one vector, or one row per query), a list of numbers
(one query) or a list of rows; a text query is embedded by the index's model. When both
`query_vectors` and `query_contents` are given, the vectors are used.

Args:
    query_vectors (numpy.ndarray | list[float] | list[list[float]] | None): the query vectors
        (default None: embed `query_contents`).
    query_contents (str | None): a text to embed as the query (default None).
    top_k (int | None): results per query, at most 100000 (default None: 100).
    n_probes (int | None): lists to probe (default None: chosen adaptively).
    filters (dict): a metadata filter such as {"year": {"$gte": 2020}}, with the operators
        "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$regex", "$in", "$nin" and
        "$type" on fields, combined by "$and", "$or", "$nor" and "$not" (default {}: no
        filter).
    include (list[str]): "distance" and/or "metadata" to fetch (default ["distance",
        "metadata"]); every result dict holds all three keys either way.
    greedy (bool): widen each query's probe set by over-fetching lists (default False).

Returns:
    list: for a single query (a one-dimensional array, a flat list, a one-row array or list of
    rows, or a text) a list of result dicts, nearest first; for several queries a list of such
    lists. Each result dict is {"id": str, "distance": float, "metadata": dict} (metadata {}
    when none is stored or it was not included).

Raises:
    ValueError: for neither vectors nor text, vectors that are not a float32 array or a list,
        rows of differing length, no rows, NaN or infinite values, a dimension other than the
        index's, a filter that holds NaN, infinity or values of other types than JSON's or that
        is not valid, an include name other than "distance" and "metadata", a negative top_k or
        n_probes, a text query on an index without an embedding model, or a failing query.
    TypeError: for a float32 array of more than two dimensions, a top_k or n_probes that is not
        an int, a greedy that is not a bool, or filters that are not a dict.
    RuntimeError: when the embedding model cannot be loaded or fails, or after
        delete_index().)doc";

// Counts writes, not items: upserting id "a" twice and then deleting it still reports 2, while
// list_ids returns an empty list.
inline constexpr const char* kIndexGetNumVectors = R"doc(Count the postings ever written.

Deleted and replaced items are still counted; list_ids() gives the items stored.

Returns:
    int: the number of vectors written to the index.

Raises:
    RuntimeError: after delete_index().)doc";

// Store failures surface as ValueError here, unlike get and delete, which raise RuntimeError for
// them.
inline constexpr const char* kIndexListIds = R"doc(List the ids of every stored item.

Returns:
    list[str]: the ids, in the store's order.

Raises:
    ValueError: when the stores fail.
    RuntimeError: after delete_index().)doc";

}  // namespace vorlix::python::doc
