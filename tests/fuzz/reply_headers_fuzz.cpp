// Fuzz target: what the transfer reads from an upload session's replies: the
// resume offset of `range`, and the CRC-32C of `x-goog-hash` or of the JSON
// body. Input: header lines "name:value" separated by LF, a NUL, then the
// body.
//
// A resume offset is one past a decimal number written in the first `range`
// header, never 0. A CRC-32C value is accepted only in its canonical base64
// form: exactly the text that encoding its four bytes gives.
#include "tests/fuzz/fuzz_input.hpp"
#include "vessard/src/api/http/client.hpp"
#include "vessard/src/cloud/coordinators/upload_transfer.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace http = vessard::api::http;
namespace coordinators = vessard::cloud::coordinators;
using fuzz_support::require;

namespace {

std::string base64_of(std::uint32_t value) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::uint64_t bits = static_cast<std::uint64_t>(value) << 4;  // 36 bits, six digits
    std::string out;
    for (int shift = 30; shift >= 0; shift -= 6) out.push_back(kDigits[(bits >> shift) & 0x3F]);
    return out + "==";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_support::FuzzInput input(data, size);
    std::string_view header_block = input.until('\0');
    const std::string_view body = input.rest();
    http::Headers headers;
    while (!header_block.empty()) {
        const std::size_t lf = header_block.find('\n');
        const std::string_view line = header_block.substr(0, lf);
        header_block.remove_prefix(lf == std::string_view::npos ? header_block.size() : lf + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }

    if (const auto resume = coordinators::parse_range_header(headers)) {
        const std::string* range = headers.find("range");
        require(range != nullptr && *resume != 0);
        require(range->find(std::to_string(*resume - 1)) != std::string::npos);
    }

    // Every text that decodes is the canonical form of its value, and every
    // value's canonical form decodes to it.
    const std::string_view text = body.substr(0, 8);
    if (const auto value = coordinators::decode_crc32c_value(text)) require(base64_of(*value) == text);
    if (body.size() >= 4) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(body[i]);
        require(coordinators::decode_crc32c_value(base64_of(value)) == value);
    }

    if (const auto crc = coordinators::check_crc32c_hash(headers, body)) {
        const std::string canonical = base64_of(*crc);
        const std::string* hash = headers.find("x-goog-hash");
        bool in_header = hash != nullptr && hash->find("crc32c=" + canonical) != std::string::npos;
        bool in_body = false;
        const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
        if (json.is_object()) {
            const auto member = json.find("crc32c");
            in_body = member != json.end() && member->is_string() && member->get_ref<const std::string&>() == canonical;
        }
        require(in_header || in_body);
    }
    return 0;
}
