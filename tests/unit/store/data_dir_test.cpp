/*
 * Covers where data folders lie, how a user's key is built from an API token, how a project's
 * record is written and read, and how the projects on disk are listed and named. Tests that depend
 * on the profile point HOME at a temporary folder first, since the paths are derived from it. The
 * listing tests build real project folders there and compare the entries that come back, including
 * the display names worked out from each record or fingerprint.
 */
#include "store/data_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace qvz::data_dir {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

TEST(DataDirTest, LocationsUnderTheProfile) {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    EXPECT_EQ(home_data_dir(), home.path() / ".kestrix-recall");

    DataDirConfig g = global_data_dir();
    EXPECT_EQ(g.base_dir, home.path() / ".kestrix-recall");
    EXPECT_EQ(g.data_dir, home.path() / ".kestrix-recall" / "global" / "data");
    EXPECT_EQ(g.mode, DataMode::global());

    // A custom folder is taken without normalizing: the ".." stays in the path and the relative
    // form is not resolved against the profile.
    DataDirConfig c = custom_data_dir("rel/../dir");
    EXPECT_EQ(c.data_dir, fs::path("rel/../dir"));  // kept as written
    EXPECT_EQ(c.mode.kind, DataModeKind::Custom);
    EXPECT_FALSE(fs::exists(home.path() / ".kestrix-recall"));  // nothing created
}

// The token takes part only in auth mode and only when it is not blank after trimming. The key is
// then the first 32 of the 64 hex digits of the trimmed token's SHA-256, "::" and the trimmed
// user. Otherwise the trimmed user is the whole key. A missing or blank user gives no key, even
// when there is a token.
TEST(DataDirTest, TenantUserKey) {
    // SHA-256("secret") = 2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b
    const std::string hashed = "2bb80d537b1da3e38bd30361aa855686::alice";
    struct Case {
        std::string name;
        std::optional<std::string> token;
        bool auth;
        std::optional<std::string> user;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"plain mode trims", "secret", false, "  alice\t", "alice"},
        {"auth mode without token", std::nullopt, true, " alice ", "alice"},
        {"auth mode with blank token", " \t ", true, "alice", "alice"},
        {"auth mode with token", "secret", true, " alice ", hashed},
        {"token trimmed before hashing", "  secret\n", true, "alice", hashed},
        {"blank user with token", "secret", true, "   ", std::nullopt},
        {"no user with token", "secret", true, std::nullopt, std::nullopt},
        {"no user plain", std::nullopt, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv t("QVZ_API_TOKEN", c.token);
        std::optional<std::string_view> user;
        // The view points into the case's own string, which outlives the call. A missing user
        // stays nullopt, so it is tested apart from the blank one.
        if (c.user) user = *c.user;
        EXPECT_EQ(tenant_user_key(c.auth, user), c.expected);
    }
}

// The record is compared byte for byte: two-space indent, fixed field order and no newline at the
// end. An absent custom name leaves its key out altogether instead of writing null.
TEST(DataDirTest, ProjectMetaFileForm) {
    ProjectMeta m{"0123456789abcdef", "/home/u/app", "app", std::nullopt,
                  "2024-05-01T10:00:00.123+00:00", "2024-05-02T10:00:00+00:00", 1};
    const std::string without =
        "{\n"
        "  \"fingerprint\": \"0123456789abcdef\",\n"
        "  \"canonical_path\": \"/home/u/app\",\n"
        "  \"auto_name\": \"app\",\n"
        "  \"first_seen_at\": \"2024-05-01T10:00:00.123+00:00\",\n"
        "  \"last_seen_at\": \"2024-05-02T10:00:00+00:00\",\n"
        "  \"schema_version\": 1\n"
        "}";
    EXPECT_EQ(project_meta_to_json(m), without);
    EXPECT_EQ(project_meta_from_json(without), m);

    m.custom_name = "我的项目";
    std::string with = project_meta_to_json(m);
    EXPECT_NE(with.find("  \"auto_name\": \"app\",\n  \"custom_name\": \"我的项目\",\n  \"first_seen_at\""),
              std::string::npos)
        << with;
    EXPECT_EQ(project_meta_from_json(with), m);
}

TEST(DataDirTest, ProjectMetaReader) {
    // Holds the required fields except schema_version and has no braces, so each case can add its
    // own tail before parse closes the object.
    const std::string base =
        R"("fingerprint":"f","canonical_path":"/p","auto_name":"p","first_seen_at":"a","last_seen_at":"b")";
    auto parse = [](const std::string& body) { return project_meta_from_json("{" + body + "}"); };

    // The unknown key appears twice on purpose: the duplicate check covers known fields only, so
    // this still reads.
    auto ok = parse(base + R"(,"schema_version":1,"custom_name":null,"extra":[1,2],"extra":0)");
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_FALSE(ok->custom_name.has_value());  // null reads as absent; unknown keys ignored

    struct Case {
        std::string body;
        std::string message;
    };
    // The message texts are compared exactly. A repeated optional field is refused just like a
    // repeated required one.
    const std::vector<Case> errors = {
        {base, "missing field `schema_version`"},
        {R"("canonical_path":"/p","auto_name":"p","first_seen_at":"a","last_seen_at":"b","schema_version":1)",
         "missing field `fingerprint`"},
        {base + R"(,"schema_version":1,"auto_name":"q")", "duplicate field `auto_name`"},
        {base + R"(,"schema_version":1,"custom_name":"x","custom_name":"y")", "duplicate field `custom_name`"},
    };
    for (const auto& c : errors) {
        auto r = parse(c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error().message, c.message);
    }
    // The version must be a non-negative number: neither the string "1" nor -1 is converted. A
    // record must also be an object, so an array is refused. Only the refusal is checked here, not
    // its text.
    EXPECT_FALSE(parse(base + R"(,"schema_version":"1")").has_value());
    EXPECT_FALSE(parse(base + R"(,"schema_version":-1)").has_value());
    EXPECT_FALSE(project_meta_from_json("[]").has_value());
}

