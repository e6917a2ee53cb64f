// EncryptedIndex::Query and its pipeline: list pre-filtering, coarse search, the engine's encrypted
// retrieval of the candidates, post-filtering by metadata, ranking by index type, and the ids and
// metadata of the results.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/interruption.h"
#include "common/shared_work.h"
#include "engine/engine_errors.h"
#include "filter/filter_language.h"
#include "filter/list_pre_filter.h"
#include "filter/list_summary_store.h"
#include "filter/post_filter.h"
#include "index/encrypted_index.h"
#include "index/item_input.h"
#include "index/operation_errors.h"
#include "index/operation_guard.h"
#include "search/coarse_search.h"
#include "search/ranking/candidate_distances.h"
#include "search/ranking/named_ranking.h"
#include "search/ranking/rank_ivf.h"
#include "search/ranking/rank_ivf_flat_metric.h"
#include "search/ranking/rank_ivf_pq_metric.h"
#include "search/ranking/rank_ivf_sq_metric.h"
#include "telemetry/telemetry_aggregator.h"

namespace vorlix {

using vorlix_encrypted_index::RetrieveNeighborsResult;
namespace engine_errors = vorlix_encrypted_index::internal::encrypted_index::errors;

namespace {

constexpr double kRecallTarget = 0.95;
constexpr uint64_t kExhaustiveWarning = 50000;

bool Includes(const std::vector<ItemFields>& fields, ItemFields field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

uint64_t Sum(const std::vector<uint32_t>& values) {
  uint64_t total = 0;
  for (uint32_t v : values) total += v;
  return total;
}

uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

QueryResult EmptyResult(uint64_t n_queries) {
  QueryResult result;
  result.n_queries = n_queries;
  result.ids.assign(n_queries, {});
  result.distances.assign(n_queries, {});
  result.counts.assign(n_queries, 0);
  result.metadata.assign(n_queries, {});
  return result;
}

// Queries of a batch whose texts or results one thread of a step puts together at a time.
constexpr size_t kQueriesPerRange = 64;

// The texts of every query's result keys, fetched in one engine call and split per query (the
// queries of a batch on the threads of a shared step).
template <typename Fetch>
std::vector<std::vector<std::string>> TextsPerQuery(const std::vector<std::vector<uint64_t>>& keys,
                                                    Fetch fetch) {
  std::vector<size_t> first(keys.size() + 1, 0);  // of each query's keys in `all`
  for (size_t q = 0; q < keys.size(); ++q) first[q + 1] = first[q] + keys[q].size();
  std::vector<uint64_t> all;
  all.reserve(first.back());
  for (const auto& q : keys) all.insert(all.end(), q.begin(), q.end());
  std::vector<std::string> texts;
  if (!all.empty()) fetch(all, texts);
  texts.resize(all.size());
  std::vector<std::vector<std::string>> out(keys.size());
  ShareRanges(keys.size(), kQueriesPerRange, 0, [&](size_t begin, size_t end, int) {
    for (size_t q = begin; q < end; ++q) {
      out[q].assign(std::make_move_iterator(texts.begin() + first[q]),
                    std::make_move_iterator(texts.begin() + first[q + 1]));
    }
  });
  return out;
}

[[noreturn]] void ThrowCudaRequired() { throw std::runtime_error(engine_errors::kCudaRequired); }

}  // namespace

namespace {

// Queries in the first slice of a batch run with stop points.
constexpr size_t kFirstQuerySlice = 256;

void AppendResult(QueryResult& into, QueryResult&& slice) {
  into.n_queries += slice.n_queries;
  auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  append(into.ids, slice.ids);
  append(into.distances, slice.distances);
  append(into.counts, slice.counts);
  append(into.metadata, slice.metadata);
}

}  // namespace

QueryResult EncryptedIndex::Query(const Array2D<float>& queries, const QueryParams& params) {
  return RunGuarded("Query", [&] {
    auto lock = Enter();
    log().info("Query");
    if (queries.rows() == 0) throw std::invalid_argument(errors::kEmptyQueries);
    RequireConnected<std::runtime_error>(LogLevel::CRITICAL);
    // The whole filter is checked before anything is read, whichever path the query takes.
    const nlohmann::json filter = ParseFilters(params.filters);
    struct Wipe {
      EncryptedIndex* index;
      ~Wipe() { index->WipeQuantizers(); }
    } wipe{this};
    SyncWithStoredState(true);
    RequireNoRebuild(true);
    const IndexConfig& config = *index_config_;
    if (config.dimension == 0) {
      log().error(errors::kDimensionUnset);
      throw std::runtime_error(errors::kDimensionUnset);
    }
    if (queries.cols() != config.dimension) {
      const std::string message = errors::DimensionMismatch(queries.cols(), config.dimension);
      log().error(message);
      throw std::invalid_argument(message);
    }
    if (!AllFinite(queries)) {
      log().error(errors::kNonFiniteQueries);
      throw std::invalid_argument(errors::kNonFiniteQueries);
    }
    if (const size_t row = FirstOverlargeRow(queries); row < queries.rows()) {
      const std::string message = errors::QueryNormTooLarge(row);
      log().error(message);
      throw std::invalid_argument(message);
    }
    QueryParams request = params;
    if (request.n_probes == 0 && !trained_) request.n_probes = 1;
    if (request.n_probes > config.n_lists()) {
      log().warning("n_probes exceeds n_lists. Capping to n_lists (" +
                    std::to_string(config.n_lists()) + ").");
      request.n_probes = config.n_lists();
    }
    QueryResult result;
    // Stop points between slices of queries, when the caller asks for them; the queries of a
    // batch are independent, so the slices' results side by side are the batch's.
    RunInSlices(queries.rows(), kFirstQuerySlice, kFirstQuerySlice / 16, params.stop_requested,
                [&](size_t begin, size_t end) {
                  if (begin == 0 && end == queries.rows()) {
                    result = Retrieve(queries, request, filter);
                    return;
                  }
                  auto slice = Array2D<float>::Uninitialized(end - begin, queries.cols());
                  std::copy(queries.row(begin), queries.row(end), slice.data());
                  AppendResult(result, Retrieve(slice, request, filter));
                });
    Count(internal::TelemetryEventType::QUERY, SaturatingProduct(queries.rows(), request.top_k));
    return result;
  });
}

QueryResult EncryptedIndex::Retrieve(const Array2D<float>& queries, const QueryParams& params,
                                     const nlohmann::json& filter) {
  for (int round = 0;; ++round) {
    size_t mixed = 0;
    QueryResult result = RetrieveOnce(queries, params, filter, mixed);
    if (mixed == 0) return result;
    if (!client_->AwaitMixedItems(round)) {
      log().warning(std::to_string(mixed) + " results hold rows of more than one write of their "
                    "ids; they are left out as absent");
      return result;
    }
  }
}

QueryResult EncryptedIndex::RetrieveOnce(const Array2D<float>& queries, const QueryParams& params,
                                         const nlohmann::json& filter, size_t& mixed) {
  mixed = 0;
  log().info("Retrieve");
  const IndexConfig& config = *index_config_;
  const uint64_t n_queries = queries.rows();
  const float over_fetch = params.greedy ? 1.0f : 0.0f;
  const bool gpu_query = HasGPUFlag(static_cast<GPUConfig>(gpu_config_), GPUConfig::QUERY);

  CoarseSearchResult coarse;
  std::vector<uint32_t> probed_lists;
  if (trained_) {
    const std::vector<uint32_t> counters = client_->get_counter_map();
    EngineListSummaryStore<vorlix_encrypted_index::Client> summaries(*client_);
    const PreFilterResult lists = PreFilterLists(filter, *quantizers_, counters, summaries,
                                                 filtered_quantizers_, log());
    if (lists.candidate_lists.empty()) return EmptyResult(n_queries);
    // The adaptive probe count weighs the lists that may be probed: after pre-filtering, the
    // surviving lists and their items.
    const uint64_t n_items = Sum(lists.list_sizes);
    const std::vector<QuantizerMatrix>& centroids = lists.quantizers->coarse_centroids;
    switch (config.index_type) {
      case IndexType::IVF:
        if (gpu_query) ThrowCudaRequired();
        coarse = RankCentroidsWithDistances(queries, centroids, params.n_probes, config.metric,
                                            params.top_k, lists.list_sizes, n_items, over_fetch,
                                            kRecallTarget);
        break;
      case IndexType::IVFPQ:
      case IndexType::IVFFLAT:
      case IndexType::IVFSQ:
        if (gpu_query) ThrowCudaRequired();
        coarse = RankCentroids(queries, centroids, params.n_probes, config.metric, params.top_k,
                               lists.list_sizes, n_items, over_fetch, kRecallTarget);
        break;
      default:
        log().error(errors::kUnsupportedQuantizationType);
        throw std::invalid_argument(errors::kUnsupportedQuantizationType);
    }
    if (coarse.adaptive_n_probes != 0) {
      log().info("Adaptive n_probes: " + std::to_string(coarse.adaptive_n_probes) +
                 " (top_k=" + std::to_string(params.top_k) +
                 ", difficulty=" + std::to_string(coarse.difficulty).substr(0, 4) + "x" +
                 ", budget=" + std::to_string(coarse.budget).substr(0, 6) + " items)");
    }
    probed_lists.reserve(coarse.probed_centroids.size());
    for (uint32_t position : coarse.probed_centroids) {
      if (position >= lists.candidate_lists.size()) {
        const std::string message =
            errors::FilteredCentroidOutOfRange(position, lists.candidate_lists.size());
        log().error(message);
        throw std::out_of_range(message);
      }
      probed_lists.push_back(lists.candidate_lists[position]);
    }
  } else {
    if (Sum(client_->get_counter_map()) > kExhaustiveWarning) {
      log().warning(errors::kUntrainedScanWarning);
    }
    coarse.n_queries = n_queries;
    coarse.probed_centroids = {0};
    coarse.probes = Array2D<unsigned int>(n_queries, 1);
    coarse.centroid_distances = Array2D<float>(n_queries, 1);
    probed_lists = {0};
  }

  const IndexType ranking_type = trained_ ? config.index_type : IndexType::IVFFLAT;
  // Float rows are ranked with their squared norms, best taken while each row is still in cache.
  RetrieveNeighborsResult candidates;
  client_->RetrieveNeighbors(probed_lists, candidates,
                             ranking_type == IndexType::IVFFLAT ? SquaredNormsOfRows : nullptr);

  std::vector<std::string> texts;
  const bool post_filter =
      !IsNoFilter(filter) && (!trained_ || config.index_type != IndexType::IVF);
  if (post_filter) {
    client_->RetrieveItemMetadata(candidates.item_id_shas, texts, &candidates.metadata_ivs);
    texts.resize(candidates.item_id_shas.size());
    PostFilterCandidates(candidates, texts, filter, log());
    if (candidates.item_id_shas.empty()) return EmptyResult(n_queries);
  }

  log().info("Ranking with index type: " + std::to_string(static_cast<uint32_t>(ranking_type)));
  std::vector<ItemFields> include;
  if (post_filter) {
    include = params.include;
  } else if (Includes(params.include, ItemFields::VECTOR)) {
    include = {ItemFields::VECTOR};
  }
  if (gpu_query) ThrowCudaRequired();
  const Array2DView<float> query_view = queries.view();
  auto rank = [&](uint64_t top_k) -> RankResult {
    switch (ranking_type) {
      case IndexType::IVF:
        return RankIVF(candidates, coarse, top_k);
      case IndexType::IVFPQ:
        return RankIVFPQMetric(candidates, texts, coarse, query_view, quantizers_->pq_codebooks,
                               top_k, config.metric, include);
      case IndexType::IVFFLAT:
        return RankIVFFlatMetric(candidates, texts, coarse, query_view, top_k,
                                 config.metric, include);
      case IndexType::IVFSQ: {
        if (quantizers_->sq_quantizers.empty()) {
          log().error(errors::kNoSQQuantizers);
          throw std::runtime_error(errors::kNoSQQuantizers);
        }
        const SQQuantizer& sq = quantizers_->sq_quantizers.front();
        if (config.sq_bits() == 8) {
          return RankIVFSQMetric<uint8_t>(candidates, texts, coarse, query_view, sq, top_k,
                                          config.metric, include);
        }
        if (config.sq_bits() == 16) {
          return RankIVFSQMetric<uint16_t>(candidates, texts, coarse, query_view, sq,
                                           top_k, config.metric, include);
        }
        log().error("Unsupported sq_bits value: " + std::to_string(config.sq_bits()));
        throw std::invalid_argument(errors::kUnsupportedSQBits);
      }
      default:
        log().error(errors::kUnsupportedRankingType);
        throw std::runtime_error(errors::kUnsupportedRankingType);
    }
  };
  // Items without an id row (removed after their row was read, or rows an upsert left behind) are
  // no results: ranking continues past them up to top_k results. Where metadata is part of the
  // answer (a filter, or metadata asked for), the rows read of each result (vectors, metadata and
  // id rows) must also be of one write of its id (engine/item_write_tag.h); a result whose rows are
  // of two writes is no result either, and counts in `mixed`.
  const bool want_metadata = Includes(params.include, ItemFields::METADATA);
  const bool judged = post_filter || want_metadata;
  // The IVs (12 bytes each) of `from` for the candidates of `keys` (zero for a key that is no
  // candidate): one pass over the candidates against the few result keys, sorted, with a bit per
  // low key bits (item keys are keyed hashes) sparing most candidates the search.
  auto ivs_of = [&](const std::vector<uint64_t>& keys, const std::vector<uint8_t>& from) {
    constexpr size_t kIv = 12;
    std::vector<std::pair<uint64_t, size_t>> wanted;
    wanted.reserve(keys.size());
    std::array<uint64_t, 64> bits{};
    for (size_t k = 0; k < keys.size(); ++k) {
      wanted.emplace_back(keys[k], k);
      bits[(keys[k] >> 6) & 63] |= uint64_t{1} << (keys[k] & 63);
    }
    std::sort(wanted.begin(), wanted.end());
    std::vector<uint8_t> ivs(keys.size() * kIv, 0);
    const std::vector<uint64_t>& all = candidates.item_id_shas;
    for (size_t i = 0; i < all.size() && (i + 1) * kIv <= from.size(); ++i) {
      if (((bits[(all[i] >> 6) & 63] >> (all[i] & 63)) & 1) == 0) continue;
      auto at = std::lower_bound(wanted.begin(), wanted.end(), std::make_pair(all[i], size_t{0}));
      for (; at != wanted.end() && at->first == all[i]; ++at) {
        std::copy_n(from.begin() + static_cast<ptrdiff_t>(i * kIv), kIv,
                    ivs.begin() + static_cast<ptrdiff_t>(at->second * kIv));
      }
    }
    return ivs;
  };
  std::vector<std::vector<std::string>> metadata;  // read while naming, of the last ranking
  NamedRanking named = RankNamedItems(params.top_k, rank, [&](const RankResult& ranked) {
    if (!judged) {
      return TextsPerQuery(ranked.ids, [&](const std::vector<uint64_t>& keys,
                                           std::vector<std::string>& out) {
        client_->RetrieveItemIDs(keys, out);
      });
    }
    std::vector<std::string> texts_read;
    auto names = TextsPerQuery(ranked.ids, [&](const std::vector<uint64_t>& keys,
                                               std::vector<std::string>& out) {
      const std::vector<uint8_t> vector_ivs = ivs_of(keys, candidates.vector_ivs);
      if (post_filter) {
        const std::vector<uint8_t> metadata_ivs = ivs_of(keys, candidates.metadata_ivs);
        mixed = client_->NameQueryResults(keys, vector_ivs, &metadata_ivs, nullptr, out);
      } else {
        mixed = client_->NameQueryResults(keys, vector_ivs, nullptr, &texts_read, out);
      }
    });
    if (!post_filter) {
      metadata = TextsPerQuery(ranked.ids, [&](const std::vector<uint64_t>&,
                                               std::vector<std::string>& out) {
        out = std::move(texts_read);
      });
    }
    return names;
  });
  RankResult& ranked = named.ranked;
  if (want_metadata && post_filter) metadata = std::move(ranked.metadata);
  // Every result names a stored item once (RankNamedItems).
  QueryResult result = EmptyResult(n_queries);
  ShareRanges(std::min<size_t>(n_queries, named.kept.size()), kQueriesPerRange, 0,
              [&](size_t begin, size_t end, int) {
    for (size_t q = begin; q < end; ++q) {
      const std::vector<size_t>& kept = named.kept[q];
      result.ids[q].reserve(kept.size());
      result.distances[q].reserve(kept.size());
      if (want_metadata) result.metadata[q].reserve(kept.size());
      for (size_t j : kept) {
        result.ids[q].push_back(std::move(named.names[q][j]));
        result.distances[q].push_back(j < ranked.distances[q].size() ? ranked.distances[q][j]
                                                                     : 0.f);
        if (want_metadata) {
          result.metadata[q].push_back(q < metadata.size() && j < metadata[q].size()
                                           ? std::move(metadata[q][j])
                                           : std::string());
        }
      }
      result.counts[q] = static_cast<uint32_t>(result.ids[q].size());
    }
  });
  return result;
}

}  // namespace vorlix
