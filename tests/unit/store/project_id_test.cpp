/*
 * Turns a project directory into an identity and settles where its record lives on disk. A path is
 * resolved to its canonical text, which is hashed to 16 hex digits; that fingerprint names the
 * folder under the home directory that holds the project's data and its meta.json. The record
 * tests share a fixture that points HOME at a temporary folder before it works out the config, so
 * its fields must stay in that order. Ensuring a record creates it or refreshes it, while a record
 * that can't be read gives an error and is left on disk.
 */
#include "store/project_id.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/datetime.hpp"
#include "test_support.hpp"

namespace qvz::project_id {
namespace {

namespace fs = std::filesystem;
using data_dir::DataDirConfig;
using data_dir::ProjectMeta;

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

TEST(ProjectIdTest, FingerprintOfMissingDirectoryHashesTheTextAsGiven) {
    // SHA-256 of the text itself: case is kept (paths are case-sensitive here).
    ProjectFingerprint upper = project_fingerprint("/nonexistent/Qvz-Proj");
    // A SHA-256 digest has 64 hex digits, so the fingerprint keeps only 16 of them. Folders on
    // disk are named after this value, so a change to the hashing would cut projects off from
    // their existing data.
    EXPECT_EQ(upper.fingerprint, "9645d49fc8e35f98");
    EXPECT_EQ(upper.canonical_path, "/nonexistent/Qvz-Proj");
    EXPECT_EQ(project_fingerprint("/nonexistent/qvz-proj").fingerprint, "1cb7b208825d8e0d");
}

// Needs a case-sensitive file system: elsewhere "App" and "app" would be one folder and the last
// check would fail.
TEST(ProjectIdTest, FingerprintFollowsTheCanonicalPath) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "App");
    fs::create_directories(tmp.path() / "app");
    fs::create_directory_symlink(tmp.path() / "App", tmp.path() / "link");

