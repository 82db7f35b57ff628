#pragma once
// The hash-chained audit trail: what the server decided on its own or at a
// user's request (archiving, restoring, purging, synthesis, regulation,
// confirmations, retrievals), each event chained to its predecessor by a
// SipHash-1-3 hash (zero keys) over a canonical text, kept in memory (the
// newest 10000) and appended to `audit.jsonl` by a writer thread that seals
// every burst of lines with the chain head in `audit.jsonl.seal`, with the
// log's first event id and event count beside it.
//
// The hash has public keys: it finds damage and accidents (edited lines,
// broken links, and against the seal's record a cut head or an emptied
// log), it does not stop anyone who rewrites the whole file, or cuts its
// end and writes a seal to match.
//
// A failed append (full disk, the path replaced) loses no event: the event
// is in the chain and the window already, and its line is written before
// the next one by the next append that succeeds, or at shutdown. A log that
// was swapped back to an older state of this trail gets the events it
// lacks.
//
// Several server processes may share one data folder (`--multi-window`):
// the writer takes the file's lock, and when it finds lines it did not
// write, it re-links its unwritten events onto the file's last event and
// numbers them above the file's largest id, so the file stays one chain
// with unique, rising ids.
//
// Threading: every member function may be called from any thread; the
// trail's state sits behind its own mutex (the store's lock around the trail
// keeps its documented role for callers). `record` never touches files; it
// waits only when the writer is 2048 events behind.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audit/locked_jsonl.hpp"
#include "base/json.hpp"
#include "store/memory_store.hpp"

