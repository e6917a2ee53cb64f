#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

namespace vorlix_encrypted_index::internal::cryptography {
namespace {

Key TestKey(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 13 * i);
  return k;
}

std::vector<uint8_t> Plain(size_t n, size_t len, uint8_t seed = 1) {
  std::vector<uint8_t> v(n * len);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + i / 7);
  return v;
}

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Runs f and returns the message of the std::runtime_error it must throw.
std::string RuntimeErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no std::runtime_error>";
}

TEST(AesGcmTest, FixedRoundTripAndRowFormat) {
  const Key key = TestKey(1);
  for (size_t len : {0, 1, 15, 16, 17, 512}) {
    const auto plain = Plain(37, len);
    auto enc = EncryptItemsFixed(plain.data(), 37, len, key);
    ASSERT_EQ(enc.rows(), 37u);
    ASSERT_EQ(enc.cols(), len + kEncryptionOverhead);
    auto dec = DecryptItemsFixed(enc.data(), enc.rows(), enc.cols(), key);
    ASSERT_EQ(dec.rows(), 37u);
    ASSERT_EQ(dec.cols(), len);
    if (len > 0) {
      EXPECT_EQ(0, std::memcmp(dec.data(), plain.data(), plain.size()));
      // The ciphertext is not the plaintext.
      EXPECT_NE(0, std::memcmp(enc.row(0) + kIvSize, plain.data(), len));
    }
  }
}

TEST(AesGcmTest, EveryRowGetsItsOwnIv) {
  const Key key = TestKey(2);
  const std::vector<uint8_t> same(2 * 32, 0x5A);  // two identical rows
  auto a = EncryptItemsFixed(same.data(), 2, 32, key);
  auto b = EncryptItemsFixed(same.data(), 2, 32, key);
  EXPECT_NE(0, std::memcmp(a.row(0), a.row(1), kIvSize));
  EXPECT_NE(0, std::memcmp(a.row(0), b.row(0), a.cols()));
  EXPECT_NE(0, std::memcmp(a.row(0) + kIvSize, a.row(1) + kIvSize, 32));
}

// IVs given by the caller: row r of every encryption call starts with bases[r] XOR the mask, over
// more rows than a thread takes at a time, on both kernels, and decrypts as any row does.
TEST(AesGcmTest, GivenIvsAreBasesXorMask) {
  const Key key = TestKey(9);
  constexpr size_t kRows = 600, kLen = 24;
  std::vector<uint8_t> bases(kRows * kIvSize);
  for (size_t i = 0; i < bases.size(); ++i) bases[i] = static_cast<uint8_t>(i * 7 + i / 12);
  GivenIvs ivs;
  ivs.bases = bases.data();
  for (size_t i = 0; i < kIvSize; ++i) ivs.mask[i] = static_cast<uint8_t>(0xA0 + i);
  auto expect_iv = [&](const uint8_t* row, size_t r) {
    for (size_t i = 0; i < kIvSize; ++i) {
      if (row[i] != (bases[r * kIvSize + i] ^ ivs.mask[i])) {
        ADD_FAILURE() << "row " << r << " byte " << i;
        return;
      }
    }
  };
  const auto plain = Plain(kRows, kLen);
  std::vector<std::vector<uint8_t>> items;
  for (size_t r = 0; r < kRows; ++r) {
    items.emplace_back(plain.begin() + r * kLen, plain.begin() + (r + 1) * kLen - r % 3);
  }
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide kernels" : "OpenSSL");
    internal::SetWideKernelsAllowed(wide);
    const auto fixed = EncryptItemsFixed(plain.data(), kRows, kLen, key, 4, &ivs);
    for (size_t r = 0; r < kRows; ++r) expect_iv(fixed.row(r), r);
    const auto back = DecryptItemsFixed(fixed.data(), kRows, fixed.cols(), key);
    EXPECT_EQ(0, std::memcmp(back.data(), plain.data(), plain.size()));
    const auto variable = EncryptItemsVariable(items, key, 4, &ivs);
    for (size_t r = 0; r < kRows; ++r) expect_iv(variable[r].data(), r);
    EXPECT_EQ(DecryptItemsVariable(variable, key), items);
  }
  internal::SetWideKernelsAllowed(true);
}

