#pragma once
// Tokens of single users beside the operator's shared `QVZ_API_TOKEN`: a
// request carrying one acts as that user and nobody else.
//
// The tokens file (`tokens.json` in the configuration folder, mode 0600)
// keeps only the SHA-256 of each token with its user id and when it was made
// and last used; the token itself is shown once, by `add`, and never again.
// Every change is a read-modify-write under an exclusive lock of the
// sidecar "tokens.json.lock" (the CLI and running servers share the file;
// a lock on the file itself would be lost when a write renames a new one
// over it) written through `atomic_file`, so a
// reader or a crash sees the old or the new file, never a torn one.
//
// `Registry` is the running server's view: it looks at the file's identity
// at most every `kRecheck` on a lookup and reloads when it changed, so a
// revocation reaches the server within a second without a restart. Uses are
// noted in memory and written back at most once a minute.
//
// Threading: the free functions do blocking file I/O on the caller's thread.
// `Registry` is safe from any thread; a lookup may stat (and at most once a
// minute rewrite) a small file while holding the registry's own mutex only.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace qvz::user_tokens {

inline constexpr std::string_view kFileName = "tokens.json";
// Every token starts with it, so a leaked one is recognisable in a scan.
inline constexpr std::string_view kTokenPrefix = "qvzu_";
// Hex digits of a hash shown by `list` and accepted by `revoke`.
inline constexpr size_t kShortHash = 12;
// The fewest hex digits `revoke` takes as a hash prefix.
inline constexpr size_t kMinHashPrefix = 6;

struct Entry {
    std::string user_id;
    std::string token_sha256;  // lower-case hex
    std::string created_at;    // RFC 3339, UTC
    std::optional<std::string> last_used_at;
    bool operator==(const Entry&) const = default;
};

// `platform::config_dir()` / "tokens.json".
std::filesystem::path default_path();

// The entries of the file; an absent file holds none. A file that is not a
// tokens file is an error naming it (never treated as empty: a write would
// then drop every token in it).
std::expected<std::vector<Entry>, std::string> read_file(const std::filesystem::path& path);
std::string to_json(const std::vector<Entry>& entries);

// A fresh token: the prefix and 192 random bits in URL-safe Base64.
std::expected<std::string, std::string> generate_token();
std::string hash_of(std::string_view token);

// A user id a token may carry: valid UTF-8, not blank, at most 128 bytes,
// no control characters. The error is the user's message.
std::expected<std::string, std::string> checked_user_id(std::string_view user);

struct Added {
    std::string token;  // shown once
    Entry entry;
};
// Adds a token for `user` (a user may hold several: one per agent).
std::expected<Added, std::string> add(const std::filesystem::path& path, std::string_view user,
                                      std::string_view now_rfc3339);
// Removes every token of the user named `selector`, or, when no user has
// that name, the one token whose hash starts with `selector` (at least
// `kMinHashPrefix` hex digits). Answers what was removed; nothing matching,
// or a prefix matching several tokens, is an error.
std::expected<std::vector<Entry>, std::string> revoke(const std::filesystem::path& path, std::string_view selector);

class Registry {
public:
    static constexpr std::chrono::milliseconds kRecheck{250};
    static constexpr std::chrono::seconds kUseFlush{60};

    struct Clock {
        std::function<std::chrono::steady_clock::time_point()> steady;
        std::function<std::string()> wall_rfc3339;
    };
    // Reads the file once; a file that cannot be read counts as holding no
    // tokens until it can (the error is kept for `load_error`).
    explicit Registry(std::filesystem::path path, Clock clock = {});
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The user of `token`, or nullopt for an unknown or revoked one. Every
    // entry is compared (hash against hash, in constant time), so the time
    // taken does not tell which one matched.
    std::optional<std::string> user_for(std::string_view token);
    // Whether any token is known (after the same freshness check).
    bool any();
    std::vector<Entry> entries();
    const std::filesystem::path& path() const { return path_; }
    // Writes the noted uses now (the server's shutdown).
    void flush_uses();
    // Reads the file now: after this server changed it itself.
    void reload();

private:
    void refresh_locked(bool force);
    void flush_locked();

    std::filesystem::path path_;
    Clock clock_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
    // The file's device, inode, size and change time at the last look.
    std::array<int64_t, 4> stamp_{};
    std::optional<std::chrono::steady_clock::time_point> checked_at_;
    std::map<std::string, std::string> uses_;  // hash → last use not yet written
    std::chrono::steady_clock::time_point flushed_at_{};
};

}  // namespace qvz::user_tokens
