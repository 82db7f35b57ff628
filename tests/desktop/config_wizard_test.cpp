// wizard.json: reading, the merging save, the start-up checks and the LLM
// setting with its encrypted key.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "commands/config_wizard.hpp"
#include "commands/key_store.hpp"
#include "test_support.hpp"

namespace qvz::config_wizard {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Reads the bytes unchanged. A missing file gives an empty string rather than an error, so a test
// that must tell the two apart checks existence itself.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole file, making its folder first. The stream is a temporary, so it is flushed
// and closed at the end of the statement and the next load sees the full text.
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Lists the top-level keys in the order the parsed document holds them, so callers can check order
// as well as membership. Text that does not parse fails the test but still returns an empty list,
// because a fatal assertion cannot be used in a function that returns a value.
std::vector<std::string> keys_of(const std::string& text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc) << text;
    std::vector<std::string> keys;
    if (doc && doc->is_object())
        for (const auto& m : doc->get_object()) keys.push_back(m.key);
    return keys;
}

// GoogleTest builds a new fixture for each test, so no wizard.json or key file carries over. The
// member order matters: appdata and path are both initialised from dir, which must therefore be
// declared first.
class WizardFile : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    fs::path path = dir.path() / "KestrixRecall" / "wizard.json";
};

TEST_F(WizardFile, MissingFileGivesDefaultsAndFirstSaveWritesTwelveSortedKeys) {
    // The default location follows APPDATA, which the fixture points at its own folder.
    EXPECT_EQ(wizard_path(), path);
    WizardConfigState st = load_wizard_state_at(path);
    EXPECT_EQ(st.config, WizardConfig{});
    EXPECT_FALSE(st.file_existed);
    EXPECT_FALSE(st.config_corrupted);
    ASSERT_TRUE(save_wizard_state(st));
    // rerank_enabled is not among the twelve, although the record has that field: a merging save
    // leaves it out. Compare the thirteen keys of the start-up reset below.
    const std::vector<std::string> expected = {"config_version",    "configured_agents",      "encrypted_api_key",
                                               "llm_base_url",      "llm_configured",         "llm_model",
                                               "llm_type",          "manual_agent_overrides", "project_dir",
                                               "rules_agents",      "rules_version",          "setup_complete"};
    const std::string text = slurp(path);
    EXPECT_EQ(keys_of(text), expected);
    EXPECT_TRUE(text.starts_with("{\n  \"config_version\": 1,\n")) << text;
    EXPECT_FALSE(text.ends_with("\n"));
    struct stat sb{};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(WizardFile, ObjectThatFailsTheRecordIsMergedIntoOnSave) {
    // Three objects that parse but are not accepted as a record: one with no members, one without
    // setup_complete, and one that has setup_complete twice. The load falls back to defaults and
    // flags corruption, yet the object itself is still usable as the base of the merge.
    for (const char* text : {"{}", R"({"llm_configured":false,"llm_type":"none","configured_agents":[],"keep":7})",
                             R"({"setup_complete":true,"setup_complete":false,"llm_configured":false,"llm_type":"none","configured_agents":[]})"}) {
        put(path, text);
        WizardConfigState st = load_wizard_state_at(path);
        EXPECT_TRUE(st.config_corrupted) << text;
        EXPECT_TRUE(st.file_existed);
        EXPECT_EQ(st.config, WizardConfig{});
        ASSERT_TRUE(save_wizard_state(st));
        auto doc = json::parse(slurp(path));
        ASSERT_TRUE(doc);
        // The unknown "keep" survives beside the twelve written keys, which makes 13. The doubled
        // setup_complete ends up as a single key, so that case gives 12.
        EXPECT_EQ(doc->size(), std::string(text).find("keep") != std::string::npos ? 13u : 12u) << text;
    }
}

TEST_F(WizardFile, NonObjectIsRenamedAsideOnSave) {
    for (const char* text : {"not json", "[]", ""}) {
        // Clears the backup of the previous round; otherwise the count below would grow with each
        // text.
        fs::remove_all(path.parent_path());
        put(path, text);
        WizardConfigState st = load_wizard_state_at(path);
        EXPECT_TRUE(st.config_corrupted) << text;
        ASSERT_TRUE(save_wizard_state(st));
        int backups = 0;
        for (const auto& e : fs::directory_iterator(path.parent_path())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("wizard.corrupted-")) {
                ++backups;
                // The backup must hold the unreadable text byte for byte, since the new
                // wizard.json takes nothing from it.
                EXPECT_EQ(slurp(e.path()), text);
            }
        }
        EXPECT_EQ(backups, 1) << text;
        EXPECT_EQ(keys_of(slurp(path)).size(), 12u);
    }
}

