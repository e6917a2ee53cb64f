// The quantizer cache: hits and the kinds of miss, replacement and removal, independence of the
// returned objects, and readers racing writers.
#include "index/quantizer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/secret_key.h"

namespace vorlix {
namespace {

namespace crypto = vorlix_encrypted_index::internal::cryptography;

// Trained quantizers whose every value is `marker`: one 16 x 8 centroid matrix, two codebooks and
// one scalar quantizer.
Quantizers Filled(float marker) {
  // Shapes checked by Marker: one 16 x 8 centroid matrix, two 256 x 4 codebooks and eight-wide min
  // and scale vectors.
  Quantizers q;
  q.coarse_centroids.push_back({16, Array2D<float>(std::vector<float>(16 * 8, marker), 8)});
  for (int i = 0; i < 2; ++i) {
    q.pq_codebooks.push_back({256, Array2D<float>(std::vector<float>(256 * 4, marker), 4)});
  }
  q.sq_quantizers.push_back(SQQuantizer{16, std::vector<float>(8, marker), std::vector<float>(8, marker)});
  return q;
}

// The one value every entry of `q` holds, or NaN when they differ or the shape is wrong.
float Marker(const Quantizers& q) {
  if (q.coarse_centroids.size() != 1 || q.pq_codebooks.size() != 2 || q.sq_quantizers.size() != 1) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  const float m = q.coarse_centroids[0].matrix.data()[0];
  auto all = [m](const float* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != m) return false;
    }
    return true;
  };
  // Takes m from the first centroid and requires every checked value to equal it. A copy mixing
  // two Put generations, or holding freed memory, yields NaN.
  bool same = q.coarse_centroids[0].matrix.rows() == 16 && all(q.coarse_centroids[0].matrix.data(), 16 * 8);
  for (const auto& cb : q.pq_codebooks) same = same && cb.count == 256 && all(cb.matrix.data(), 256 * 4);
  same = same && all(q.sq_quantizers[0].min.data(), 8) && all(q.sq_quantizers[0].scale.data(), 8);
  return same ? m : std::numeric_limits<float>::quiet_NaN();
}

// The miss cases below vary each of the stamp's four fields one at a time, as well as both parts
// of the key.
const QuantizerCacheKey kKey{"store-a", 42};
const QuantizerCacheStamp kStamp{16, 8, true, 3};

// Every Get builds its own backing block. Wiping one copy zeroes its values but keeps its sizes,
// and leaves the other copy and the cached entry intact.
TEST(QuantizerCacheTest, HitReturnsIndependentCopies) {
  QuantizerCache cache;
  const crypto::SecretKey key = crypto::SecretKey::Random();
  cache.Put(kKey, key, kStamp, Filled(1.5f));

  auto first = cache.Get(kKey, key, kStamp);
  auto second = cache.Get(kKey, key, kStamp);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Marker(*first), 1.5f);
  EXPECT_NE(first->backing_block.data(), second->backing_block.data());
  first->Wipe();
  EXPECT_EQ(first->coarse_centroids.size(), 1u);  // sizes kept, values zero
  EXPECT_EQ(Marker(*first), 0.0f);
  EXPECT_EQ(Marker(*second), 1.5f);
  EXPECT_EQ(Marker(*cache.Get(kKey, key, kStamp)), 1.5f);
}

// Empty quantizers are stored and returned as a hit, not reported as nullptr.
TEST(QuantizerCacheTest, UntrainedQuantizersAreAHit) {
  QuantizerCache cache;
  const crypto::SecretKey key = crypto::SecretKey::Random();
  const QuantizerCacheStamp untrained{1, 0, false, 0};
  cache.Put(kKey, key, untrained, Quantizers{});
  auto q = cache.Get(kKey, key, untrained);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->coarse_centroids.empty());
  EXPECT_TRUE(q->pq_codebooks.empty());
  EXPECT_TRUE(q->sq_quantizers.empty());
}

