#include "store/change_watch.hpp"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvz::change_watch {

namespace {

// File systems whose every writer on this machine goes through this
// kernel, so that inotify sees the other processes' writes. A network or
// FUSE file system may be written from elsewhere unseen.
bool local_file_system(const std::filesystem::path& folder) {
    struct statfs fs{};
    if (::statfs(folder.c_str(), &fs) != 0) return false;
    switch (static_cast<uint64_t>(fs.f_type)) {
        case 0xEF53:      // ext2/3/4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0xF2F52010:  // f2fs
        case 0x2FC12FC1:  // zfs
        case 0x794C7630:  // overlayfs
            return true;
        default:
            return false;
    }
}

constexpr uint32_t kMask =
    IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

constexpr size_t kKinds = std::tuple_size_v<decltype(Counts::seq)>;

struct Folder {
    int wd = -1;  // -1 while not watched
    bool unsupported = false;
    std::array<uint64_t, kKinds> seq{};
    void all_moved() {
        for (uint64_t& s : seq) ++s;
    }
};

// The kinds an event of `name` moves; `mask` tells what happened to it.
std::array<bool, kKinds> kinds_of(std::string_view name, uint32_t mask) {
    std::array<bool, kKinds> out{};
    out[static_cast<size_t>(Watched::StoreFiles)] = followed_name(name);
    out[static_cast<size_t>(Watched::WaitMarkers)] =
        (mask & (IN_CREATE | IN_MOVED_TO)) != 0 && name.find(".wait.") != std::string_view::npos;
    out[static_cast<size_t>(Watched::RestorePending)] = name == ".restore.pending";
    out[static_cast<size_t>(Watched::GuardFiles)] = name.ends_with(".write.guard");
    return out;
}

class Watcher {
public:
    Watcher() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    // Lives for the whole process (a function-local static that is never
    // destroyed), so no descriptor is closed under a late caller.

    std::optional<Counts> counts(const std::filesystem::path& folder) {
        if (fd_ < 0) return std::nullopt;
        std::lock_guard lock(mu_);
        drain();
        Folder& f = folders_[folder.native()];
        if (f.wd < 0 && !set_up(folder, f)) return std::nullopt;
        return Counts{f.seq};
    }

private:
    bool set_up(const std::filesystem::path& folder, Folder& f) {
        if (f.unsupported) return false;
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) return false;  // tried again when it exists
        if (!local_file_system(folder)) {
            f.unsupported = true;
            return false;
        }
        const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
        if (wd < 0) return false;
        f.wd = wd;
        // A watch set up again may have missed changes meanwhile.
        f.all_moved();
        by_wd_[wd].push_back(&f);
        return true;
    }

    void forget_watch(int wd) {
        auto it = by_wd_.find(wd);
        if (it == by_wd_.end()) return;
        for (Folder* f : it->second) {
            f->wd = -1;
            f->all_moved();
        }
        by_wd_.erase(it);
    }

    void drain() {
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;  // EAGAIN: the queue is empty
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event ev;
                std::memcpy(&ev, buf + at, sizeof ev);
                const char* name = buf + at + sizeof(inotify_event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
                if (ev.mask & IN_Q_OVERFLOW) {
                    // Events were lost before this one: every folder may
                    // have changed.
                    for (auto& [path, f] : folders_) f.all_moved();
                    continue;
                }
                if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    // The path no longer names the watched folder.
                    if (!(ev.mask & IN_IGNORED)) ::inotify_rm_watch(fd_, ev.wd);
                    forget_watch(ev.wd);
                    continue;
                }
                if (ev.len == 0) continue;
                const std::array<bool, kKinds> moved = kinds_of(std::string_view(name, ::strnlen(name, ev.len)), ev.mask);
                if (std::none_of(moved.begin(), moved.end(), [](bool m) { return m; })) continue;
                if (auto it = by_wd_.find(ev.wd); it != by_wd_.end())
                    for (Folder* f : it->second)
                        for (size_t k = 0; k < kKinds; ++k) f->seq[k] += moved[k] ? 1 : 0;
            }
            // A read returns short only at an empty queue or before an event
            // too large for the room left: with room for the largest one
            // left, the queue was empty, and asking again would only be
            // told so.
            if (static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) return;
        }
    }

    const int fd_;
    std::mutex mu_;
    // Node-based: the entries' addresses stay put for `by_wd_`.
    std::unordered_map<std::string, Folder> folders_;
    std::unordered_map<int, std::vector<Folder*>> by_wd_;
};

Watcher& watcher() {
    static Watcher* w = new Watcher();
    return *w;
}

}  // namespace

bool followed_name(std::string_view name) {
    return name == "memories.json" || name == "memories.journal.jsonl" || name == ".qvz.restored" ||
           name == "memories.journal.jsonl.invalidated";
}

std::optional<uint64_t> sequence(const std::filesystem::path& folder, Watched what) {
    const std::optional<Counts> all = watcher().counts(folder);
    if (!all) return std::nullopt;
    return all->of(what);
}

std::optional<Counts> counts(const std::filesystem::path& folder) { return watcher().counts(folder); }

}  // namespace qvz::change_watch
