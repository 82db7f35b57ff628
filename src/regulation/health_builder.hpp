#pragma once
// Builds the store's `HealthReport`: one pass over the memory snapshot,
// copies of the encoder, journal, regulator, collector and feedback state,
// the refreshed complexity budget, then the mode and the hints, whose
// escalation counts live in the store's alert tracker (every build counts,
// whichever endpoint asked).
//
// Threading: the caller holds the store's read side (or write side); the
// store's inner locks are taken one after another, the budget's read lock
// stays held while the tracker's write lock is taken.
#include "engine/health_report.hpp"
#include "store/memory_store.hpp"

namespace qvz::health_builder {

using memory_store::MemoryStore;

// The store's error when the memory snapshot cannot be loaded; nothing is
// changed then.
persistence_json::StoreResult<health_report::HealthReport> build_health_report(MemoryStore& store);

// The encoder's status under the report's names; "statistical" without an
// encoder.
health_report::EncoderStatus encoder_status(const MemoryStore& store);

}  // namespace qvz::health_builder