namespace qvz::audit_trail {

enum class AuditEventType : uint8_t {
    SynthesisCreated,
    MemoryDeleted,
    MemoryIsolated,
    MemoryArchived,
    MemoryUnarchived,
    MemoryPurged,
    DecayRateChanged,
    SynthesisThresholdChanged,
    RetrievalWeightsAdjusted,
    ReencodingSuggested,
    GcCleanup,
    RegulationApplied,
    FeedbackProcessed,
    ComprehensiveRebalance,
    CatastrophicEvent,
    ChronicDegradation,
    RegulatorFrozen,
    RegulatorUnfrozen,
    TrustAnchorCreated,
    TrustAnchorPublished,
    DualConfirmationRequested,
    DualConfirmationGranted,
    DualConfirmationDenied,
    RetrievalExecuted,
    AssociationConfirmed,
};
inline constexpr size_t kEventTypeCount = 25;

std::string_view event_type_name(AuditEventType t);
// Exact, case-sensitive; anything else is "unknown variant `x`, expected one of ...".
std::expected<AuditEventType, json::Error> parse_event_type(std::string_view name);

inline constexpr std::string_view kHashFormat = "canonical_v2";
inline constexpr size_t kMaxFieldChars = 2048;
inline constexpr size_t kMaxAffectedIds = 50;
inline constexpr uint64_t kMaxInMemory = 10000;

struct AuditEvent {
    std::string id;
    uint64_t timestamp_ms = 0;
    AuditEventType event_type = AuditEventType::SynthesisCreated;
    std::string description;
    std::string reason;
    std::vector<std::string> affected_memory_ids;
    std::map<std::string, std::string> metadata;  // byte order of the keys
    std::string previous_hash;
    std::string event_hash;
    std::string hash_format;
    bool operator==(const AuditEvent&) const = default;
    bool is_legacy() const { return hash_format != kHashFormat; }
};

// "audit_" and the number in 16 zero-padded digits.
std::string format_event_id(uint64_t seq);
// The number of an "audit_<digits>" id.
std::optional<uint64_t> event_id_number(std::string_view id);
// The number after `prefix` in ids like "audit_0000000000000042": digits
// only (at most 20), nothing else; nullopt otherwise.
std::optional<uint64_t> numbered_id(std::string_view id, std::string_view prefix);

// The first 2048 characters and "…(截断，原长 {} 字符)".
std::string truncate_field(std::string_view text);
// Applies the text and list limits of a recorded event in place.
void apply_limits(std::string& description, std::string& reason, std::vector<std::string>& ids,
                  std::map<std::string, std::string>& metadata);

std::string encode_canonical_field(std::string_view text);
struct CanonicalParts {
    std::string ids;
    std::string metadata;
};
CanonicalParts canonical_ids_and_metadata(const std::vector<std::string>& ids,
                                          const std::map<std::string, std::string>& metadata);
// The canonical text of `e` linked to `previous_hash`.
std::string canonical_text(const AuditEvent& e, std::string_view previous_hash);
// SipHash-1-3 with the two keys; exposed for its test vectors.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes);
// 16 lower-case hex digits of SipHash-1-3 (zero keys) over the text and 0xFF.
std::string hash_canonical(std::string_view canonical);
// The hash of `e` over its own `previous_hash` (the canonical text built in
// a reused buffer: start-up hashes every line of the log).
std::string event_content_hash(const AuditEvent& e);

// One compact JSON line without its line break.
std::string serialize_audit_event(const AuditEvent& e);
std::expected<AuditEvent, json::Error> deserialize_audit_event(std::string_view line);

struct TrustAnchor {
    std::string anchor_id;
    uint64_t created_at_ms = 0;
    std::string last_event_hash;
    uint64_t total_events_at_anchor = 0;
    std::optional<std::string> external_witness_hash;
    std::string anchor_merkle_root;
    bool is_published = false;
    std::optional<uint64_t> published_at_ms;
    std::optional<std::string> publish_location;
    bool operator==(const TrustAnchor&) const = default;
};
std::expected<TrustAnchor, json::Error> parse_trust_anchor(std::string_view line);

using AuditChainReport = memory_store::AuditChainReport;

// What `audit.jsonl` should hold from its first line: the id of its first
// event and the number of events written since. The seal carries it on a
// second line after the chain head (a seal of one line, as older versions
// wrote, has none), so a log cut at its head or emptied is found: the chain
// of the lines that remain verifies on its own.
struct LogExtent {
    std::string first_event_id;
    uint64_t event_count = 0;
    bool operator==(const LogExtent&) const = default;
};
struct SealRecord {
    std::string head;
    std::optional<LogExtent> extent;
};
std::string seal_text(std::string_view head, const std::optional<LogExtent>& extent);
SealRecord parse_seal(std::string_view text);
// The warning when the log at `path` holds less than `extent` says it
// should (fewer events, another first event, or no file); nullopt when it
// agrees.
std::optional<std::string> check_log_extent(const std::filesystem::path& path, const LogExtent& extent);

// What the start-up read of a log found beyond its events.
struct LoadReport {
    uint64_t events_read = 0;
    uint64_t unreadable_lines = 0;
    bool torn_last_line = false;
    uint64_t migrated = 0;
    bool migration_refused = false;
    std::optional<std::string> broken;  // the warning naming the first broken event
    std::optional<std::string> short_of_seal;  // the log holds less than the seal recorded
};

class AuditTrail final : public memory_store::AuditOps {
public:
    AuditTrail();
    ~AuditTrail() override;
    AuditTrail(const AuditTrail&) = delete;
    AuditTrail& operator=(const AuditTrail&) = delete;

    // The store's entry: the type by name; an unknown name is reported and
    // dropped (no recorder passes one).
    void record_event(const memory_store::AuditEventInput& event) override;
    void close_writer() override { shutdown_writer(std::chrono::seconds(3)); }

    // Appends one event (limits, id, chain, queue for the writer).
    void record(AuditEventType type, std::string description, std::string reason, std::vector<std::string> ids,
                std::map<std::string, std::string> metadata);

    // Reads the audit files beside `log_path`, checks and migrates the log,
    // checks the seal and starts the writer thread. Messages go to standard
    // error. The error is the I/O error of reading the log, of the
    // migration write or of starting the thread.
    std::expected<LoadReport, std::error_code> enable_persistence(const std::filesystem::path& log_path);

    // Lets the writer finish what is queued and waits for it at most
    // `wait`; later events stay in memory only.
    void shutdown_writer(std::chrono::milliseconds wait);

