/*
 * Tests the path from JSON metadata texts to per-list summaries and back.
 * ExtractMetadataCentroidEntries flattens one text into an accumulator keyed by dotted path, with
 * one entry per occurrence holding the list, a numeric min/max and the codes of coded values.
 * MergeMetadataCentroidMaps folds those entries into the stored flatbuffer buffers, one per path
 * in the order given. DecodeCentroidMapBytes and ConvertBuffersToCentroidMaps read buffers back
 * into maps keyed by list. UpdateListSummaries runs the whole path against a summary store,
 * reading once and writing once per batch.
 */
#include "filter/list_summary.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "filter/centroid_map_generated.h"
#include "filter/summary_update.h"
#include "filter_test_support.h"

namespace vorlix {
namespace {

using nlohmann::json;

// In extracted entries, strings and booleans carry the range -kBig..kBig, which is also what a
// decoded entry with no range fields reads as. Objects, null and arrays without numbers carry the
// inverted range kBig..-kBig, which holds no value.
constexpr double kBig = kUnsetRangeBound;

// One expected entry, written with plain values instead of codes so that each case reads as the
// metadata it came from.
struct Expected {
  uint32_t list;
  double min;
  double max;
  std::vector<std::string> coded;  // values whose codes the entry holds, in order
};

// Codes are compared as a whole vector, so both their order and any duplicates must match what the
// entry holds.
void ExpectEntry(const CentroidEntry& entry, const Expected& expected) {
  EXPECT_EQ(entry.centroid, expected.list);
  EXPECT_EQ(entry.min, expected.min);
  EXPECT_EQ(entry.max, expected.max);
  std::vector<uint32_t> codes;
  for (const auto& value : expected.coded) codes.push_back(ValueCode(value));
  EXPECT_EQ(entry.codes, codes);
}

TEST(ExtractMetadataTest, FlattensEveryPathIntoOneEntryPerOccurrence) {
  struct Case {
    const char* metadata;
    // Maps each path to its entries in the order the occurrences were met; paths missing from the
    // map must not appear in the accumulator at all.
    std::map<std::string, std::vector<Expected>> entries;
  };
  // Numbers only set the range, so "price": 5 gives 5..5 with no codes. An array adds its compact
  // text as the first code, then each string or boolean element, and its numbers widen the range;
  // ["a", 1, true] gives 1..1. Nested keys join with a dot, a top-level array flattens each
  // element at the root, and a scalar root yields nothing.
  const Case cases[] = {
      {R"({"price": 5})", {{"price", {{2, 5, 5, {}}}}}},
      {R"({"tags": ["a", 1, true]})", {{"tags", {{2, 1, 1, {R"(["a",1,true])", "a", "true"}}}}}},
      {R"({"a": {"b": "x"}})", {{"a", {{2, kBig, -kBig, {}}}}, {"a.b", {{2, -kBig, kBig, {"x"}}}}}},
      {R"({"a": [{"b": 1}]})", {{"a", {{2, kBig, -kBig, {R"([{"b":1}])"}}}}, {"a.b", {{2, 1, 1, {}}}}}},
      {R"({"v": null, "f": false})", {{"v", {{2, kBig, -kBig, {}}}}, {"f", {{2, -kBig, kBig, {"false"}}}}}},
      {R"({"x": [1.0, -3, "s\"q"]})", {{"x", {{2, -3, 1, {R"([1.0,-3,"s\"q"])", "s\"q"}}}}}},
      {R"([{"k": 1}, {"k": "s"}])", {{"k", {{2, 1, 1, {}}, {2, -kBig, kBig, {"s"}}}}}},
      {R"({"e": {}})", {{"e", {{2, kBig, -kBig, {}}}}}},
      {R"(7)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    std::set<std::string> paths;
    CentroidAccumulator acc;
    // Every case uses list 2 and an empty prefix, with a fresh path set and accumulator so that
    // cases cannot leak into each other.
    ExtractMetadataCentroidEntries(json::parse(c.metadata), paths, 2, acc, "");
    // Equal sizes together with the per-path lookups below rule out any extra path.
    ASSERT_EQ(acc.size(), c.entries.size());
    for (const auto& [path, expected] : c.entries) {
      SCOPED_TRACE(path);
      EXPECT_EQ(paths.count(path), 1u);
      ASSERT_EQ(acc[path].size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) ExpectEntry(acc[path][i], expected[i]);
    }
  }
  // Array codes are taken over the text as written, so 1.0 and 1 give different codes.
  EXPECT_NE(ValueCode("[1.0]"), ValueCode("[1]"));
  EXPECT_EQ(ValueCode("a"), 0xe8b7be43u);  // crc32 of "a"
}

