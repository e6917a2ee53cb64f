// Metadata filtering costs. Post-filtering is measured against parsing the same metadata texts
// alone (BM_ParseMetadataReference), so its overhead reads as a ratio of the two; pre-filtering is
// measured per query over 1,024 lists with summaries of three fields.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "filter/filter_language.h"
#include "filter/item_filter.h"
#include "filter/list_pre_filter.h"
#include "filter/summary_update.h"

namespace {

// Seeded with a fixed value, so every call with the same n yields the same texts. Each text has a
// price from 0 to 999, one of four colours, two tags from t0 to t49, and a title that carries the
// item's number.
std::vector<std::string> MetadataTexts(size_t n) {
  std::mt19937 rng(5);
  static const char* kColours[] = {"red", "green", "blue", "black"};
  std::vector<std::string> texts;
  for (size_t i = 0; i < n; ++i) {
    texts.push_back("{\"price\": " + std::to_string(rng() % 1000) + ", \"colour\": \"" +
                    kColours[rng() % 4] + "\", \"tags\": [\"t" + std::to_string(rng() % 50) +
                    "\", \"t" + std::to_string(rng() % 50) + "\"], \"title\": \"item " +
                    std::to_string(i) + " of the catalogue\"}");
  }
  return texts;
}

// Keeps items priced below 500 that are red or tagged t1 or t2. The regex clause matches every
// title MetadataTexts writes, so it adds matching work without removing any item.
const char* kFilter =
    R"({"$and": [{"price": {"$lt": 500}}, {"$or": [{"colour": "red"}, {"tags": {"$in": ["t1", "t2"]}}]}, {"title": {"$regex": "item [0-9]+ of"}}]})";

// The reference measures only the table building that BM_PostFilter also does. Dividing the two
// times gives the share of post-filtering spent beyond parsing.
void BM_ParseMetadataReference(benchmark::State& state) {
  auto texts = MetadataTexts(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(vorlix::BuildItemMetadataTable(texts));
  state.SetItemsProcessed(state.iterations() * texts.size());
}

void BM_PostFilter(benchmark::State& state) {
  auto texts = MetadataTexts(state.range(0));
  // The filter is parsed and the table rebuilt on every iteration, so the timed cost includes both
  // steps as well as the filtering itself.
  for (auto _ : state) {
    auto filter = vorlix::ParseFilters(kFilter);
    benchmark::DoNotOptimize(vorlix::FilterItems(vorlix::BuildItemMetadataTable(texts), filter, true));
  }
  state.SetItemsProcessed(state.iterations() * texts.size());
}

// An in-memory list summary store keyed by path. RetrieveCentroidMetadata uses operator[], so an
// unknown path is inserted and returns an empty buffer.
class MapStore : public vorlix::ListSummaryStore {
 public:
  std::vector<std::vector<uint8_t>> RetrieveCentroidMetadata(const std::vector<std::string>& paths) override {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : paths) out.push_back(buffers[p]);
    return out;
  }
  void AddCentroidMetadata(const std::vector<std::string>& paths,
                           const std::vector<std::vector<uint8_t>>& values) override {
    for (size_t i = 0; i < paths.size(); ++i) buffers[paths[i]] = values[i];
  }
  std::map<std::string, std::vector<uint8_t>> buffers;
};

void BM_PreFilter(benchmark::State& state) {
  constexpr uint32_t kLists = 1024;
  auto texts = MetadataTexts(50000);
  std::vector<uint32_t> lists(texts.size());
  // Multiplying i by an odd constant modulo 1024 scatters consecutive items over the lists instead
  // of filling them in order. The first 1,024 items land in distinct lists, so every list gets
  // items.
  for (size_t i = 0; i < lists.size(); ++i) lists[i] = static_cast<uint32_t>((i * 2654435761u) % kLists);
  MapStore store;
  vorlix::Logger logger;
  // The summaries are written once, before timing, so only PreFilterLists is measured.
  vorlix::UpdateListSummaries(texts, lists, store, logger);
  vorlix::Quantizers quantizers;
  // Only the list count of kLists matters here; nothing in this program fills the centroid matrix
  // with values.
  quantizers.coarse_centroids.push_back({static_cast<int32_t>(kLists), vorlix::Array2D<float>(kLists, 64)});
  std::vector<uint32_t> sizes(kLists, 50);
  vorlix::FilteredQuantizers filtered;
  size_t kept = 0;
  for (auto _ : state) {
    kept = vorlix::PreFilterLists(vorlix::ParseFilters(kFilter), quantizers, sizes, store, filtered, logger).candidate_lists.size();
  }
  // Taken from the last iteration; every iteration uses the same filter and store.
  state.counters["kept_lists"] = static_cast<double>(kept);
}

BENCHMARK(BM_ParseMetadataReference)->Arg(10000);
BENCHMARK(BM_PostFilter)->Arg(10000);
BENCHMARK(BM_PreFilter);

}  // namespace

BENCHMARK_MAIN();
