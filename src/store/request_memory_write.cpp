// The request-memory writer of `memory_write` (see memory_write.hpp).
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/datetime.hpp"
#include "base/text.hpp"
#include "engine/mirror_trapezoid.hpp"
#include "platform/random.hpp"
#include "store/data_dir.hpp"
#include "store/memory_write.hpp"

namespace qvz::memory_write {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The length is passed explicitly, so a NUL byte inside the line does not cut it short. The flush
// pushes the line out at once.
void log_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Order matters, because strip_fillers takes the first entry that matches: 麻烦你 has to stand before
// 麻烦, or the 你 would be left at the front and hide the phrase behind it.
constexpr std::array<std::string_view, 4> kFillers = {"麻烦你", "麻烦", "请帮我", "帮我"};

// Compared with a lowered copy of the text, so entries must be lower case ASCII. The trailing
// space makes the phrase end at a word boundary: "forgetful people" does not match "forget ".
constexpr std::array<std::string_view, 9> kEnglishPhrases = {
    "please forget ", "please delete the memory ", "please delete memory ", "forget ", "delete the memory ",
    "delete memory ", "do not remember ", "don't remember ", "dont remember "};

// Matched as a prefix of the text as written. No entry is a prefix of another, so their order does
// not affect the result; a new entry that breaks this must go before its shorter form.
constexpr std::array<std::string_view, 17> kChinesePhrases = {
    "请不要再记得", "请别再记得", "不要再记得", "别再记得", "不要记得", "请删除这条记忆", "请删除记忆", "删除这条记忆",
    "删除记忆",     "请移除记忆", "移除记忆",   "请清除记忆", "清除记忆", "请忘记",         "请忘掉",     "忘记",
    "忘掉"};

// Words that show a target holding "了" still names a memory to drop.
constexpr std::array<std::string_view, 11> kKeepWords = {"请",   "麻烦", "帮我", "记忆", "记录", "信息",
                                                         "关于", "这条", "那条", "这个", "那个"};

constexpr std::u32string_view kTrimSet =
    U" \t\"'：:，,、“”‘’「」《》（(【[。．.！!？?；;）)】]";

bool in_trim_set(char32_t c) { return kTrimSet.find(c) != std::u32string_view::npos; }

// Works on code points because the full-width marks take several bytes in UTF-8, and trimming by
// byte could cut through a character. Only the ends are trimmed: “旧地址”。 becomes 旧地址, while marks
// inside stay. Text made up only of trimmed marks gives an empty string, which
// forget_intent_target then rejects.
std::string trim_target(std::string_view s) {
    std::u32string chars = text::decode_utf8(s);
    size_t b = 0, e = chars.size();
    while (b < e && in_trim_set(chars[b])) ++b;
    while (e > b && in_trim_set(chars[e - 1])) --e;
    std::string out;
    for (size_t i = b; i < e; ++i) text::append_utf8(out, chars[i]);
    return out;
}

// Restarts from the first filler after each removal, so stacked fillers go one by one: 麻烦你帮我忘记旧地址
// becomes 帮我忘记旧地址, then 忘记旧地址. Each pass shortens the view, so the loop ends. The result points
// into the caller's text and must not outlive it.
std::string_view strip_fillers(std::string_view t) {
    for (bool again = true; again;) {
        again = false;
        for (std::string_view f : kFillers)
            if (t.starts_with(f)) {
                t = text::trim_start(t.substr(f.size()));
                again = true;
                break;
            }
    }
    return t;
}

double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// Who an instruction speaks for, as the forget route sees its caller: the
// user key and session of the item; none at all (every memory visible)
// outside token mode when the item names neither. In token mode an item
// without a user speaks for nobody.
struct IntentScope {
    // Has to be tested before the scope: an absent scope means "nobody" when this is false, but
    // "no restriction by caller" when it is true.
    bool allowed = true;
    std::optional<memory_store::CallerScope> scope;
};

IntentScope intent_scope(const ForgetIntent& intent, bool auth_mode) {
    std::optional<std::string> user_key = data_dir::tenant_user_key(
        auth_mode, intent.user_id ? std::optional<std::string_view>(*intent.user_id) : std::nullopt);
    std::optional<std::string> session;
    // A blank session id counts as absent, and a real one is trimmed just as build_request_memory
    // trims it before storing, so both sides hold the same bytes.
    if (intent.session_id && !text::is_blank(*intent.session_id))
        session = std::string(text::trim(*intent.session_id));
    // In token mode a session id alone is not enough; without a user key the instruction may touch
    // nothing.
    if (auth_mode && !user_key) return {false, std::nullopt};
    if (!user_key && !session) return {true, std::nullopt};
    return {true, memory_store::CallerScope{user_key, session}};
}

// An instruction acts for its caller, so it reaches only what the caller may
// change: in token mode another tenant's global memory is visible but not
// the caller's to suppress, and nobody could restore it afterwards.
bool intent_covers(const ForgetIntent& intent, const IntentScope& who, const Memory& m,
                   std::string_view lowered_target, bool auth_mode) {
    if (!who.allowed) return false;
    if (!memory_store::memory_change_allowed(m, who.scope, auth_mode)) return false;
    // Projects exclude a memory only when both sides name one and they differ. An instruction
    // without a project reaches across projects, and a memory without one can be reached from any
    // project.
    if (intent.project && m.project && *m.project != *intent.project) return false;
    // The target must already be lowered and must not be empty: an empty string is found in every
    // content, which would cover every memory the caller may change. Both callers check for at
    // least two characters first.
    return text::to_lower(m.content).find(lowered_target) != std::string::npos;
}

// Used both when testing whether an instruction names anything and when carrying it out, so the
// two steps match on the same string.
std::string lowered_target(const ForgetIntent& intent) {
    return text::to_lower(text::trim(intent.target));
}

}  // namespace

