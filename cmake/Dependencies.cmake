# Every third-party library of the native core, gathered into one interface target (vorlix::deps).
# All of them come from Debian packages; scripts/install-deps.sh installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(FlatBuffers CONFIG REQUIRED)
find_package(Armadillo REQUIRED)
find_package(RocksDB CONFIG REQUIRED)
find_package(pugixml CONFIG REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
# The pthread flavour of OpenBLAS, linked directly so that its thread setter is reachable from the
# library itself (a module loaded with RTLD_LOCAL does not expose it to the process).
find_library(OPENBLAS_LIBRARY NAMES openblas REQUIRED)

add_library(vorlix_deps INTERFACE)
add_library(vorlix::deps ALIAS vorlix_deps)
target_include_directories(vorlix_deps SYSTEM INTERFACE ${ARMADILLO_INCLUDE_DIRS})
target_compile_definitions(vorlix_deps INTERFACE ARMA_DONT_USE_WRAPPER ARMA_USE_BLAS ARMA_USE_LAPACK)
target_link_libraries(vorlix_deps INTERFACE
  OpenMP::OpenMP_CXX Threads::Threads
  OpenSSL::Crypto OpenSSL::SSL ZLIB::ZLIB CURL::libcurl
  absl::flat_hash_map absl::node_hash_map absl::hash
  nlohmann_json::nlohmann_json flatbuffers::flatbuffers
  RocksDB::rocksdb-shared pugixml::pugixml
  PkgConfig::PCRE2 PkgConfig::LIBPQ PkgConfig::HIREDIS
  ${OPENBLAS_LIBRARY} lapack dl vorlix_blas_start)

# Sets OpenBLAS's thread count before OpenBLAS's constructor runs (src/search/blas_start.c): it
# must stay last in the list above, after OpenBLAS, and depend on nothing but the C library.
add_library(vorlix_blas_start SHARED ${PROJECT_SOURCE_DIR}/src/search/blas_start.c)
set_target_properties(vorlix_blas_start PROPERTIES OUTPUT_NAME vorlixdb_core_blas_start)
