/*
 * Checks a message and its attachments and returns the message as the result text, with metadata
 * describing what was sent. Attachments are resolved against the context and examined with stat
 * alone, so their contents stay unopened. Problems are gathered over the whole list before the
 * call fails, and metadata is built only once every attachment has passed.
 */
#include "engine/tools/session/brief.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log.hpp"
#include "base/time_nanos.hpp"
#include "base/utf8.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::session {

namespace {

constexpr std::array<std::string_view, 6> kImageExtensions = {"png", "jpg", "jpeg", "gif", "webp", "svg"};

// Judges by the name alone, ignoring ASCII case: "photo.PNG" gives "png" and matches, "a.png.gz"
// gives "gz" and does not. A leading dot marks a hidden file and not an extension, so ".png" is no
// image.
bool has_image_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    // File names may hold arbitrary bytes; an extension that is not valid UTF-8 cannot equal one
    // of the ASCII entries.
    if (!tolm::base::utf8::is_valid(extension))
        return false;
    const std::string lowered = tolm::base::utf8::to_ascii_lower(extension);
    for (auto image : kImageExtensions)
        if (lowered == image)
            return true;
    return false;
}

}  // namespace

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, BriefInput& out) {
    return tolm::base::JsonRecord("BriefInput")
        .required("message", out.message)
        .defaulted("attachments", out.attachments)
        .defaulted("status", out.status)
        .read(node);
}

std::string BriefTool::description() const {
    return "Send a formatted message to the user, optionally with file attachments. Use status=\"proactive\" "
           "when surfacing something the user hasn't asked for (task completion, a blocker, an unsolicited "
           "update). Use status=\"normal\" when replying to something the user just said.";
}

nlohmann::json BriefTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"message", {{"type", "string"}, {"description", "The message to send. Supports Markdown."}}},
          {"attachments",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", "Optional file paths to attach (images, diffs, logs)"}}},
          {"status",
           {{"type", "string"},
            {"enum", {"normal", "proactive"}},
            {"description", "Use 'proactive' for unsolicited updates, 'normal' for direct replies"}}}}},
        {"required", {"message", "status"}},
    };
}

ToolResult BriefTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<BriefInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    // Trimming serves this test only; the message is passed on with its outer whitespace intact.
    if (tolm::base::utf8::trim(parsed->message).empty())
        return ToolResult::error("Message cannot be empty.");

    nlohmann::json described = nlohmann::json::array();
    // Failures are collected and not returned at the first one, so a single error names every
    // attachment that has to be corrected.
    std::vector<std::string> failures;
    for (const auto& attachment : parsed->attachments) {
        const std::filesystem::path path = ctx.resolve_path(attachment);
        struct stat st {};
        // stat follows links, so a link to a regular file is accepted and the size reported is
        // that of its target.
        if (::stat(path.c_str(), &st) != 0) {
            // errno is copied at once, because the calls that build the text may overwrite it.
            const int error = errno;
            failures.push_back(fmt::format("{}: {} (os error {})", attachment, std::strerror(error), error));
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            failures.push_back(attachment + ": not a file");
            continue;
        }
        // The path is converted lossily because the JSON library by default throws when it
        // serialises a string that is not valid UTF-8.
        described.push_back({{"is_image", has_image_extension(path)},
                             {"path", tolm::base::utf8::lossy(path.string())},
                             {"size", static_cast<std::uint64_t>(st.st_size)}});
    }
    // One bad attachment is enough to discard the descriptions of the good ones: the call returns
    // either the full list or an error.
    if (!failures.empty()) {
        std::string text = "Failed to resolve attachments:";
        for (const auto& line : failures)
            text += "\n" + line;
        return ToolResult::error(std::move(text));
    }
    tolm::base::log::debug("ostrel_tools::brief", "Brief message status={} attachments={}", parsed->status,
                           described.size());
    nlohmann::json metadata = {
        {"message", parsed->message},
        {"sentAt",
         tolm::base::format_rfc3339_nanos(tolm::base::now_utc_nanos(), tolm::base::Rfc3339Zone::Offset)},
        {"status", parsed->status},
    };
    // The key is left out when nothing was attached, so readers of the metadata must allow for its
    // absence.
    if (!described.empty())
        metadata["attachments"] = std::move(described);
    return ToolResult::success(parsed->message).with_metadata(std::move(metadata));
}

}  // namespace ostrel::tools::session