// Separates a request to drop something from a statement about having forgotten. 忘记了密码 leaves 了密码
// and is refused by its first character; 忘记带钥匙了 leaves 带钥匙了 and is refused because nothing in the
// text names a memory; 请忘记我换了工作 passes because it contains 请. Targets of one character are
// refused, as they would match far too much.
std::optional<std::string> forget_intent_target(std::string_view candidate, bool chinese_phrase,
                                                std::string_view text) {
    if (text::char_count(candidate) < 2) return std::nullopt;
    if (candidate.starts_with("了") || candidate.starts_with("过")) return std::nullopt;
    if (chinese_phrase && candidate.find("了") != std::string_view::npos) {
        const bool names_memory = std::any_of(kKeepWords.begin(), kKeepWords.end(), [&](std::string_view w) {
            return text.find(w) != std::string_view::npos;
        });
        if (!names_memory) return std::nullopt;
    }
    return std::string(candidate);
}

// Decides by wording alone, without looking at the store. Each nullopt means the item is treated
// as an ordinary memory. Text over the length limit is not tried, so a long note that merely
// begins with such a phrase is kept whole.
std::optional<ForgetIntent> parse_forget_intent(const RequestMemory& item) {
    std::string_view t = text::trim(item.content);
    if (t.empty() || text::char_count(t) > kMaxInstructionChars) return std::nullopt;
    t = strip_fillers(t);
    const std::string lower = text::to_lower(t);
    std::optional<std::string> candidate;
    bool chinese = false;
    for (std::string_view p : kEnglishPhrases)
        if (lower.starts_with(p)) {
            // The phrase is ASCII, so its bytes stand at the same place in
            // the text as written, whose letter case the target keeps.
            candidate = std::string(t.substr(std::min(p.size(), t.size())));
            break;
        }
    if (!candidate)
        for (std::string_view p : kChinesePhrases)
            if (t.starts_with(p)) {
                candidate = std::string(t.substr(p.size()));
                // Switches on the stricter test for 了 in forget_intent_target, which has no
                // meaning for English phrases.
                chinese = true;
                break;
            }
    if (!candidate) return std::nullopt;
    // Punctuation goes before the target is judged, so marks do not count towards the
    // two-character minimum: 忘记：旧地址。 yields 旧地址.
    std::optional<std::string> target = forget_intent_target(trim_target(*candidate), chinese, t);
    if (!target) return std::nullopt;
    return ForgetIntent{std::move(*target), item.user_id, item.project, item.session_id};
}

