// Looking for a few literal texts at once, as Grep does before it runs an expression on a line: each text is
// looked for by the two of its bytes that text holds least often, sixteen places at a time, and a place where
// both stand is compared whole.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::tools {

class NeedleSearch {
  public:
    static constexpr std::size_t kMaxNeedles = 8;

    NeedleSearch() = default;
    // Up to kMaxNeedles texts, none of them empty.
    explicit NeedleSearch(const std::vector<std::string>& needles);

    bool empty() const { return needles_.empty(); }
    // Picks each text's two bytes again by how often they stand in `sample` (the start of the text to be
    // searched), the ranks deciding between bytes as frequent: text beyond ASCII has its own common bytes
    // (the lead bytes of its script), which the ranks know nothing of.
    void learn(std::string_view sample);
    // The first place at or after `from` where one of the texts starts; npos when there is none.
    std::size_t find(std::string_view text, std::size_t from) const;

    // How seldom a byte stands in source code and prose: 0 for the rarest, 255 for the most common.
    static unsigned rank(unsigned char byte);

  private:
    struct Needle {
        std::string text;
        std::size_t first = 0;  // the places of its two rarest bytes
        std::size_t second = 0;
    };
    bool starts_at(std::string_view text, std::size_t at) const;
    // The first place from `at` on where a text starts, of those whose two bytes stand there (bit i of
    // hits[k] for place at + i and text k; `any` their union).
    std::size_t confirmed(std::string_view text, std::size_t at,
                          const std::array<unsigned, kMaxNeedles>& hits, unsigned any) const;
    // The look thirty-two places at a time from `at`, which it leaves where it stopped.
    std::size_t find_wide(std::string_view text, std::size_t& at) const;
    // Each text's two places by the cost of their bytes, least first.
    template <class Cost>
    void pick(const Cost& cost);

    std::vector<Needle> needles_;
    std::size_t reach_ = 0;  // the farthest place looked at past a candidate start
};

}  // namespace ostrel::tools
