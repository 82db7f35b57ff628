#include "model/sentence_model.hpp"

#include <algorithm>

namespace qvz::sentence_model {

namespace {

bool model_id_part_ok(std::string_view part) {
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (part.empty() || !alnum(part.front())) return false;
    return std::all_of(part.begin(), part.end(),
                       [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace

std::string_view pooling_name(Pooling p) {
    return p == Pooling::CLS ? "CLS" : "Mean";
}

bool is_valid_model_id(std::string_view id) {
    const size_t slash = id.find('/');
    if (slash == std::string_view::npos) return false;
    return model_id_part_ok(id.substr(0, slash)) && model_id_part_ok(id.substr(slash + 1));
}

std::string model_dir_name(std::string_view id) {
    std::string out;
    out.reserve(id.size() + 4);
    for (char c : id) {
        if (c == '/') {
            out += "--";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace qvz::sentence_model
