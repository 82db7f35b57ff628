#include "model/tensor_set.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace qvz::tensor_set {

void TensorSet::add_view(std::string name, std::vector<size_t> shape,
                         std::span<const float> values) {
    tensors_[std::move(name)] = Tensor{std::move(shape), values};
}

void TensorSet::add_owned(std::string name, std::vector<size_t> shape, std::vector<float> values) {
    auto owned = std::make_shared<const std::vector<float>>(std::move(values));
    const std::span<const float> view(owned->data(), owned->size());
    owners_.push_back(std::move(owned));
    add_view(std::move(name), std::move(shape), view);
}

void TensorSet::keep_alive(std::shared_ptr<const void> owner) {
    owners_.push_back(std::move(owner));
}

const Tensor* TensorSet::find(const std::string& name) const {
    const auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

float half_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t mant = h & 0x3FFu;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // Subnormal half: normalise into the f32 range.
            exp = 127 - 15 + 1;
            while ((mant & 0x400u) == 0) {
                mant <<= 1;
                --exp;
            }
            mant &= 0x3FFu;
            bits = sign | (exp << 23) | (mant << 13);
        }
    } else if (exp == 0x1F) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    return std::bit_cast<float>(bits);
}

float bf16_to_float(uint16_t b) {
    return std::bit_cast<float>(static_cast<uint32_t>(b) << 16);
}

size_t element_size(ElementType t) {
    switch (t) {
        case ElementType::F32: return 4;
        case ElementType::F16:
        case ElementType::BF16: return 2;
        case ElementType::F64: return 8;
    }
    return 4;
}

std::vector<float> convert_to_f32(ElementType t, const unsigned char* bytes, size_t count) {
    std::vector<float> out(count);
    switch (t) {
        case ElementType::F32:
            if (count) std::memcpy(out.data(), bytes, count * 4);
            break;
        case ElementType::F16:
        case ElementType::BF16:
            for (size_t i = 0; i < count; ++i) {
                const uint16_t v = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
                out[i] = t == ElementType::F16 ? half_to_float(v) : bf16_to_float(v);
            }
            break;
        case ElementType::F64:
            for (size_t i = 0; i < count; ++i) {
                double d;
                std::memcpy(&d, bytes + 8 * i, 8);
                out[i] = static_cast<float>(d);
            }
            break;
    }
    return out;
}

}  // namespace qvz::tensor_set
