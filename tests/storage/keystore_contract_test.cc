/*
 * Runs the shared keystore contract suite over the two in-process stores. Each parameter carries a
 * display name, a factory that builds a store for a given role, and two flags, which are true for
 * the thread-safe store and false for the plain one.
 */
#include "support/keystore_contract.h"

#include "storage/memory_keystore.h"
#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_test {
namespace {

using vorlix_encrypted_index::internal::backing_store::MemoryKeystore;
using vorlix_encrypted_index::internal::backing_store::ThreadSafeMemoryKeystore;

// Each call builds a new thread-safe store for the requested role from a THREADSAFEMEMORY config.
std::unique_ptr<Keystore> MakeThreadSafe(BackingStoreType role) {
  vorlix::DBConfig config(vorlix::Location::THREADSAFEMEMORY);
  return std::make_unique<ThreadSafeMemoryKeystore>(config, role);
}

// Plain in-process stores keep their data per object: the suite uses one object per role.
std::unique_ptr<Keystore> MakeMemory(BackingStoreType role) {
  vorlix::DBConfig config(vorlix::Location::MEMORY);
  return std::make_unique<MemoryKeystore>(config, role);
}

// ContractName is the name generator, so it turns each parameter into the suffix that gtest shows
// after InProcess.
INSTANTIATE_TEST_SUITE_P(
    InProcess, KeystoreContractTest,
    testing::Values(KeystoreContractParam{"ThreadSafeMemory", MakeThreadSafe, true, true},
                    KeystoreContractParam{"Memory", MakeMemory, false, false}),
    ContractName);

}  // namespace
}  // namespace vorlix_test