// The custom name wins if anything is left after trimming. Next comes auto_name, which is returned
// untrimmed, so " app " keeps its spaces. With both empty, the name is the first eight characters
// of the fingerprint plus "..."; a shorter one such as "abc" is used whole and gives "abc...".
TEST(DataDirTest, ProjectDisplayName) {
    struct Case {
        std::optional<std::string> custom;
        std::string auto_name;
        std::string fingerprint;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"  My App  ", "app", "0123456789abcdef", "My App"},
        {"   ", "app", "0123456789abcdef", "app"},
        {std::nullopt, " app ", "0123456789abcdef", " app "},
        {std::nullopt, "", "0123456789abcdef", "01234567..."},
        {"", "", "abc", "abc..."},
    };
    for (const auto& c : cases) {
        ProjectMeta m;
        m.custom_name = c.custom;
        m.auto_name = c.auto_name;
        m.fingerprint = c.fingerprint;
        EXPECT_EQ(project_display_name(m), c.expected);
    }
}

TEST(DataDirTest, ListProjects) {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    EXPECT_TRUE(list_projects().empty());  // no projects folder yet

    const fs::path projects = home.path() / ".kestrix-recall" / "projects";
    // The fingerprint in the record differs from the folder's name, to show that the listed entry
    // takes the folder's name.
    const std::string meta =
        R"({"fingerprint":"ignored","canonical_path":"/w/app","auto_name":"app","custom_name":" Mine ",)"
        R"("first_seen_at":"t1","last_seen_at":"t2","schema_version":1})";
    // Upper-case folder with a record and two memories.
    write_file(projects / "0123456789ABCDEF" / "meta.json", meta);
    write_file(projects / "0123456789ABCDEF" / "data" / "memories.json", R"([{"id":"a"},{"id":"b"}])");
    // No record, three memories.
    write_file(projects / "0123456789abcdef" / "data" / "memories.json", "[1,2,3]");
    // Corrupt record, a snapshot that is an object.
    write_file(projects / "fedcba9876543210" / "meta.json", "{not json");
    write_file(projects / "fedcba9876543210" / "data" / "memories.json", R"({"a":1})");
    // Not listed: 15 digits, a non-hex name, a plain file.
    fs::create_directories(projects / "0123456789abcde");
    fs::create_directories(projects / "0123456789abcdeg");
    write_file(projects / "aaaaaaaaaaaaaaaa", "file");

    // Entries come ordered by memory count, largest first: 3, 2, 0. Two of the folders differ only
    // in letter case and are expected as separate projects, which needs a file system that tells
    // case apart.
    std::vector<ProjectListEntry> list = list_projects();
    ASSERT_EQ(list.size(), 3u);

    // Without a readable record the descriptive fields stay empty, the display name falls back to
    // the fingerprint and the last flag is false. The memories are still counted, here 3. In the
    // last entry the snapshot is an object, not an array, and counts as 0.
    EXPECT_EQ(list[0], (ProjectListEntry{"0123456789abcdef", "01234567...", "", std::nullopt, "", 3, "", "", false}));
    EXPECT_EQ(list[1], (ProjectListEntry{"0123456789ABCDEF", "Mine", "app", " Mine ", "/w/app", 2, "t1", "t2", true}));
    EXPECT_EQ(list[2], (ProjectListEntry{"fedcba9876543210", "fedcba98...", "", std::nullopt, "", 0, "", "", false}));

    auto names = project_names_by_fingerprint(list);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(names["0123456789ABCDEF"], "Mine");
}

TEST(DataDirTest, ListProjectsKeepsListingOrderForEqualCounts) {
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    const fs::path projects = home.path() / ".kestrix-recall" / "projects";
    for (const char* fp : {"1111111111111111", "2222222222222222", "3333333333333333"})
        fs::create_directories(projects / fp);
    std::vector<std::string> listing;
    // The order of a directory iterator is unspecified, so the expected order is read from the
    // same folder instead of being written down. The three projects have equal counts, so sorting
    // by count must leave that order alone.
    for (const auto& e : fs::directory_iterator(projects)) listing.push_back(e.path().filename().string());

    std::vector<std::string> listed;
    for (const auto& e : list_projects()) listed.push_back(e.fingerprint);
    EXPECT_EQ(listed, listing);
}

// Both entries share a fingerprint, so the map keeps one name for it, the one from the later
// entry.
TEST(DataDirTest, NamesByFingerprintLaterEntryWins) {
    std::vector<ProjectListEntry> entries(2);
    entries[0].fingerprint = entries[1].fingerprint = "f";
    entries[0].display_name = "first";
    entries[1].display_name = "second";
    EXPECT_EQ(project_names_by_fingerprint(entries).at("f"), "second");
}

}  // namespace
}  // namespace qvz::data_dir
