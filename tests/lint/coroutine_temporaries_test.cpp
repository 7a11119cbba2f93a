// g++ 12 miscompiles some coroutine forms (see the pitfalls at the top of
// vessard/src/runtime/task.hpp): a temporary with a destructor built inside a
// co_await statement is destroyed twice, and co_await as a bare if/while
// condition crashes. This test keeps the recognisable shapes out of the tree:
// name the value first and `co_await f(std::move(value))`, bind awaited
// results before testing them, and keep co_await out of gtest assertions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Replaces each string literal with "" and each character literal with ' ', and drops comments, so
// the patterns below never match inside text or comments. Newlines inside comments are kept, so
// line numbers counted on the result match the source file.
std::string strip_comments_and_strings(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    // The state records what the current character belongs to: code, a line comment, a block
    // comment, a string literal or a character literal.
    enum { Code, Line, Block, Str, Chr } st = Code;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // Lookahead character, '\0' past the end, used to recognise the two-character comment
        // openers and the block-comment closer.
        char n = i + 1 < in.size() ? in[i + 1] : '\0';
        switch (st) {
            case Code:
                // ++i consumes the second character of the opener, so it is not examined again as
                // code.
                if (c == '/' && n == '/') { st = Line; ++i; }
                else if (c == '/' && n == '*') { st = Block; ++i; }
                else if (c == '"') { st = Str; out += "\"\""; }
                else if (c == '\'') { st = Chr; out += "' '"; }
                else out += c;
                break;
            // A line comment ends at its newline, which is still emitted to keep the line count.
            case Line: if (c == '\n') { st = Code; out += '\n'; } break;
            case Block: if (c == '*' && n == '/') { st = Code; ++i; } else if (c == '\n') out += '\n'; break;
            // A backslash skips the escaped character, so \" or \' does not end the literal;
            // literal contents are never copied to the output.
            case Str: if (c == '\\') ++i; else if (c == '"') st = Code; break;
            case Chr: if (c == '\\') ++i; else if (c == '\'') st = Code; break;
        }
    }
    return out;
}

// One match: the path relative to the scanned root (left empty by bare_conditions and filled in by
// scan), the 1-based line, and a short excerpt of the matched text with newlines flattened.
struct Finding {
    std::string file;
    int line;
    std::string text;
};

// co_await inside the parentheses of an if/while condition, unless the
// condition is a declaration (`while (auto v = co_await rx.recv())`).
std::vector<Finding> bare_conditions(const std::string& code) {
    static const std::regex head(R"(\b(if|while)\s*\()");
    std::vector<Finding> out;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), head); it != std::sregex_iterator(); ++it) {
        // open is the index just after the '(' that ends the if/while match.
        size_t open = static_cast<size_t>(it->position() + it->length());
        int depth = 1;
        size_t i = open;
        // Walks forward to the matching ')' by counting depth. A ';' or '{' reached first leaves
        // depth above zero, so that head, including a condition that holds a lambda body, is
        // skipped below.
        for (; i < code.size() && depth > 0; ++i) {
            if (code[i] == '(') ++depth;
            else if (code[i] == ')') --depth;
            else if (code[i] == ';' || code[i] == '{') break;
        }
        if (depth != 0) continue;
        // i is one past the closing ')', so this takes the text strictly between the parentheses;
        // for "if (!co_await n->notified_for(d))" cond is "!co_await n->notified_for(d)".
        std::string cond = code.substr(open, i - 1 - open);
        static const std::regex await_word(R"(\bco_await\b)");
        // Conditions that open with auto or const count as declarations and are allowed.
        static const std::regex declaration(R"(^\s*(auto|const)\b)");
        if (std::regex_search(cond, await_word) && !std::regex_search(cond, declaration)) {
            // The line of the if/while keyword is one plus the number of newlines before it.
            int line = 1 + static_cast<int>(std::count(code.begin(), code.begin() + it->position(), '\n'));
            std::string text = it->str() + cond.substr(0, 100);
            std::replace(text.begin(), text.end(), '\n', ' ');
            out.push_back({{}, line, text});
        }
    }
    return out;
}

// Reads every .cpp and .hpp file under the listed directories, strips it, and runs bare_conditions
// plus four statement patterns. Each pattern starts at co_await and uses [^;] classes, so it stays
// within one statement, though that statement may span several lines.
std::vector<Finding> scan(const fs::path& root) {
    // co_await ... [captures](...) {   before the statement's first ';'
    static const std::regex capturing_lambda(R"(co_await[^;]*?\[\s*(?:&\s*\w+\s*,\s*)*(?:=|(?!this\b)[A-Za-z_])[^\]\[;]*\]\s*(\([^()]*\))?\s*(mutable\s*)?(->[^{;]*)?\{)");
    // co_await ... SomeType{ ... }   (braced aggregate built in the awaited expression)
    static const std::regex braced_aggregate(R"(co_await[^;{]*?[(,]\s*(\w+::)*[A-Z]\w*\s*\{)");
    // co_await inside a gtest assertion
    static const std::regex in_assertion(R"(\b(EXPECT|ASSERT)_[A-Z_]+\s*\([^;{]*?\bco_await\b)");
    // join() awaited on a temporary handle, or an owning temporary built in place
    static const std::regex owning_temporary(
        R"(co_await[^;]*?(\bspawn\s*\([^;]*\)\s*\.\s*join\s*\(|std::string\s*\(|make_shared\s*<|make_unique\s*<|std::vector\s*<[^;>]*>\s*[({]))");
    std::vector<Finding> found;
    // Top-level directories under root; any that is missing is skipped, so the self-test can build
    // a tree holding only vessard.
    for (const char* dir : {"vessard", "vessard_shared", "messaging", "tools", "tests", "bench"}) {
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
            // This file is skipped by name wherever it lies.
            if (e.path().filename() == "coroutine_temporaries_test.cpp") continue;
            for (const auto& f : bare_conditions(code)) found.push_back({fs::relative(e.path(), root).string(), f.line, f.text});
            // The lambda pattern flags a capture list that begins with = or with a name other than
            // this, optionally after &name entries. So [path] and [=] are flagged, but [], [&] and
            // [this] are not. Each match of each pattern is a separate finding, so a statement
            // that matches two patterns is reported twice.
            for (const auto* re : {&capturing_lambda, &braced_aggregate, &in_assertion, &owning_temporary}) {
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
    // Scans the tree at VESSARD_SOURCE_DIR; any finding fails the test with one file:line: text
    // entry per match.
    auto findings = scan(VESSARD_SOURCE_DIR);
    std::string report;
    for (const auto& f : findings) report += f.file + ":" + std::to_string(f.line) + ": " + f.text + "\n";
    EXPECT_TRUE(findings.empty()) << "name these values before awaiting:\n" << report;
}

TEST(Lint, DetectorCatchesTheKnownShapes) {
    // Builds a throwaway tree holding one source file with known good and bad shapes, then checks
    // that the scan flags exactly the bad lines.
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
           "  if (!co_await n->notified_for(d)) return;\n"
           "  while (auto v = co_await rx.recv()) use(*v);\n"
           "  EXPECT_TRUE(co_await f());\n"
           "  auto r = co_await spawn(g).join();\n"
           "  co_await tx.send(std::string(\"x\"));\n"
           "  if (ready) co_await tick();\n"
           "  co_await wait_until([&] { return done; });\n"
           "}\n";
    auto findings = scan(dir);
    fs::remove_all(dir);
    std::vector<int> lines;
    for (const auto& f : findings) lines.push_back(f.line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<int>{2, 3, 8, 10, 11, 12}));
}
