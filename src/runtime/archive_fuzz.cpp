// The readers of downloaded archives over any bytes: the proxy-core release (tar.gz or zip) and the rules
// (tar.zst; uncompressed tar reads too). Whether they unpack or refuse, nothing is written beside the
// destination, every link left in it resolves inside it, and nothing in it is a device, FIFO or socket or
// carries a set-id bit; the paths an unpacking reports are clean, relative and there.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/archive/tar_zst.hpp"
#include "src/runtime/archive.hpp"
#include "testing/fuzz_check.hpp"

namespace fs = std::filesystem;
namespace archive = tolm::runtime::archive;

using tolm::testing::fuzz_check;

namespace {

const fs::path& scratch() {
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "archive-fuzz.XXXXXX").string();
        fuzz_check(::mkdtemp(pattern.data()) != nullptr);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch(), ec);
        });
        return fs::path(pattern);
    }();
    return root;
}

bool inside(const fs::path& path, const fs::path& root) {
    const auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

void check_tree(const fs::path& parent, const fs::path& dest) {
    for (const auto& e : fs::directory_iterator(parent))
        fuzz_check(e.path() == dest || e.path().filename() == "input");
    if (!fs::exists(fs::symlink_status(dest)))
        return;
    const fs::path root = fs::canonical(dest);
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        fuzz_check(::lstat(it->path().c_str(), &st) == 0);
        fuzz_check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
        fuzz_check((st.st_mode & (S_ISUID | S_ISGID)) == 0);
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path resolved = fs::weakly_canonical(it->path(), ec);
            fuzz_check(ec ? ec == std::errc::too_many_symbolic_link_levels : inside(resolved, root));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const fs::path parent = scratch() / "run";
    const fs::path dest = parent / "dest";
    std::error_code ec;
    fs::remove_all(parent, ec);
    fs::create_directories(dest);
    const fs::path input = parent / "input";
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));

    const int reader = data[0] % 3;
    if (reader == 2) {
        (void)tolm::base::archive::unpack_tar_zst(input, dest);
    } else {
        const auto written = archive::extract(
            input, dest,
            reader == 0 ? tolm::runtime::ArchiveFormat::TarGz : tolm::runtime::ArchiveFormat::Zip);
        if (written) {
            for (const auto& rel : *written) {
                fuzz_check(rel.is_relative() && !rel.empty() && rel.lexically_normal() == rel);
                for (const auto& part : rel)
                    fuzz_check(part != ".." && part != ".");
                fuzz_check(fs::exists(fs::symlink_status(dest / rel)));
            }
        }
    }
    check_tree(parent, dest);
    fs::remove_all(parent, ec);
    return 0;
}
