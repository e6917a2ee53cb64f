/*
 * Seals and opens single AES-256-GCM cache entries under the encryptor's key. When the wide
 * kernels are in use, the constructor expands the key once and every call goes through that shared
 * expanded key. Otherwise each call borrows the calling thread's pair of OpenSSL contexts and
 * re-initialises it with this key and the entry's IV. Both paths zero the output whenever
 * decryption fails, and decrypt throws wherever decryptInto returns 0 or less.
 */
#include "engine/aes_encryptor.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "crypto/aes_gcm.h"
#include "crypto/crypto_errors.h"
#include "crypto/openssl_handles.h"
#include "crypto/random_bytes.h"

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {
namespace {

using cryptography::kIvSize;
using cryptography::kTagSize;

// The calling thread's pair of contexts; both are created on first use (and retried after a
// failed creation). Freed when the thread ends.
struct ThreadContexts {
  cryptography::CipherContext encrypting;
  cryptography::CipherContext decrypting;

  // Both contexts are recreated whenever either is missing, so a failed creation is retried on the
  // next call; false means this call has no usable context.
  bool Ready() {
    if (!encrypting || !decrypting) {
      encrypting = cryptography::NewCipherContext();
      decrypting = cryptography::NewCipherContext();
    }
    return encrypting && decrypting;
  }
};

ThreadContexts& Contexts() {
  // One instance per thread, shared by every encryptor that thread uses, which is why each call
  // passes its own key to the init.
  thread_local ThreadContexts contexts;
  return contexts;
}

}  // namespace

AESEncryptor::AESEncryptor(const cryptography::Key& key) : key_(key) {
  // The path is chosen once here: wide_ stays null otherwise, and that null selects the context
  // path in every later call.
  if (cryptography::WideKernelsInUse()) {
    wide_ = std::make_shared<const cryptography::wide::GcmKey>(key.data());
  }
}

EncryptedCacheEntry AESEncryptor::encrypt(const std::vector<uint8_t>& plaintext) const {
  // This limit also keeps the later int cast of the length in range.
  if (plaintext.size() > cryptography::kMaxRowBytes) {
    throw std::invalid_argument(cryptography::errors::RowTooLarge(plaintext.size()));
  }
  EncryptedCacheEntry entry;
  entry.iv.assign(kIvSize, 0);
  entry.ciphertext.assign(plaintext.size(), 0);
  entry.tag.assign(kTagSize, 0);
  if (wide_ != nullptr) {
    if (!cryptography::FillRandomBytes(entry.iv.data(), entry.iv.size())) {
      throw std::runtime_error(cryptography::errors::EncryptionFailed(1));
    }
    wide_->Seal(entry.iv.data(), plaintext.data(), plaintext.size(), entry.ciphertext.data(),
                entry.tag.data());
    return entry;
  }
  ThreadContexts& contexts = Contexts();
  EVP_CIPHER_CTX* ctx = contexts.Ready() ? contexts.encrypting.get() : nullptr;
  int written = 0;
  int final_len = 0;
  // Finalisation writes no bytes, but an empty ciphertext vector may have a null data pointer, so
  // this stack buffer serves as the output.
  uint8_t spare[16];
  // Each step runs only if the previous one succeeded, and the update is skipped for an empty
  // plaintext.
  const bool ok =
      ctx != nullptr && cryptography::FillRandomBytes(entry.iv.data(), entry.iv.size()) &&
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), entry.iv.data()) == 1 &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx, entry.ciphertext.data(), &written, plaintext.data(),
                         static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx, plaintext.empty() ? spare : entry.ciphertext.data() + written,
                          &final_len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          entry.tag.data()) == 1;
  if (!ok) throw std::runtime_error(cryptography::errors::EncryptionFailed(1));
  return entry;
}

int AESEncryptor::decryptInto(const EncryptedCacheEntry& entry, std::vector<uint8_t>& out) const {
  // Resized before validation so that the wipe covers exactly what out now holds.
  out.resize(entry.ciphertext.size());
  if (entry.iv.size() != kIvSize || entry.tag.size() != kTagSize ||
      entry.ciphertext.size() > cryptography::kMaxRowBytes) {
    cryptography::WipeBytes(out);
    return 0;
  }
  if (wide_ != nullptr) {
    if (wide_->Open(entry.iv.data(), entry.ciphertext.data(), entry.ciphertext.size(),
                    entry.tag.data(), out.data())) {
      return 1;
    }
    cryptography::WipeBytes(out);
    return 0;
  }
  ThreadContexts& contexts = Contexts();
  EVP_CIPHER_CTX* ctx = contexts.Ready() ? contexts.decrypting.get() : nullptr;
  int written = 0;
  int result = 0;
  uint8_t spare[16];
  // The tag must be set before DecryptFinal, which is where GCM compares it; result stays 0 if any
  // earlier step fails.
  if (ctx != nullptr &&
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), entry.iv.data()) == 1 &&
      (entry.ciphertext.empty() ||
       EVP_DecryptUpdate(ctx, out.data(), &written, entry.ciphertext.data(),
                         static_cast<int>(entry.ciphertext.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<uint8_t*>(entry.tag.data())) == 1) {
    int final_len = 0;
    result = EVP_DecryptFinal_ex(ctx, out.empty() ? spare : out.data() + written, &final_len);
  }
  // The update has already written unauthenticated plaintext, so it is zeroed on a tag mismatch
  // too.
  if (result <= 0) cryptography::WipeBytes(out);
  return result;
}

std::vector<uint8_t> AESEncryptor::decrypt(const EncryptedCacheEntry& entry) const {
  std::vector<uint8_t> out;
  // Every non-positive result, a tag mismatch included, becomes the same error, and out has
  // already been wiped.
  if (decryptInto(entry, out) <= 0) {
    throw std::runtime_error(cryptography::errors::DecryptionFailed(1));
  }
  return out;
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
