// The plain values of the HTTP layer: methods, header fields, shared bodies
// and status texts.
#include "vessard/src/api/http/client.hpp"

#include <algorithm>
#include <stdexcept>

namespace vessard::api::http {

namespace {
// Compares two header names with ASCII-only case folding, so bytes outside A-Z must match exactly
// and names of different lengths never match; "Content-Type" and "content-TYPE" are equal.
bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}
}  // namespace

// Every enumerator has its own case; the last return covers a value that is none of them, such as
// an integer cast to Method, which is sent as GET.
std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get:
            return "GET";
        case Method::Head:
            return "HEAD";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
    }
    return "GET";
}

// Appends without looking for the name, so repeated fields such as several Set-Cookie lines stay
// as separate entries in the order they were added.
void Headers::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

// Keeps the position of the first field with this name, gives it the new spelling and value, and
// drops every later field with the same name; [A:1, b:2, a:3] after set("a", "x") becomes [a:x,
// b:2], and a name not present is appended.
void Headers::set(std::string name, std::string value) {
    auto first = std::ranges::find_if(fields_, [&](const Field& f) { return same_name(f.name, name); });
    if (first == fields_.end()) {
        add(std::move(name), std::move(value));
        return;
    }
    first->name = std::move(name);
    first->value = std::move(value);
    // The search starts after `first` so the kept field survives, and it compares with first->name
    // because `name` has been moved from by now.
    auto rest = std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return same_name(f.name, first->name); });
    fields_.erase(rest, fields_.end());
}

// Gives the value of the earliest field with a case-insensitively equal name, or null when there
// is none, so later duplicates added with add() are not seen here.
const std::string* Headers::find(std::string_view name) const {
    auto it = std::ranges::find_if(fields_, [&](const Field& f) { return same_name(f.name, name); });
    return it == fields_.end() ? nullptr : &it->value;
}

Body Body::copy_of(std::string bytes) {
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    Body body;
    // The pointer is taken before `owned` is moved into the body; moving the shared pointer leaves
    // the string where it is, so data stays valid for as long as owner holds it.
    body.data = owned->data();
    body.size = owned->size();
    body.owner = std::move(owned);
    return body;
}

Body Body::slice(std::shared_ptr<const std::vector<char>> buffer, std::size_t offset, std::size_t size) {
    // The bound is written as size > buffer->size() - offset so that offset + size cannot
    // overflow; with a 10-byte buffer, offset 8 and size 3 throws (3 > 2), while offset 10 and
    // size 0 gives an empty slice at the end.
    if (!buffer || offset > buffer->size() || size > buffer->size() - offset) {
        throw std::out_of_range("body slice outside its buffer");
    }
    Body body;
    body.data = buffer->data() + offset;
    body.size = size;
    body.owner = std::move(buffer);
    return body;
}

// The phrases of the IANA status code registry (RFC 9110 and its companions).
std::optional<std::string_view> reason_phrase(int status) {
    // Codes not listed here, such as 418 or 299, give nullopt.
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

std::string status_text(int status) {
    auto phrase = reason_phrase(status);
    // 404 gives "404 Not Found"; 799 gives "799 <unknown status code>".
    return std::to_string(status) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

}  // namespace vessard::api::http
