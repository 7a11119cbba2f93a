#include "vessard/src/api/reply_body.hpp"

#include "vessard_shared/src/config/text.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace vessard::api {

runtime::Task<http::HttpResult<std::string>> read_reply_body(http::ResponseStream& stream, std::size_t cap) {
    std::string body;
    for (;;) {
        auto piece = co_await stream.next();
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        if (!*piece) co_return body;
        if ((*piece)->size() > cap - body.size()) {
            co_return std::unexpected(http::HttpError(http::HttpError::Kind::BodyTooLarge,
                                                      fmt::format("reply body is larger than {} bytes", cap)));
        }
        body += **piece;
    }
}

runtime::Task<std::string> read_reply_text(http::ResponseStream& stream, std::size_t max_bytes) {
    // A few bytes beyond the cap so that a character cut by the cap is not
    // turned into a replacement character only to be cut away again.
    const std::size_t read_limit = max_bytes + 4;
    std::string bytes;
    while (bytes.size() < read_limit) {
        auto piece = co_await stream.next();
        if (!piece) co_return std::string();
        if (!*piece) break;
        bytes.append(**piece, 0, read_limit - bytes.size());
    }
    co_return cut_at_char_boundary(vessard_shared::config::text::lossy_utf8(bytes), max_bytes);
}

runtime::Task<bool> drain_reply_body(http::ResponseStream& stream, std::size_t max_bytes) {
    std::size_t read = 0;
    for (;;) {
        auto piece = co_await stream.next();
        if (!piece) co_return false;
        if (!*piece) co_return true;
        read += (*piece)->size();
        if (read > max_bytes) co_return false;
    }
}

std::string cut_at_char_boundary(std::string text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

}  // namespace vessard::api
