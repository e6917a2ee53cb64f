// The wide AES-GCM kernels against OpenSSL, byte for byte, and rows crossing between the two
// paths: rows stored by either must read back with the other.
#include "crypto/aes_gcm_wide.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_features.h"
#include "crypto/aes_gcm.h"
#include "engine/aes_encryptor.h"

namespace vorlix_encrypted_index::internal::cryptography {
namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// memcmp that also takes empty ranges (whose pointers may be null).
bool Same(const uint8_t* a, const uint8_t* b, size_t n) {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

Key KeyOf(const std::vector<uint8_t>& bytes) {
  Key key;
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

// OpenSSL's row (IV || ciphertext || tag) of `plain` under `key` and `iv`.
std::vector<uint8_t> OpenSslRow(const uint8_t* key, const uint8_t* iv,
                                const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> row(plain.size() + kEncryptionOverhead);
  std::memcpy(row.data(), iv, kIvSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv), 1);
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, row.data() + kIvSize, &written, plain.data(),
                                static_cast<int>(plain.size())),
              1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, row.data() + kIvSize + written, &written), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, row.data() + kIvSize + plain.size()),
            1);
  EVP_CIPHER_CTX_free(ctx);
  return row;
}

// Runs the body with the wide kernels allowed or forbidden, and allows them again after.
class KernelChoice {
 public:
  explicit KernelChoice(bool wide) { internal::SetWideKernelsAllowed(wide); }
  ~KernelChoice() { internal::SetWideKernelsAllowed(true); }
};

#define SKIP_WITHOUT_WIDE_AES()                                                \
  if (!vorlix::CpuHasWideAes()) {                                              \
    GTEST_SKIP() << "this processor lacks VAES, VPCLMULQDQ or AVX-512 F/BW/VL"; \
  }

// A published AES-256-GCM example without additional data: 64 bytes, two registers of blocks.
TEST(AesGcmWideTest, KnownAnswer) {
  const auto key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto iv = Hex("cafebabefacedbaddecaf888");
  const auto plain = Hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const auto cipher = Hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
  const auto tag = Hex("b094dac5d93471bdec1a502270e3cc6c");
  std::vector<uint8_t> row = iv;
  row.insert(row.end(), cipher.begin(), cipher.end());
  row.insert(row.end(), tag.begin(), tag.end());
  for (bool wide : {false, true}) {
    KernelChoice choice(wide);
    const auto out = DecryptItemsFixed(row.data(), 1, row.size(), KeyOf(key));
    EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.size()), plain) << wide;
  }
  SKIP_WITHOUT_WIDE_AES();
  wide::GcmKey expanded(key.data());
  std::vector<uint8_t> sealed(plain.size()), sealed_tag(16);
  expanded.Seal(iv.data(), plain.data(), plain.size(), sealed.data(), sealed_tag.data());
  EXPECT_EQ(sealed, cipher);
  EXPECT_EQ(sealed_tag, tag);
}

