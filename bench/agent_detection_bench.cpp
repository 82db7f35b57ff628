// Agent detection of the desktop over a generated machine: 20,000 program
// files below one program root (200 folders of 100 executables, a few of
// them agents), 500 `.desktop` entries of realistic size in the user's
// application folder (a dozen name known agents), in process.
//
// BM_DetectAgentsFirstScan: one detection run of all 30 adapters on an
// empty cache, so the walk and the reads of the shortcut files are timed
// with it (what the first detection of a day costs).
// BM_DetectAgentsCached: the same run on a warm cache (every later
// detection of the day).
// BM_ScanCacheRebuild: the walk alone.
//
// QVZ_BENCH_DIR chooses the folder the fixture is written to (default: the
// system temp folder).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "agents/agent_detector.hpp"
#include "agents/agent_log.hpp"

using namespace qvz;
namespace fs = std::filesystem;

namespace {

fs::path bench_root() {
    if (const char* d = std::getenv("QVZ_BENCH_DIR")) return d;
    return fs::temp_directory_path();
}

void write(const fs::path& p, const std::string& bytes, unsigned mode) {
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
}

struct Fixture {
    fs::path root;
    Fixture() {
        root = bench_root() / fmt::format("qvz-agent-bench-{}", ::getpid());
        fs::remove_all(root);
        const fs::path programs = root / "programs";
        for (int d = 0; d < 200; ++d) {
            fs::path dir = programs / fmt::format("vendor{:03}", d / 20) / fmt::format("app{:03}", d);
            fs::create_directories(dir);
            for (int f = 0; f < 100; ++f) write(dir / fmt::format("tool-{}-{}", d, f), "#!/bin/sh\n", 0755);
        }
        for (const char* agent : {"cursor", "code", "zed", "gemini"}) write(programs / agent, "#!/bin/sh\n", 0755);
        const fs::path apps = root / "home/.local/share/applications";
        fs::create_directories(apps);
        const char* agents[] = {"cursor", "code", "windsurf", "zed", "claude", "trae", "qoder", "gemini",
                                "kimi",   "codex", "lingma",  "replit"};
        for (int i = 0; i < 500; ++i) {
            std::string exec = i < 12 ? fmt::format("/opt/{0}/{0}", agents[i]) : fmt::format("/usr/bin/program{}", i);
            std::string body = fmt::format(
                "[Desktop Entry]\nVersion=1.0\nType=Application\nName=Program {0}\nGenericName=Generic tool number {0}\n"
                "Comment=A desktop entry of a typical size, with a comment line of some length to read\n"
                "Exec={1} %U\nIcon=program-{0}\nTerminal=false\nCategories=Development;Utility;\n"
                "Keywords=tool;program;entry;\nStartupNotify=true\nStartupWMClass=program-{0}\n"
                "MimeType=text/plain;inode/directory;\n",
                i, exec);
            write(apps / fmt::format("program-{}.desktop", i), body, 0644);
        }
        fs::create_directories(root / "path-bin");
        scan_cache::ScanSources s;
        s.program_roots = {programs};
        s.shortcut_folders = {root / "home/Desktop", apps};
        s.path_dirs = {root / "path-bin"};
        scan_cache::set_sources_for_tests(s);
        agent_log::set_sink([](agent_log::Level, std::string_view, std::string_view) {});
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::unsetenv("USERPROFILE");
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_DetectAgentsFirstScan(benchmark::State& state) {
    fixture();
    auto registry = agent_detector::build_adapter_registry();
    size_t installed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        scan_cache::invalidate_scan_cache();
        state.ResumeTiming();
        auto agents = agent_detector::collect_detected_agents(registry);
        installed = static_cast<size_t>(std::count_if(agents.begin(), agents.end(), [](auto& a) { return a.installed; }));
        benchmark::DoNotOptimize(agents);
    }
    auto cache = scan_cache::get_scan_cache();
    state.counters["exe_names"] = static_cast<double>(cache->exe_names.size());
    state.counters["shortcuts"] = static_cast<double>(cache->shortcut_contents.size());
    state.counters["installed"] = static_cast<double>(installed);
}
BENCHMARK(BM_DetectAgentsFirstScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DetectAgentsCached(benchmark::State& state) {
    fixture();
    auto registry = agent_detector::build_adapter_registry();
    scan_cache::invalidate_scan_cache();
    (void)scan_cache::get_scan_cache();
    for (auto _ : state) {
        auto agents = agent_detector::collect_detected_agents(registry);
        benchmark::DoNotOptimize(agents);
    }
}
BENCHMARK(BM_DetectAgentsCached)->Unit(benchmark::kMillisecond);

void BM_ScanCacheRebuild(benchmark::State& state) {
    fixture();
    const auto sources = scan_cache::current_sources();
    for (auto _ : state) {
        auto c = scan_cache::build_scan_cache(sources, 1);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_ScanCacheRebuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
