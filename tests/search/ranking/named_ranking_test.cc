// Which ranked items make a query's results: named ones, once each, up to top_k, ranking further
// when some have no name. The ranking is a fixed order per query, cut at k.
#include "search/ranking/named_ranking.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorlix {
namespace {

TEST(NamedRanking, RanksOnPastNamelessItemsUntilTopKOrTheCandidatesRunOut) {
  struct Case {
    const char* label;
    std::vector<std::vector<std::string>> order;  // per query, the names in ranking order
    uint64_t top_k;
    std::vector<std::vector<std::string>> results;
    std::vector<uint64_t> ks;  // the k of each ranking made
  };
  std::vector<std::string> twice;  // n0 .. n19, then all of them again
  for (int i = 0; i < 40; ++i) twice.push_back("n" + std::to_string(i % 20));
  std::vector<std::vector<std::string>> many_queries, their_names;  // enough for several threads
  for (int q = 0; q < 300; ++q) {
    many_queries.push_back({"", "q" + std::to_string(q)});
    their_names.push_back({"q" + std::to_string(q)});
  }
  const Case cases[] = {
      {"all named: one ranking", {{"a", "b", "c", "d"}}, 2, {{"a", "b"}}, {2}},
      {"a nameless item in the top", {{"", "b", "c", "d"}}, 2, {{"b", "c"}}, {2, 4}},
      {"a name twice", {{"a", "a", "b"}}, 2, {{"a", "b"}}, {2, 4}},
      {"nameless items all the way down", {{"", "", "", "", "", "a"}}, 1, {{"a"}}, {1, 2, 4, 8}},
      {"fewer named items than top_k", {{"a", "", "b"}}, 3, {{"a", "b"}}, {3, 6}},
      {"only the short query ranks on", {{"a", "b", "c"}, {"", "x", "y"}}, 2,
       {{"a", "b"}, {"x", "y"}}, {2, 4}},
      {"no candidates", {{}}, 3, {{}}, {3}},
      {"names repeated further down than a short ranking", {twice}, 25,
       {std::vector<std::string>(twice.begin(), twice.begin() + 20)}, {25, 50}},
      {"a batch of queries", many_queries, 1, their_names, {1, 2}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::vector<uint64_t> ks;
    NamedRanking named = RankNamedItems(
        tc.top_k,
        [&](uint64_t k) {
          ks.push_back(k);
          RankResult ranked(tc.order.size(), k);
          for (size_t q = 0; q < tc.order.size(); ++q) {
            for (size_t j = 0; j < tc.order[q].size() && j < k; ++j) {
              ranked.ids[q].push_back(j);
              ranked.distances[q].push_back(static_cast<float>(j));
            }
            ranked.counts[q] = static_cast<uint32_t>(ranked.ids[q].size());
          }
          return ranked;
        },
        [&](const RankResult& ranked) {
          std::vector<std::vector<std::string>> names(ranked.ids.size());
          for (size_t q = 0; q < ranked.ids.size(); ++q) {
            for (uint64_t j : ranked.ids[q]) names[q].push_back(tc.order[q][j]);
          }
          return names;
        });
    EXPECT_EQ(ks, tc.ks);
    std::vector<std::vector<std::string>> results;
    for (size_t q = 0; q < named.kept.size(); ++q) {
      results.emplace_back();
      for (size_t j : named.kept[q]) results.back().push_back(named.names[q][j]);
    }
    EXPECT_EQ(results, tc.results);
  }
}

}  // namespace
}  // namespace vorlix
