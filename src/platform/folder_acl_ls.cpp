// The macOS listing of access-control entries, as `ls -lde` prints it. Compiled everywhere so
// that its reading is tested on every platform.
#include <set>
#include <sstream>

#include "platform/folder_acl.hpp"

namespace elvora::platform {

namespace {

// Matched as whole words. The transparent std::less<> lets contains() look up a string_view
// without building a string for each right.
const std::set<std::string, std::less<>> kPlantingRights = {
    "chown",        "write",        "append",        "delete",
    "add_file",     "writeattr",    "write_data",    "append_data",
    "delete_child", "writeextattr", "writesecurity", "add_subdirectory"};

// Tab to carriage return covers the line breaks too, and the plain comparison depends on no
// locale.
bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The result is a view into the caller's text, so it lives no longer than that text; all blanks
// give an empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string> blank_separated_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_blank(text[pos]))
            ++pos;
        std::size_t start = pos;
        while (pos < text.size() && !is_blank(text[pos]))
            ++pos;
        if (pos > start)
            words.emplace_back(text.substr(start, pos - start));
    }
    return words;
}

// The entry after "  N:" on an entry line, or nothing for any other line.
std::optional<std::string_view> entry_body(std::string_view line) {
    // For "  0: user:bob allow write" the digits start at 2, the colon is at 3 and the answer
    // starts at "user:bob". The folder's own line, "drwxr-xr-x ...", has no leading digit and
    // gives nothing.
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i]))
        ++i;
    std::size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        ++i;
    if (i == digits || i >= line.size() || line[i] != ':')
        return std::nullopt;
    ++i;
    while (i < line.size() && is_blank(line[i]))
        ++i;
    if (i >= line.size())
        return std::nullopt;
    return line.substr(i);
}

bool grants_planting_right(std::string_view rights) {
    // "list,add_file,search" is cut at each comma: "list" is no match, "add_file" ends the search
    // with true. Without a comma left, substr takes the rest.
    while (!rights.empty()) {
        auto comma = rights.find(',');
        if (kPlantingRights.contains(trimmed(rights.substr(0, comma))))
            return true;
        if (comma == std::string_view::npos)
            break;
        rights.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::optional<std::string> acl_entry_from_ls_output(std::string_view output,
                                                    const std::string& current_user) {
    std::istringstream lines{std::string(output)};
    std::string line;
    while (std::getline(lines, line)) {
        auto body = entry_body(line);
        if (!body)
            continue;
        // "{principal} [inherited] allow {rights}"; a principal may hold blanks.
        auto words = blank_separated_words(*body);
        // Read from the end, because the principal's length varies: the last word is the rights,
        // the one before must be "allow". Deny entries are passed over here.
        if (words.size() < 3 || words[words.size() - 2] != "allow")
            continue;
        // "user:bob inherited allow add_file" has 4 words: 2 remain before "allow", less
        // "inherited" leaves 1. Requiring 4 words keeps at least one for the principal.
        std::size_t principal_words = words.size() - 2;
        if (words.size() >= 4 && words[words.size() - 3] == "inherited")
            principal_words -= 1;
        std::string principal;
        for (std::size_t w = 0; w < principal_words; ++w) {
            if (w > 0)
                principal += ' ';
            principal += words[w];
        }
        if (principal == "user:" + current_user)
            continue;
        // The answer is copied, since body points into line, which the next getline overwrites.
        if (grants_planting_right(words.back()))
            return std::string(trimmed(*body));
    }
    return std::nullopt;
}

}  // namespace elvora::platform
