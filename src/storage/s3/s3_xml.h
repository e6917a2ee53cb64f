// The XML documents of the S3 protocol that the client reads and writes (pugixml).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorlix_encrypted_index::internal::backing_store {

// <Error><Code>..</Code><Message>..</Message></Error>; empty fields when absent or unreadable.
struct S3ErrorDocument {
  std::string code;
  std::string message;
};
S3ErrorDocument ParseS3Error(const std::vector<unsigned char>& body);

// One page of a ListObjectsV2 answer. std::nullopt when the body is not a ListBucketResult.
struct ListObjectsPage {
  std::vector<std::string> keys;
  bool truncated = false;
  std::string next_continuation_token;
};
std::optional<ListObjectsPage> ParseListObjectsV2(const std::vector<unsigned char>& body);

// The request body of DeleteObjects for these keys (quiet mode off).
std::string BuildDeleteObjectsBody(const std::vector<std::string>& keys);

// The per-object failures of a DeleteObjects answer. std::nullopt when the body is not a
// DeleteResult.
struct DeleteObjectsFailure {
  std::string key;
  std::string code;
  std::string message;
};
std::optional<std::vector<DeleteObjectsFailure>> ParseDeleteObjectsResult(
    const std::vector<unsigned char>& body);

}  // namespace vorlix_encrypted_index::internal::backing_store
