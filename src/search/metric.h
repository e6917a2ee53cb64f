// Compile-time metric families of the search mathematics. Bodies of the coarse search, encoding,
// k-means and ranking are templates over these tags; a front switches on vorlix::DistanceMetric
// and calls one body. Euclidean and SquaredEuclidean order distances identically, so bodies that
// only compare distances are instantiated for SquaredEuclidean and serve both.
#pragma once

namespace vorlix {

struct Cosine {};
struct Euclidean {};
struct SquaredEuclidean {};

}  // namespace vorlix