// All texts share one accumulator and path set, so repeated paths gather their entries across
// texts; paths_out receives the set in its sorted order.
CentroidAccumulator Accumulate(const std::vector<std::pair<const char*, uint32_t>>& items,
                               std::vector<std::string>* paths_out = nullptr) {
  std::set<std::string> paths;
  CentroidAccumulator acc;
  for (const auto& [text, list] : items) {
    ExtractMetadataCentroidEntries(json::parse(text), paths, list, acc, "");
  }
  if (paths_out) paths_out->assign(paths.begin(), paths.end());
  return acc;
}

TEST(MergeCentroidMapsTest, BuildsWidensAndKeepsCoveredBuffers) {
  std::vector<std::string> paths;
  // List 4 sees n as 3, 7 and the string "x", and s as x, x, y; list 1 sees only s = z.
  auto first = Accumulate({{R"({"n": 3, "s": "x"})", 4}, {R"({"n": 7, "s": "x"})", 4},
                           {R"({"n": "x", "s": "y"})", 4}, {R"({"s": "z"})", 1}},
                          &paths);
  ASSERT_EQ(paths, (std::vector<std::string>{"n", "s"}));
  // Empty buffers stand for paths with nothing stored yet; the result has one buffer per path, in
  // the order of paths.
  auto buffers = MergeMetadataCentroidMaps(paths, {{}, {}}, first);
  ASSERT_EQ(buffers.size(), 2u);

  CentroidListMap n = DecodeCentroidMapBytes(buffers[0]);
  ASSERT_EQ(n.size(), 1u);
  // The string value of n in list 4 is coded, while its two numbers give the range 3..7.
  ExpectEntry(n[4], {4, 3, 7, {"x"}});
  CentroidListMap s = DecodeCentroidMapBytes(buffers[1]);
  ASSERT_EQ(s.size(), 2u);
  // A list that only held strings keeps the empty range, written out explicitly.
  ExpectEntry(s[1], {1, kBig, -kBig, {"z"}});
  // In the merged list 4 of s, the codes are sorted ascending and the repeated x is kept once.
  EXPECT_EQ(s[4].min, kBig);
  std::vector<uint32_t> xy = {ValueCode("x"), ValueCode("y")};
  std::sort(xy.begin(), xy.end());
  EXPECT_EQ(s[4].codes, xy);

  // The same numbers again: the numeric field is returned byte for byte, the string field is
  // rebuilt with the same content.
  auto again = MergeMetadataCentroidMaps(paths, buffers, Accumulate({{R"({"n": 5, "s": "x"})", 4}}));
  EXPECT_EQ(again[0], buffers[0]);
  EXPECT_EQ(DecodeCentroidMapBytes(again[1])[4].codes, xy);

  // A new list and a wider range rebuild the buffer; lists stay ascending.
  auto wider = MergeMetadataCentroidMaps({"n"}, {buffers[0]}, Accumulate({{R"({"n": 9})", 4}, {R"({"n": -1})", 0}}));
  CentroidListMap widened = DecodeCentroidMapBytes(wider[0]);
  ASSERT_EQ(widened.size(), 2u);
  // A single number gives a range of width zero, -1..-1.
  ExpectEntry(widened[0], {0, -1, -1, {}});
  ExpectEntry(widened[4], {4, 3, 9, {"x"}});

  // Paths without new entries keep what they had, even nothing.
  auto untouched = MergeMetadataCentroidMaps({"n", "other"}, {buffers[0], {}}, CentroidAccumulator());
  EXPECT_EQ(untouched[0], buffers[0]);
  EXPECT_TRUE(untouched[1].empty());
}