TEST_F(WizardFile, KeepsTheServersKeysAndNeverWritesRerank) {
    put(path, R"({"setup_complete":false,"llm_configured":false,"llm_type":"none","configured_agents":[],)"
              R"("rerank_enabled":true,"server_note":{"b":1,"a":2}})");
    WizardConfigState st = load_wizard_state_at(path);
    EXPECT_FALSE(st.config_corrupted);
    EXPECT_TRUE(st.config.rerank_enabled);
    EXPECT_EQ(st.config.config_version, 1u) << "absent version reads as 1";
    // The file says true and memory now says false. After the save the file must still say true,
    // which shows that the value on disk wins for this key.
    st.config.rerank_enabled = false;  // the desktop never writes its own value
    st.config.setup_complete = true;
    ASSERT_TRUE(save_wizard_state(st));
    auto doc = json::parse(slurp(path));
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc->find("rerank_enabled"), json::Value(true));
    // The nested object keeps its values but comes back with its members sorted: b, a was put in
    // and a, b is read.
    EXPECT_EQ(json::to_string(*doc->find("server_note")), R"({"a":2,"b":1})");
    EXPECT_EQ(*doc->find("setup_complete"), json::Value(true));
}

TEST_F(WizardFile, FailedRenameLeavesNoTemporaryFile) {
    WizardConfigState st = load_wizard_state_at(path);
    // Only the rename step gets an error; the other steps receive an empty error code and run
    // normally, so the temporary file has really been written by the time the save fails.
    atomic_file::set_fault_hook_for_tests([](atomic_file::WriteStep step, const fs::path&) {
        return step == atomic_file::WriteStep::Rename ? std::make_error_code(std::errc::io_error) : std::error_code{};
    });
    auto r = save_wizard_state(st);
    // The hook is global, so it is removed before the first fatal assertion, which would leave the
    // test early and let later saves fail too.
    atomic_file::set_fault_hook_for_tests(nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("提交配置文件失败: ")) << r.error();
    // The folder exists but is empty: neither a temporary file nor a wizard.json was left in it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 0);
}

TEST_F(WizardFile, StartupResetsAnOldVersionButKeepsTheKey) {
    auto enc = desktop_commands::key_store::encrypt_api_key("sk-old");
    ASSERT_TRUE(enc);
    // Version 0 is below the current 1. All the other members hold non-default values, so each one
    // that survived the reset would show up in the comparison with expected.
    put(path, R"({"config_version":0,"setup_complete":true,"project_dir":"/p","llm_configured":true,)"
              R"("llm_type":"openai","configured_agents":["cursor"],"encrypted_api_key":")" +
                  *enc + R"(","other":1})");
    WizardConfigState st = load_wizard_state_at(path);
    WizardConfig expected;
    expected.encrypted_api_key = *enc;
    EXPECT_EQ(st.config, expected);
    const std::string text = slurp(path);
    // The reset writes the whole record instead of merging, so the unknown "other" is gone, the
    // keys stand in record order rather than sorted, and rerank_enabled is written as the
    // thirteenth.
    EXPECT_EQ(text, record_text(expected));
    const std::vector<std::string> order = {"config_version", "setup_complete", "project_dir", "llm_configured",
                                            "llm_type", "llm_model", "llm_base_url", "configured_agents",
                                            "rules_version", "rules_agents", "encrypted_api_key",
                                            "manual_agent_overrides", "rerank_enabled"};
    EXPECT_EQ(keys_of(text), order);
}

TEST_F(WizardFile, StartupCompletesASetUpWizard) {
    // setup_complete is false although a project folder and a configured LLM are present. The load
    // alone corrects this, both in memory and in the file, with no save call from the test.
    put(path, R"({"setup_complete":false,"project_dir":"/p","llm_configured":true,"llm_type":"ollama","configured_agents":[]})");
    WizardConfigState st = load_wizard_state_at(path);
    EXPECT_TRUE(st.config.setup_complete);
    EXPECT_EQ(*json::parse(slurp(path))->find("setup_complete"), json::Value(true));
}

TEST_F(WizardFile, KeyFromAnotherKeyFileIsMarkedInvalid) {
    auto enc = desktop_commands::key_store::encrypt_api_key("sk-1");
    ASSERT_TRUE(enc);
    // Encrypting above created this key file. Without it the stored text can no longer be
    // decrypted, which is the state a user reaches by losing the key file.
    fs::remove(dir.path() / "KestrixRecall" / ".qvz_key");  // a new key file will be made
    put(path, R"({"setup_complete":false,"llm_configured":true,"llm_type":"openai","configured_agents":[],)"
              R"("encrypted_api_key":")" + *enc + R"("})");
    WizardConfigState st = load_wizard_state_at(path);
    // The load overrides the file's llm_configured of true, but keeps the type, so the status can
    // report "invalid" for openai. No environment value is produced from a key that cannot be
    // read.
    EXPECT_TRUE(st.config.api_key_invalid);
    EXPECT_FALSE(st.config.llm_configured);
    EXPECT_EQ(json::to_string(llm_config_status(st.config)),
              R"({"configured":false,"llm_type":"openai","model":null,"api_key_status":"invalid"})");
    EXPECT_FALSE(llm_api_env_value(st.config));
}

