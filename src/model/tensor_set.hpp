#pragma once
// Named f32 weight tensors of a model, as the weight-file readers deliver
// them and the network consumes them. A tensor is either a view into a
// buffer kept alive by the set (a memory-mapped weights file) or a buffer
// the set owns (values converted from another element type).
//
// Threading: filled by one thread; afterwards const members may be called
// from any number of threads at once.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qvz::tensor_set {

struct Tensor {
    std::vector<size_t> shape;
    std::span<const float> values;  // row-major, product of `shape` elements
};

class TensorSet {
public:
    TensorSet() = default;
    TensorSet(const TensorSet&) = delete;
    TensorSet& operator=(const TensorSet&) = delete;
    TensorSet(TensorSet&&) = default;
    TensorSet& operator=(TensorSet&&) = default;

    // `values` must stay valid as long as the set: keep its owner with
    // `keep_alive`.
    void add_view(std::string name, std::vector<size_t> shape, std::span<const float> values);
    void add_owned(std::string name, std::vector<size_t> shape, std::vector<float> values);
    void keep_alive(std::shared_ptr<const void> owner);

    const Tensor* find(const std::string& name) const;
    size_t size() const { return tensors_.size(); }
    const std::map<std::string, Tensor>& tensors() const { return tensors_; }

private:
    std::map<std::string, Tensor> tensors_;
    std::vector<std::shared_ptr<const void>> owners_;
};

// Element types the readers convert from; little-endian in the files.
enum class ElementType : uint8_t { F32, F16, BF16, F64 };
size_t element_size(ElementType t);
// `count` elements starting at `bytes` (no alignment needed) as f32.
std::vector<float> convert_to_f32(ElementType t, const unsigned char* bytes, size_t count);

// IEEE half and bfloat16 to f32.
float half_to_float(uint16_t h);
float bf16_to_float(uint16_t b);

}  // namespace qvz::tensor_set
