#pragma once
// Reader of PyTorch `pytorch_model.bin` weight files (the zip form written by
// `torch.save`): the pickled state dict in `<archive>/data.pkl` is replayed
// by a restricted unpickler and each tensor's storage is read from
// `<archive>/data/<key>`. Only the globals needed to rebuild tensors and
// ordered dictionaries are accepted (torch._utils._rebuild_tensor_v2, the
// torch storage types, collections.OrderedDict); a pickle naming any other
// global is refused before anything of it runs, so a downloaded weights file
// cannot execute code.
//
// Threading: the functions are thread-safe.
#include <filesystem>
#include <string>

#include "model/tensor_set.hpp"
#include "base/error.hpp"

namespace qvz::pytorch_pickle {

// Error codes: "pickle" for a file that cannot be read or replayed (the
// message says why), "tensor" for one tensor that cannot be converted (then
// `tensor_name` of the failing tensor is filled).
struct LoadError {
    std::string code;
    std::string message;
    std::string tensor_name;
};

std::expected<tensor_set::TensorSet, LoadError> load_file(const std::filesystem::path& path);

}  // namespace qvz::pytorch_pickle
