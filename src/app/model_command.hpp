#pragma once
// The `model` subcommand: list, download, use and remove the sentence
// embedding models in the models folder. Always ends the run: success, or
// the error text that the entry prints (exit code 1).
//
// A model id is checked before it becomes a folder name or an address, so a
// command line cannot reach outside the models folder.
//
// Threading: single-threaded, run once from the start-up.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qvz::model_command {

// QVZ_MODELS_DIR when set and not blank, else <home>/.kestrix-recall/models,
// else the relative "models". Creates nothing.
std::filesystem::path models_dir();

std::expected<void, std::string> validate_model_id(std::string_view id);
std::string format_size(uint64_t bytes);
uint64_t dir_size(const std::filesystem::path& dir);

// Downloads one file (address, destination); the error text names the kind
// of failure. Unset (the default): `model_downloader::download_file` with
// its retries and console progress. Tests may put a stand-in here.
using DownloadFile = std::function<std::expected<void, std::string>(const std::string& url,
                                                                    const std::filesystem::path& dest)>;
void set_download_file(DownloadFile fn);

std::expected<void, std::string> run_model_command(const std::vector<std::string>& args);

}  // namespace qvz::model_command