TEST(AesGcmTest, EmptyBatches) {
  const Key key = TestKey(3);
  auto enc = EncryptItemsFixed(nullptr, 0, 16, key);
  EXPECT_EQ(enc.rows(), 0u);
  EXPECT_EQ(enc.cols(), 0u);
  EXPECT_EQ(enc.data(), nullptr);
  // n = 0 is answered before the length check.
  auto dec = DecryptItemsFixed(nullptr, 0, 5, key);
  EXPECT_EQ(dec.rows(), 0u);
  EXPECT_EQ(dec.cols(), 0u);
  DecryptItemsFixedInto(nullptr, 0, 5, key, nullptr, 0);
  EXPECT_TRUE(EncryptItemsVariable({}, key).empty());
  EXPECT_TRUE(DecryptItemsVariable({}, key).empty());
}

TEST(AesGcmTest, TamperedRowsFailWithTheirCount) {
  const Key key = TestKey(4);
  const size_t len = 40, width = len + kEncryptionOverhead;
  const auto plain = Plain(4, len);
  auto enc = EncryptItemsFixed(plain.data(), 4, len, key);
  struct Case {
    const char* name;
    std::vector<size_t> flips;  // (row * width + byte) positions
    size_t failed;
  } cases[] = {
      {"iv", {1 * width + 0}, 1},
      {"iv last byte", {1 * width + 11}, 1},
      {"ciphertext", {2 * width + 12 + 5}, 1},
      {"tag", {3 * width + width - 1}, 1},
      {"two rows", {0 * width + 20, 3 * width + 12}, 2},
  };
  for (const auto& tc : cases) {
    std::vector<uint8_t> rows(enc.data(), enc.data() + enc.size());
    for (size_t p : tc.flips) rows[p] ^= 0x01;
    const std::string expected = "Decryption failed for " + std::to_string(tc.failed) + " items";
    EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsFixed(rows.data(), 4, width, key); }), expected)
        << tc.name;
    // Into the caller's buffer: a failed batch leaves no plaintext behind.
    std::vector<uint8_t> out(4 * len, 0xEE);
    EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsFixedInto(rows.data(), 4, width, key, out.data(), len); }),
              expected)
        << tc.name;
    EXPECT_TRUE(AllZero(out.data(), out.size())) << tc.name;
  }
  EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsFixed(enc.data(), 4, width, TestKey(5)); }),
            "Decryption failed for 4 items");
}

