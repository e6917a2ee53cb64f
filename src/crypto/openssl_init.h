// Process-wide OpenSSL set-up.
#pragma once

namespace vorlix_encrypted_index::internal::cryptography {

// Initialises OpenSSL once for the process without its exit-time clean-up, so that threads which
// end after the exit handlers (OpenMP and BLAS workers) never touch freed OpenSSL state. Call it
// before the first other OpenSSL use of the process (the test programs and the Python module do
// so first thing); later calls do nothing. Thread-safe; never throws.
void InitializeOpenSSL();

}  // namespace vorlix_encrypted_index::internal::cryptography
