// The request bodies, the query of the upload-URL request and the writer of
// the upload-session map.
#include "vessard/src/api/records.hpp"

#include "vessard_shared/src/config/text.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace vessard::api {

namespace {

// The starting reservation for each request body; longer bodies grow past it as usual.
constexpr std::size_t kBodyCapacity = 128;

// Writes one compact object: keys in the order they are added.
class ObjectWriter {
public:
    // The opening brace is written on construction and the closing one on destruction, so the
    // object ends where the writer's scope ends; the to_json functions below rely on an inner
    // block to close it before `out` is returned.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectWriter() { out_ += '}'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // Writes the key and its colon; the caller writes the value.
    std::string& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        append_json_string(out_, name);
        out_ += ':';
        return out_;
    }
    void string(std::string_view name, std::string_view value) { append_json_string(key(name), value); }
    void integer(std::string_view name, std::int64_t value) { append_integer(key(name), value); }
    void seconds(std::string_view name, double value) { append_json_seconds(key(name), value); }

    static void append_integer(std::string& out, std::int64_t value) {
        // 24 characters hold any int64 (the minimum needs 20 with its sign), so to_chars cannot
        // run out of room.
        std::array<char, 24> buf{};
        const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
        out.append(buf.data(), r.ptr);
    }

private:
    std::string& out_;
    bool first_ = true;
};

std::string body() {
    std::string out;
    out.reserve(kBodyCapacity);
    return out;
}

// Only the fields that are set are written; an update with none of them becomes "{}".
void append_status_update(std::string& out, const TraceStatusUpdate& update) {
    ObjectWriter object(out);
    if (update.status) object.string("status", backend_trace_status_name(*update.status));
    if (update.uploaded_bytes) object.integer("uploaded_bytes", *update.uploaded_bytes);
    if (update.total_bytes) object.integer("total_bytes", *update.total_bytes);
}

void append_registration(std::string& out, const TraceRegistration& trace) {
    ObjectWriter object(out);
    object.string("recording_id", trace.recording_id);
    object.string("data_type", trace.data_type);
    object.string("trace_id", trace.trace_id);
    // The returned reference is the enclosing output, so the array is written directly after
    // "cloud_files": and is "[]" when there are no files.
    std::string& files = object.key("cloud_files");
    files += '[';
    for (std::size_t i = 0; i < trace.cloud_files.size(); ++i) {
        if (i) files += ',';
        // Each file writer is destroyed at the end of its loop pass, so its '}' is written before
        // the next comma.
        ObjectWriter file(files);
        file.string("filepath", trace.cloud_files[i].filepath);
        file.string("content_type", trace.cloud_files[i].content_type);
    }
    files += ']';
    if (trace.codec) object.string("codec", *trace.codec);
}

}  // namespace

std::string content_type_for(std::string_view filepath) {
    // The suffix test is case-sensitive: "clip.mp4" is video/mp4, while "clip.MP4" and every other
    // name are application/json.
    return filepath.ends_with(".mp4") ? "video/mp4" : "application/json";
}

