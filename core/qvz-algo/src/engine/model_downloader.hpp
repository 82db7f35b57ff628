#pragma once
// Where sentence-model files live and whether a usable copy of a model is
// present: the models directory, the usable-folder test and the search over
// the local model folders and the model-hub cache. (The download job itself
// is a separate concern and not offered here yet.)
//
// Threading: all functions are thread-safe as long as nobody changes the
// environment concurrently. None of them creates anything or fails.
#include <filesystem>
#include <string_view>

namespace qvz::model_downloader {

// `QVZ_MODELS_DIR` when it is not blank (used unchanged, blanks included),
// else <home>/.kestrix-recall/models (home: USERPROFILE, else HOME), else
// the relative path "models".
std::filesystem::path models_dir();

// True when `dir` holds an entry `config.json` and an entry
// `model.safetensors` or `pytorch_model.bin` (existence only, links
// followed). `tokenizer.json` is not required.
bool has_model_files(const std::filesystem::path& dir);

// True when a usable copy of `model_id` lies in ./models/<dir name>, in
// <executable's folder>/models/<dir name>, in
// <home>/.kestrix-recall/models/<dir name>, or in a revision folder of the
// hub cache (<hub cache>/models--<dir name>/snapshots/*), tried in that
// order. An id that is not of the form "<org>/<name>" with safe characters
// is never looked up and gives false.
bool find_cached_model(std::string_view model_id);

}  // namespace qvz::model_downloader
