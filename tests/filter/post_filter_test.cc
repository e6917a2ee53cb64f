/*
 * Tests PostFilterCandidates, which checks each candidate's metadata text against a parsed filter
 * and compacts the candidate result in place. Ids, presence flags, row summaries, payload rows and
 * texts are kept for matching rows only, and the per-list offsets are recounted to match. An empty
 * filter leaves everything alone and logs nothing. On a size mismatch, on unparseable metadata or
 * on a missing payload row, the call throws and leaves the candidates and the texts unchanged.
 */
#include "filter/post_filter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "filter/filter_language.h"
#include "filter_test_support.h"

namespace vorlix {
namespace {

using vorlix_encrypted_index::RetrieveNeighborsResult;

// Candidates with keys 100, 101, ...; row i holds bytes i*10 .. i*10+width-1.
RetrieveNeighborsResult Candidates(size_t n, std::vector<uint64_t> offsets, size_t width) {
  RetrieveNeighborsResult r;
  r.offsets = std::move(offsets);
  r.vectors = Array2D<unsigned char>(n, width);
  for (size_t i = 0; i < n; ++i) {
    r.item_id_shas.push_back(100 + i);
    // Presence flags alternate 1, 0, 1, and so on by row, so the test can see which flags were
    // kept.
    r.present.push_back(i % 2 == 0 ? 1 : 0);
    for (size_t c = 0; c < width; ++c) r.vectors.row(i)[c] = static_cast<unsigned char>(i * 10 + c);
  }
  return r;
}

// An empty colour gives an empty text; any other colour gives {"c": "<colour>"}.
std::vector<std::string> Colours(const std::vector<std::string>& colours) {
  std::vector<std::string> texts;
  for (const auto& c : colours) texts.push_back(c.empty() ? "" : "{\"c\": \"" + c + "\"}");
  return texts;
}

TEST(PostFilterTest, KeepsMatchingCandidatesAndRecountsEachList) {
  // Three probed lists with 3, 0 and 2 candidates; candidates 1 and 4 match.
  auto candidates = Candidates(5, {0, 3, 3, 5}, 3);
  candidates.row_summaries = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f};
  auto texts = Colours({"blue", "red", "", "green", "red"});
  vorlix_test::CapturedLog log;
  PostFilterCandidates(candidates, texts, ParseFilters(R"({"c": "red"})"), log.logger());

