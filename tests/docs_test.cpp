// The user documents link to each other by relative names: every such link
// between the README and docs/ names a file that exists, and a heading of it
// where the link names one (as the heading's anchor: lower case, spaces as
// hyphens, other punctuation dropped).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string anchor_of(const std::string& heading) {
    std::string out;
    for (const char c : heading) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '_')
            out.push_back(static_cast<char>(std::tolower(u)));
        else if (c == ' ' || c == '-')
            out.push_back('-');
    }
    return out;
}

std::set<std::string> anchors_in(const std::string& text) {
    std::set<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '#') continue;
        const std::size_t words = line.find_first_not_of('#');
        if (words == std::string::npos || line[words] != ' ') continue;
        out.insert(anchor_of(line.substr(words + 1)));
    }
    return out;
}

// The targets of the document's links: "[text](target)", the text on one
// line or more, the target without spaces.
std::vector<std::string> link_targets(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
        const std::size_t open = text.rfind('[', at);
        if (open == std::string::npos || text.find(']', open) != at) continue;
        const std::size_t close = text.find(')', at + 2);
        if (close == std::string::npos) continue;
        const std::string target = text.substr(at + 2, close - at - 2);
        if (target.empty() || target.find_first_of(" \t\n") != std::string::npos) continue;
        out.push_back(target);
    }
    return out;
}

TEST(Docs, EveryRelativeLinkResolves) {
    const fs::path root = QUIBREL_SOURCE_DIR;
    std::vector<fs::path> documents{root / "README.md"};
    for (const auto& e : fs::directory_iterator(root / "docs"))
        if (e.path().extension() == ".md") documents.push_back(e.path());
    ASSERT_GE(documents.size(), 6u);
    std::size_t checked = 0;
    for (const fs::path& doc : documents) {
        const std::string text = text_of(doc);
        for (const std::string& target : link_targets(text)) {
            if (target.find("://") != std::string::npos || target.starts_with("mailto:")) continue;
            SCOPED_TRACE(doc.filename().string() + " -> " + target);
            const std::size_t hash = target.find('#');
            const std::string file = target.substr(0, hash);
            const fs::path to = file.empty() ? doc : doc.parent_path() / file;
            ASSERT_TRUE(fs::exists(to)) << to;
            if (hash != std::string::npos) {
                EXPECT_TRUE(anchors_in(text_of(to)).count(target.substr(hash + 1)))
                    << "no heading of that anchor";
            }
            ++checked;
        }
    }
    EXPECT_GE(checked, 10u);
}

}  // namespace
