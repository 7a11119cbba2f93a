// The profile file form of DaemonConfig.
//
// The reader works on the parser's event stream rather than yaml-cpp's node
// tree, because the node tree cannot tell a quoted "null" from a null, keeps
// no duplicate keys and loses the scalar style that decides whether 1024 is
// an integer or a string.
#include "vessard_shared/src/config/daemon_config.hpp"

#include "vessard_shared/src/config/bytes.hpp"
#include "vessard_shared/src/config/text.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace vessard_shared::config {
namespace {

// Full tag names that meaning compares node tags against; a scalar with any other explicit tag is
// read as a string.
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

// One parsed node, owned by the arena of the TreeBuilder that made it, so every pointer to it is
// valid only while that builder lives.
struct Node {
    enum class Kind { Null, Scalar, Seq, Map } kind;
    YAML::Mark mark;
    std::string tag;    // "?" plain, "!" quoted or block, else an explicit tag
    std::string value;  // scalars
    std::vector<Node*> children;  // sequences; maps as key, value, key, value...
};

// Builds a tree from the events of one document. Aliases point at the
// anchored node itself, so nothing is copied.
class TreeBuilder final : public YAML::EventHandler {
public:
    // Null until the first node is attached at the top level.
    Node* root() const { return root_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        add(make(Node::Kind::Null, mark, "", ""), anchor);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        // An alias whose anchor is unknown becomes a fresh null node instead of failing.
        attach(it != anchors_.end() ? it->second : make(Node::Kind::Null, mark, "", ""));
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        add(make(Node::Kind::Scalar, mark, tag, value), anchor);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        Node* n = make(Node::Kind::Seq, mark, tag, "");
        add(n, anchor);
        // The collection stays on open_ while it is open, so later events attach as its children
        // until the matching end event pops it.
        open_.push_back(n);
    }
    void OnSequenceEnd() override { open_.pop_back(); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        Node* n = make(Node::Kind::Map, mark, tag, "");
        add(n, anchor);
        open_.push_back(n);
    }
    void OnMapEnd() override { open_.pop_back(); }

private:
    Node* make(Node::Kind kind, const YAML::Mark& mark, const std::string& tag, const std::string& value) {
        // Each node gets its own heap allocation, so the pointers in children, anchors_ and root_
        // stay valid when the arena vector grows.
        arena_.push_back(std::make_unique<Node>(Node{kind, mark, tag, value, {}}));
        return arena_.back().get();
    }
    void add(Node* n, YAML::anchor_t anchor) {
        // If an anchor id is used again, it now maps to the latest node.
        if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
        attach(n);
    }
    void attach(Node* n) {
        if (open_.empty()) {
            // Only the first top-level node becomes the root; later ones are ignored.
            if (root_ == nullptr) root_ = n;
        } else {
            open_.back()->children.push_back(n);
        }
    }

    // Owns every node made for the document.
    std::vector<std::unique_ptr<Node>> arena_;
    std::vector<Node*> open_;
    std::map<YAML::anchor_t, Node*> anchors_;
    Node* root_ = nullptr;
};

// What a scalar means under the core schema.
struct Scalar {
    // IntOutOfRange marks text with integer syntax whose value does not fit in int64, so read_i64
    // can report it with its own message.
    enum class Kind { Null, Bool, Int, IntOutOfRange, Float, String } kind;
    // b is meaningful only for Bool, and i only for Int.
    bool b = false;
    std::int64_t i = 0;
};


// Integer syntax: optional sign, then decimal, 0x hex, 0o octal or 0b binary digits.
std::optional<Scalar> read_int(const std::string& s) {
    std::string_view v = s;
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    int base = 10;
    // A prefix needs at least one character after it: "0x" alone stays base 10 and then fails the
    // digit check on 'x'.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o' || v[1] == 'b')) {
        base = v[1] == 'x' ? 16 : v[1] == 'o' ? 8 : 2;
        v.remove_prefix(2);
    }
    if (v.empty()) return std::nullopt;
    for (char c : v) {
        // Digits are checked first, so from_chars only ever sees digits of the chosen base; for
        // base 8 the bound is '8' and for base 2 it is '2'.
        const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                   : (c >= '0' && c < static_cast<char>('0' + std::min(base, 10)));
        if (!ok) return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX);
    // A negative number may go one higher in magnitude: -9223372036854775808 fits as INT64_MIN,
    // while 9223372036854775808 is IntOutOfRange, as is any from_chars overflow.
    if (ec != std::errc{} || ptr != v.data() + v.size() || magnitude > limit + (negative ? 1 : 0))
        return Scalar{Scalar::Kind::IntOutOfRange};
    Scalar out{Scalar::Kind::Int};
    // INT64_MIN is set directly, because its magnitude does not fit in int64 and cannot be negated
    // there.
    out.i = negative ? (magnitude == limit + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude))
                     : static_cast<std::int64_t>(magnitude);
    return out;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?\.inf and \.nan
