// The phases of a training, as named to the test seam EncryptedIndex::
// set_training_phase_hook_for_testing. A hook set there runs on the training thread at each phase
// below, in this order, once per attempt (a training refused by another client's starts over and
// passes the early phases again); kReingestRowsWritten is the exception, see there. The names are
// stable: tests and child processes select a phase by them.
//
//   kItemsRead               the stored items were read; nothing is fenced or written yet.
//   kFenceRaised             the counter map carries the fence; the training has not yet claimed
//                            the stores' write fence nor written its training record.
//   kFenceClaimed            the stores' write fence was just claimed (the claim acknowledged);
//                            the training record is not written yet.
//   kFenceUp                 the counter map carries the fence: writers of every process wait.
//   kConfigurationStored     the new "<name>.vvs" is stored; the old postings, the counters and
//                            the engine's parameter item are still those of the old lists.
//   kOldPostingsPartlyDeleted  about half of the old postings are deleted.
//   kParametersStored        the old postings are gone, the fenced counters zeroed, and the
//                            parameter item (the signal other objects adopt) is stored.
//   kReingestRowsWritten     the rows of a chunk of the re-ingest (engine/ingest_pipeline.h) are
//                            written, its postings not yet. Reached after every chunk, so several
//                            times per attempt (before and after kReingestPartlyDone), on the
//                            thread that wrote the rows.
//   kReingestPartlyDone      about half of the items are re-ingested under the new lists.
//   kReingested              every item is re-ingested; the fence is still up.
//   kFenceLifted             the fence is lifted and the training record removed: the rebuild is
//                            over; the process's caches are not loaded again yet.
//
// The two "partly" phases exist only while a hook is set: with one, the old postings are deleted
// and the items re-ingested in two halves with the hook between them; without one, each is one
// call, as always.
#pragma once

#include <functional>
#include <string_view>

namespace vorlix {
namespace training_phase {

inline constexpr char kItemsRead[] = "items read";
inline constexpr char kFenceRaised[] = "fence raised";
inline constexpr char kFenceClaimed[] = "fence claimed";
inline constexpr char kFenceUp[] = "fence up";
inline constexpr char kConfigurationStored[] = "configuration stored";
inline constexpr char kOldPostingsPartlyDeleted[] = "old postings partly deleted";
inline constexpr char kParametersStored[] = "parameters stored";
inline constexpr char kReingestPartlyDone[] = "re-ingest partly done";
inline constexpr char kReingestRowsWritten[] = "re-ingest rows written";
inline constexpr char kReingested[] = "re-ingested";
inline constexpr char kFenceLifted[] = "fence lifted";

}  // namespace training_phase

// Called with the name of the phase reached (one of training_phase::k*).
using TrainingPhaseHook = std::function<void(std::string_view phase)>;

}  // namespace vorlix