// Fills a record from the request without failing: an unknown type becomes Fact, an unknown
// privacy level becomes User, and importance is forced into 1 to 10, so 0 is stored as 1 and 200
// as 10.
Memory build_request_memory(const RequestMemory& item, bool auth_mode) {
    Memory m;
    m.id = platform::uuid_v4();
    m.content = item.content;
    auto type = memory_types::parse_memory_type(item.memory_type);
    m.memory_type = type ? *type : memory_types::MemoryType::Fact;
    m.project = item.project;
    m.tags = item.tags;
    m.importance = std::clamp<uint8_t>(item.importance, 1, 10);
    m.created_at = m.updated_at = m.last_accessed = datetime::now_utc();
    m.privacy_level = memory_types::parse_privacy_level(item.privacy_level).value_or(memory_types::PrivacyLevel::User);
    // Readers compare the caller's trimmed session id byte for byte, so a
    // session id stored with blanks around it could never be seen again.
    if (item.session_id && !text::is_blank(*item.session_id)) m.session_id = std::string(text::trim(*item.session_id));
    // Derived by the same function as the user key in intent_scope, so a memory and a later
    // instruction from the same user carry the same key.
    m.user_id = data_dir::tenant_user_key(
        auth_mode, item.user_id ? std::optional<std::string_view>(*item.user_id) : std::nullopt);
    m.event_id = item.event_id;
    m.entities = item.entities;
    // Only the creation time moves to the source's time; the update and access times stay at now.
    // A timestamp that cannot be converted leaves all three at now.
    if (item.source_timestamp_ms)
        if (auto t = datetime::from_unix_millis(*item.source_timestamp_ms)) m.created_at = *t;
    return m;
}

// Expects the caller to hold the store's write lock, as write_request_memories does. The encodings
// are matched to the memories by position, so a differing count is refused before anything is
// written.
memory_store::StoreResult<std::vector<std::string>> write_encoded_memories(
    MemoryStore& store, std::vector<Memory> memories, const std::vector<memory_types::LuoshuVector>& encodings) {
    using memory_store::StoreError;
    if (encodings.size() != memories.size())
        return std::unexpected(StoreError::message(
            fmt::format("预编码数量与记忆数量不一致（{} != {}）", encodings.size(), memories.size())));
    std::vector<std::string> ids;
    ids.reserve(memories.size());
    std::optional<uint64_t> last_ticket;
    for (size_t i = 0; i < memories.size(); ++i) {
        Memory& m = memories[i];
        memory_store::apply_request_encoding(m, encodings[i]);
        // Saving comes first, so an item whose save fails is never added to the candidate index,
        // the semantic queue or the cache.
        auto saved = memory_store::save_memory_unflushed(store, m);
        if (!saved) return std::unexpected(saved.error());
        // An item that returns no ticket leaves the previous one in place, so the flush after the
        // loop still waits on the latest ticket given out.
        if (saved->ticket) last_ticket = saved->ticket;
        memory_store::candidate_index_add(store.cache, m);
        memory_store::enqueue_semantic_update(m.id, m.content);
        memory_store::commit_saved_memory(store.cache, *saved, m);
        ids.push_back(m.id);
    }
    // One flush covers every line appended before it.
    if (auto r = memory_store::flush_saved(store, last_ticket); !r) return std::unexpected(r.error());
    if (!ids.empty()) {
        store.dao_counters.encodings_total.fetch_add(ids.size());
        store.dao_counters.last_collected_ms.store(datetime::now_unix_millis_u64());
        store.synthesis_pending.store(true);
    }
    return ids;
}

