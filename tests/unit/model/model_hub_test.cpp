// The model-hub download client: the sentence-model loader fetching a model
// it has no local copy of from a loopback stand-in for the hub, into the hub
// cache layout that the cached-model lookup searches.
#include "model/model_hub.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "engine/luoshu_encoder_ml.hpp"
#include "model/model_downloader.hpp"
#include "stub_http_server.hpp"
#include "test_support.hpp"

namespace qvz::model_hub {
namespace {

namespace fs = std::filesystem;
using test::StubHttpServer;

const fs::path kFixture = fs::path(qvz::test::fixtures_dir()) / "tiny-bert";

// Tests run in a temporary working folder with the environment aimed at it: HOME and HF_HOME lead
// inside tmp_, HF_ENDPOINT to the loopback server. Member order matters, since members are built
// top to bottom: files_ must exist before hub_ can answer from it, and tmp_ and hub_ before the
// environment entries that take their path and address.
class ModelHubTest : public testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(tmp_.path());
        // A constant answer keeps the tests independent of what a real probe would find.
        set_probe([](std::chrono::milliseconds) { return true; });
        install_download_client();
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the process has left tmp_ by the time
        // the folder's owner goes away.
        fs::current_path(old_cwd_);
        set_probe({});
        set_client_factory({});
    }

    std::map<std::string, std::string> files_{
        {"/kestrix-test/tiny-bert/resolve/main/config.json", test::read_file(kFixture / "config.json")},
        {"/kestrix-test/tiny-bert/resolve/main/tokenizer.json", test::read_file(kFixture / "tokenizer.json")},
        {"/kestrix-test/tiny-bert/resolve/main/model.safetensors", test::read_file(kFixture / "model.safetensors")},
    };
    // The key must equal the whole request target, so a wrong path, revision or file name shows up
    // as a 404.
    StubHttpServer hub_{[this](const StubHttpServer::Seen& s) {
        auto it = files_.find(s.target);
        if (it == files_.end()) return StubHttpServer::Reply{404, "Not Found", ""};
        return StubHttpServer::Reply{200, "OK", it->second};
    }};
    test::TempDir tmp_;
    fs::path old_cwd_;
    test::ScopedEnv home_{"HOME", tmp_.path().c_str()};
    test::ScopedEnv profile_{"USERPROFILE", nullptr};
    test::ScopedEnv hf_home_{"HF_HOME", (tmp_.path() / "hf").c_str()};
    test::ScopedEnv endpoint_{"HF_ENDPOINT", hub_.base().c_str()};
    test::ScopedEnv id_{"QVZ_LUOSHU_MODEL_ID", "kestrix-test/tiny-bert"};
    // Shortens the wait between retries; the missing-file test goes through four attempts.
    test::ScopedEnv backoff_{"QVZ_TEST_DOWNLOAD_BACKOFF_MS", "1"};
};

TEST_F(ModelHubTest, LoaderFetchesIntoTheHubCacheOnce) {
    EXPECT_FALSE(model_downloader::find_cached_model("kestrix-test/tiny-bert"));
    testing::internal::CaptureStderr();
    auto model = luoshu_encoder_ml::load_model();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(model) << model.error();

    // The slash of the id becomes "--" after a "models--" prefix; the revision "main" names both
    // the snapshot folder and the ref file that points to it.
    const fs::path repo = tmp_.path() / "hf" / "hub" / "models--kestrix-test--tiny-bert";
    for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
        EXPECT_EQ(test::read_file(repo / "snapshots" / "main" / f), test::read_file(kFixture / f)) << f;
    EXPECT_EQ(test::read_file(repo / "refs" / "main"), "main");
    EXPECT_TRUE(model_downloader::find_cached_model("kestrix-test/tiny-bert"));
    const size_t fetched = hub_.requests().size();
    EXPECT_EQ(fetched, 3u);

    // Cached files are not fetched again.
    auto client = make_client(hub_.base());
    ASSERT_TRUE(client);
    auto repo_handle = (*client)->open_repo("kestrix-test/tiny-bert");
    ASSERT_TRUE(repo_handle);
    EXPECT_TRUE((*repo_handle)->get("config.json"));
    // An unchanged count shows that get was answered from the cache, through a client that did not
    // do the first fetch.
    EXPECT_EQ(hub_.requests().size(), fetched);
}

TEST_F(ModelHubTest, BadIdsAndMissingFilesAreErrors) {
    auto client = make_download_client(hub_.base() + "/");
    ASSERT_TRUE(client);
    EXPECT_FALSE((*client)->open_repo("../etc"));
    EXPECT_FALSE(make_download_client("file:///etc"));

    // Opening a well-formed id succeeds although the server has nothing under it; the failure
    // comes from get.
    auto repo = (*client)->open_repo("org/absent");
    ASSERT_TRUE(repo);
    testing::internal::CaptureStderr();
    auto file = (*repo)->get("config.json");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().starts_with("重试耗尽（共尝试 4 次），最后一次错误: 网络错误: ")) << file.error();
    EXPECT_FALSE(fs::exists(tmp_.path() / "hf" / "hub" / "models--org--absent" / "snapshots" / "main" / "config.json"));
}

}  // namespace
}  // namespace qvz::model_hub
