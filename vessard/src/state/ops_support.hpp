// Small helpers shared by the operation files (not part of the interface).
#pragma once

#include "vessard/src/state/sqlite.hpp"

#include <expected>
#include <utility>

// Evaluates a DbResult<T> expression; returns its error from the enclosing
// function, else binds the value to `name`.
#define VESSARD_TRY(name, expr)                                                          \
    auto name##_result_ = (expr);                                                        \
    if (!name##_result_) return std::unexpected(std::move(name##_result_.error()));     \
    auto& name = *name##_result_

// Same for a DbResult<void> (or a result whose value is not needed).
#define VESSARD_CHECK(expr)                                                              \
    do {                                                                                 \
        auto check_result_ = (expr);                                                     \
        if (!check_result_) return std::unexpected(std::move(check_result_.error()));   \
    } while (0)
