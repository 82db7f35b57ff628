#include "engine/sentence_model.hpp"

namespace qvz::sentence_model {

std::string_view pooling_name(Pooling p) {
    return p == Pooling::CLS ? "CLS" : "Mean";
}

}  // namespace qvz::sentence_model