  EXPECT_EQ(candidates.item_id_shas, (std::vector<uint64_t>{101, 104}));
  // Candidate 1 remains in list 0 and candidate 4 in list 2, so the boundaries become 0, 1, 1, 2.
  EXPECT_EQ(candidates.offsets, (std::vector<uint64_t>{0, 1, 1, 2}));
  EXPECT_EQ(candidates.present, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(candidates.row_summaries, (std::vector<float>{1.5f, 4.5f}));
  ASSERT_EQ(candidates.vectors.rows(), 2u);
  ASSERT_EQ(candidates.vectors.cols(), 3u);
  EXPECT_EQ(candidates.vectors.row(0)[0], 10);
  // The second kept row is old row 4, so its column 2 holds 4*10+2 = 42.
  EXPECT_EQ(candidates.vectors.row(1)[2], 42);
  EXPECT_EQ(texts, Colours({"red", "red"}));
  EXPECT_NE(log.Contents().find("[INFO] PostFiltering"), std::string::npos);
}

TEST(PostFilterTest, NoFilterChangesNothing) {
  // Each of these parses to no filter.
  for (const char* filters : {"", "{}", "null", "[]"}) {
    SCOPED_TRACE(filters);
    auto candidates = Candidates(2, {0, 2}, 4);
    auto texts = Colours({"red", "not json at all"});
    vorlix_test::CapturedLog log;
    PostFilterCandidates(candidates, texts, ParseFilters(filters), log.logger());
    EXPECT_EQ(candidates.item_id_shas.size(), 2u);
    EXPECT_EQ(candidates.vectors.rows(), 2u);
    EXPECT_EQ(texts.size(), 2u);
    EXPECT_EQ(log.Contents(), "");
  }
}

TEST(PostFilterTest, NoMatchEmptiesEverything) {
  auto candidates = Candidates(3, {0, 1, 3}, 4);
  auto texts = Colours({"red", "blue", ""});
  vorlix_test::CapturedLog log;
  PostFilterCandidates(candidates, texts, ParseFilters(R"({"c": "green"})"), log.logger());
  EXPECT_TRUE(candidates.item_id_shas.empty());
  // When no row matches, the offsets are emptied rather than set to zeros, and the payload becomes
  // 0 by 0.
  EXPECT_TRUE(candidates.offsets.empty());
  EXPECT_TRUE(candidates.present.empty());
  EXPECT_EQ(candidates.vectors.rows(), 0u);
  EXPECT_EQ(candidates.vectors.cols(), 0u);
  EXPECT_TRUE(texts.empty());
}

TEST(PostFilterTest, RowsWithoutBytesAndWithoutPresenceFlagsAreCompactedToo) {
  // With no offsets, zero-width rows and no presence flags, the rows are still compacted and the
  // empty arrays stay empty.
  auto candidates = Candidates(3, {}, 0);
  candidates.present.clear();
  auto texts = Colours({"red", "blue", "red"});
  vorlix_test::CapturedLog log;
  PostFilterCandidates(candidates, texts, ParseFilters(R"({"c": {"$ne": "blue"}})"), log.logger());
  EXPECT_EQ(candidates.item_id_shas, (std::vector<uint64_t>{100, 102}));
  EXPECT_EQ(candidates.vectors.rows(), 2u);
  EXPECT_TRUE(candidates.offsets.empty());
  EXPECT_TRUE(candidates.present.empty());
  EXPECT_TRUE(candidates.row_summaries.empty());
}

TEST(PostFilterTest, FailuresLeaveTheCandidatesUntouched) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    size_t payload_rows;
    const char* filters;
  };
  // A text that does not parse, fewer payload rows than candidates, and a text count that differs
  // from the id count, which is refused even with no filter.
  const Case cases[] = {
      {"bad metadata", {R"({"c": "red"})", R"({"c": )"}, 2, R"({"c": "red"})"},
      {"missing payload row", Colours({"blue", "red"}), 1, R"({"c": "red"})"},
      {"text count", Colours({"red"}), 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto candidates = Candidates(2, {0, 2}, 4);
    candidates.vectors = Array2D<unsigned char>(c.payload_rows, 4);
    auto texts = c.texts;
    vorlix_test::CapturedLog log;
    EXPECT_ANY_THROW(PostFilterCandidates(candidates, texts, ParseFilters(c.filters), log.logger()));
    EXPECT_EQ(candidates.item_id_shas, (std::vector<uint64_t>{100, 101}));
    EXPECT_EQ(candidates.offsets, (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(candidates.vectors.rows(), c.payload_rows);
    EXPECT_EQ(texts, c.texts);
  }
}

TEST(PostFilterTest, ErrorTexts) {
  vorlix_test::CapturedLog log;
  auto candidates = Candidates(2, {0, 2}, 4);
  std::vector<std::string> one_text = Colours({"red"});
  try {
    // The size check runs even with an empty filter.
    PostFilterCandidates(candidates, one_text, nlohmann::json::object(), log.logger());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PostFiltering: metadata and item_ids size mismatch. metadata=1, item_ids=2");
  }
  // The log line words the mismatch differently from the exception message.
  EXPECT_NE(log.Contents().find("[ERROR] PostFiltering: metadata.size() (1) != item_ids.size() (2)"),
            std::string::npos);

  // With only one payload row for two candidates, the copy of payloads throws out_of_range and
  // logs at critical level.
  candidates.vectors = Array2D<unsigned char>(1, 4);
  auto texts = Colours({"blue", "red"});
  try {
    PostFilterCandidates(candidates, texts, ParseFilters(R"({"c": "red"})"), log.logger());
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Index out of bounds while filtering payloads");
  }
  EXPECT_NE(log.Contents().find("[CRITICAL] Exception occurred during payload filtering"),
            std::string::npos);
}

}  // namespace
}  // namespace vorlix