    ProjectFingerprint fp = project_fingerprint((tmp.path() / "App").string());
    // Holds only while the path of the temporary folder has no symlink in it, because a link would
    // be resolved away in the canonical form.
    EXPECT_EQ(fp.canonical_path, (tmp.path() / "App").string());
    EXPECT_EQ(fp.fingerprint.size(), 16u);
    EXPECT_EQ(fp.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Other spellings of one directory give the same project.
    for (const fs::path& other : {tmp.path() / "App" / ".." / "App", tmp.path() / "link", tmp.path() / "App/"})
        EXPECT_EQ(project_fingerprint(other.string()), fp) << other;
    // A directory whose name differs only in case is another project.
    EXPECT_NE(project_fingerprint((tmp.path() / "app").string()).fingerprint, fp.fingerprint);
}

TEST(ProjectIdTest, AutoProjectName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/u/app", "app"},         {"/home/u/app//", "app"},     {"D:\\work\\app\\\\", "app"},
        {"\\\\srv\\share\\proj", "proj"}, {"/", "project"},          {"", "project"},
        {"C:\\", "project"},           {"C:", "project"},            {"app", "app"},
        {"/home/u/中文项目", "中文项目"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(auto_project_name(in), want) << in;
}

TEST(ProjectIdTest, ProjectDataDir) {
    TempDir home;
    // HOME has to be replaced before project_data_dir runs, as the base folder is worked out from
    // it during that call.
    ScopedEnv h("HOME", home.path().string());
    DataDirConfig cfg = project_data_dir("/nonexistent/Qvz-Proj");
    const fs::path base = home.path() / ".kestrix-recall";
    EXPECT_EQ(cfg.base_dir, base);
    EXPECT_EQ(cfg.data_dir, base / "projects" / "9645d49fc8e35f98" / "data");
    EXPECT_EQ(cfg.mode, data_dir::DataMode::project("9645d49fc8e35f98"));
    EXPECT_EQ(project_meta_path(cfg), base / "projects" / "9645d49fc8e35f98" / "meta.json");
    // Working out the config is pure path arithmetic; no folder appears until a record is ensured
    // or saved.
    EXPECT_FALSE(fs::exists(base));
}

// Fields are initialised in the order of declaration, and each step needs the one before: the
// temporary home, then HOME, then the config under it, then the record's path. Moving cfg above h
// would aim the tests at the real home directory.
class ProjectMetaTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv h{"HOME", home.path().string()};
    TempDir src;
    DataDirConfig cfg = project_data_dir(src.path().string());
    // The path is optional and only project mode has one; cfg was built by project_data_dir, so
    // there is a value to dereference.
    fs::path meta_path = *project_meta_path(cfg);
};

TEST_F(ProjectMetaTest, CreateThenRefreshKeepsCustomNameAndFirstSeen) {
    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // a record exists. A record not yet made is therefore a success with an empty inner value.
    auto none = load_project_meta(cfg);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    auto created = ensure_project_meta(cfg, src.path().string());
    ASSERT_TRUE(created.has_value()) << created.error().message;
    EXPECT_EQ(created->fingerprint, cfg.mode.fingerprint);
    EXPECT_EQ(created->canonical_path, src.path().string());
    EXPECT_EQ(created->auto_name, src.path().filename().string());
    EXPECT_FALSE(created->custom_name.has_value());
    EXPECT_EQ(created->first_seen_at, created->last_seen_at);
    EXPECT_TRUE(created->first_seen_at.ends_with("+00:00"));
    EXPECT_TRUE(datetime::parse_rfc3339(created->first_seen_at).has_value());
    EXPECT_EQ(created->schema_version, 1u);

    const std::string file = test::read_file(meta_path);
    // An unset custom name leaves the key out altogether instead of writing null.
    EXPECT_EQ(file.find("custom_name"), std::string::npos);
    EXPECT_EQ(file, data_dir::project_meta_to_json(*created));
    // The mask drops everything but the permission bits; what remains must be exactly 0700, so
    // group and others can't enter the project's folder.
    EXPECT_EQ(fs::status(meta_path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // A user-given name and an old history, as another program may have written.
    ProjectMeta edited = *created;
    // Of these edits the refresh must keep the custom name and the first-seen time, and must
    // replace the path, the automatic name and the last-seen time with current values.
    edited.custom_name = "我的项目";
    edited.canonical_path = "/moved/elsewhere";
    edited.auto_name = "elsewhere";
    edited.first_seen_at = "2020-01-01T00:00:00+00:00";
    edited.last_seen_at = "2020-01-02T00:00:00+00:00";
    write_file(meta_path, data_dir::project_meta_to_json(edited));

    auto refreshed = ensure_project_meta(cfg, src.path().string());
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
    EXPECT_EQ(refreshed->custom_name, "我的项目");
    EXPECT_EQ(refreshed->first_seen_at, "2020-01-01T00:00:00+00:00");
    EXPECT_NE(refreshed->last_seen_at, "2020-01-02T00:00:00+00:00");
    EXPECT_EQ(refreshed->canonical_path, src.path().string());
    EXPECT_EQ(refreshed->auto_name, src.path().filename().string());

    auto loaded = load_project_meta(cfg);
    ASSERT_TRUE(loaded.has_value());
    // What ensure_project_meta returns must be what it stored, so a caller need not read the file
    // again.
    EXPECT_EQ(*loaded, refreshed.value());
}

TEST_F(ProjectMetaTest, CorruptRecordIsReportedAndKept) {
    // Nothing has been ensured in this test yet, so the project's folder must be made by hand.
    fs::create_directories(meta_path.parent_path());
    write_file(meta_path, R"({"fingerprint":"x"})");
    auto r = ensure_project_meta(cfg, src.path().string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, kErrInvalidData);
    EXPECT_NE(r.error().message.find("missing field `canonical_path`"), std::string::npos) << r.error().message;
    // A record that can't be parsed must not be replaced by a new one, or a custom name still
    // readable in it would be lost.
    EXPECT_EQ(test::read_file(meta_path), R"({"fingerprint":"x"})");

    // The byte 0xff can't occur in valid UTF-8, so this must be refused as bad data even though
    // the quotes and braces are balanced.
    write_file(meta_path, "{\"fingerprint\":\"\xff\"}");
    auto bad_utf8 = load_project_meta(cfg);
    ASSERT_FALSE(bad_utf8.has_value());
    EXPECT_EQ(bad_utf8.error().code, kErrInvalidData);
}

TEST_F(ProjectMetaTest, MetaPathThatIsAFolderIsAnIoError) {
    // A folder stands where the file should be. This must not pass for a missing record, which
    // would load as a success with no value.
    fs::create_directories(meta_path);
    auto r = load_project_meta(cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, kErrIo);
}

TEST(ProjectIdTest, OtherModesHaveNoRecord) {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    // Outside project mode reading and writing differ: a load succeeds with no record, while a
    // save or an ensure is refused with an error.
    for (const DataDirConfig& cfg : {data_dir::global_data_dir(), data_dir::custom_data_dir(home.path() / "d")}) {
        EXPECT_FALSE(project_meta_path(cfg).has_value());
        auto loaded = load_project_meta(cfg);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(loaded->has_value());

        auto saved = save_project_meta(cfg, ProjectMeta{});
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().code, kErrInvalidInput);
        EXPECT_EQ(saved.error().message, "非 Project 模式不支持 meta.json");

        auto ensured = ensure_project_meta(cfg, home.path().string());
        ASSERT_FALSE(ensured.has_value());
        EXPECT_EQ(ensured.error().message, "非 Project 模式不支持 meta.json");
    }
    // The refused calls must leave no trace, not even the folder "d" named by the custom config.
    EXPECT_TRUE(fs::is_empty(home.path()));
}

}  // namespace
}  // namespace qvz::project_id