// in their three spellings.
bool is_float(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
    // Consumes a run of ASCII digits from the front of s and returns how many there were.
    const auto digits = [&s] {
        std::size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
        s.remove_prefix(n);
        return n;
    };
    const std::size_t whole = digits();
    std::size_t fraction = 0;
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        fraction = digits();
    }
    // An empty text, a lone sign or a lone '.' is not a float.
    if (whole == 0 && fraction == 0) return false;
    if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
        if (digits() == 0) return false;
    }
    // Any text left over, e.g. the x in "1.5x", means the text is not a float.
    return s.empty();
}

std::optional<bool> read_bool(const std::string& s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

Scalar plain_meaning(const std::string& s) {
    // The order matters: "true" is a Bool, "10" an Int, "1.0" a Float, and anything else, "yes"
    // included, a String.
    if (auto b = read_bool(s)) return Scalar{Scalar::Kind::Bool, *b};
    if (auto i = read_int(s)) return *i;
    if (is_float(s)) return Scalar{Scalar::Kind::Float};
    return Scalar{Scalar::Kind::String};
}

Scalar meaning(const Node& n) {
    // A null event or an explicit null tag means null, whatever the text says.
    if (n.kind == Node::Kind::Null || n.tag == kTagNull) return Scalar{Scalar::Kind::Null};
    // "?" marks a plain scalar, whose meaning comes from its text; quoted and block scalars carry
    // "!" and fall through to String.
    if (n.tag == "?") return plain_meaning(n.value);
    if (n.tag == kTagInt) {
        if (auto i = read_int(n.value)) return *i;
        // An int or bool tag on text that does not parse makes the scalar a string, not an error.
        return Scalar{Scalar::Kind::String};
    }
    if (n.tag == kTagBool) {
        if (auto b = read_bool(n.value)) return Scalar{Scalar::Kind::Bool, *b};
        return Scalar{Scalar::Kind::String};
    }
    // Float keeps no value, because no field reads one; it only shapes error messages.
    if (n.tag == kTagFloat) return Scalar{Scalar::Kind::Float};
    return Scalar{Scalar::Kind::String};  // "!", !!str and other tags
}

// Names a node for invalid-type messages, e.g. a plain 8 is "integer `8`" and a quoted x is
// "string \"x\"".
std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "unit value";
        case Node::Kind::Seq: return "sequence";
        case Node::Kind::Map: return "map";
        case Node::Kind::Scalar: break;
    }
    const Scalar s = meaning(n);
    switch (s.kind) {
        case Scalar::Kind::Null: return "unit value";
        case Scalar::Kind::Bool: return fmt::format("boolean `{}`", s.b ? "true" : "false");
        case Scalar::Kind::Int:
        case Scalar::Kind::IntOutOfRange: return fmt::format("integer `{}`", n.value);
        case Scalar::Kind::Float: return fmt::format("floating point `{}`", n.value);
        case Scalar::Kind::String: break;
    }
    return fmt::format("string {}", text::debug_quoted(n.value));
}

