#include "model/safetensors.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace qvz::safetensors {

namespace {

using tensor_set::ElementType;
using tensor_set::TensorSet;

Error bad(std::string message) { return Error{"invalid_weights", std::move(message)}; }

std::optional<ElementType> element_type(std::string_view name) {
    if (name == "F32") return ElementType::F32;
    if (name == "F16") return ElementType::F16;
    if (name == "BF16") return ElementType::BF16;
    if (name == "F64") return ElementType::F64;
    return std::nullopt;
}

struct Mapping {
    void* addr = nullptr;
    size_t size = 0;
    ~Mapping() {
        if (addr != nullptr && addr != MAP_FAILED) munmap(addr, size);
    }
};

// `base` stays valid as long as `owner` is kept by the set.
Result<TensorSet> parse(const unsigned char* base, size_t size,
                        const std::shared_ptr<const void>& owner) {
    if (size < 8) return std::unexpected(bad("文件过短，缺少头部长度"));
    uint64_t header_len = 0;
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | base[i];
    if (header_len > size - 8) {
        return std::unexpected(bad(fmt::format("头部长度 {} 超出文件大小 {}", header_len, size)));
    }
    const std::string_view header(reinterpret_cast<const char*>(base + 8), header_len);
    auto doc = json::parse(header);
    if (!doc) return std::unexpected(bad(fmt::format("头部 JSON 无效: {}", doc.error().to_string())));
    const json::Object* entries = doc->if_object();
    if (entries == nullptr) return std::unexpected(bad("头部不是 JSON 对象"));

    const unsigned char* data = base + 8 + header_len;
    const uint64_t data_len = size - 8 - header_len;
    TensorSet set;
    for (const json::Member& m : *entries) {
        if (m.key == "__metadata__") continue;
        const json::Value* dtype = m.value.find("dtype");
        const json::Value* shape = m.value.find("shape");
        const json::Value* offsets = m.value.find("data_offsets");
        if (dtype == nullptr || !dtype->is_string() || shape == nullptr || !shape->is_array() ||
            offsets == nullptr || !offsets->is_array() || offsets->size() != 2) {
            return std::unexpected(bad(fmt::format("张量 '{}' 的描述不完整", m.key)));
        }
        const auto type = element_type(dtype->get_string());
        if (!type) {
            return std::unexpected(
                bad(fmt::format("张量 '{}' 的元素类型 {} 不受支持", m.key, dtype->get_string())));
        }
        std::vector<size_t> dims;
        uint64_t count = 1;
        for (const json::Value& d : shape->get_array()) {
            const auto n = d.as_u64();
            if (!n || (*n != 0 && count > std::numeric_limits<uint64_t>::max() / 16 / *n)) {
                return std::unexpected(bad(fmt::format("张量 '{}' 的形状无效", m.key)));
            }
            count *= *n;
            dims.push_back(static_cast<size_t>(*n));
        }
        const auto begin = offsets->get_array()[0].as_u64();
        const auto end = offsets->get_array()[1].as_u64();
        const uint64_t bytes = count * tensor_set::element_size(*type);
        if (!begin || !end || *begin > *end || *end > data_len || *end - *begin != bytes) {
            return std::unexpected(bad(fmt::format("张量 '{}' 的数据范围无效", m.key)));
        }
        const unsigned char* p = data + *begin;
        if (*type == ElementType::F32 && reinterpret_cast<uintptr_t>(p) % alignof(float) == 0) {
            set.add_view(m.key, std::move(dims),
                         std::span<const float>(reinterpret_cast<const float*>(p), count));
        } else {
            set.add_owned(m.key, std::move(dims), tensor_set::convert_to_f32(*type, p, count));
        }
    }
    if (owner) set.keep_alive(owner);
    return set;
}

}  // namespace

Result<TensorSet> load_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error{"io", std::strerror(errno)});
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(Error{"io", e ? std::strerror(e) : "不是普通文件"});
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->size = static_cast<size_t>(st.st_size);
    if (mapping->size == 0) {
        ::close(fd);
        return std::unexpected(bad("文件为空"));
    }
    mapping->addr = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int map_errno = errno;
    ::close(fd);
    if (mapping->addr == MAP_FAILED) return std::unexpected(Error{"io", std::strerror(map_errno)});
    const auto* base = static_cast<const unsigned char*>(mapping->addr);
    return parse(base, mapping->size, mapping);
}

Result<TensorSet> load_bytes(std::string_view bytes) {
    auto copy = std::make_shared<std::vector<unsigned char>>(bytes.begin(), bytes.end());
    // The copy's buffer comes from operator new, aligned for any float view.
    return parse(copy->data(), copy->size(), copy);
}

}  // namespace qvz::safetensors