// Runs in three steps: instructions are recognised and checked under the read lock, the remaining
// texts are encoded with no lock held, then memories are stored and instructions applied under one
// write lock. Slow encoding therefore does not block other users of the store. The error string is
// either the budget marker or the text of the failed write; trouble with instructions or the
// lifecycle table is only logged.
std::expected<WriteOutcome, std::string> write_request_memories(MemoryStore& store, sync::RwLock& store_lock,
                                                                std::vector<RequestMemory> items,
                                                                const WriteOptions& options) {
    const auto started = SteadyClock::now();
    std::vector<std::optional<ForgetIntent>> intents;
    intents.reserve(items.size());
    for (const RequestMemory& item : items) intents.push_back(parse_forget_intent(item));

    // Step 1: the encoder handle, and whether each instruction names
    // anything its caller may change; one that names nothing is an ordinary
    // memory that happens to start like an instruction.
    const auto lock1_start = SteadyClock::now();
    // The shared pointer keeps the encoder alive after the read lock is released, even if the
    // store's own handle is replaced meanwhile.
    std::shared_ptr<luoshu_encoder_ml::LuoshuEncoderMl> encoder;
    {
        auto guard = sync::read(store_lock);
        encoder = store.encoder;
        const bool any_intent = std::any_of(intents.begin(), intents.end(), [](const auto& i) { return i.has_value(); });
        if (any_intent) {
            auto snap = memory_store::load_cached(store.cache, *store.persistence);
            for (auto& intent : intents) {
                if (!intent) continue;
                const std::string target = lowered_target(*intent);
                const IntentScope who = intent_scope(*intent, options.auth_mode);
                bool named = false;
                if (snap && text::char_count(target) >= 2)
                    for (const memory_store::MemoryPtr& mp : **snap)
                        if (intent_covers(*intent, who, *mp, target, options.auth_mode)) {
                            named = true;
                            break;
                        }
                // An unreadable snapshot decides nothing here; the
                // instruction stays one and reports the failure later.
                if (!named && snap) intent.reset();
            }
        }
    }
    if (options.timing) log_line(fmt::format("[QVZ·计时] write 阶段1取编码器锁={:.3f}s", seconds_since(lock1_start)));

    std::vector<Memory> memories;
    std::vector<ForgetIntent> forget;
    // The intents are parallel to the items. Each item goes to exactly one list, so an instruction
    // that is carried out is not stored as a memory itself.
    for (size_t i = 0; i < items.size(); ++i) {
        if (intents[i])
            forget.push_back(std::move(*intents[i]));
        else
            memories.push_back(build_request_memory(items[i], options.auth_mode));
    }

    const auto encode_start = SteadyClock::now();
    std::vector<std::string> texts;
    texts.reserve(memories.size());
    for (const Memory& m : memories) texts.push_back(m.content);
    std::vector<memory_types::LuoshuVector> encodings;
    // Without an encoder each text gets a default vector, which keeps the counts equal as
    // write_encoded_memories requires; the memories are still saved.
    if (encoder)
        encodings = memory_store::encode_texts_in_chunks(*encoder, texts);
    else
        encodings.assign(texts.size(), memory_types::LuoshuVector{});

    // A caller that waited this long has given up: writing now would store
    // memories nobody was told about.
    const auto elapsed = SteadyClock::now() - started;
    // Both sides are cut to whole seconds: with a budget of 30 s, 29.9 s counts as 29 and goes on,
    // while 30.0 s gives up. The test stands before the write lock, so giving up leaves the store
    // untouched, and the instructions are dropped as well.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >=
        std::chrono::duration_cast<std::chrono::seconds>(options.budget)) {
        log_line(fmt::format("[v1/consolidate] 编码耗时 {:.1f}s 超出预算 {}s，放弃落盘（避免幽灵写入）",
                             std::chrono::duration<double>(elapsed).count(),
                             std::chrono::duration_cast<std::chrono::seconds>(options.budget).count()));
        return std::unexpected(std::string("encode_budget_exceeded"));
    }
    if (options.timing)
        log_line(fmt::format("[QVZ·计时] write 阶段2洛书编码 n={} {:.3f}s", memories.size(), seconds_since(encode_start)));

    const auto write_start = SteadyClock::now();
    auto guard = sync::write(store_lock);
    std::expected<WriteOutcome, std::string> outcome = WriteOutcome{};
    auto written = write_encoded_memories(store, std::move(memories), encodings);
    size_t total = 0;
    if (!written) {
        log_line(fmt::format("{} [v1/consolidate] 批量写入失败: {}", datetime::local_time_string(),
                             written.error().display()));
        // A failed write also skips the instructions, so nothing is suppressed on behalf of a
        // request that reports an error.
        outcome = std::unexpected(written.error().display());
    } else {
        outcome->stored = written->size();
        const uint64_t now_ms = datetime::now_unix_millis_u64();
        std::vector<std::string> suppressed_ids;
        for (const ForgetIntent& intent : forget) {
            const std::string target = lowered_target(intent);
            if (text::char_count(target) < 2) continue;
            // Read again under the write lock, since the store may have changed after the read
            // lock was released during encoding.
            auto snap = memory_store::load_cached(store.cache, *store.persistence);
            if (!snap) {
                log_line(fmt::format("[QVZ-S3.5] 遗忘指令：读取记忆失败，跳过抑制: {}", snap.error().display()));
                continue;
            }
            const IntentScope who = intent_scope(intent, options.auth_mode);
            for (const memory_store::MemoryPtr& mp : **snap) {
                // Memories that are no longer active are passed over, so they are neither marked
                // again nor included in the reported count.
                if (!memory_store::is_lifecycle_active(store, mp->id)) continue;
                if (!intent_covers(intent, who, *mp, target, options.auth_mode)) continue;
                if (memory_store::mark_suppressed(store, mp->id, now_ms)) suppressed_ids.push_back(mp->id);
            }
        }
        total = suppressed_ids.size();
        outcome->suppressed = total;
        // Memories derived from the suppressed ones would still carry their content, so they are
        // withdrawn under the same lock. A failure here does not undo the suppression or change
        // the outcome.
        if (auto w = memory_store::withdraw_derived(store, suppressed_ids, "来源记忆已被其所有者抑制，撤回引用其内容的派生记忆",
                                                    options.actor);
            !w)
            log_line(fmt::format("[v1/consolidate] 撤回派生记忆失败（下个合成周期重试）: {}", w.error().display()));
        if (total > 0) {
            std::string ids;
            for (const std::string& id : suppressed_ids) ids += (ids.empty() ? "" : ", ") + id;
            log_line(fmt::format("{} [v1/consolidate] 遗忘指令生效：抑制 {} 条旧记忆: {}",
                                 datetime::local_time_string(), total, ids));
        }
    }
    // Reached after a failed write too, where the total is still 0 and the flag is therefore
    // false.
    if (auto r = memory_store::save_lifecycle_table(store, total > 0); !r)
        log_line(fmt::format("{} [v1/consolidate] 生命周期表落盘失败（不影响写入）: {}", datetime::local_time_string(),
                             r.error().display()));
    sync::record_hold("store.write", std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - write_start));
    // Released by hand so that the timing line below is written without holding up other users of
    // the store.
    guard.unlock();
    if (options.timing)
        log_line(fmt::format("[QVZ·计时] write 阶段3持锁+落盘+索引 stored={} {:.3f}s", outcome ? outcome->stored : 0,
                             seconds_since(write_start)));
    return outcome;
}

}  // namespace qvz::memory_write
