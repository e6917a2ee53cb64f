// Turns of the writers and the trainings of one index within this process.
//
// A training holds the index fenced for most of its run, and writers wait for it (on the
// object's lock, or refused by the fence). Without turns a thread that trains in a loop starts
// its next training before the writers woken by the last one get in, and they starve. The rule:
//   - a writer (upsert, delete) is in flight from its start to its end;
//   - a writer is owed a turn when a training of its index runs at any moment of its flight (it
//     started during one, or one started while it was in flight);
//   - a training of the index starts only when no writer is owed a turn: it waits until every
//     owed writer has ended, holding no lock of the index meanwhile.
// Writers that start between trainings owe nothing and are owed nothing, so trainings are never
// held up by a steady stream of writers that never met one. Trainings of other processes are not
// counted here (their writers wait for the fence and take it over once it lapses).
//
// Indexes are told apart by QuantizerCacheKey (store identity and index id). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

#include "index/quantizer_cache.h"

namespace vorlix {

class WriterTurns {
 public:
  // A writer in flight, for its life.
  class Writer {
   public:
    explicit Writer(const QuantizerCacheKey& index);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

   private:
    friend class WriterTurns;
    const QuantizerCacheKey index_;
    bool owed_ = false;
  };

  // A training, for its life. The constructor waits until no writer of the index is owed a
  // turn, for at most `longest` (then it goes on), and then marks every writer in flight owed.
  class Training {
   public:
    Training(const QuantizerCacheKey& index, std::chrono::milliseconds longest);
    ~Training();
    Training(const Training&) = delete;
    Training& operator=(const Training&) = delete;

   private:
    const QuantizerCacheKey index_;
  };
};

}  // namespace vorlix
