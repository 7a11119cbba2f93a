// Reading a backend reply's body within a size cap, as bytes (a body over
// the cap is an error) or as error text (cut at the cap, never failing), or
// reading a bounded part of it only to drop it. Shared by the API client and
// the token provider.
#pragma once

#include "vessard/src/api/http/client.hpp"
#include "vessard/src/runtime/task.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vessard::api {

// The cap on the error text kept from a refused request and on the token
// exchange's reply.
inline constexpr std::size_t kReplyBodyCap = 64 * 1024;

// The cap on a decoded reply of the backend's JSON endpoints. The largest a
// legal reply gets is a batch registration of 50 traces, each with up to 3
// signed session URIs of up to 8 KiB (about 1.2 MiB, more with JSON escapes);
// this leaves room for that and stops a runaway body. A reply whose body is
// not used is read up to this much too, then dropped.
inline constexpr std::size_t kDecodedReplyCap = 4 * 1024 * 1024;

// The whole body; a body longer than `cap` fails with BodyTooLarge.
runtime::Task<http::HttpResult<std::string>> read_reply_body(http::ResponseStream& stream, std::size_t cap);

// The body's first `max_bytes` bytes as text (invalid UTF-8 replaced, then
// cut on a character boundary to at most `max_bytes`). A body that cannot be
// read gives the empty text.
runtime::Task<std::string> read_reply_text(http::ResponseStream& stream, std::size_t max_bytes);

// Reads and drops the body, at most `max_bytes` of it. True when the body
// ended within them; false when it is longer or could not be read. A reply
// whose body was not read to its end must not be reused: dropping its stream
// closes the connection instead of returning it to the pool.
runtime::Task<bool> drain_reply_body(http::ResponseStream& stream, std::size_t max_bytes);

// `text` (valid UTF-8) cut to at most `max_bytes` without splitting a character.
std::string cut_at_char_boundary(std::string text, std::size_t max_bytes);

}  // namespace vessard::api
