/*
 * Lists the index names stored under an S3 location by handing a copy of the DBConfig to a
 * short-lived CONFIG-role S3Keystore and returning its ListConfigItems result.
 */
#include "storage/s3/s3_index_lister.h"

#include <stdexcept>

#include "storage/s3/s3_keystore.h"

namespace vorlix_encrypted_index {

std::vector<std::string> ListS3Indexes(const vorlix::DBConfig& config) {
  if (!config.connection_string) {
    throw std::invalid_argument("Database connection string is missing in the configuration.");
  }
  vorlix::DBConfig copy = config;
  internal::backing_store::S3Keystore keystore(copy, BackingStoreType::CONFIG);
  return keystore.ListConfigItems();
}

}  // namespace vorlix_encrypted_index
