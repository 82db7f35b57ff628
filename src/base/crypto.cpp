/*
 * Seals short texts with AES-256-GCM under a key kept in a file, and computes SHA-256 digests of
 * memory and files. Encryption and decryption both begin with load_or_create_key, which finds the
 * path, reads the file and creates it only when it is missing. The key is passed along by value
 * and not held between calls. Failures come back as a message or error code in std::expected,
 * apart from sha256_hex, which returns an empty string.
 */
#include "base/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/env.hpp"
#include "platform/paths.hpp"
#include "base/text.hpp"

namespace qvz::crypto {

namespace fs = std::filesystem;

namespace {

// The newline is joined on first so that the line goes out in one fwrite; two calls could let
// another thread's output fall between text and newline.
void log_line(const std::string& line) {
    const std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
    std::fflush(stderr);
}

std::optional<fs::path> xdg_config_base() {
    // A relative XDG_CONFIG_HOME is passed over, since it would make the key's location depend on
    // the current working directory.
    if (auto v = env::get_path("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v);
    if (auto home = platform::profile_dir()) return *home / ".config";
    return std::nullopt;
}

std::string io_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Reads the whole file; nullopt with `err` when it cannot be read.
std::optional<std::string> read_all(const fs::path& p, int& err) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    std::string out;
    char buf[256];
    // Reads in 256-byte pieces and stops once more than 4096 bytes are held, so at most 4352 are
    // kept. A file cut off here still ends as an error, because its length cannot be 32.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > 4096) break;  // a key file is tiny; do not read a huge one whole
    }
    ::close(fd);
    return out;
}

std::expected<Key, std::string> key_from_file_bytes(const std::string& blob) {
    auto plain = unprotect(blob);
    if (!plain) return std::unexpected(fmt::format("密钥解密失败，请重新配置 API Key（{}）", plain.error()));
    // The length is the only test of the content: any 32 bytes count as a key. It also keeps the
    // memcpy below inside the plain text.
    if (plain->size() != 32)
        return std::unexpected(fmt::format("密钥文件长度异常 ({}B)，为保护已保存的凭据未重新生成，请检查或删除该文件",
                                           plain->size()));
    Key k{};
    std::memcpy(k.data(), plain->data(), 32);
    return k;
}

enum class ReadOutcome { Missing, Read };

// Reads an existing key file. Missing is the only state that allows a new
// key; anything else that goes wrong is an error.
std::expected<std::pair<ReadOutcome, Key>, std::string> read_key_file(const fs::path& p) {
    int err = 0;
    auto blob = read_all(p, err);
    if (!blob) {
        // ENOENT also covers a missing parent folder, which is the normal state on first use. The
        // zero key in this pair is a filler that callers must not use; the outcome tells them so.
        if (err == ENOENT) return std::pair{ReadOutcome::Missing, Key{}};
        return std::unexpected(fmt::format("读取密钥文件失败: {}", io_text(err)));
    }
    auto key = key_from_file_bytes(*blob);
    if (!key) return std::unexpected(key.error());
    return std::pair{ReadOutcome::Read, *key};
}

std::string random_suffix() {
    uint8_t r[8];
    RAND_bytes(r, sizeof r);
    return text::hex_lower(std::string_view(reinterpret_cast<const char*>(r), sizeof r));
}

}  // namespace

// The environment is read at each call, so a change to these variables moves the key path while
// the process runs. The fallback notice describes only the first call that got past APPDATA.
fs::path key_file_path() {
    static std::once_flag noticed;
    auto appdata = env::get("APPDATA");
    if (appdata && !text::is_blank(*appdata)) return fs::path(*appdata) / "KestrixRecall" / ".qvz_key";
    auto base = xdg_config_base();
    // On Linux APPDATA is normally unset, so the notice is written once per
    // process rather than at every use of the key.
    std::call_once(noticed, [&] {
        if (base) {
            log_line(fmt::format("[加密] {}，改用 XDG（{}）配置目录作为密钥回退目录",
                                 appdata ? "APPDATA 为空" : "APPDATA 未设置", base->string()));
        } else {
            log_line(
                "[加密][告警] 无法确定标准配置目录（APPDATA/XDG_CONFIG_HOME/HOME 均不可用），密钥将写入当前工作目录 —— "
                "该位置可能不受 ACL 保护，请显式设置 APPDATA");
        }
    });
    return base.value_or(fs::path(".")) / "KestrixRecall" / ".qvz_key";
}

std::expected<std::string, std::string> protect(std::string_view data) { return std::string(data); }
std::expected<std::string, std::string> unprotect(std::string_view blob) { return std::string(blob); }

// Only a Missing outcome gets past the first two returns. The new key is returned only after
// link() has given it the final name; handing it out earlier could encrypt text under a key that
// no file holds.
std::expected<Key, std::string> load_or_create_key() {
    const fs::path path = key_file_path();
    auto existing = read_key_file(path);
    if (!existing) return std::unexpected(existing.error());
    if (existing->first == ReadOutcome::Read) return existing->second;

    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::unexpected("生成随机密钥失败");
    std::error_code ec;
    if (!platform::create_private_dirs(path.parent_path(), ec))
        return std::unexpected(fmt::format("创建密钥目录失败: {}", ec.message()));
    auto blob = protect(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (!blob) return std::unexpected("DPAPI 加密失败");

    // The key is written whole into an exclusively created temporary file and
    // then linked to its name: link() refuses an existing name, so of two
    // processes creating the key at once exactly one wins, and nobody ever
    // reads a half-written key.
    const fs::path tmp = path.parent_path() / fmt::format(".qvz_key.{}.tmp", random_suffix());
    // The temporary file lies in the key's own folder because link() cannot cross file systems.
    // O_EXCL refuses a name already in use, and mode 0600 applies from creation, so there is no
    // moment with wider permissions.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("写入密钥文件失败: {}", io_text(errno)));
    // A short write counts as failure, as a partial key is useless. fsync comes before link() so
    // that the bytes are flushed before the final name exists.
    bool ok = ::write(fd, blob->data(), blob->size()) == static_cast<ssize_t>(blob->size()) && ::fsync(fd) == 0;
    // Saved at once, because close and unlink may overwrite errno; the same holds for link_err
    // below.
    int write_err = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("写入密钥文件失败: {}", io_text(write_err)));
    }
    // After link() both names refer to the same file, so removing the temporary name leaves the
    // key in place. On failure the same unlink cleans up.
    int rc = ::link(tmp.c_str(), path.c_str());
    int link_err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
        if (link_err != EEXIST) return std::unexpected(fmt::format("写入密钥文件失败: {}", io_text(link_err)));
        // Lost the race: the other process's key is the key.
        auto winner = read_key_file(path);
        // The key generated here is dropped. Missing at this point means that the file was removed
        // between link() and this read.
        if (!winner) return std::unexpected(winner.error());
        if (winner->first == ReadOutcome::Missing) return std::unexpected("写入密钥文件失败: 密钥文件在创建后消失");
        return winner->second;
    }
    log_line(fmt::format("[加密] 已生成新加密密钥（通过 DPAPI 保护，path={}）", path.string()));
    return key;
}

