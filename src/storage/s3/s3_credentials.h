// Where an S3 client's credentials come from, in this order:
//   1. the connection string's access_key and secret_key, when both are set;
//   2. the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN;
//   3. the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else $HOME/.aws/credentials),
//      profile AWS_PROFILE or "default": aws_access_key_id, aws_secret_access_key,
//      aws_session_token.
// No network source (instance metadata, container credentials) is ever asked. When none of
// them gives a key pair, the result is empty and requests are sent unsigned.
#pragma once

#include <string>

#include "storage/s3/s3_config.h"
#include "storage/s3/sigv4_signer.h"

namespace vorlix_encrypted_index::internal::backing_store {

AwsCredentials ResolveS3Credentials(const S3Config& config);

// Reads one profile of a credentials file in INI form; empty when the file or the profile is
// missing or lacks a key pair. Never throws for a bad file.
AwsCredentials ReadSharedCredentialsFile(const std::string& path, const std::string& profile);

}  // namespace vorlix_encrypted_index::internal::backing_store
