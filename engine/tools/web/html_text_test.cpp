#include "engine/tools/web/html_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::tools::web {
namespace {

std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? " w" : "w") + std::to_string(i);
    return out;
}

TEST(StripHtml, TurnsPagesIntoTidyText) {
    struct Case {
        std::string html;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"Hello <b>World</b>", "Hello World"},
        {"<p>a</p><p>b</p>", "a\n\nb"},
        {"<script>var x = 1;</script>text", "text"},
        {"<SCRIPT type=x>alert(1)</SCRIPT>text", "text"},
        {"<STYLE>p { color: red }</Style>shown", "shown"},
        // Never closed: everything after is dropped, but line-break tags inside still count.
        {"a<script>x<br>y<p>z", "a"},
        {"top<script>x<br>y</p></p>", "top"},
        {"a &amp; b", "a & b"},
        {"&lt;tag&gt; &quot;q&quot; &#39;s&apos; x&nbsp;y", "<tag> \"q\" 's' x y"},
        {"&AMP; &#40; &copy; & alone", "&AMP; &#40; &copy; & alone"},
        // The first ">" ends the tag, so the rest of the attribute is text.
        {"<a title=\"x>y\">link</a>", "y\">link"},
        {"<head><link rel=x></head>body", "body"},
        {"one\n\n\n\n\ntwo", "one\n\n\ntwo"},
        {"<div> <span> </span>\n\t</div>", ""},
        {"", ""},
        {"a\r\nb\r\n", "a\nb"},
        {"<ul><li>one</li><li>two</li></ul>", "one\n\ntwo"},
        {"<h1>T</h1>body<hr>end<tr>r", "T\nbody\nend\nr"},
        {"x<divider>y", "x\ny"},
        {"x</div >y</div>z", "xy\nz"},
        // A dotted capital I lower-cases to two characters; the next tag is still recognised.
        {"\u0130<br>x", "\u0130\nx"},
        {"<L\u0130>item", "item"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"a < b", "a"},
        {"a > b", "a > b"},
        {"  \u00a0lead and trail\u3000  ", "lead and trail"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_html(c.html), c.text) << c.html;
}

TEST(StripHtml, WindowIsLowerCasedPerCharacter) {
    // "<l" + dotted capital I: lower-cased it starts with "<li", so it breaks the line like a list item.
    EXPECT_EQ(strip_html("a<L\u0130>b"), "a\nb");
    EXPECT_EQ(strip_html("a<lI>b"), "a\nb");
}

TEST(IsEdgeCaseHtml, NeedsWordsAndASemanticTag) {
    EXPECT_TRUE(is_edge_case_html("<article>x</article>", words(99)));
    EXPECT_FALSE(is_edge_case_html("<html><BODY>x</BODY></html>", words(100)));
    EXPECT_FALSE(is_edge_case_html("<Main id=m>", words(150)));
    EXPECT_TRUE(is_edge_case_html("<div>x</div>", words(100)));
    EXPECT_TRUE(is_edge_case_html("<body>", " \n\t "));
}

}  // namespace
}  // namespace ostrel::tools::web
