#pragma once
// The page's 37 commands: their table (names, argument keys and kinds), the
// argument reader with its three error texts, and the dispatcher the shell
// hands every command message to. `get_proxy_configuration` answers inside
// the dispatch call; every other command runs as its own task and answers
// when it ends, so any number of commands run at once and a long one never
// holds up the caller (the shell's main thread).
//
// Threading: `dispatch` may be called from any thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "commands/context.hpp"

namespace qvz::desktop_commands {

using CommandResult = std::expected<json::Value, std::string>;

enum class ArgKind { Text, OptText, Port, OptPort, OptCount, TextList, OptFlag, OverrideMap };

struct ArgDef {
    std::string_view key;
    ArgKind kind;
};

// A command's arguments after reading: every value has its kind's type.
class Args {
public:
    void put(std::string_view key, json::Value v) { values_[std::string(key)] = std::move(v); }
    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    uint16_t port(std::string_view key) const;
    std::optional<uint16_t> opt_port(std::string_view key) const;
    std::optional<uint32_t> opt_count(std::string_view key) const;
    std::vector<std::string> text_list(std::string_view key) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    // Members in the order received; null is none.
    std::vector<std::pair<std::string, std::optional<bool>>> override_map(std::string_view key) const;

private:
    const json::Value* get(std::string_view key) const;
    std::map<std::string, json::Value, std::less<>> values_;
};

using CommandBody = CommandResult (*)(Ctx&, const Args&);

struct CommandEntry {
    std::string_view name;
    std::span<const ArgDef> args;
    CommandBody body;
    bool synchronous = false;
};

// What the shell delivers: a JSON object of arguments, or raw bytes.
struct Payload {
    json::Value args = json::Value::object();
    bool bytes = false;
    static Payload of(json::Value v) { return Payload{std::move(v), false}; }
    static Payload raw_bytes() { return Payload{json::Value(), true}; }
};

std::span<const CommandEntry> command_table();
// Exact, case-sensitive lookup; nullptr when the name is not in the table.
const CommandEntry* find_command(std::string_view name);
std::string not_found_text(std::string_view name);

std::expected<Args, std::string> read_args(const CommandEntry& entry, const Payload& payload);

// Runs tasks on threads of their own: an idle thread takes the next task,
// a task that finds none idle gets a new one, and a thread idle for a while
// ends. Commands may block for minutes, so a fixed pool could starve.
class TaskRunner {
public:
    TaskRunner();
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    void post(std::function<void()> task);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

using Reply = std::function<void(CommandResult)>;

// Dispatches one command message: false when the name is not in the table
// (nothing runs; the caller rejects the call with `not_found_text`).
// Otherwise the reply comes exactly once: before returning for the
// synchronous command, from the command's own task for every other one.
bool dispatch(app_store::App& app, std::string_view name, Payload payload, Reply reply);

// Reads the arguments and runs the body on the calling thread.
CommandResult run_now(app_store::App& app, std::string_view name, const Payload& payload);

}  // namespace qvz::desktop_commands
