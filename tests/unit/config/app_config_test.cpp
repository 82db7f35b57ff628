/*
 * Drives the loading, saving and LLM-credential handling of config.json and wizard.json against
 * files in temporary folders. The fixture points APPDATA at a fresh folder, so a test can plant
 * either file, call the code under test and compare the bytes on disk, the returned struct and the
 * stderr text. The files carry state from one step of a test to the next, so the order of steps
 * matters. The rerank switch is process-wide and outlives the test that sets it.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "net/llm_rerank.hpp"
#include "base/json.hpp"
#include "test_support.hpp"
#include "base/text.hpp"

namespace app_config_test {

using namespace qvz::app_config;
using qvz::test::read_file;
using qvz::test::ScopedEnv;
using qvz::test::TempDir;
using qvz::test::write_file;

namespace {

// Member order matters: dir is built first because appdata takes its path, and the folder goes
// last because members are destroyed in reverse.
class AppConfigTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    ScopedEnv dev{"QVZ_DEV_MODE", nullptr};
    std::filesystem::path folder() const { return dir / "KestrixRecall"; }
    std::filesystem::path config() const { return folder() / "config.json"; }
    std::filesystem::path wizard() const { return folder() / "wizard.json"; }
    void SetUp() override { std::filesystem::create_directories(folder()); }

    // Loads the config while collecting what it prints. GoogleTest allows one stderr capture at a
    // time, so a test must end its own capture before calling this.
    QvzConfig load_quiet(std::string* err = nullptr) {
        testing::internal::CaptureStderr();
        QvzConfig c = load_app_config();
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return c;
    }
    qvz::json::Value wizard_json() { return *qvz::json::parse(read_file(wizard())); }
};

// Keeps the order in which the object lists its members, so comparing the result checks key order
// as well as key names.
std::vector<std::string> keys_of(const qvz::json::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.get_object()) out.push_back(m.key);
    return out;
}

}  // namespace

TEST_F(AppConfigTest, MissingFileGivesDefaultsSilently) {
    std::string err;
    QvzConfig c = load_quiet(&err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(c.default_port, 3099);
    EXPECT_EQ(c.default_host, "127.0.0.1");
    EXPECT_FALSE(c.llm_api);
    EXPECT_TRUE(c.minimize_to_tray);
}

TEST_F(AppConfigTest, SaveWritesNineKeysEncryptedAndLoadDecrypts) {
    QvzConfig c;
    c.default_port = 4000;
    c.llm_api = "openai:sk-secret:gpt-4o-mini";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(save_app_config(c));
    testing::internal::GetCapturedStderr();
    const std::string text = read_file(config());
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
    auto doc = qvz::json::parse(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(keys_of(*doc), (std::vector<std::string>{"default_port", "default_host", "llm_api", "encrypted_api_key",
                                                       "max_multi_window", "auto_start_on_boot", "minimize_to_tray",
                                                       "auto_open_dashboard", "config_version"}));
    EXPECT_NE(text.find("\n  \"llm_api\": null,\n"), std::string::npos);
    const std::string enc = doc->find("encrypted_api_key")->get_string();
    // The decoded blob is 28 bytes longer than the plain text; this setting is itself 28
    // characters, so 56 bytes are expected.
    EXPECT_EQ(qvz::text::base64_decode(enc)->size(), 28u + c.llm_api->size());

    std::string err;
    QvzConfig back = load_quiet(&err);
    EXPECT_EQ(back.default_port, 4000);
    EXPECT_EQ(back.llm_api, c.llm_api);
    EXPECT_EQ(err, "[配置] API Key 已从加密存储解密恢复\n");
}

TEST_F(AppConfigTest, MissingKeysTakeDefaultsAndBrokenFilesAreKept) {
    // Absent keys take their defaults one by one, and the unknown key is ignored without a
    // message.
    write_file(config(), R"({"default_port": 4100, "default_host": "0.0.0.0", "unknown": 1})");
    std::string err;
    QvzConfig c = load_quiet(&err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(c.default_port, 4100);
    EXPECT_EQ(c.default_host, "0.0.0.0");
    EXPECT_EQ(c.config_version, 1u);
    EXPECT_TRUE(c.auto_open_dashboard);

    // One bad value discards the whole config: a port above 65535, a repeated key, a syntax error.
    // The list order matters, because "{oops" is the text left on disk for the backup check after
    // the loop.
    for (const char* broken : {R"({"default_port": 70000})", R"({"default_port": 1, "default_port": 2})", "{oops"}) {
        write_file(config(), broken);
        c = load_quiet(&err);
        EXPECT_TRUE(err.starts_with("[配置] 解析配置文件失败，使用默认配置: ")) << err;
        EXPECT_EQ(c.default_port, 3099);
    }
    // The next save keeps the unreadable file as config.json.bak.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(save_app_config(QvzConfig{}));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(folder() / "config.json.bak"), "{oops");
    EXPECT_TRUE(qvz::json::parse(read_file(config())));
}

TEST_F(AppConfigTest, PlainLegacySettingIsEncryptedAtOnce) {
    write_file(config(), R"({"default_port": 3099, "llm_api": "ollama:localhost:llama3"})");
    std::string err;
    // The load itself rewrites config.json: afterwards the plain text is gone and the value
    // survives there only as ciphertext.
    QvzConfig c = load_quiet(&err);
    EXPECT_EQ(c.llm_api, "ollama:localhost:llama3");
    EXPECT_NE(err.find("[配置] 已将明文 llm_api 加密保存"), std::string::npos);
    const std::string text = read_file(config());
    EXPECT_EQ(text.find("ollama:localhost"), std::string::npos);
    auto doc = qvz::json::parse(text);
    EXPECT_TRUE(doc->find("llm_api")->is_null());
    EXPECT_EQ(*qvz::crypto::decrypt_api_key(doc->find("encrypted_api_key")->get_string()), "ollama:localhost:llama3");
}

TEST_F(AppConfigTest, WizardVerdictAndUnusableCredential) {
    QvzConfig c;
    c.llm_api = "openai:sk-1:m";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(save_app_config(c));
    testing::internal::GetCapturedStderr();

    // The wizard's verdict outranks the stored credential, but only in the returned config: once
    // llm_configured turns true below, the next load finds the same key in config.json again.
    write_file(wizard(), R"({"llm_configured": false, "llm_type": "openai"})");
    std::string err;
    QvzConfig off = load_quiet(&err);
    EXPECT_EQ(err, "[配置] 向导已关闭 LLM，忽略并清除历史加密凭据\n");
    EXPECT_FALSE(off.llm_api);
    EXPECT_FALSE(off.encrypted_api_key);

    write_file(wizard(), R"({"llm_configured": true, "llm_type": "openai"})");
    EXPECT_EQ(load_quiet().llm_api, "openai:sk-1:m");

    // Encrypted under another key: the key file changed.
    std::filesystem::remove(folder() / ".qvz_key");
    // With the old key gone the ciphertext cannot be opened. It is still returned, next to the
    // credential_unusable flag, so a caller can tell a lost key from a setting that was not made.
    QvzConfig lost = load_quiet(&err);
    EXPECT_TRUE(lost.credential_unusable);
    EXPECT_FALSE(lost.llm_api);
    EXPECT_TRUE(lost.encrypted_api_key);
    EXPECT_NE(err.find("[配置] 解密 API Key 失败，已标记为不可用: 解密失败: "), std::string::npos) << err;
}

TEST_F(AppConfigTest, DevModeUsesSubfolder) {
    // Overrides the fixture's unset variable. Being set is enough, even to an empty text, unlike
    // APPDATA, where empty counts as unset.
    ScopedEnv dev_on("QVZ_DEV_MODE", "");
    EXPECT_EQ(*app_config_path(), folder() / "dev/config.json");
    EXPECT_EQ(*wizard_config_path(), folder() / "dev/wizard.json");
}

// An empty APPDATA is an unset one: both files go to the XDG folder, and
// nothing lands in the working folder.
TEST(AppConfigPaths, EmptyAppdataFallsBackToTheUserFolder) {
    TempDir xdg;
    TempDir work;
    ScopedEnv appdata("APPDATA", "");
    ScopedEnv config_home("XDG_CONFIG_HOME", xdg.path().c_str());
    ScopedEnv dev("QVZ_DEV_MODE", nullptr);
    const std::filesystem::path folder = xdg / "KestrixRecall";
    EXPECT_EQ(*app_config_path(), folder / "config.json");
    EXPECT_EQ(*wizard_config_path(), folder / "wizard.json");

    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    testing::internal::CaptureStderr();
    auto saved = persist_llm_setting("   ");
    testing::internal::GetCapturedStderr();
    // Restored before the first ASSERT, which returns from the test on failure and would leave
    // later tests running in a temporary folder that is gone.
    std::filesystem::current_path(before);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(std::filesystem::exists(folder / "config.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / "wizard.json"));
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

TEST_F(AppConfigTest, ClearingWithoutWizardWritesThreeKeys) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(persist_llm_setting("   "));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(wizard()),
              "{\n  \"encrypted_api_key\": \"\",\n  \"llm_configured\": false,\n  \"llm_type\": \"none\"\n}");
    EXPECT_NE(err.find("[配置] LLM 配置已同步到 wizard.json: "), std::string::npos);
    auto doc = qvz::json::parse(read_file(config()));
    EXPECT_TRUE(doc->find("llm_api")->is_null());
    EXPECT_TRUE(doc->find("encrypted_api_key")->is_null());
}

TEST_F(AppConfigTest, StoringSettingsUpdatesWizardKeys) {
    write_file(wizard(), R"({"setup_complete": true, "rerank_enabled": true, "zeta": {"b": 1, "a": 2}})");
    testing::internal::CaptureStderr();
    // The double bar separates type, address and model, so the address may contain a colon. Keys
    // the setting does not own, such as setup_complete and zeta, survive, and the rewrite sorts
    // keys at both levels: zeta goes from b, a to a, b.
    ASSERT_TRUE(persist_llm_setting("ollama||localhost:11434||llama3"));
    auto w = wizard_json();
    EXPECT_EQ(keys_of(w), (std::vector<std::string>{"encrypted_api_key", "llm_base_url", "llm_configured", "llm_model",
                                                    "llm_type", "rerank_enabled", "setup_complete", "zeta"}));
    EXPECT_EQ(w.find("llm_base_url")->get_string(), "localhost:11434");
    EXPECT_EQ(w.find("encrypted_api_key")->get_string(), "");
    EXPECT_EQ(keys_of(*w.find("zeta")), (std::vector<std::string>{"a", "b"}));

    // Blanks around each part are trimmed, so the stored key is just sk-key, and openai gets a
    // default base URL because this form names none.
    ASSERT_TRUE(persist_llm_setting(" openai|| \tsk-key\n ||gpt-4o ")) ;
    w = wizard_json();
    EXPECT_EQ(*qvz::crypto::decrypt_api_key(w.find("encrypted_api_key")->get_string()), "sk-key");
    EXPECT_EQ(w.find("llm_type")->get_string(), "openai");
    EXPECT_EQ(w.find("llm_base_url")->get_string(), "https://api.openai.com/v1");
    const std::string before = w.find("encrypted_api_key")->get_string();

    // A key part made of just a tab and a control character does not replace the stored key: the
    // ciphertext must stay identical to the one read above.
    ASSERT_TRUE(persist_llm_config("openai||\t\x01||m"));
    EXPECT_EQ(wizard_json().find("encrypted_api_key")->get_string(), before);
    EXPECT_EQ(read_file(wizard()).find("sk-key"), std::string::npos);
    testing::internal::GetCapturedStderr();
}

TEST_F(AppConfigTest, BrokenWizardIsBackedUpNotLost) {
    write_file(wizard(), "{not json");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(persist_llm_config(""));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(folder() / "wizard.json.bak"), "{not json");
    EXPECT_NE(err.find("wizard.json 无法解析"), std::string::npos);
    EXPECT_EQ(keys_of(wizard_json()), (std::vector<std::string>{"encrypted_api_key", "llm_configured", "llm_type"}));

    // Valid JSON that is not an object is not backed up and replaced like the broken text above:
    // both writers refuse and the file stays as it was.
    write_file(wizard(), "[1]");
    EXPECT_FALSE(persist_llm_config(""));
    EXPECT_FALSE(store_rerank_enabled(true));
    EXPECT_EQ(read_file(wizard()), "[1]");
}

TEST_F(AppConfigTest, RerankSwitchStoredAndRestored) {
    ASSERT_TRUE(store_rerank_enabled(true));
    EXPECT_EQ(read_file(wizard()), "{\n  \"rerank_enabled\": true\n}");
    qvz::llm_rerank::RERANK_SWITCH = false;
    EXPECT_TRUE(init_rerank_switch_from_wizard());
    EXPECT_TRUE(qvz::llm_rerank::RERANK_SWITCH.load());
    // The string "true" is not a boolean: it reads as off and also turns off the switch set a
    // moment ago.
    write_file(wizard(), R"({"rerank_enabled": "true"})");
    EXPECT_FALSE(init_rerank_switch_from_wizard());
    EXPECT_FALSE(qvz::llm_rerank::RERANK_SWITCH.load());
}

TEST_F(AppConfigTest, ConfigFailureLeavesWizardUntouched) {
    // A folder in the way of config.json: the save fails, wizard.json stays.
    std::filesystem::create_directories(config());
    write_file(wizard(), R"({"keep": 1})");
    testing::internal::CaptureStderr();
    // config.json is written before wizard.json, so a failure in the first step must stop the
    // second. The error text shows that it was the replacing of the file that failed.
    auto r = persist_llm_setting("ollama:localhost:llama3");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("原子替换配置文件失败: ")) << r.error();
    EXPECT_EQ(read_file(wizard()), R"({"keep": 1})");
}

}  // namespace app_config_test