std::string_view backend_trace_status_name(BackendTraceStatus s) {
    switch (s) {
        case BackendTraceStatus::Queued: return "QUEUED";
        case BackendTraceStatus::UploadStarted: return "UPLOAD_STARTED";
        case BackendTraceStatus::UploadComplete: return "UPLOAD_COMPLETE";
    }
    // Reached only for a value that is none of the enumerators.
    return "QUEUED";
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Bytes that are not UTF-8 cannot go into a JSON text; each one
            // becomes U+FFFD.
            char32_t cp = 0;
            const std::size_t length = vessard_shared::config::text::decode_utf8(text, i, cp);
            // A length of 0 means no valid sequence starts at i; that single byte is replaced and
            // the scan goes on at the next byte, so a run of three bad bytes gives three
            // replacement characters.
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void append_json_seconds(std::string& out, double seconds) {
    // NaN and infinities have no JSON number form and are written as null.
    if (!std::isfinite(seconds)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits. Plain notation for every magnitude a time
    // can have, keeping ".0" on integral values; the far ends of the double
    // range in exponent form ("1e16", "1.5e-7").
    std::array<char, 64> buf{};
    const double magnitude = std::fabs(seconds);
    // Fixed notation within this range: 12.0 prints "12" and gets ".0" added, 0.5 stays "0.5", and
    // -0.0 passes the zero test and becomes "-0.0".
    if (magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
        const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::fixed);
        const std::string_view digits(buf.data(), r.ptr);
        out += digits;
        if (digits.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    // Outside that range, scientific output is trimmed: "1.5e-07" becomes "1.5e-7" and "1e+16"
    // becomes "1e16".
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::scientific);
    const std::string_view digits(buf.data(), r.ptr);
    // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16"
    const std::size_t e = digits.find('e');
    out += digits.substr(0, e + 1);
    std::size_t i = e + 1;
    if (digits[i] == '-') out += digits[i];
    if (digits[i] == '-' || digits[i] == '+') ++i;
    while (i + 1 < digits.size() && digits[i] == '0') ++i;
    out += digits.substr(i);
}

// Form encoding: letters, digits and "*-._" are kept, a space becomes '+', and every other byte is
// %XX in uppercase, so "a b&c~" becomes "a+b%26c%7E"; unlike escape_path_segment, '~' is encoded.
std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                          c == '-' || c == '.' || c == '_';
        if (keep) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string to_query(const ResumableUploadUrlQuery& q) {
    // Both parameters are always present and always in this order, with no leading '?'.
    return "filepath=" + form_urlencode(q.filepath) + "&content_type=" + form_urlencode(q.content_type);
}

std::string to_json(const VerifyApiKeyRequest& r) {
    std::string out = body();
    {
        ObjectWriter object(out);
        object.string("api_key", r.api_key);
    }
    return out;
}

std::string to_json(const BatchRegisterRequest& r) {
    std::string out = body();
    {
        ObjectWriter object(out);
        std::string& traces = object.key("traces");
        traces += '[';
        for (std::size_t i = 0; i < r.traces.size(); ++i) {
            if (i) traces += ',';
            append_registration(traces, r.traces[i]);
        }
        traces += ']';
    }
    return out;
}

std::string to_json(const RecordingStartRequest& r) {
    std::string out = body();
    {
        ObjectWriter object(out);
        object.string("robot_id", r.robot_id);
        object.integer("instance", r.instance);
        object.string("dataset_id", r.dataset_id);
        object.seconds("start_time", r.start_time);
    }
    return out;
}

std::string to_json(const RecordingEndRequest& r) {
    std::string out = body();
    {
        ObjectWriter object(out);
        object.string("recording_id", r.recording_id);
        object.seconds("end_time", r.end_time);
    }
    return out;
}

std::string to_json(const BatchUpdateRequest& r) {
    std::string out = body();
    {
        ObjectWriter object(out);
        std::string& updates = object.key("updates");
        // `members` was declared after `object`, so it is destroyed first; the inner object's '}'
        // is written before the outer one.
        ObjectWriter members(updates);
        // Each trace_id becomes a key whose value is its status object, in the order r.updates
        // yields them.
        for (const auto& [trace_id, update] : r.updates) append_status_update(members.key(trace_id), update);
    }
    return out;
}

std::string to_json(const TracesMetadataRequest& r) {
    std::string out = body();
    {
        ObjectWriter object(out);
        std::string& traces = object.key("traces");
        ObjectWriter members(traces);
        // Each trace_id maps to its total byte count as a JSON integer.
        for (const auto& [trace_id, total_bytes] : r.traces) members.integer(trace_id, total_bytes);
    }
    return out;
}

std::string to_json(const ExpectedTraceCountRequest& r) {
    std::string out = body();
    {
        ObjectWriter object(out);
        object.integer("expected_trace_count", r.expected_trace_count);
    }
    return out;
}

std::string encode_upload_session_uris(const UploadSessionUris& uris) {
    std::string out = body();
    {
        ObjectWriter object(out);
        // A flat object from file path to URI; an empty map gives "{}".
        for (const auto& [filepath, uri] : uris) object.string(filepath, uri);
    }
    return out;
}

}  // namespace vessard::api
