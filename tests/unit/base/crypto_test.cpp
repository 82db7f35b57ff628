/*
 * Encrypts and decrypts API keys with a key file kept in a temporary configuration folder, and
 * checks the stored format, the error texts and the handling of the key file. The first encryption
 * creates the key and later calls read it again, so the tests reach the file by calling
 * encrypt_api_key() or load_or_create_key() first.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>

#include "test_support.hpp"
#include "base/text.hpp"

using namespace qvz::crypto;
using qvz::test::ScopedEnv;
using qvz::test::TempDir;

namespace {

// Points APPDATA at a fresh folder for each test, so the user's real key is not touched. The order
// of the members matters: appdata is initialized from dir.
class CryptoTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    std::filesystem::path key_path() const { return dir / "KestrixRecall/.qvz_key"; }
};

// Keeps only the permission bits. A missing file gives 0, as the struct starts zeroed, and so
// fails the comparison.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST_F(CryptoTest, RoundTripAndFormat) {
    auto a = encrypt_api_key("openai:sk-abc:gpt");
    auto b = encrypt_api_key("openai:sk-abc:gpt");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // fresh nonce
    EXPECT_EQ(*decrypt_api_key(*a), "openai:sk-abc:gpt");
    EXPECT_EQ(*decrypt_api_key(*b), "openai:sk-abc:gpt");
    // The text has 17 bytes and the format adds 28, which is also the whole size for an empty text
    // below.
    EXPECT_EQ(qvz::text::base64_decode(*a)->size(), 28u + 17u);

    auto empty = encrypt_api_key("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(qvz::text::base64_decode(*empty)->size(), 28u);
    EXPECT_EQ(*decrypt_api_key(*empty), "");

    // The key file: 32 bytes, 0600, in a 0700 folder, reused afterwards.
    EXPECT_EQ(std::filesystem::file_size(key_path()), 32u);
    EXPECT_EQ(mode_of(key_path()), 0600u);
    EXPECT_EQ(mode_of(key_path().parent_path()), 0700u);
}

TEST_F(CryptoTest, DecryptionErrors) {
    auto good = *encrypt_api_key("secret");
    // 27 bytes is one less than the fixed 28, so the input is refused before any decryption.
    EXPECT_EQ(decrypt_api_key(qvz::text::base64_encode(std::string(27, 'x'))).error(), "密文数据不完整");
    // 29 bytes leave two over after groups of three, so the encoding ends in one '=' that can be
    // taken off.
    auto no_pad = qvz::text::base64_encode(std::string(29, 'x'));
    ASSERT_EQ(no_pad.back(), '=');
    no_pad.pop_back();
    EXPECT_TRUE(decrypt_api_key(no_pad).error().starts_with("Base64 解码失败: "));
    EXPECT_TRUE(decrypt_api_key(" " + good).error().starts_with("Base64 解码失败: "));
    EXPECT_TRUE(decrypt_api_key("QR==").error().starts_with("Base64 解码失败: "));  // non-zero trailing bits
    std::string altered = good;
    // The choice of letter guarantees a change. The text stays valid Base64, so the failure comes
    // from decryption and not from decoding.
    altered[20] = altered[20] == 'A' ? 'B' : 'A';
    auto r = decrypt_api_key(altered);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("解密失败: ")) << r.error();
    EXPECT_TRUE(r.error().ends_with("（密钥可能已变更）"));
}

// Replacing a damaged key would make everything stored with the old one unreadable, so the file
// must be reported and left as it is.
TEST_F(CryptoTest, DamagedKeyFileIsAnErrorNeverReplaced) {
    auto stored = *encrypt_api_key("secret");
    // One byte short, one too many, and empty.
    for (size_t len : {31u, 33u, 0u}) {
        qvz::test::write_file(key_path(), std::string(len, 'k'));
        auto k = load_or_create_key();
        ASSERT_FALSE(k) << len;
        EXPECT_NE(k.error().find(fmt::format("密钥文件长度异常 ({}B)", len)), std::string::npos) << k.error();
        EXPECT_FALSE(decrypt_api_key(stored));
        EXPECT_EQ(qvz::test::read_file(key_path()), std::string(len, 'k'));
    }
    // A folder where the key file should be cannot be read as a key either.
    std::filesystem::remove(key_path());
    std::filesystem::create_directory(key_path());
    EXPECT_TRUE(load_or_create_key().error().starts_with("读取密钥文件失败: "));
}

// Eight threads race to create the key file. All must return the key that ended up on disk, and
// the losers must leave no extra files.
TEST_F(CryptoTest, ConcurrentCreationEndsWithOneKey) {
    std::vector<Key> keys(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] {
            auto k = load_or_create_key();
            ASSERT_TRUE(k) << k.error();
            // Each thread writes to its own element, so no lock is needed.
            keys[i] = *k;
        });
    for (auto& t : threads) t.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    EXPECT_EQ(qvz::test::read_file(key_path()), std::string(keys[0].begin(), keys[0].end()));
    size_t leftovers = 0;
    for (auto& e : std::filesystem::directory_iterator(key_path().parent_path()))
        leftovers += e.path().filename() != ".qvz_key";
    EXPECT_EQ(leftovers, 0u);
}

// An APPDATA of spaces counts as not set. Once it has a real value it wins over XDG_CONFIG_HOME.
TEST(CryptoKeyPath, BlankAppdataFallsBackToXdgAndDevModeIsIgnored) {
    TempDir dir;
    ScopedEnv appdata("APPDATA", "   ");
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
    ScopedEnv dev("QVZ_DEV_MODE", "1");
    EXPECT_EQ(key_file_path(), dir / "KestrixRecall/.qvz_key");
    ScopedEnv set("APPDATA", (dir / "roaming").c_str());
    EXPECT_EQ(key_file_path(), dir / "roaming/KestrixRecall/.qvz_key");
}
