/*
 * Keeps, for each index name, a process-wide count of running trainings, the writers in flight and
 * how many of them are owed a turn, all under one mutex. A Writer registers on construction and is
 * owed at once when a training runs. A Training waits on the condition variable until no writer is
 * owed or its time runs out, then marks every unowed writer in flight owed. Destructors undo their
 * counts and drop the entry once it has no training and no writer.
 */
#include "index/rebuild/writer_turns.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vorlix {

namespace {

struct IndexTurns {
  int trainings = 0;  // running
  size_t owed = 0;    // writers in flight owed a turn
  std::unordered_set<WriterTurns::Writer*> in_flight;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable owed_ended;
  std::unordered_map<std::string, IndexTurns> by_index;

  static Registry& Instance() {
    // Created once and never deleted, so destructors that run late in process exit still find it.
    static auto* registry = new Registry();
    return *registry;
  }
  static std::string Name(const QuantizerCacheKey& key) {
    // The NUL byte keeps store and id apart: store "a1" with id 2 and store "a" with id 12 would
    // otherwise both give "a12".
    return key.store + '\0' + std::to_string(key.index_id);
  }
  // Drops the entry of an index nothing refers to any more.
  void Tidy(const std::string& name) {
    auto it = by_index.find(name);
    if (it != by_index.end() && it->second.trainings == 0 && it->second.in_flight.empty()) {
      by_index.erase(it);
    }
  }
};

}  // namespace

WriterTurns::Writer::Writer(const QuantizerCacheKey& index) : index_(index) {
  Registry& r = Registry::Instance();
  std::lock_guard<std::mutex> lock(r.mutex);
  IndexTurns& turns = r.by_index[Registry::Name(index_)];
  turns.in_flight.insert(this);
  if (turns.trainings > 0) {
    owed_ = true;
    ++turns.owed;
  }
}

WriterTurns::Writer::~Writer() {
  Registry& r = Registry::Instance();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    const std::string name = Registry::Name(index_);
    IndexTurns& turns = r.by_index[name];
    turns.in_flight.erase(this);
    if (owed_) --turns.owed;
    r.Tidy(name);
  }
  if (owed_) r.owed_ended.notify_all();
}

WriterTurns::Training::Training(const QuantizerCacheKey& index, std::chrono::milliseconds longest)
    : index_(index) {
  Registry& r = Registry::Instance();
  const std::string name = Registry::Name(index_);
  std::unique_lock<std::mutex> lock(r.mutex);
  // operator[] creates the entry if none exists. When `longest` passes with writers still owed,
  // the training starts anyway.
  r.owed_ended.wait_for(lock, longest, [&] { return r.by_index[name].owed == 0; });
  IndexTurns& turns = r.by_index[name];
  ++turns.trainings;
  for (Writer* writer : turns.in_flight) {
    if (writer->owed_) continue;
    writer->owed_ = true;
    ++turns.owed;
  }
}

WriterTurns::Training::~Training() {
  Registry& r = Registry::Instance();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::string name = Registry::Name(index_);
  --r.by_index[name].trainings;
  r.Tidy(name);
}

}  // namespace vorlix
