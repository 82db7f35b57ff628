/*
 * Small building blocks the memory handlers share: wrapping answers and errors, settling the
 * caller's scope, reading typed request bodies and turning memory fields into JSON. Most are
 * stateless and convert between the store's or parser's types and what a handler returns. The
 * exception is the flag restore, which queues a task on the blocking pool.
 */
#include "memory_api/frame.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/text.hpp"
#include "http/extract.hpp"
#include "http/v1_api.hpp"

namespace qvz::memory_api {

// The newline is joined to the text first so that the line goes out in a single write, which keeps
// lines from several threads from being split apart.
void log_line(std::string_view line) {
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

http::Response ok(const json::Value& body) { return http::json_response(http::Status::ok, body); }

http::Response error(http::Status status, std::string_view code, std::string_view message) {
    return http::api_error(status, code, message);
}

// There are three outcomes: a refusal to send back as it is, a resolved scope, or a success
// holding an empty optional when the request resolves to no particular scope. Callers must test
// the outer result before reading the inner one.
ScopeOrRefusal caller_scope(bool token_mode, const std::optional<std::string>& user_id,
                            const std::optional<std::string>& session_id) {
    auto view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    const auth::ScopeResolution r = auth::resolve_write_scope(token_mode, view(user_id), view(session_id));
    if (auto refusal = v1_api::check_scope(r)) return std::unexpected(std::move(*refusal));
    if (const auto* s = std::get_if<auth::CallerScope>(&r)) return CallerScope{s->user_key, s->session_id};
    return std::optional<CallerScope>{};
}

// A missing member and one of another type look the same to the caller: a numeric user_id is
// ignored, not refused.
std::optional<std::string> string_member(const json::Value& body, std::string_view key) {
    const json::Value* v = body.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get_string();
}

std::optional<http::Response> read_record(const json::Value& body, std::string_view record,
                                          std::span<const std::string_view> fields, uint64_t required,
                                          const std::function<std::optional<json::Error>(size_t, const json::Value&)>& on_field) {
    auto err = json::read_fields(body, record, fields, required, [&](size_t i, const json::Value& v) {
        std::optional<json::Error> e = on_field(i, v);
        // Puts the field's name in front of the reader's message, so the caller learns which
        // member was wrong.
        if (e) e->message = fmt::format("{}: {}", fields[i], e->message);
        return e;
    });
    if (err) return http::json_rejection(*err);
    return std::nullopt;
}

json::Result<memory_types::EventEntity> read_entity(const json::Value& v) {
    static constexpr std::array<std::string_view, 2> kFields{"name", "kind"};
    memory_types::EventEntity out;
    // The mask has one bit per entry of kFields, so 0b1 makes only name mandatory.
    auto err = json::read_fields(v, "struct EventEntity", kFields, 0b1, [&](size_t i, const json::Value& f) {
        if (i == 0) return json::assign(json::read_string(f), out.name);
        // Returning no error without assigning leaves kind at its default.
        if (f.is_null()) return std::optional<json::Error>{};
        return json::assign(json::read_enum<memory_types::EntityKind>(f, memory_types::kEntityKindNames), out.kind);
    });
    if (err) return std::unexpected(*err);
    return out;
}

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value entities_json(const std::vector<memory_types::EventEntity>& entities) {
    json::Value out = json::Value::array();
    for (const auto& e : entities) {
        json::Value o = json::Value::object();
        o.set("kind", memory_types::name_of(e.kind));
        o.set("name", e.name);
        out.push_back(std::move(o));
    }
    return out;
}

json::Value tags_json(const std::vector<std::string>& tags) {
    json::Value out = json::Value::array();
    for (const auto& t : tags) out.push_back(t);
    return out;
}

int64_t created_at_ms(const Memory& m) { return datetime::to_unix_millis(m.created_at); }

std::string first_chars(std::string_view s, size_t n) { return std::string(text::take_chars(s, n)); }

void restore_new_memories_flag(const State& state) {
    // The task keeps its own handle to the store cell, so it does not depend on the caller's
    // reference to the state. The submit result is dropped, as nobody waits for this work.
    auto cell = state->store;
    (void)blocking::submit(*state->blocking_pool, "v1/consolidate", [cell] {
        if (!cell || !cell->store) return;
        auto guard = sync::read(cell->lock);
        cell->store->synthesis_pending.store(true);
    });
}

}  // namespace qvz::memory_api