TEST(AesGcmTest, BlocksDecryptAsOneCallPerBlock) {
  const Key key = TestKey(8);
  const size_t len = 40, width = len + kEncryptionOverhead, stride = len + 4;
  const std::vector<size_t> sizes = {300, 0, 1, 257};  // more rows than one thread's share
  std::vector<vorlix::Array2D<unsigned char>> enc;
  std::vector<std::vector<uint8_t>> plain;
  for (size_t b = 0; b < sizes.size(); ++b) {
    plain.push_back(Plain(sizes[b], len, static_cast<uint8_t>(b)));
    enc.push_back(EncryptItemsFixed(plain[b].data(), sizes[b], len, key));
  }
  std::memset(enc[0].row(7), 0, width);  // absent: left untouched
  std::vector<std::vector<uint8_t>> out(sizes.size());
  auto blocks = [&] {
    std::vector<FixedRowBlock> list;
    for (size_t b = 0; b < sizes.size(); ++b) {
      out[b].assign(sizes[b] * stride + 1, 0xCD);
      list.push_back({enc[b].data(), sizes[b], out[b].data()});
    }
    return list;
  };
  DecryptItemsFixedBlocksInto(blocks(), width, key, stride);
  for (size_t b = 0; b < sizes.size(); ++b) {
    for (size_t r = 0; r < sizes[b]; ++r) {
      if (b == 0 && r == 7) {
        EXPECT_TRUE(std::all_of(out[0].begin() + 7 * stride, out[0].begin() + 8 * stride,
                                [](uint8_t v) { return v == 0xCD; }));
        continue;
      }
      ASSERT_EQ(0, std::memcmp(out[b].data() + r * stride, plain[b].data() + r * len, len))
          << b << " " << r;
    }
  }

  // Failures in the last two blocks: the error counts those of the first failing block, as one
  // call per block would, and no plaintext is left in any block.
  enc[2].row(0)[20] ^= 1;
  enc[3].row(5)[20] ^= 1;
  enc[3].row(200)[20] ^= 1;
  EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsFixedBlocksInto(blocks(), width, key, stride); }),
            "Decryption failed for 1 items");
  for (size_t b = 0; b < sizes.size(); ++b) {
    for (size_t r = 0; r < sizes[b]; ++r) {
      if (b == 0 && r == 7) continue;
      EXPECT_TRUE(AllZero(out[b].data() + r * stride, len)) << b << " " << r;
    }
  }
  EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsFixedBlocksInto(blocks(), 27, key, stride); }),
            "Encrypted payload size too small");
  EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsFixedBlocksInto(blocks(), width, key, len - 1); }),
            "Output row stride too small for plaintext size");
  DecryptItemsFixedBlocksInto({}, 27, key, 0);  // nothing to decrypt: no checks
}

// One decryptor, call after call, on either kernel: each call is DecryptItemsFixedInto's (bytes,
// absent rows, checks, error text, wiped output), whatever row length and outcome the calls before
// it had.
TEST(AesGcmTest, DecryptorCallsAreDecryptItemsFixedIntoCalls) {
  const Key key = TestKey(9);
  for (bool wide : {true, false}) {
    internal::SetWideKernelsAllowed(wide);
    FixedRowsDecryptor decryptor(key);
    for (size_t len : {40, 512, 3, 512, 3072, 0}) {
      const size_t width = len + kEncryptionOverhead, stride = len + 5;
      const auto plain = Plain(9, len, static_cast<uint8_t>(len));
      auto enc = EncryptItemsFixed(plain.data(), 9, len, key);
      std::memset(enc.row(4), 0, width);  // absent: left untouched
      for (int tampered : {0, 1}) {
        if (tampered == 1) enc.row(8)[width - 1] ^= 0x20;
        std::vector<uint8_t> expected(9 * stride, 0xCD), out(9 * stride, 0xCD);
        const std::string error = RuntimeErrorOf(
            [&] { DecryptItemsFixedInto(enc.data(), 9, width, key, expected.data(), stride, 1); });
        EXPECT_EQ(RuntimeErrorOf([&] { decryptor.DecryptInto(enc.data(), 9, width, out.data(), stride); }),
                  error) << wide << " " << len;
        EXPECT_EQ(out, expected) << wide << " " << len;
        if (tampered == 0 && len > 0) {
          EXPECT_EQ(0, std::memcmp(out.data() + 8 * stride, plain.data() + 8 * len, len));
        }
      }
    }
    std::vector<uint8_t> rows(64, 1);
    EXPECT_EQ(RuntimeErrorOf([&] { decryptor.DecryptInto(rows.data(), 1, 27, rows.data(), 64); }),
              "Encrypted payload size too small");
    EXPECT_EQ(RuntimeErrorOf([&] { decryptor.DecryptInto(rows.data(), 1, 40, rows.data(), 11); }),
              "Output row stride too small for plaintext size");
    decryptor.DecryptInto(rows.data(), 0, 27, nullptr, 0);  // nothing to decrypt: no checks
  }
  internal::SetWideKernelsAllowed(true);
}

