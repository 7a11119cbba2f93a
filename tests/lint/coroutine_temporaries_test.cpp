// g++ 12 destroys an aggregate temporary with a non-trivial destructor twice
// when it is created inside a co_await expression (a capturing lambda passed
// straight to an awaited call, or a braced message built in place). This test
// keeps such expressions out of the tree: name the value first, then
// `co_await f(std::move(value))`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string strip_comments_and_strings(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    enum { Code, Line, Block, Str, Chr } st = Code;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        char n = i + 1 < in.size() ? in[i + 1] : '\0';
        switch (st) {
            case Code:
                if (c == '/' && n == '/') { st = Line; ++i; }
                else if (c == '/' && n == '*') { st = Block; ++i; }
                else if (c == '"') { st = Str; out += "\"\""; }
                else if (c == '\'') { st = Chr; out += "' '"; }
                else out += c;
                break;
            case Line: if (c == '\n') { st = Code; out += '\n'; } break;
            case Block: if (c == '*' && n == '/') { st = Code; ++i; } else if (c == '\n') out += '\n'; break;
            case Str: if (c == '\\') ++i; else if (c == '"') st = Code; break;
            case Chr: if (c == '\\') ++i; else if (c == '\'') st = Code; break;
        }
    }
    return out;
}

struct Finding {
    std::string file;
    int line;
    std::string text;
};

std::vector<Finding> scan(const fs::path& root) {
    // co_await ... [captures](...) {   before the statement's first ';'
    static const std::regex capturing_lambda(R"(co_await[^;]*?\[[^\]\[;]*[A-Za-z_&=][^\]\[;]*\]\s*(\([^()]*\))?\s*(mutable\s*)?(->[^{;]*)?\{)");
    // co_await ... SomeType{ ... }   (braced aggregate built in the awaited expression)
    static const std::regex braced_aggregate(R"(co_await[^;{]*?[(,]\s*(\w+::)*[A-Z]\w*\s*\{)");
    std::vector<Finding> found;
    for (const char* dir : {"vessard", "vessard_shared", "messaging", "tools"}) {
        fs::path base = root / dir;
        if (!fs::exists(base)) continue;
        for (const auto& e : fs::recursive_directory_iterator(base)) {
            if (!e.is_regular_file()) continue;
            auto ext = e.path().extension();
            if (ext != ".cpp" && ext != ".hpp") continue;
            std::ifstream f(e.path());
            std::stringstream ss;
            ss << f.rdbuf();
            std::string code = strip_comments_and_strings(ss.str());
            for (const auto* re : {&capturing_lambda, &braced_aggregate}) {
                for (auto it = std::sregex_iterator(code.begin(), code.end(), *re); it != std::sregex_iterator(); ++it) {
                    auto pos = static_cast<size_t>(it->position());
                    int line = 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(pos), '\n'));
                    std::string text = it->str().substr(0, 120);
                    std::replace(text.begin(), text.end(), '\n', ' ');
                    found.push_back({fs::relative(e.path(), root).string(), line, text});
                }
            }
        }
    }
    return found;
}

}  // namespace

TEST(Lint, NoAggregateTemporariesInsideCoAwait) {
    auto findings = scan(VESSARD_SOURCE_DIR);
    std::string report;
    for (const auto& f : findings) report += f.file + ":" + std::to_string(f.line) + ": " + f.text + "\n";
    EXPECT_TRUE(findings.empty()) << "name these values before awaiting:\n" << report;
}

TEST(Lint, DetectorCatchesTheKnownShapes) {
    auto dir = fs::temp_directory_path() / "vessard-lint-selftest";
    fs::create_directories(dir / "vessard");
    std::ofstream(dir / "vessard" / "a.cpp")
        << "Task<void> f() {\n"
           "  auto r = co_await runtime::spawn_blocking([path] { return g(path); });\n"
           "  co_await tx.send(Msg{1, 2});\n"
           "  auto l = [x] { return x; };\n"
           "  co_await run(std::move(l));\n"
           "  co_await run([] { return 1; });\n"
           "  co_await h.join();\n"
           "}\n";
    auto findings = scan(dir);
    fs::remove_all(dir);
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].line, 2);
    EXPECT_EQ(findings[1].line, 3);
}
