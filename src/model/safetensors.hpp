#pragma once
// Reader of safetensors weight files: an 8-byte little-endian header length,
// a JSON header naming each tensor's element type, shape and byte range,
// then the raw little-endian bytes. The file is memory-mapped; f32 tensors
// whose bytes are aligned are views into the mapping, other element types
// (F16, BF16, F64) are converted into owned f32 buffers. Every length and
// offset is checked against the file before use, so a truncated or forged
// file gives an error, never a read outside the mapping.
//
// Threading: the functions are thread-safe; the returned set follows the
// contract of `TensorSet`.
#include <filesystem>
#include <string_view>

#include "model/tensor_set.hpp"
#include "base/error.hpp"

namespace qvz::safetensors {

Result<tensor_set::TensorSet> load_file(const std::filesystem::path& path);
// The same on bytes in memory (copied into the set).
Result<tensor_set::TensorSet> load_bytes(std::string_view bytes);

}  // namespace qvz::safetensors
