#include "bench/stores.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace bench {

bool Store::load(const std::vector<std::string>& records) {
    for (const std::string& r : records) {
        if (!add(r)) return false;
    }
    return true;
}

namespace {

std::vector<Engine>& engine_list() {
    static std::vector<Engine> list;
    return list;
}

bool sync_path(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

}  // namespace

bool add_engine(const Engine& engine) {
    std::vector<Engine>& list = engine_list();
    list.push_back(engine);
    // Stable: the settings of one engine stay in the order its file gave them.
    std::stable_sort(list.begin(), list.end(), [](const Engine& a, const Engine& b) { return a.rank < b.rank; });
    return true;
}

const std::vector<Engine>& engines() { return engine_list(); }

bool copy_durably(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    const std::string dir = std::filesystem::path(to).parent_path().string();
    if (ec || !sync_path(to, O_RDONLY) || !sync_path(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY)) {
        std::fprintf(stderr, "kfile_bench: cannot copy %s to %s: %s\n", from.c_str(), to.c_str(),
                     ec ? ec.message().c_str() : std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace bench
