/*
 * Edge coverage for AFL++ from g++'s -fsanitize-coverage=trace-pc: the
 * compiler calls __sanitizer_cov_trace_pc() at the start of every basic
 * block. Each block is named by a hash of its return address, taken relative
 * to this function so that the names do not change with the load address;
 * the pair (previous block, this block) counts in AFL++'s map as in AFL's
 * classic instrumentation. afl-compiler-rt.o provides the map (a dummy one
 * when not run under afl-fuzz), the fork server and persistent mode, and
 * the CmpLog hooks for -fsanitize-coverage=trace-cmp. This file itself must
 * not be instrumented.
 */
#include <stdint.h>

extern uint8_t* __afl_area_ptr;
extern uint32_t __afl_map_size;

static __thread uint32_t previous_block;

void __sanitizer_cov_trace_pc(void) {
    const uint64_t offset = (uint64_t)(uintptr_t)__builtin_return_address(0) -
                            (uint64_t)(uintptr_t)&__sanitizer_cov_trace_pc;
    const uint32_t block = (uint32_t)((offset * 0x9E3779B97F4A7C15ull) >> 32);
    const uint32_t edge = block ^ previous_block;
    /* Scaled to the map's size, which need not be a power of two. */
    const uint32_t index = (uint32_t)(((uint64_t)edge * __afl_map_size) >> 32);
    uint8_t* const cell = &__afl_area_ptr[index];
    /* Saturating, so that 256 hits do not read as none. */
    *cell = (uint8_t)(*cell + 1 + (*cell == 255 ? -1 : 0));
    previous_block = block >> 1;
}

/* Float comparisons: AFL++'s CmpLog has no hook for them. */
void __sanitizer_cov_trace_cmpf(float a, float b) {
    (void)a;
    (void)b;
}

void __sanitizer_cov_trace_cmpd(double a, double b) {
    (void)a;
    (void)b;
}