// Every length up to a few chunks, and some long ones: the same ciphertext and tag as OpenSSL,
// OpenSSL's rows open, in place too, and any one flipped bit (IV, ciphertext, tag) is refused.
TEST(AesGcmWideTest, SameBytesAsOpenSslAtEveryLength) {
  SKIP_WITHOUT_WIDE_AES();
  std::mt19937 random(7);
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 1100; ++len) lengths.push_back(len);
  for (size_t len : {2047, 2048, 3072, 5000}) lengths.push_back(len);
  for (size_t len : lengths) {
    uint8_t key[32], iv[kIvSize];
    for (uint8_t& b : key) b = static_cast<uint8_t>(random());
    for (uint8_t& b : iv) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> plain(len);
    for (uint8_t& b : plain) b = static_cast<uint8_t>(random());
    const std::vector<uint8_t> expected = OpenSslRow(key, iv, plain);
    const wide::GcmKey expanded(key);

    // Sealed with a guard byte after each output: nothing is written past the end.
    std::vector<uint8_t> cipher(len + 1, 0xA5), tag(17, 0xA5);
    expanded.Seal(iv, plain.data(), len, cipher.data(), tag.data());
    ASSERT_EQ(cipher[len], 0xA5) << len;
    ASSERT_EQ(tag[16], 0xA5) << len;
    ASSERT_TRUE(Same(cipher.data(), expected.data() + kIvSize, len)) << len;
    ASSERT_TRUE(Same(tag.data(), expected.data() + kIvSize + len, 16)) << len;

    const uint8_t* row = expected.data();
    std::vector<uint8_t> out(len + 1, 0xA5);
    ASSERT_TRUE(expanded.Open(row, row + kIvSize, len, row + kIvSize + len, out.data())) << len;
    ASSERT_EQ(out[len], 0xA5) << len;
    ASSERT_TRUE(Same(out.data(), plain.data(), len)) << len;

    std::vector<uint8_t> in_place(plain);
    expanded.Seal(iv, in_place.data(), len, in_place.data(), tag.data());
    ASSERT_TRUE(Same(in_place.data(), expected.data() + kIvSize, len)) << len;
    ASSERT_TRUE(expanded.Open(iv, in_place.data(), len, tag.data(), in_place.data())) << len;
    ASSERT_EQ(in_place, plain) << len;

    std::vector<uint8_t> altered(expected);
    const size_t position = random() % altered.size();
    altered[position] ^= static_cast<uint8_t>(1u << (random() % 8));
    const uint8_t* bad = altered.data();
    EXPECT_FALSE(expanded.Open(bad, bad + kIvSize, len, bad + kIvSize + len, out.data()))
        << "length " << len << ", byte " << position;
    // A refused row leaves no unauthenticated plaintext: the output is zero, nothing past it
    // is touched.
    ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + len), std::vector<uint8_t>(len, 0))
        << len;
    ASSERT_EQ(out[len], 0xA5) << len;
  }
}

// One run of rows under one key, as a batch's thread takes them: every row of every length is
// OpenSSL's, and a refused row (zeroed output) leaves the rows after it unharmed.
TEST(AesGcmWideTest, RunOfRowsKeepsNoStateBetweenRows) {
  SKIP_WITHOUT_WIDE_AES();
  std::mt19937 random(11);
  uint8_t key[32];
  for (uint8_t& b : key) b = static_cast<uint8_t>(random());
  const wide::GcmKey expanded(key);
  wide::GcmRows sealer(expanded), opener(expanded);
  for (size_t len : {512, 0, 1, 512, 513, 100, 2048, 16, 0, 1100, 512, 31}) {
    for (int refused : {0, 1}) {
      uint8_t iv[kIvSize];
      for (uint8_t& b : iv) b = static_cast<uint8_t>(random());
      std::vector<uint8_t> plain(len);
      for (uint8_t& b : plain) b = static_cast<uint8_t>(random());
      const std::vector<uint8_t> expected = OpenSslRow(key, iv, plain);
      std::vector<uint8_t> row(expected.size());
      std::memcpy(row.data(), iv, kIvSize);
      sealer.Seal(iv, plain.data(), len, row.data() + kIvSize, row.data() + kIvSize + len);
      ASSERT_EQ(row, expected) << len;
      if (refused == 1) row[kIvSize + len] ^= 0x40;  // the tag
      std::vector<uint8_t> out(len, 0xA5);
      ASSERT_EQ(opener.Open(row.data(), row.data() + kIvSize, len, row.data() + kIvSize + len,
                            out.data()),
                refused == 0)
          << len;
      ASSERT_EQ(out, refused == 0 ? plain : std::vector<uint8_t>(len, 0)) << len;
    }
  }
}