TEST_F(WizardFile, LlmSettings) {
    WizardConfigState st = load_wizard_state_at(path);
    // The parts are type, key, model and URL, separated by "||". White space is removed from the
    // key inside as well as at the ends, so " sk-a\tb \n" becomes "sk-ab".
    ASSERT_TRUE(set_llm_setting(st, "openai|| sk-a\tb \n||gpt-x||https://h/v1"));
    EXPECT_EQ(json::to_string(llm_config_status(st.config)),
              R"({"configured":true,"llm_type":"openai","model":"gpt-x","api_key_status":"configured"})");
    EXPECT_EQ(llm_api_env_value(st.config), "openai||sk-ab||gpt-x||https://h/v1");
    EXPECT_EQ(slurp(path).find("sk-ab"), std::string::npos) << "the key is stored encrypted only";
    // A setting without a key keeps the stored one.
    ASSERT_TRUE(set_llm_setting(st, "openai||||gpt-y"));
    // The empty second part keeps the key, and the absent fourth part keeps the URL; only the
    // model changes from gpt-x to gpt-y.
    EXPECT_EQ(llm_api_env_value(st.config), "openai||sk-ab||gpt-y||https://h/v1");
    // Another first part switches the LLM off and drops the key only.
    ASSERT_TRUE(set_llm_setting(st, "OpenAI||k"));
    // The type is matched with its case: "OpenAI" is not "openai" and counts as another first
    // part.
    EXPECT_EQ(st.config.llm_type, "none");
    EXPECT_TRUE(st.config.encrypted_api_key.empty());
    EXPECT_EQ(st.config.llm_model, "gpt-y");
    EXPECT_FALSE(llm_api_env_value(st.config));
    // Ollama: defaults, and a URL in the third part is the host.
    WizardConfigState fresh = load_wizard_state_at(dir.path() / "other" / "wizard.json");
    ASSERT_TRUE(set_llm_setting(fresh, "ollama"));
    EXPECT_EQ(llm_api_env_value(fresh.config), "ollama||http://localhost:11434||llama3");
    ASSERT_TRUE(set_llm_setting(fresh, "ollama||qwen2||http://10.0.0.2:11434"));
    // The setting names the model before the host, but the environment value has the host first.
    EXPECT_EQ(llm_api_env_value(fresh.config), "ollama||http://10.0.0.2:11434||qwen2");
    // The old ':' form: the fourth part keeps its own colons.
    WizardConfigState old = load_wizard_state_at(dir.path() / "old" / "wizard.json");
    ASSERT_TRUE(set_llm_setting(old, "openai:k1:m1:https://h:8443/v1"));
    EXPECT_EQ(llm_api_env_value(old.config), "openai||k1||m1||https://h:8443/v1");
    // With no key ever stored an OpenAI setting is not configured.
    WizardConfigState nokey = load_wizard_state_at(dir.path() / "nokey" / "wizard.json");
    // A key of spaces only counts as no key. The type and model are stored all the same, and the
    // status is "not_configured" rather than "invalid", because there is no stored text that
    // failed to decrypt.
    ASSERT_TRUE(set_llm_setting(nokey, "openai||  ||m"));
    EXPECT_EQ(json::to_string(llm_config_status(nokey.config)),
              R"({"configured":false,"llm_type":"openai","model":"m","api_key_status":"not_configured"})");
}

TEST_F(WizardFile, KeyFileOfTheWrongLengthIsAnErrorAndStaysUnchanged) {
    const fs::path key = dir.path() / "KestrixRecall" / ".qvz_key";
    put(key, "short");
    ::chmod(key.c_str(), 0600);
    WizardConfigState st = load_wizard_state_at(path);
    auto r = set_llm_setting(st, "openai||sk||m||https://h/v1");
    ASSERT_FALSE(r);
    // The bad key file must not be replaced by a new one: that would make any key encrypted
    // earlier unreadable, as in the test with another key file.
    EXPECT_EQ(slurp(key), "short");
    EXPECT_FALSE(fs::exists(path)) << "nothing is saved when the key cannot be encrypted";
}

TEST(KeyStore, EncryptedTextsRoundTripAndDiffer) {
    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    auto a = desktop_commands::key_store::encrypt_api_key("same");
    auto b = desktop_commands::key_store::encrypt_api_key("same");
    ASSERT_TRUE(a && b);
    // Equal keys give different texts, so encrypted texts cannot be compared to find out whether a
    // key changed; they have to be decrypted.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(desktop_commands::key_store::decrypt_api_key(*a), "same");
    EXPECT_EQ(desktop_commands::key_store::decrypt_api_key(*b), "same");
    auto empty = desktop_commands::key_store::encrypt_api_key("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(desktop_commands::key_store::decrypt_api_key(*empty), "");
    // "AAAA" is valid Base64 but yields just three bytes, too few for an encrypted text. "@@@"
    // lies outside the Base64 alphabet and fails one step earlier, with a different message.
    EXPECT_EQ(desktop_commands::key_store::decrypt_api_key("AAAA").error(), "密文数据不完整");
    EXPECT_TRUE(desktop_commands::key_store::decrypt_api_key("@@@").error().starts_with("Base64 解码失败: "));
}

}  // namespace
}  // namespace qvz::config_wizard