std::string at(const YAML::Mark& mark) {
    if (mark.is_null()) return "";
    // YAML marks count from zero; the messages show lines and columns counting from one.
    return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

YamlError error_at(const Node& n, std::string message) { return YamlError{message + at(n.mark)}; }

YamlError invalid_type(const Node& n, std::string_view expected) {
    return error_at(n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

using Result = std::expected<void, YamlError>;

Result read_bytes(const Node& n, std::optional<std::int64_t>& out) {
    const auto mismatch = [&] { return std::unexpected(error_at(n, "data did not match any variant of untagged enum IntOrString")); };
    // Byte fields accept an integer or a size text; a sequence or a map never matches.
    if (n.kind != Node::Kind::Scalar && n.kind != Node::Kind::Null) return mismatch();
    const Scalar s = meaning(n);
    switch (s.kind) {
        case Scalar::Kind::Null: out.reset(); return {};
        // An integer is taken as the byte count as it stands; out-of-range integers, bools and
        // floats fall to the default mismatch.
        case Scalar::Kind::Int: out = s.i; return {};
        case Scalar::Kind::String: {
            // Every string, quoted or plain, goes through env::parse_bytes, and its error text is
            // reported at the node's position.
            auto v = env::parse_bytes(n.value);
            if (!v) return std::unexpected(error_at(n, v.error()));
            out = *v;
            return {};
        }
        default: return mismatch();
    }
}

Result read_i64(const Node& n, std::optional<std::int64_t>& out) {
    // An i64 field takes only integer syntax or null; bools, floats and strings are invalid-type
    // errors.
    if (n.kind == Node::Kind::Seq || n.kind == Node::Kind::Map) return std::unexpected(invalid_type(n, "i64"));
    const Scalar s = meaning(n);
    if (s.kind == Scalar::Kind::Null) {
        out.reset();
        return {};
    }
    if (s.kind == Scalar::Kind::Int) {
        out = s.i;
        return {};
    }
    if (s.kind == Scalar::Kind::IntOutOfRange)
        return std::unexpected(error_at(n, fmt::format("invalid value: integer `{}`, expected i64", n.value)));
    return std::unexpected(invalid_type(n, "i64"));
}

Result read_bool_field(const Node& n, std::optional<bool>& out) {
    // Only the six true/false spellings count as booleans; "yes" or 1 is an invalid type.
    if (n.kind == Node::Kind::Seq || n.kind == Node::Kind::Map) return std::unexpected(invalid_type(n, "a boolean"));
    const Scalar s = meaning(n);
    if (s.kind == Scalar::Kind::Null) {
        out.reset();
        return {};
    }
    if (s.kind == Scalar::Kind::Bool) {
        out = s.b;
        return {};
    }
    return std::unexpected(invalid_type(n, "a boolean"));
}

Result read_text(const Node& n, std::optional<std::string>& out) {
    if (n.kind == Node::Kind::Seq || n.kind == Node::Kind::Map) return std::unexpected(invalid_type(n, "a string"));
    if (meaning(n).kind == Scalar::Kind::Null) {
        out.reset();
        return {};
    }
    // Any other scalar is kept as its raw text, so a plain 8 or true is stored as the string "8"
    // or "true", and a quoted "null" stays the text null.
    out = n.value;
    return {};
}

// Keys in the order of read_field's indices; reordering one means changing the other to match.
constexpr std::array<std::string_view, 11> kFields = {
    "storage_limit",  "bandwidth_limit", "spool_limit", "path_to_store_record",
    "num_threads",    "keep_wakelock_while_upload",     "offline",
    "recording_reaper", "api_key",       "current_org_id", "video_codec"};

Result read_field(std::size_t index, const Node& v, DaemonConfig& c) {
    switch (index) {
        case 0: return read_bytes(v, c.storage_limit);
        case 1: return read_bytes(v, c.bandwidth_limit);
        case 2: return read_bytes(v, c.spool_limit);
        case 3: return read_text(v, c.path_to_store_record);
        case 4: return read_i64(v, c.num_threads);
        case 5: return read_bool_field(v, c.keep_wakelock_while_upload);
        case 6: return read_bool_field(v, c.offline);
        case 7: return read_bool_field(v, c.recording_reaper);
        case 8: return read_text(v, c.api_key);
        case 9: return read_text(v, c.current_org_id);
        // Index 10, video_codec, is the last entry of kFields.
        default: return read_text(v, c.video_codec);
    }
}

// A null at the top level is an empty document only when no null word
// stands at its position ("~", "null", ... are values of the wrong type).
bool is_empty_null(const Node& n, std::string_view source) {
    // A node that is not null is never empty; a null whose mark points nowhere in the source is
    // taken as empty.
    if (n.kind != Node::Kind::Null || n.mark.pos < 0 ||
        static_cast<std::size_t>(n.mark.pos) >= source.size())
        return n.kind == Node::Kind::Null;
    const std::string_view rest = source.substr(static_cast<std::size_t>(n.mark.pos));
    // A null word at the node's position, followed by the end of the text, a space, a tab, a line
    // break or a comment, was written on purpose, e.g. a file holding only "~" is rejected as a
    // unit value.
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
        if (rest.starts_with(word)) {
            const std::string_view after = rest.substr(word.size());
            if (after.empty() || after.front() == ' ' || after.front() == '\t' || after.front() == '\n' ||
                after.front() == '\r' || after.front() == '#')
                return false;
        }
    }
    return true;
}

std::expected<DaemonConfig, YamlError> interpret(const Node& root, std::string_view source) {
    DaemonConfig c;
    // An empty file gives a configuration with every field absent.
    if (root.kind == Node::Kind::Null && is_empty_null(root, source)) return c;
    if (root.kind != Node::Kind::Map) return std::unexpected(invalid_type(root, "struct DaemonConfig"));

    std::array<bool, kFields.size()> seen{};
    // Children alternate key and value; the bound k + 1 < size keeps a key without a value from
    // being read.
    for (std::size_t k = 0; k + 1 < root.children.size(); k += 2) {
        const Node& key = *root.children[k];
        const Node& value = *root.children[k + 1];
        if (key.kind == Node::Kind::Seq || key.kind == Node::Kind::Map)
            return std::unexpected(invalid_type(key, "field identifier"));
        if (key.kind != Node::Kind::Scalar) continue;  // a null key names no field
        std::size_t index = kFields.size();
        for (std::size_t f = 0; f < kFields.size(); ++f)
            if (kFields[f] == key.value) index = f;
        if (index == kFields.size()) continue;  // unknown keys are skipped with their values
        // A known key given twice fails; repeated unknown keys are not checked.
        if (seen[index]) return std::unexpected(error_at(key, fmt::format("duplicate field `{}`", key.value)));
        seen[index] = true;
        // Stops at the first field error and discards the fields already read.
        if (auto r = read_field(index, value, c); !r) return std::unexpected(r.error());
    }
    return c;
}

// ---- writing ----

bool plain_safe(const std::string& s) {
    if (s.empty()) return false;
    const auto first = static_cast<unsigned char>(s.front());
    // Only letters, digits, '_' and '/' may start a plain value; '-' and '.' are allowed only
    // after the first character.
    if (!(std::isalnum(first) || first == '_' || first == '/')) return false;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/')) return false;
    }
    // The null words would read back as null, so they are quoted; "~" already fails the character
    // check above.
    if (s == "null" || s == "Null" || s == "NULL") return false;
    // A text that would read back as a bool, int or float, e.g. "1024" or "true", is written in
    // quotes.
    return plain_meaning(s).kind == Scalar::Kind::String;
}

std::string double_quoted(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        // The other C0 controls and DEL use \xNN with upper-case hex.
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02X}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
            out += "\\u0085";  // raw, it would read back as a line break
            ++i;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            // The line and paragraph separators U+2028 and U+2029 are written as escapes in the
            // same way.
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
                   static_cast<unsigned char>(s[i + 2]) == 0xBF) {
            out += "\\uFEFF";  // a byte-order mark is dropped by the reader
            i += 2;
        } else {
            // Every other byte, including those of other multibyte sequences, is copied unchanged;
            // to_yaml checks for valid UTF-8 before it calls this.
            out.push_back(static_cast<char>(c));
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::expected<DaemonConfig, YamlError> parse_daemon_config_yaml(std::string_view source) {
    try {
        // The text is copied into a stream, because YAML::Parser reads from a std::istream.
        std::istringstream in{std::string(source)};
        YAML::Parser parser(in);
        TreeBuilder first;
        // A stream with no document is an error, which is not the same as an empty document.
        if (!parser.HandleNextDocument(first) || first.root() == nullptr)
            return std::unexpected(YamlError{"EOF while parsing a value"});
        TreeBuilder second;
        // A second document fails the whole parse, even when the first one is valid.
        if (parser.HandleNextDocument(second))
            return std::unexpected(
                YamlError{"deserializing from YAML containing more than one document is not supported"});
        // The source is passed along so that is_empty_null can look at the raw text at the root's
        // mark.
        return interpret(*first.root(), source);
    } catch (const YAML::Exception& e) {
        // Parser errors keep their own message and gain a position when the mark has one.
        return std::unexpected(YamlError{e.msg + at(e.mark)});
    }
}

std::expected<std::string, YamlError> to_yaml(const DaemonConfig& c) {
    std::string out;
    // Each line is "key: value" followed by a line break, in kFields order, so the reader maps
    // every key back to its field.
    const auto line = [&](std::string_view key, const std::string& value) {
        out.append(key).append(": ").append(value).push_back('\n');
    };
    // Every field is written, absent ones as null, so the output always has the same eleven lines.
    const auto num = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "null"; };
    const auto flag = [](const std::optional<bool>& v) -> std::string { return v ? (*v ? "true" : "false") : "null"; };
    std::optional<YamlError> failure;
    // Only the first field that is not valid UTF-8 is reported, but the remaining fields are still
    // checked and written.
    const auto str = [&](std::string_view key, const std::optional<std::string>& v) -> std::string {
        if (!v) return "null";
        if (!text::valid_utf8(*v)) {
            if (!failure) failure = YamlError{fmt::format("{} is not valid UTF-8", key)};
            return "null";
        }
        return plain_safe(*v) ? *v : double_quoted(*v);
    };
    line("storage_limit", num(c.storage_limit));
    line("bandwidth_limit", num(c.bandwidth_limit));
    line("spool_limit", num(c.spool_limit));
    line("path_to_store_record", str("path_to_store_record", c.path_to_store_record));
    line("num_threads", num(c.num_threads));
    line("keep_wakelock_while_upload", flag(c.keep_wakelock_while_upload));
    line("offline", flag(c.offline));
    line("recording_reaper", flag(c.recording_reaper));
    line("api_key", str("api_key", c.api_key));
    line("current_org_id", str("current_org_id", c.current_org_id));
    line("video_codec", str("video_codec", c.video_codec));
    // The text built so far is discarded when any field failed.
    if (failure) return std::unexpected(*failure);
    return out;
}

}  // namespace vessard_shared::config
