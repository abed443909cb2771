// Builds the routing-rule archive that ships with the application from the readable sources beside this file:
// each sets/<id>.txt becomes rules/<id>.srs in the proxy core's binary rule-set layout (version 2), the
// manifest is computed from them, and everything is packed into tolm-rules-<version>.tar.zst with fixed
// owners, modes, times and member order, so the same sources always give the same bytes. SOURCE.txt records
// the archive's digest.
//
//   tolm-rules-pack <source dir> <output dir>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/ruleset/ruleset.hpp"
#include "src/rules/format.hpp"
#include "src/rules/install.hpp"

namespace fs = std::filesystem;

namespace {

// 2026-12-01T00:00:00Z: every member carries this time, whatever the sources' own times are.
constexpr time_t kFixedMtime = 1796083200;

// Does not derive from std::exception, so main needs a handler of its own for it beside the one
// for library exceptions.
struct Failure {
    std::string message;
};

// Binary mode keeps the bytes exactly as they are on disk, which the digests taken over the result
// depend on. An empty file gives an empty string, not a failure.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw Failure{"cannot read " + p.string()};
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces an existing file. The single check after the write also catches a failed open, because
// a stream that did not open stays in the failed state.
void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw Failure{"cannot write " + p.string()};
}

// Blank input gives an empty string. The end position is inclusive, hence the + 1: " 1.2\n" has b
// = 1 and e = 3, so three characters are kept.
std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The file of one source list, refused when the core's own reader would refuse it, and for an empty list,
// which would route nothing.
std::string rule_set_file(const fs::path& file) {
    auto set = tolm::ruleset::parse_source(slurp(file));
    if (!set)
        throw Failure{file.string() + ": " + set.error().message()};
    if (*set == tolm::ruleset::RuleSet{})
        throw Failure{file.string() + ": no entries"};
    // The decoded value is thrown away: this step shows that the written bytes can be read, and
    // does not compare them with the source list.
    const auto bytes = tolm::ruleset::encode(*set);
    if (auto back = tolm::ruleset::decode(bytes); !back)
        throw Failure{file.string() + ": written set does not read back: " + back.error().message()};
    return std::string(bytes.begin(), bytes.end());
}

// For a directory, bytes is ignored: write_archive records size 0 and writes no data.
struct Member {
    std::string path;
    std::string bytes;
    bool directory = false;
};

// Writes the members in the order given, so the caller decides the archive's layout. Owner, mode
// and time are set here and not taken from the disk, which keeps the output independent of the
// machine it is built on.
void write_archive(const fs::path& out, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    archive_write_add_filter_zstd(a);
    archive_write_set_filter_option(a, "zstd", "compression-level", "19");
    archive_write_set_format_ustar(a);
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) {
        throw Failure{std::string("cannot open archive: ") + archive_error_string(a)};
    }
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        archive_entry_set_filetype(e, m.directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, m.directory ? 0755 : 0644);
        // The header goes out before the data, so the size has to be known here and must match the
        // bytes written after it.
        archive_entry_set_size(e, m.directory ? 0 : static_cast<la_int64_t>(m.bytes.size()));
        archive_entry_set_mtime(e, kFixedMtime, 0);
        archive_entry_set_uid(e, 0);
        archive_entry_set_gid(e, 0);
        archive_entry_set_uname(e, "root");
        archive_entry_set_gname(e, "root");
        if (archive_write_header(a, e) != ARCHIVE_OK) {
            throw Failure{std::string("cannot write member: ") + archive_error_string(a)};
        }
        if (!m.directory)
            archive_write_data(a, m.bytes.data(), m.bytes.size());
        archive_entry_free(e);
    }
    // Closing flushes the compressor and writes the end of the archive, so the file is complete
    // only once this has succeeded.
    if (archive_write_close(a) != ARCHIVE_OK)
        throw Failure{std::string("archive: ") + archive_error_string(a)};
    archive_write_free(a);
}