// Two rows opened side by side are two Open calls: OpenSSL's plaintext for each, and a refused row
// (either of the two, or both) zeroed without harming the other or writing past its end.
TEST(AesGcmWideTest, PairOfRowsIsTwoRows) {
  SKIP_WITHOUT_WIDE_AES();
  std::mt19937 random(13);
  uint8_t key[32];
  for (uint8_t& b : key) b = static_cast<uint8_t>(random());
  const wide::GcmKey expanded(key);
  wide::GcmRows opener(expanded);
  for (size_t len = 0; len <= wide::GcmRows::kPairMaxBytes + 70; ++len) {
    std::vector<uint8_t> plain[2], rows[2];
    for (size_t r = 0; r < 2; ++r) {
      uint8_t iv[kIvSize];
      for (uint8_t& b : iv) b = static_cast<uint8_t>(random());
      plain[r].resize(len);
      for (uint8_t& b : plain[r]) b = static_cast<uint8_t>(random());
      rows[r] = OpenSslRow(key, iv, plain[r]);
    }
    for (int refused = 0; refused < 4; ++refused) {  // bit r: row r's tag altered
      std::vector<uint8_t> altered[2] = {rows[0], rows[1]};
      std::vector<uint8_t> out[2] = {std::vector<uint8_t>(len + 1, 0xA5),
                                     std::vector<uint8_t>(len + 1, 0xA5)};
      const uint8_t* iv[2];
      const uint8_t* in[2];
      const uint8_t* tag[2];
      uint8_t* into[2];
      for (size_t r = 0; r < 2; ++r) {
        if ((refused >> r) & 1) altered[r][kIvSize + len + random() % 16] ^= 0x10;
        iv[r] = altered[r].data();
        in[r] = iv[r] + kIvSize;
        tag[r] = in[r] + len;
        into[r] = out[r].data();
      }
      bool opened[2];
      opener.OpenPair(iv, in, len, tag, into, opened);
      for (size_t r = 0; r < 2; ++r) {
        const bool good = ((refused >> r) & 1) == 0;
        ASSERT_EQ(opened[r], good) << len << " " << refused << " " << r;
        ASSERT_TRUE(Same(out[r].data(), good ? plain[r].data() : std::vector<uint8_t>(len).data(),
                         len))
            << len << " " << refused << " " << r;
        ASSERT_EQ(out[r][len], 0xA5) << len;
      }
    }
  }
}

// Rows and cache entries written on either path read back on the other, and a tampered row fails
// on both.
TEST(AesGcmWideTest, RowsCrossBetweenThePaths) {
  SKIP_WITHOUT_WIDE_AES();
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
  for (size_t len : {0, 5, 16, 100, 512, 3072}) {
    std::vector<uint8_t> plain(300 * len);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + i / 11);
    for (bool wide_writes : {false, true}) {
      vorlix::Array2D<unsigned char> rows;
      std::vector<std::vector<uint8_t>> entries;
      {
        KernelChoice choice(wide_writes);
        rows = EncryptItemsFixed(plain.data(), 300, len, key);
        entries = EncryptItemsVariable({std::vector<uint8_t>(plain.begin(), plain.begin() + len)},
                                       key);
      }
      KernelChoice choice(!wide_writes);
      const auto out = DecryptItemsFixed(rows.data(), 300, rows.cols(), key);
      EXPECT_TRUE(Same(out.data(), plain.data(), plain.size())) << len << wide_writes;
      EXPECT_EQ(DecryptItemsVariable(entries, key)[0],
                std::vector<uint8_t>(plain.begin(), plain.begin() + len));
      rows.row(299)[rows.cols() - 1] ^= 0x80;
      EXPECT_THROW(DecryptItemsFixed(rows.data(), 300, rows.cols(), key), std::runtime_error);
    }
  }
  const std::vector<uint8_t> token = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7};
  for (bool wide_writes : {false, true}) {
    encrypted_index::cpu::EncryptedCacheEntry entry;
    {
      KernelChoice choice(wide_writes);
      entry = encrypted_index::cpu::AESEncryptor(key).encrypt(token);
    }
    KernelChoice choice(!wide_writes);
    const encrypted_index::cpu::AESEncryptor reader(key);
    EXPECT_EQ(reader.decrypt(entry), token);
    entry.ciphertext[0] ^= 1;
    std::vector<uint8_t> out;
    EXPECT_LE(reader.decryptInto(entry, out), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(token.size(), 0));
  }
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::cryptography
