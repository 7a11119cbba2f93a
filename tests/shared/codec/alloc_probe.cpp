/*
 * Replaces the global operator new and delete for the test binary. While an AllocProbe is alive on
 * a thread, each allocation size on that thread raises a thread-local maximum.
 */
#include "alloc_probe.hpp"

#include <cstdlib>
#include <new>

namespace codec_test {
namespace {
thread_local bool t_active = false;
thread_local std::size_t t_largest = 0;
}  // namespace

AllocProbe::AllocProbe() {
    t_largest = 0;
    t_active = true;
}
AllocProbe::~AllocProbe() { t_active = false; }
std::size_t AllocProbe::largest() const { return t_largest; }

}  // namespace codec_test

void* operator new(std::size_t n) {
    if (codec_test::t_active && n > codec_test::t_largest) codec_test::t_largest = n;
    // A zero-size request becomes one byte, so a null result from malloc(0) cannot be mistaken for
    // exhaustion.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