// All reading and checking comes before the output directory is touched, so a rejected source
// leaves the previous output in place.
void run(const fs::path& src, const fs::path& out) {
    const std::string version = trim(slurp(src / "VERSION"));
    // The version becomes part of the archive's file name below, so it is checked before any path
    // is built from it.
    if (!tolm::rules::is_plain_component(version))
        throw Failure{"VERSION is not a plain name"};
    const std::string categories = slurp(src / "categories.json");
    const std::string exceptions = slurp(src / "direct-exceptions.json");
    const auto source = nlohmann::json::parse(slurp(src / "source.json"));

    std::vector<fs::path> set_files;
    for (auto& e : fs::directory_iterator(src / "sets")) {
        if (e.path().extension() == ".txt")
            set_files.push_back(e.path());
    }
    // Directory iteration has no defined order. Sorting fixes the order of both the manifest items
    // and the archive members.
    std::sort(set_files.begin(), set_files.end());

    std::vector<Member> rule_files;
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& file : set_files) {
        const std::string id = file.stem().string();
        std::string bytes = rule_set_file(file);
        nlohmann::ordered_json item;
        item["id"] = id;
        // A prefix test: "geosite-cn" becomes "geosite", and every id without that prefix,
        // whatever it is, becomes "geoip".
        item["kind"] = id.rfind("geosite-", 0) == 0 ? "geosite" : "geoip";
        item["file"] = "rules/" + id + ".srs";
        // The digest and the size must be taken before bytes is moved into rule_files at the end
        // of the loop.
        item["sha256"] = tolm::rules::sha256_hex(bytes);
        item["bytes"] = bytes.size();
        items.push_back(item);
        rule_files.push_back({"rules/" + id + ".srs", std::move(bytes)});
    }
    nlohmann::ordered_json manifest;
    manifest["schema"] = 1;
    manifest["version"] = version;
    // source is a plain json value, whose object keys are kept sorted, so the order of keys in
    // source.json does not affect the manifest. The round trip through text converts it to the
    // ordered type.
    manifest["source"] = nlohmann::ordered_json::parse(source.dump());
    manifest["items"] = items;
    const std::string manifest_text = manifest.dump(2) + "\n";

    // The application reads these back with its own strict readers; refuse to ship anything they reject.
    auto parsed = tolm::rules::parse_manifest(manifest_text);
    if (!parsed)
        throw Failure{"manifest.json: " + parsed.error().description};
    auto cats = tolm::rules::parse_categories(categories);
    if (!cats)
        throw Failure{"categories.json: " + cats.error().description};
    if (auto ex = tolm::rules::parse_direct_exceptions(exceptions); !ex) {
        throw Failure{"direct-exceptions.json: " + ex.error().description};
    }
    // Each reader sees just its own text, so the link between the two files is checked here: every
    // rule set that a category names must be the id of a manifest item.
    for (const auto& c : cats->categories) {
        for (const auto& tag : c.rule_sets) {
            bool found = std::any_of(parsed->items.begin(), parsed->items.end(),
                                     [&](const tolm::rules::ManifestItem& i) { return i.id == tag; });
            if (!found)
                throw Failure{"category " + c.id + " names a missing rule set " + tag};
        }
    }

    // The directory entry stands before the rule files, so that an extractor creates it with its
    // own mode before it needs it as a parent.
    std::vector<Member> members = {{"manifest.json", manifest_text},
                                   {"categories.json", categories},
                                   {"direct-exceptions.json", exceptions},
                                   {"rules", "", true}};
    members.insert(members.end(), rule_files.begin(), rule_files.end());

    fs::create_directories(out);
    // Removes whatever carries the prefix, so an archive of an earlier version does not stay
    // beside the new one.
    for (auto& e : fs::directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("tolm-rules-", 0) == 0)
            fs::remove(e.path());
    }
    const fs::path archive = out / ("tolm-rules-" + version + ".tar.zst");
    write_archive(archive, members);
    // The digest is taken from the file on disk, so this has to follow write_archive, which has
    // closed it by then.
    spit(out / "SOURCE.txt", "version: " + version + "\nsources: data/rules (built by tolm-rules-pack)\n" +
                                 "archive_sha256: " + tolm::rules::sha256_hex(slurp(archive)) + "\n");
    // The same bytes as the archive member, readable without unpacking.
    spit(out / "direct-exceptions.json", exceptions);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tolm-rules-pack <source dir> <output dir>\n";
        return 2;
    }
    // Exit status 2 means wrong usage and 1 a failed build. The second handler takes what the
    // libraries throw, such as a missing sets directory or malformed JSON in source.json.
    try {
        run(argv[1], argv[2]);
    } catch (const Failure& f) {
        std::cerr << "tolm-rules-pack: " << f.message << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "tolm-rules-pack: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