// A different key or stamp misses and leaves the entry in place. A different secret key misses and
// also removes the entry, so size drops to 0 and the right key then misses too.
TEST(QuantizerCacheTest, KindsOfMiss) {
  const crypto::SecretKey key = crypto::SecretKey::Random();
  struct Case {
    const char* what;
    QuantizerCacheKey key;
    QuantizerCacheStamp stamp;
    bool other_key;
    bool entry_stays;
  };
  const Case cases[] = {
      {"another config store", {"store-b", 42}, kStamp, false, true},
      {"another index id", {"store-a", 43}, kStamp, false, true},
      {"n_lists differs", kKey, {32, 8, true, 3}, false, true},
      {"dimension differs", kKey, {16, 9, true, 3}, false, true},
      {"trained flag differs", kKey, {16, 8, false, 3}, false, true},
      {"quantizer version differs", kKey, {16, 8, true, 4}, false, true},
      // Another key cannot decrypt the entry: it is removed.
      {"another key", kKey, kStamp, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QuantizerCache cache;
    cache.Put(kKey, key, kStamp, Filled(2.0f));
    // A fresh random key per case, used only when other_key is set.
    const crypto::SecretKey wrong = crypto::SecretKey::Random();
    EXPECT_EQ(cache.Get(c.key, c.other_key ? wrong : key, c.stamp), nullptr);
    EXPECT_EQ(cache.size(), c.entry_stays ? 1u : 0u);
    auto again = cache.Get(kKey, key, kStamp);
    EXPECT_EQ(again != nullptr, c.entry_stays);
  }
}

TEST(QuantizerCacheTest, PutReplacesAndRemoveRemoves) {
  QuantizerCache cache;
  const crypto::SecretKey key = crypto::SecretKey::Random();
  const QuantizerCacheKey other{"store-a", 7};
  cache.Put(kKey, key, kStamp, Filled(1.0f));
  cache.Put(other, key, kStamp, Filled(5.0f));
  const QuantizerCacheStamp retrained{16, 8, true, 4};
  // A Put on an existing key replaces it even with a new stamp, so size stays 2 and the old stamp
  // misses.
  cache.Put(kKey, key, retrained, Filled(2.0f));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Get(kKey, key, kStamp), nullptr);  // the old stamp is gone with the old entry
  EXPECT_EQ(Marker(*cache.Get(kKey, key, retrained)), 2.0f);
  EXPECT_EQ(Marker(*cache.Get(other, key, kStamp)), 5.0f);

  cache.Remove(kKey);
  cache.Remove({"store-z", 1});  // absent: nothing happens
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.Get(kKey, key, retrained), nullptr);
  EXPECT_EQ(Marker(*cache.Get(other, key, kStamp)), 5.0f);
}

// Four readers check every hit while the writer replaces kKey with values 2..200, removes it every
// tenth step and adds other keys. Any marker outside [1, 200], including NaN, counts as bad.
TEST(QuantizerCacheTest, ReadersNeverSeeAFreedOrMixedGeneration) {
  QuantizerCache cache;
  const crypto::SecretKey key = crypto::SecretKey::Random();
  cache.Put(kKey, key, kStamp, Filled(1.0f));
  std::atomic<bool> done{false};
  std::atomic<int> hits{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto q = cache.Get(kKey, key, kStamp);
        if (!q) continue;
        ++hits;
        const float m = Marker(*q);
        // Written as a negated range test so a NaN marker, which fails every comparison, is
        // counted.
        if (!(m >= 1.0f && m <= 200.0f)) ++bad;
      }
    });
  }
  for (int i = 2; i <= 200; ++i) {
    cache.Put(kKey, key, kStamp, Filled(static_cast<float>(i)));
    if (i % 10 == 0) cache.Remove(kKey);
    cache.Put({"store-a", static_cast<uint64_t>(1000 + i)}, key, kStamp, Filled(0.5f));
  }
  // The loop ends with a Remove at i = 200. This Put brings kKey back so the readers can reach 100
  // hits and the wait below ends.
  cache.Put(kKey, key, kStamp, Filled(3.0f));
  while (hits.load() < 100) std::this_thread::yield();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

// The identity must not contain the connection secret. For persistent stores (last argument true)
// it ignores the object pointer but changes with location, table name or connection string. An
// absent name and an empty name also differ.
TEST(ConfigStoreIdentityTest, NamesTheStoreWithoutItsSecrets) {
  const DBConfig pg(Location::POSTGRES, "items", "host=db password=hunter2");
  const int a = 0;
  const int b = 0;
  const std::string id = ConfigStoreIdentity(pg, &a, true);
  EXPECT_EQ(id.find("hunter2"), std::string::npos);
  EXPECT_EQ(id, ConfigStoreIdentity(pg, &b, true));  // persistent stores: the object does not matter
  EXPECT_NE(id, ConfigStoreIdentity(DBConfig(Location::POSTGRES, "items", "host=db2"), &a, true));
  EXPECT_NE(id, ConfigStoreIdentity(DBConfig(Location::POSTGRES, "other", "host=db password=hunter2"), &a, true));
  EXPECT_NE(id, ConfigStoreIdentity(DBConfig(Location::REDIS, "items", "host=db password=hunter2"), &a, true));
  EXPECT_NE(ConfigStoreIdentity(DBConfig(Location::ROCKSDB, std::nullopt, std::nullopt), &a, true),
            ConfigStoreIdentity(DBConfig(Location::ROCKSDB, "", std::nullopt), &a, true));
  // A store that keeps its data per object (MEMORY).
  const DBConfig memory(Location::MEMORY);
  // For a store that keeps data per object, the same config on another object gives another
  // identity, and the same object gives the same one.
  EXPECT_NE(ConfigStoreIdentity(memory, &a, false), ConfigStoreIdentity(memory, &b, false));
  EXPECT_EQ(ConfigStoreIdentity(memory, &a, false), ConfigStoreIdentity(memory, &a, false));
}

}  // namespace
}  // namespace vorlix
