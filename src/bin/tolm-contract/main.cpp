// tolm-contract: the page's contract from the dispatcher's command table.
//   tolm-contract --print            the TypeScript module on standard output
//   tolm-contract --write FILE       writes it to FILE
//   tolm-contract --check FILE       fails when FILE is not what --print writes
//   tolm-contract --call-sites FILE  checks the front end's call sites (its scan's JSON) against the table
//   tolm-contract --recorded DIR...  checks the fixture replies and events (DIR/*.json) against their shapes
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "src/commands/contract.hpp"
#include "src/commands/registry.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tolm-contract --print | --write FILE | --check FILE | --call-sites FILE | --recorded DIR...\n";

// Prints the faults and answers the exit status: 1 when there are any.
int report(const std::vector<std::string>& faults, std::string_view what) {
    for (const auto& fault : faults)
        std::cerr << fault << "\n";
    if (faults.empty())
        return 0;
    std::cerr << faults.size() << " " << what << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string_view mode = argv[1];
    const tolm::commands::Registry registry;
    if (int bad = report(tolm::commands::shape_table_errors(registry), "fault(s) in the shapes of the table"))
        return bad;
    if (mode == "--print" && argc == 2) {
        std::cout << tolm::commands::contract_module(registry);
        return 0;
    }
    if (mode == "--recorded" && argc >= 3) {
        std::vector<std::string> faults;
        std::size_t files = 0;
        for (int arg = 2; arg < argc; ++arg) {
            const std::filesystem::path folder = argv[arg];
            std::error_code error;
            std::vector<std::filesystem::path> paths;
            for (const auto& item : std::filesystem::directory_iterator(folder, error))
                if (item.path().extension() == ".json")
                    paths.push_back(item.path());
            if (error) {
                faults.push_back(folder.string() + ": " + error.message());
                continue;
            }
            std::sort(paths.begin(), paths.end());
            for (const auto& file : paths) {
                // Named with its folder: the written and the recorded fixtures share their names.
                const std::string name = (folder.filename() / file.filename()).string();
                auto text = tolm::base::read_file(file);
                auto parsed = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
                if (!parsed.is_object()) {
                    faults.push_back(name + ": not a JSON object");
                    continue;
                }
                parsed["name"] = name;
                for (auto& fault : tolm::commands::check_recorded(registry, parsed))
                    faults.push_back(std::move(fault));
                ++files;
            }
        }
        if (int bad = report(faults, "fault(s): a fixture's value does not fit its declared shape"))
            return bad;
        std::cout << files << " fixture replies and events fit their declared shapes\n";
        return 0;
    }
    if (argc != 3) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string path = argv[2];
    if (mode == "--write") {
        // A source file of the tree: written with the checkout's usual mode, not as a private file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << tolm::commands::contract_module(registry);
        out.close();
        if (!out) {
            std::cerr << "tolm-contract: cannot write " << path << "\n";
            return 1;
        }
        return 0;
    }
    auto read = tolm::base::read_file(path);
    if (!read) {
        std::cerr << "tolm-contract: cannot read " << path << ": " << read.error().message() << "\n";
        return 1;
    }
    const std::string& text = *read;
    if (mode == "--check") {
        if (text == tolm::commands::contract_module(registry))
            return 0;
        std::cerr
            << path
            << " is not the contract of the current command table; write it again with scripts/contract "
               "and commit it\n";
        return 1;
    }
    if (mode == "--call-sites") {
        const auto sites = nlohmann::json::parse(text, nullptr, false);
        if (!sites.is_array()) {
            std::cerr << "tolm-contract: " << path << " holds no list of call sites\n";
            return 1;
        }
        if (int bad = report(tolm::commands::check_call_sites(registry, sites),
                             "argument value(s) of the front end's calls are refused by the dispatcher"))
            return bad;
        std::cout << sites.size() << " call sites: every value they can send is admitted\n";
        return 0;
    }
    std::cerr << kUsage;
    return 2;
}
