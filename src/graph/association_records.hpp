#pragma once
// The footprints of past association retrievals: the enrich path's
// `retrieval_executed` audit events listed as association records (cut to
// what the caller may see), hidden from every listing without touching the
// audit log, and summarised with the users' association feedback.
//
// Threading: every handler does its store and audit reads on the blocking
// pool, holding the store lock's read side (the hiding: its write side).
#include <optional>
#include <string>

#include "http/registry.hpp"

namespace qvz::association_records {

// An unsigned decimal integer that fits 64 bits, one leading "+" allowed.
std::optional<uint64_t> metadata_number(const std::optional<std::string>& text);

void register_association_record_routes(http::HandlerRegistry& registry);

}  // namespace qvz::association_records