TEST(AesGcmTest, AbsentRowsAreSkipped) {
  const Key key = TestKey(6);
  const size_t len = 24, width = len + kEncryptionOverhead;
  const auto plain = Plain(3, len);
  auto enc = EncryptItemsFixed(plain.data(), 3, len, key);
  std::memset(enc.row(1), 0, width);
  auto dec = DecryptItemsFixed(enc.data(), 3, width, key);
  EXPECT_EQ(0, std::memcmp(dec.row(0), plain.data(), len));
  EXPECT_TRUE(AllZero(dec.row(1), len));
  EXPECT_EQ(0, std::memcmp(dec.row(2), plain.data() + 2 * len, len));

  // Only the first 16 bytes decide: a row with zeros there and garbage after is still absent.
  enc.row(1)[20] = 0x77;
  const size_t stride = len + 8;
  std::vector<uint8_t> out(3 * stride, 0xCD);
  DecryptItemsFixedInto(enc.data(), 3, width, key, out.data(), stride);
  EXPECT_EQ(0, std::memcmp(out.data(), plain.data(), len));
  EXPECT_TRUE(std::all_of(out.begin() + stride, out.begin() + 2 * stride, [](uint8_t b) { return b == 0xCD; }));
  EXPECT_EQ(0, std::memcmp(out.data() + 2 * stride, plain.data() + 2 * len, len));
  EXPECT_TRUE(std::all_of(out.begin() + len, out.begin() + stride, [](uint8_t b) { return b == 0xCD; }));

  // A byte set among the first 16 makes the row present, and then it fails.
  enc.row(1)[15] = 1;
  EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsFixed(enc.data(), 3, width, key); }),
            "Decryption failed for 1 items");
}

TEST(AesGcmTest, LengthAndStrideChecks) {
  const Key key = TestKey(7);
  std::vector<uint8_t> rows(64, 1);
  EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsFixed(rows.data(), 1, 27, key); }),
            "Encrypted payload size too small");
  EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsFixedInto(rows.data(), 1, 27, key, rows.data(), 64); }),
            "Encrypted payload size too small");

  const auto plain = Plain(2, 10);
  auto enc = EncryptItemsFixed(plain.data(), 2, 10, key);
  std::vector<uint8_t> out(2 * 10);
  DecryptItemsFixedInto(enc.data(), 2, enc.cols(), key, out.data(), 10);
  EXPECT_EQ(out, plain);
  EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsFixedInto(enc.data(), 2, enc.cols(), key, out.data(), 9); }),
            "Output row stride too small for plaintext size");

  // A row of 2^31 bytes or more is refused before anything is read.
  const size_t huge = size_t{1} << 31;
  EXPECT_THROW(EncryptItemsFixed(rows.data(), 1, huge, key), std::invalid_argument);
  EXPECT_NO_THROW(EncryptItemsFixed(rows.data(), 1, 0, key));
  EXPECT_THROW(DecryptItemsFixed(rows.data(), 1, huge + kEncryptionOverhead, key), std::invalid_argument);
  try {
    EncryptItemsFixed(rows.data(), 1, huge, key);
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("2147483648"), std::string::npos) << e.what();
  }
}

