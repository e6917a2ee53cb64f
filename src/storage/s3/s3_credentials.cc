/*
 * Finds the key pair the S3 client signs with: a complete static pair from the config, else the
 * AWS environment variables, else a profile section of the shared credentials file. Lines read
 * from that file are wiped once parsed.
 */
#include "storage/s3/s3_credentials.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

// An unreadable file yields empty credentials; section names are trimmed and compared exactly, so
// "[ prod ]" matches profile "prod", and a key repeated within the profile keeps its last value.
AwsCredentials ReadSharedCredentialsFile(const std::string& path, const std::string& profile) {
  AwsCredentials credentials;
  std::ifstream in(path);
  if (!in) return credentials;
  std::string line;
  bool in_profile = false;
  while (std::getline(in, line)) {
    std::string text = Trim(line);
    OPENSSL_cleanse(line.data(), line.size());
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text.front() == '[' && text.back() == ']') {
      in_profile = Trim(text.substr(1, text.size() - 2)) == profile;
      continue;
    }
    if (!in_profile) {
      OPENSSL_cleanse(text.data(), text.size());
      continue;
    }
    size_t eq = text.find('=');
    if (eq != std::string::npos) {
      std::string name = Trim(text.substr(0, eq));
      std::string value = Trim(text.substr(eq + 1));
      if (name == "aws_access_key_id") {
        credentials.access_key_id = value;
      } else if (name == "aws_secret_access_key") {
        credentials.secret_access_key = value;
      } else if (name == "aws_session_token") {
        credentials.session_token = value;
      }
      OPENSSL_cleanse(value.data(), value.size());
    }
    OPENSSL_cleanse(text.data(), text.size());
  }
  if (credentials.empty()) return AwsCredentials();
  return credentials;
}

AwsCredentials ResolveS3Credentials(const S3Config& config) {
  // Static keys are used only when both are set, and they carry no session token; one key alone
  // falls through to the environment.
  if (config.HasStaticCredentials()) return AwsCredentials(config.access_key, config.secret_key);
  AwsCredentials from_env(Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"),
                          Env("AWS_SESSION_TOKEN"));
  if (!from_env.empty()) return from_env;
  std::string path = Env("AWS_SHARED_CREDENTIALS_FILE");
  // The file path comes from AWS_SHARED_CREDENTIALS_FILE or HOME/.aws/credentials, and the profile
  // from AWS_PROFILE or "default"; with neither a path nor HOME the result is default-constructed
  // credentials.
  if (path.empty()) {
    std::string home = Env("HOME");
    if (home.empty()) return AwsCredentials();
    path = home + "/.aws/credentials";
  }
  std::string profile = Env("AWS_PROFILE");
  return ReadSharedCredentialsFile(path, profile.empty() ? "default" : profile);
}

}  // namespace vorlix_encrypted_index::internal::backing_store
