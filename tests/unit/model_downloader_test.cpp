/*
 * Checks how the models folder is chosen, when a folder counts as a usable model, and where a
 * cached model is looked for. The tests build small folder trees in a temporary directory and
 * steer the lookup through HOME, USERPROFILE, QVZ_MODELS_DIR, HF_HOME and the working folder.
 * Those are process-wide, so the environment changes are scoped and the working folder is put back
 * by hand.
 */
#include "engine/model_downloader.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"

namespace qvz::model_downloader {
namespace {

namespace fs = std::filesystem;

// The placeholder content is enough because the checks here look for file names, not for a
// loadable model.
void make_model(const fs::path& dir, std::initializer_list<const char*> files) {
    fs::create_directories(dir);
    for (const char* f : files) test::write_file(dir / f, "{}");
}

TEST(ModelDownloaderTest, ModelsDirChoice) {
    test::TempDir tmp;
    test::ScopedEnv profile("USERPROFILE", nullptr);
    {
        // A value of blanks counts as not set, so HOME decides; the next block shows that a
        // non-blank value is taken with its spaces.
        test::ScopedEnv dir("QVZ_MODELS_DIR", "  \t ");
        test::ScopedEnv home("HOME", tmp.path().c_str());
        EXPECT_EQ(models_dir(), tmp.path() / ".kestrix-recall" / "models");
    }
    {
        test::ScopedEnv dir("QVZ_MODELS_DIR", " /srv/models ");
        EXPECT_EQ(models_dir(), fs::path(" /srv/models "));
    }
    {
        test::ScopedEnv dir("QVZ_MODELS_DIR", nullptr);
        // With USERPROFILE also unset above, what is left is a path relative to the working
        // folder.
        test::ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(models_dir(), fs::path("models"));
        test::ScopedEnv user("USERPROFILE", "/u/p");
        EXPECT_EQ(models_dir(), fs::path("/u/p/.kestrix-recall/models"));
    }
}

TEST(ModelDownloaderTest, UsableFolderNeedsConfigAndOneWeightsFile) {
    test::TempDir tmp;
    make_model(tmp / "bin", {"config.json", "pytorch_model.bin"});
    make_model(tmp / "st", {"config.json", "model.safetensors"});
    make_model(tmp / "no-weights", {"config.json", "tokenizer.json"});
    make_model(tmp / "no-config", {"model.safetensors", "tokenizer.json"});
    EXPECT_TRUE(has_model_files(tmp / "bin"));
    EXPECT_TRUE(has_model_files(tmp / "st"));
    EXPECT_FALSE(has_model_files(tmp / "no-weights"));
    EXPECT_FALSE(has_model_files(tmp / "no-config"));
    EXPECT_FALSE(has_model_files(tmp / "missing"));
}

TEST(ModelDownloaderTest, FindCachedModelSearchesFoldersAndHubSnapshots) {
    test::TempDir tmp;
    const fs::path old_cwd = fs::current_path();
    fs::create_directories(tmp / "work");
    fs::current_path(tmp / "work");
    test::ScopedEnv home("HOME", (tmp / "home").c_str());
    test::ScopedEnv profile("USERPROFILE", nullptr);
    test::ScopedEnv hf("HF_HOME", (tmp / "hf").c_str());
    const char* id = "BAAI/bge-small-zh-v1.5";

    EXPECT_FALSE(find_cached_model(id));
    fs::create_directories(tmp / "hf" / "hub" / "models--BAAI--bge-small-zh-v1.5" / "snapshots");
    EXPECT_FALSE(find_cached_model(id));  // empty snapshots folder
    make_model(tmp / "hf" / "hub" / "models--BAAI--bge-small-zh-v1.5" / "snapshots" / "abc123",
               {"config.json", "model.safetensors"});
    EXPECT_TRUE(find_cached_model(id));
    EXPECT_FALSE(find_cached_model("BAAI/bge-base-zh"));

    make_model(tmp / "home" / ".kestrix-recall" / "models" / "org--home-only",
               {"config.json", "pytorch_model.bin"});
    EXPECT_TRUE(find_cached_model("org/home-only"));
    make_model(tmp / "work" / "models" / "org--cwd-only", {"config.json", "model.safetensors"});
    EXPECT_TRUE(find_cached_model("org/cwd-only"));

    // Ids that could leave the models folders are never looked up.
    make_model(tmp / "work" / "models" / "..--escape", {"config.json", "model.safetensors"});
    // "../escape" would map to the folder "..--escape" made above, which is complete, so the
    // refusal comes from the id itself and not from a missing folder.
    EXPECT_FALSE(find_cached_model("../escape"));
    EXPECT_FALSE(find_cached_model("no-slash"));
    // Leaves the temporary tree before tmp is destroyed.
    fs::current_path(old_cwd);
}

}  // namespace
}  // namespace qvz::model_downloader
