// Where list summaries are kept: the narrow view of the engine that summarising and
// pre-filtering need. The engine stores each field's buffer encrypted under a key derived from the
// field path; this side only ever sees plaintext buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlix {

class ListSummaryStore {
 public:
  virtual ~ListSummaryStore() = default;

  // One decrypted buffer per path, in the same order; an empty buffer for a path never stored.
  // Throws std::runtime_error when reading or decrypting fails.
  virtual std::vector<std::vector<uint8_t>> RetrieveCentroidMetadata(
      const std::vector<std::string>& paths) = 0;

  // Stores buffers[i] as the summary of paths[i], replacing any earlier one. Throws on failure.
  virtual void AddCentroidMetadata(const std::vector<std::string>& paths,
                                   const std::vector<std::vector<uint8_t>>& buffers) = 0;
};

// Adapts any engine client with the two member functions of the same names and signatures.
// Borrows the engine, which must outlive the adapter.
template <typename Engine>
class EngineListSummaryStore final : public ListSummaryStore {
 public:
  explicit EngineListSummaryStore(Engine& engine) : engine_(engine) {}

  std::vector<std::vector<uint8_t>> RetrieveCentroidMetadata(
      const std::vector<std::string>& paths) override {
    return engine_.RetrieveCentroidMetadata(paths);
  }
  void AddCentroidMetadata(const std::vector<std::string>& paths,
                           const std::vector<std::vector<uint8_t>>& buffers) override {
    engine_.AddCentroidMetadata(paths, buffers);
  }

 private:
  Engine& engine_;
};

}  // namespace vorlix
