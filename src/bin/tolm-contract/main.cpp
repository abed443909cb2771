// tolm-contract: the page's contract from the dispatcher's command table.
//   tolm-contract --print            the TypeScript module on standard output
//   tolm-contract --write FILE       writes it to FILE
//   tolm-contract --check FILE       fails when FILE is not what --print writes
//   tolm-contract --call-sites FILE  checks the front end's call sites (its scan's JSON) against the table
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "src/commands/contract.hpp"
#include "src/commands/registry.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tolm-contract --print | --write FILE | --check FILE | --call-sites FILE\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string_view mode = argv[1];
    const tolm::commands::Registry registry;
    if (mode == "--print" && argc == 2) {
        std::cout << tolm::commands::contract_module(registry);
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
        const auto faults = tolm::commands::check_call_sites(registry, sites);
        for (const auto& fault : faults)
            std::cerr << fault << "\n";
        if (!faults.empty()) {
            std::cerr << faults.size() << " argument value(s) of the front end's calls are refused by the "
                      << "dispatcher\n";
            return 1;
        }
        std::cout << sites.size() << " call sites: every value they can send is admitted\n";
        return 0;
    }
    std::cerr << kUsage;
    return 2;
}
