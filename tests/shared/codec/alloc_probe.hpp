// Records the largest single heap allocation made by this thread while a probe
// is alive. The test binary replaces the global operator new to feed it.
#pragma once

#include <cstddef>

namespace codec_test {

class AllocProbe {
public:
    AllocProbe();
    ~AllocProbe();
    AllocProbe(const AllocProbe&) = delete;
    AllocProbe& operator=(const AllocProbe&) = delete;
    std::size_t largest() const;
};

}  // namespace codec_test
