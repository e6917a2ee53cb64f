// The records the Python binding fills and reads around the index operations: query requests and
// answers, training parameters and items read back by id. Plain values; copy freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/interruption.h"

namespace vorlix {

// What a query asks for.
struct QueryParams {
  // Results per query.
  uint64_t top_k = 10;
  // Lists probed per query; 0 = adaptive on a trained index (one list on an untrained one).
  uint64_t n_probes = 0;
  // METADATA asks for the metadata text of every result; VECTOR stands for "distance".
  std::vector<ItemFields> include;
  // Widen each query's probe set by over-fetching lists.
  bool greedy = false;
  // The metadata filter as JSON text; empty = no filter.
  std::string filters;
  // Asked on the calling thread between slices of the batch (common/interruption.h); an answer of
  // true stops the query with vorlix::Interrupted. Empty: the batch runs as one.
  StopRequested stop_requested;
};

// The answer to a query batch: per query, nearest first. Every id is non-empty and occurs at most
// once per query; ids, distances (and metadata, when asked for) hold counts[q] entries.
struct QueryResult {
  uint64_t n_queries = 0;
  std::vector<std::vector<std::string>> ids;
  std::vector<std::vector<float>> distances;
  std::vector<uint32_t> counts;
  // Filled only when METADATA was asked for; otherwise n_queries empty lists.
  std::vector<std::vector<std::string>> metadata;
};

// What training is asked to do.
struct TrainParams {
  // Mini-batch size of k-means; 0 = 8,192 below 1,024 lists, else 16,384.
  uint64_t batch_size = 0;
  // k-means iterations.
  uint64_t max_iters = 100;
  // Passed on to the trainer, which runs max_iters iterations.
  double tolerance = 1e-6;
  // Memory budget in MB; not used.
  uint64_t max_memory = 0;
  // Number of lists; 0 = chosen from the number of items and the dimension.
  uint64_t n_lists = 0;
  // Asked on the training thread between k-means iterations and seeding steps, and once more
  // before the index is fenced for its rebuild (common/interruption.h). An answer of true stops
  // the training with vorlix::Interrupted, the index and its stores as they were; from the fence
  // on it is no longer asked, so that a rebuild, once begun, is always finished. Empty: never.
  StopRequested stop_requested;
};

// One item read back by id.
struct ItemRecord {
  std::string id;
  // The item's vector: the stored floats, or the decoded codes of a trained IVFSQ or IVFPQ index
  // (empty when not asked for, or for a trained IVF index, which stores none).
  std::vector<float> vector;
  std::vector<uint8_t> contents;
  std::string metadata;
};

}  // namespace vorlix
