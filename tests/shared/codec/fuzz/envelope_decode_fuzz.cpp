// Fuzz target: Envelope::decode on arbitrary bytes. Besides not crashing
// (and, under AddressSanitizer, not reading out of bounds), whatever decodes
// must encode again, and that encoding must be a fixed point.
#include "vessard_shared/src/ipc_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace ipc = vessard_shared::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = ipc::Envelope::decode(ipc::ByteSpan(data, size));
    if (!decoded) {
        if (!decoded.error().is_decode()) std::abort();
        return 0;
    }
    auto encoded = ipc::Envelope::encode(*decoded);
    if (!encoded) std::abort();
    // Decoding is lenient (redundant varint bytes, trailing bytes), so the
    // canonical form need not equal the input; it must be stable though.
    auto again = ipc::Envelope::decode(*encoded);
    if (!again) std::abort();
    auto reencoded = ipc::Envelope::encode(*again);
    if (!reencoded || *reencoded != *encoded) std::abort();
    if (again->kind() != decoded->kind()) std::abort();
    return 0;
}