TEST(MergeCentroidMapsTest, RefusesBadInput) {
  auto acc = Accumulate({{R"({"n": 1})", 0}});
  // A buffer count that differs from the path count is refused before any buffer is read.
  EXPECT_THROW(MergeMetadataCentroidMaps({"n"}, {}, acc), std::invalid_argument);
  // Bytes that do not decode as a summary buffer throw a runtime_error rather than
  // invalid_argument.
  EXPECT_THROW(MergeMetadataCentroidMaps({"n"}, {{1, 2, 3, 4, 5}}, acc), std::runtime_error);
}

TEST(DecodeCentroidMapTest, OmittedFieldsTakeTheirDefaults) {
  // Builds a buffer by hand so that fields can be left out, which the merge path never does.
  flatbuffers::FlatBufferBuilder builder;
  std::vector<flatbuffers::Offset<summary_fb::CentroidEntry>> entries;
  {
    summary_fb::CentroidEntryBuilder entry(builder);  // list 0, no range, no codes
    entries.push_back(entry.Finish());
  }
  for (double max : {5.0, 8.0}) {  // list 3 twice: the last one wins
    summary_fb::CentroidEntryBuilder entry(builder);
    entry.add_max(max);
    entry.add_centroid(3);
    entries.push_back(entry.Finish());
  }
  auto vector = builder.CreateVector(entries);
  summary_fb::CentroidMapBuilder root(builder);
  root.add_entries(vector);
  builder.Finish(root.Finish());
  std::vector<uint8_t> bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());

  CentroidListMap map = DecodeCentroidMapBytes(bytes);
  ASSERT_EQ(map.size(), 2u);
  // Omitted fields decode as centroid 0, min -kBig and max kBig.
  ExpectEntry(map[0], {0, -kBig, kBig, {}});
  EXPECT_TRUE(HasDefaultRange(map[0]));
  // Only the later entry for list 3 survives: max 8 was set and min falls back to -kBig.
  ExpectEntry(map[3], {3, -kBig, 8, {}});
}

TEST(ConvertBuffersTest, SkipsEmptyBuffersAndWrapsErrors) {
  auto acc = Accumulate({{R"({"a": 1, "b": 2})", 6}});
  auto buffers = MergeMetadataCentroidMaps({"a", "b"}, {{}, {}}, acc);
  vorlix_test::CapturedLog log(/*process_wide=*/true);
  testing::internal::CaptureStderr();
  // The empty buffer of "gone" is skipped with a warning, so only a and b get maps.
  CentroidFieldMaps maps = ConvertBuffersToCentroidMaps({"a", "gone", "b"}, {buffers[0], {}, buffers[1]});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps["b"][6].max, 2);
  // The warning goes both to stderr and to the captured log.
  EXPECT_EQ(err, "Warning: Empty metadata buffer for field 'gone'.\n");
  EXPECT_NE(log.Contents().find("[WARNING] Warning: Empty metadata buffer for field 'gone'."),
            std::string::npos);

  try {
    // The error from a buffer that does not decode is rethrown with a prefix that names the
    // conversion.
    ConvertBuffersToCentroidMaps({"a"}, {{0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0}});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Error while converting buffer to map of centroid map: Invalid metadata summary buffer");
  }
}