TEST(AesGcmTest, VariableRowsRoundTripAndShortRows) {
  const Key key = TestKey(8);
  std::vector<std::vector<uint8_t>> items = {{}, {1}, Plain(1, 300), {9, 8, 7}};
  auto enc = EncryptItemsVariable(items, key);
  ASSERT_EQ(enc.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(enc[i].size(), items[i].size() + 28);
  EXPECT_EQ(DecryptItemsVariable(enc, key), items);
  // Texts encrypt to the same row format, read where they lie.
  const std::vector<std::string> texts = {"", "a", std::string(300, '\xff'), "\x09\x08\x07"};
  const auto enc_texts = EncryptTexts(texts, key, 4);
  ASSERT_EQ(enc_texts.size(), texts.size());
  const auto dec_texts = DecryptItemsVariable(enc_texts, key);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(enc_texts[i].size(), texts[i].size() + 28);
    EXPECT_EQ(std::string(dec_texts[i].begin(), dec_texts[i].end()), texts[i]);
  }
  // Or from rows in one buffer straight into strings, whatever the strings held before.
  std::vector<std::string> into = {"left over"};
  DecryptTextsInto(vorlix::VariableRows::Of(enc_texts), key, 4, into);
  EXPECT_EQ(into, texts);

  // An empty entry is absent (stays empty, no failure); 1 to 27 bytes count as failed rows.
  auto with_absent = enc;
  with_absent[2].clear();
  auto dec = DecryptItemsVariable(with_absent, key);
  EXPECT_TRUE(dec[2].empty());
  EXPECT_EQ(dec[3], items[3]);

  auto short_rows = enc;
  short_rows[1].resize(5);
  EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsVariable(short_rows, key); }), "Decryption failed for 1 items");
  short_rows[3].resize(27);
  EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsVariable(short_rows, key); }), "Decryption failed for 2 items");
  auto tampered = enc;
  tampered[0][3] ^= 0x80;  // an empty plaintext is still authenticated
  EXPECT_EQ(RuntimeErrorOf([&] { DecryptItemsVariable(tampered, key); }), "Decryption failed for 1 items");
  // Into strings: the same failures, and no plaintext left behind in them.
  auto tampered_texts = enc_texts;
  tampered_texts[2][40] ^= 0x01;
  tampered_texts[0].clear();  // absent: no failure
  tampered_texts[1].resize(5);
  EXPECT_EQ(RuntimeErrorOf([&] {
              DecryptTextsInto(vorlix::VariableRows::Of(tampered_texts), key, 4, into);
            }),
            "Decryption failed for 2 items");
  for (const std::string& text : into) {
    EXPECT_EQ(text.find_first_not_of('\0'), std::string::npos);
  }
}

// Encrypts a batch under the current OpenMP conditions and checks that every row was written
// (no row still starts with zeros) and that the batch decrypts back.
void CheckBatchIsComplete(size_t n, int threads) {
  const Key key = TestKey(9);
  const size_t len = 48;
  const auto plain = Plain(n, len, 3);
  auto enc = EncryptItemsFixed(plain.data(), n, len, key, threads);
  for (size_t r = 0; r < n; ++r) ASSERT_FALSE(AllZero(enc.row(r), 16)) << "row " << r << " left zero";
  auto dec = DecryptItemsFixed(enc.data(), n, enc.cols(), key, threads);
  ASSERT_EQ(0, std::memcmp(dec.data(), plain.data(), plain.size()));

  std::vector<std::vector<uint8_t>> items(n);
  for (size_t r = 0; r < n; ++r) items[r].assign(plain.begin() + r * len, plain.begin() + (r + 1) * len);
  auto venc = EncryptItemsVariable(items, key, threads);
  for (size_t r = 0; r < n; ++r) ASSERT_FALSE(AllZero(venc[r].data(), 16)) << "row " << r;
  ASSERT_EQ(DecryptItemsVariable(venc, key, threads), items);
}

TEST(AesGcmTest, BatchIsCompleteWhateverTeamTheRuntimeGrants) {
  // More threads than rows: some threads take nothing.
  CheckBatchIsComplete(3, 8);
  CheckBatchIsComplete(1001, 0);

  // Dynamic teams: the runtime may grant fewer threads than asked for.
  const int dynamic_before = omp_get_dynamic();
  omp_set_dynamic(1);
  CheckBatchIsComplete(1000, 4 * omp_get_num_procs() + 3);
  omp_set_dynamic(dynamic_before);

  // Inside another parallel region (nested regions inactive): a team of one.
  const int levels_before = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
  bool ok[2] = {false, false};
#pragma omp parallel num_threads(2)
  {
    const int t = omp_get_thread_num();
    CheckBatchIsComplete(257, 0);
    ok[t] = !::testing::Test::HasFatalFailure();
  }
  omp_set_max_active_levels(levels_before);
  EXPECT_TRUE(ok[0] && ok[1]);

  // A thread limit below the request.
#pragma omp teams num_teams(1) thread_limit(2)
  {
    CheckBatchIsComplete(999, 8);
  }
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::cryptography
