// ApplyPatch's readers of a patch, over any text and over patches built from the input. Nothing they are
// handed crashes them; normalising is idempotent and keeps valid UTF-8 valid. A file made from the input
// and a change of one of its lines, written as an envelope and as a unified diff, read back as that change
// and apply as it: the envelope at the first place its lines stand, the diff at the place its header names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "engine/tools/apply_patch_envelope.hpp"
#include "engine/tools/apply_patch_unified.hpp"
#include "testing/fuzz_check.hpp"

namespace envelope = ostrel::tools::apply_patch::envelope;
namespace unified = ostrel::tools::apply_patch;

using tolm::testing::fuzz_check;

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)envelope::parse_patch(text);
    (void)envelope::is_envelope(text);
    (void)envelope::parse_heredoc_invocation(text);
    (void)unified::parse_header_path(text, "a/");
    if (const auto diff = unified::parse_unified_diff(text); diff) {
        for (const auto& file : *diff)
            for (const auto& hunk : file.hunks)
                for (const auto& line : hunk.lines)
                    fuzz_check(line.tag == ' ' || line.tag == '+' || line.tag == '-');
    }
    const std::string normal = envelope::normalise(text);
    fuzz_check(envelope::normalise(normal) == normal);
    fuzz_check(!tolm::base::utf8::is_valid(text) || tolm::base::utf8::is_valid(normal));

    // A file of short lines over a small alphabet (so that lines repeat), one line to change, its new text,
    // and how many lines of context stand around it.
    if (size < 4)
        return 0;
    std::vector<std::string> lines(1);
    std::string replacement;
    for (std::size_t i = 4; i < size; ++i) {
        const char c = "abc\n"[data[i] % 4];
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    const std::size_t at = data[0] % lines.size();
    const std::size_t before = std::min<std::size_t>(data[1] % 3, at);
    const std::size_t after = std::min<std::size_t>(data[2] % 3, lines.size() - at - 1);
    replacement = lines[at] + std::string(1 + data[3] % 3, 'z');
    const std::vector<std::string> old_side(lines.begin() + static_cast<long>(at - before),
                                            lines.begin() + static_cast<long>(at + after + 1));
    std::vector<std::string> new_side = old_side;
    new_side[before] = replacement;
    std::string body;
    for (std::size_t i = 0; i < old_side.size(); ++i) {
        if (i == before)
            body += "-" + old_side[i] + "\n+" + replacement + "\n";
        else
            body += " " + old_side[i] + "\n";
    }
    const std::string file = joined(lines);

    const auto patch =
        envelope::parse_patch("*** Begin Patch\n*** Update File: f.txt\n@@\n" + body + "*** End Patch\n");
    fuzz_check(patch && patch->size() == 1 && (*patch)[0].kind == envelope::Hunk::Kind::Update);
    const auto& chunks = (*patch)[0].chunks;
    fuzz_check(chunks.size() == 1 && chunks[0].expected_lines == old_side &&
               chunks[0].replacement_lines == new_side);
    std::size_t first = 0;
    while (!std::equal(old_side.begin(), old_side.end(), lines.begin() + static_cast<long>(first)))
        ++first;
    std::vector<std::string> expected = lines;
    expected[first + before] = replacement;
    const auto applied = envelope::apply_chunks(file, "f.txt", chunks);
    fuzz_check(applied && *applied == joined(expected));

    const std::string header = "@@ -" + std::to_string(at - before + 1) + "," +
                               std::to_string(old_side.size()) + " +" + std::to_string(at - before + 1) +
                               "," + std::to_string(new_side.size()) + " @@\n";
    const std::string diff = "--- a/f.txt\n+++ b/f.txt\n" + header + body;
    const auto files = unified::parse_unified_diff(diff);
    fuzz_check(files && files->size() == 1 && (*files)[0].hunks.size() == 1);
    const auto& hunk = (*files)[0].hunks[0];
    fuzz_check(unified::old_lines(hunk) == std::vector<std::string_view>(old_side.begin(), old_side.end()));
    fuzz_check(unified::new_lines(hunk) == std::vector<std::string_view>(new_side.begin(), new_side.end()));
    expected = lines;
    expected[at] = replacement;
    const auto result = unified::apply_unified("f.txt", file, (*files)[0].hunks);
    fuzz_check(result && result->text == joined(expected) && result->added == 1 && result->removed == 1);
    return 0;
}