TEST(UpdateListSummariesTest, SkipsBlankAndBrokenTextsWithoutLoggingThem) {
  vorlix_test::MemorySummaryStore store;
  vorlix_test::CapturedLog log;
  const std::string deep = std::string(kMaxMetadataDepth, '[') + std::string(kMaxMetadataDepth, ']');
  // Items 0 and 1 are blank and skipped without a warning; item 2 is cut off; item 3 nests one
  // level past kMaxMetadataDepth; only item 4, in list 3, is summarised.
  UpdateListSummaries({"", " \t\r\n", R"({"secret": )", "{\"d\": " + deep + "}", R"({"k": 1})"},
                      {0, 0, 0, 0, 3}, store, log.logger());
  const std::string text = log.Contents();
  EXPECT_NE(text.find("[INFO] UpdateMetadata"), std::string::npos);
  EXPECT_NE(text.find("[WARNING] Skipping invalid JSON metadata at index 2: syntax error at byte 12"),
            std::string::npos);
  EXPECT_NE(text.find("Skipping invalid JSON metadata at index 3: nesting deeper than 1000 levels"),
            std::string::npos);
  // Warnings name the index and the parse error, never the text, so the key inside the broken item
  // stays out of the log.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // The whole batch costs one read and one write of the store.
  EXPECT_EQ(store.reads, 1);
  EXPECT_EQ(store.writes, 1);
  ASSERT_EQ(store.buffers.size(), 1u);
  EXPECT_EQ(DecodeCentroidMapBytes(store.buffers["k"])[3].max, 1);

  vorlix_test::CapturedLog blank_log;
  // With only blank texts nothing is read or written; the count of reads stays at 1.
  UpdateListSummaries({"  ", "\n"}, {0, 0}, store, blank_log.logger());
  EXPECT_NE(blank_log.Contents().find("No valid metadata found to update, skipping metadata update"),
            std::string::npos);
  EXPECT_EQ(store.reads, 1);

  // Two texts with one list id is refused with invalid_argument.
  EXPECT_THROW(UpdateListSummaries({"{}", "{}"}, {0}, store, blank_log.logger()),
               std::invalid_argument);
}

// Stands in for the engine client: the adapter needs only the two summary calls.
struct FakeEngine {
  // Forwards to the in-memory store, so that the test can inspect what the adapter wrote.
  std::vector<std::vector<uint8_t>> RetrieveCentroidMetadata(const std::vector<std::string>& paths) {
    return inner.RetrieveCentroidMetadata(paths);
  }
  void AddCentroidMetadata(const std::vector<std::string>& paths,
                           const std::vector<std::vector<uint8_t>>& buffers) {
    inner.AddCentroidMetadata(paths, buffers);
  }
  vorlix_test::MemorySummaryStore inner;
};

TEST(UpdateListSummariesTest, BatchesAccumulateAndRepeatsChangeNothing) {
  FakeEngine engine;
  // The adapter over the engine is passed to UpdateListSummaries in place of a store.
  EngineListSummaryStore<FakeEngine> store_view(engine);
  vorlix_test::MemorySummaryStore& store = engine.inner;
  vorlix_test::CapturedLog log;
  const std::vector<std::string> batch = {R"({"n": 1, "c": "red"})", R"({"n": 4, "c": ["blue", 2]})"};
  UpdateListSummaries(batch, {0, 1}, store_view, log.logger());
  auto before = store.buffers;
  UpdateListSummaries(batch, {0, 1}, store_view, log.logger());
  // Repeating a batch keeps every range, so the numeric buffer stays byte for byte the same.
  EXPECT_EQ(store.buffers["n"], before["n"]);
  EXPECT_EQ(DecodeCentroidMapBytes(store.buffers["c"])[1].codes,
            DecodeCentroidMapBytes(before["c"])[1].codes);

  // Only list 0 changes: 10 widens it from 1..1 to 1..10, while list 1 keeps the 4 it had.
  UpdateListSummaries({R"({"n": 10})"}, {0}, store_view, log.logger());
  CentroidListMap n = DecodeCentroidMapBytes(store.buffers["n"]);
  EXPECT_EQ(n[0].min, 1);
  EXPECT_EQ(n[0].max, 10);
  EXPECT_EQ(n[1].max, 4);
  CentroidListMap c = DecodeCentroidMapBytes(store.buffers["c"]);
  EXPECT_EQ(c[1].min, 2);  // the number inside the array
  EXPECT_EQ(c[1].codes.size(), 2u);  // the whole array and "blue"
}

}  // namespace
}  // namespace vorlix
