// Reading a backend reply's body within a size cap, as bytes (a body over
// the cap is an error) or as error text (cut at the cap, never failing).
// Shared by the API client and the token provider.
#pragma once

#include "vessard/src/api/http/client.hpp"
#include "vessard/src/runtime/task.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vessard::api {

// The cap on JSON reply bodies and on the error text kept from a refused request.
inline constexpr std::size_t kReplyBodyCap = 64 * 1024;

// The whole body; a body longer than `cap` fails with BodyTooLarge.
runtime::Task<http::HttpResult<std::string>> read_reply_body(http::ResponseStream& stream, std::size_t cap);

// The body's first `max_bytes` bytes as text (invalid UTF-8 replaced, then
// cut on a character boundary to at most `max_bytes`). A body that cannot be
// read gives the empty text.
runtime::Task<std::string> read_reply_text(http::ResponseStream& stream, std::size_t max_bytes);

// `text` (valid UTF-8) cut to at most `max_bytes` without splitting a character.
std::string cut_at_char_boundary(std::string text, std::size_t max_bytes);

}  // namespace vessard::api