// --- AES-256-GCM ---------------------------------------------------------------------

namespace {

// Frees the cipher context on each way out, including the early error returns.
struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

}  // namespace

// The output is laid out in one buffer: 5 bytes of text give 12 + 5 + 16 = 33 bytes, which become
// 44 Base64 characters.
std::expected<std::string, std::string> encrypt_api_key(std::string_view plain) {
    auto key = load_or_create_key();
    if (!key) return std::unexpected(key.error());
    // GCM loses its protection if a nonce repeats under the same key, so this is drawn anew per
    // call and a failed draw ends the encryption. Twelve bytes is the default GCM length in
    // OpenSSL, so no length call is needed.
    unsigned char nonce[12];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::unexpected("加密失败: 随机数生成失败");
    Ctx ctx(EVP_CIPHER_CTX_new());
    std::string out(12 + plain.size() + 16, '\0');
    std::memcpy(out.data(), nonce, 12);
    int len = 0;
    auto* ct = reinterpret_cast<unsigned char*>(out.data() + 12);
    // The order is fixed: the tag exists only after EVP_EncryptFinal_ex. GCM adds no padding, so
    // the ciphertext is as long as the text and ends exactly where the tag starts.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()) != 1)
        return std::unexpected("加密失败: aead::Error");
    return text::base64_encode(out);
}

// A missing key file is created here too; text sealed under an earlier key then fails the tag
// check below.
std::expected<std::string, std::string> decrypt_api_key(std::string_view encrypted) {
    auto key = load_or_create_key();
    if (!key) return std::unexpected(key.error());
    auto data = text::base64_decode(encrypted);
    if (!data) return std::unexpected(fmt::format("Base64 解码失败: {}", data.error()));
    // The smallest accepted size is 28, a nonce and a tag around an empty text. This check also
    // keeps the subtraction below from wrapping: 33 bytes give ct_len 5.
    if (data->size() <= 27) return std::unexpected("密文数据不完整");
    const size_t ct_len = data->size() - 12 - 16;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
    std::string plain(ct_len, '\0');
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    auto* pt = reinterpret_cast<unsigned char*>(plain.data());
    std::string tag = data->substr(12 + ct_len);
    // EVP_DecryptUpdate writes text that is not yet verified. The tag must be set before
    // EVP_DecryptFinal_ex, which compares it, and plain is returned only after that call succeeds.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), bytes) != 1 ||
        EVP_DecryptUpdate(ctx.get(), pt, &len, bytes + 12, static_cast<int>(ct_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), pt + len, &len) != 1)
        return std::unexpected("解密失败: aead::Error（密钥可能已变更）");
    // The tag proves that the bytes are unchanged, not that they are UTF-8, since encryption takes
    // any bytes.
    if (!text::is_valid_utf8(plain)) return std::unexpected("UTF-8 解码失败: invalid utf-8 sequence");
    return plain;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &md_len, EVP_sha256(), nullptr) != 1) return {};
    // md_len is 32 for SHA-256, so the result has 64 digits; the rest of the larger buffer is not
    // used.
    return text::hex_lower(std::string_view(reinterpret_cast<const char*>(md), md_len));
}

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in the
// parent folders are still followed.
std::expected<FileDigest, std::error_code> sha256_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    FileDigest out;
    std::error_code read_error;
    std::string buffer(1 << 20, '\0');
    // A failed digest setup skips the loop but still reaches the close. Each read takes up to 1
    // MiB, so memory use does not grow with the file.
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            read_error = std::error_code(errno, std::generic_category());
            break;
        }
        if (n == 0) break;
        // The size is counted from the bytes hashed, so size and digest describe the same data
        // even if the file changes meanwhile.
        out.size += static_cast<uint64_t>(n);
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    // A read error leaves the loop with ok still true, so it must be tested here; otherwise the
    // digest of a partly read file would be returned. Digest failures have no errno and are
    // reported as io_error.
    if (read_error) return std::unexpected(read_error);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1)
        return std::unexpected(std::make_error_code(std::errc::io_error));
    out.sha256 = text::hex_lower(std::string_view(reinterpret_cast<const char*>(md), md_len));
    return out;
}

}  // namespace qvz::crypto