    // Copies `chain_head` into `sealed_head` and writes the seal file.
    void write_seal();
    // What the log should hold, as this process knows it.
    LogExtent log_extent() const;

    std::map<std::string, uint64_t> count_by_event_type() const override;
    bool chain_contains_hash(std::string_view hash) const;
    AuditChainReport verify_chain() const override;
    bool verify_anchor_chain() const override;
    uint64_t anchor_count() const override;
    std::optional<uint64_t> last_anchor_at() const override;
    std::vector<memory_store::AuditEventRecord> query(const memory_store::AuditQuery& q) const override;

    // Views: the newest events first (at most `limit`).
    std::vector<AuditEvent> events(size_t limit = SIZE_MAX) const;
    size_t in_memory_count() const;
    uint64_t total_events() const override;
    uint64_t id_counter() const;
    std::string chain_head() const;
    std::string sealed_head() const;
    bool seal_verified() const;
    std::vector<TrustAnchor> anchors() const;
    std::set<std::string> hidden_ids() const;
    // Hides every in-memory event of `type` (already hidden ones counted
    // again) from all queries, and rewrites the hidden-id file when the trail
    // is persistent; the log and its chain are untouched. The number of
    // events of that type.
    size_t hide_events_of_type(AuditEventType type);
    std::optional<std::filesystem::path> log_path() const;
    // For tests: replaces the in-memory window (newest first).
    void replace_events_for_test(std::vector<AuditEvent> newest_first);
    void set_anchors_for_test(std::vector<TrustAnchor> anchors);

private:
    void writer_main();
    void write_batch(std::vector<AuditEvent>& batch);
    // Brings `batch` in line with a log that changed behind this process's
    // back: a log that ends on an event of this trail gets the trail's
    // events after it; other lines are another process's, and `batch` is
    // re-linked onto them.
    void reconcile(std::vector<AuditEvent>& batch, const std::vector<AuditEvent>& file_events, bool appended);
    // Re-links `batch` and the queued events onto the file's tail.
    void take_up_foreign(std::vector<AuditEvent>& batch, const std::vector<AuditEvent>& foreign, bool replaced);
    bool contains_in_memory(std::string_view hash) const;  // mu_ held
    // The in-memory passes of `verify_chain`, with the log's path and extent.
    AuditChainReport verify_window(std::optional<std::filesystem::path>& log, LogExtent& extent) const;
    bool log_contains(std::string_view hash) const;

    mutable std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable space_cv_;
    std::condition_variable exit_cv_;
    std::deque<AuditEvent> events_;  // newest first
    std::string chain_head_;
    std::string sealed_head_;
    std::vector<TrustAnchor> anchors_;
    std::optional<std::filesystem::path> log_path_;
    std::optional<std::filesystem::path> seal_path_;
    std::optional<std::filesystem::path> anchors_path_;
    std::optional<std::filesystem::path> hidden_path_;
    std::set<std::string> hidden_ids_;
    uint64_t id_counter_ = 0;
    uint64_t max_in_memory_ = kMaxInMemory;
    uint64_t total_events_ = 0;
    bool seal_verified_ = false;

    // Writer channel: events hashed but not yet written, oldest first.
    std::vector<AuditEvent> pending_;
    bool writer_running_ = false;
    bool writer_stopping_ = false;
    bool writer_exited_ = false;
    bool writer_ever_started_ = false;
    std::thread writer_thread_;
    LogExtent extent_;
    // The largest id counted into `extent_`: an event written again after
    // its line was lost is not counted twice.
    uint64_t counted_through_ = 0;

    // Writer thread only: the log as this process left it, and the events
    // whose append failed (in the chain and in memory, written first by the
    // next append).
    locked_jsonl::FileMark known_;
    std::vector<AuditEvent> unwritten_;
    bool write_failure_reported_ = false;
};

// The trail installed in the store, or null.
AuditTrail* trail_of(memory_store::MemoryStore& store);

}  // namespace qvz::audit_trail
