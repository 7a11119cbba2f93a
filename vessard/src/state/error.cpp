/*
 * Renders a StateStoreError according to the variant it holds. Database and migration errors give
 * their own text, which debug() wraps in the variant's name. An Io error formats its path together
 * with the OS error text.
 */
#include "vessard/src/state/error.hpp"
#include "vessard_shared/src/error.hpp"

#include <fmt/format.h>

namespace vessard::state {

std::string StateStoreError::display() const {
    if (auto* d = database()) return d->display();
    if (auto* m = migration()) return m->display();
    const auto& e = std::get<Io>(value_);
    return fmt::format("failed to prepare state directory {}: {}", e.path.string(), vessard_shared::os_error_text(e.source));
}

std::string StateStoreError::debug() const {
    if (auto* d = database()) return fmt::format("Database(\"{}\")", d->display());
    if (auto* m = migration()) return fmt::format("Migration(\"{}\")", m->display());
    const auto& e = std::get<Io>(value_);
    return fmt::format("Io {{ path: \"{}\", source: \"{}\" }}", e.path.string(), vessard_shared::os_error_text(e.source));
}

std::optional<std::string> StateStoreError::cause() const {
    if (auto* d = database()) {
        // Of the database errors, only a column decode failure exposes a cause; every other
        // database kind, and every migration error, reports none.
        if (d->kind() == sqlite::DbError::Kind::ColumnDecode) return d->cause();
        return std::nullopt;
    }
    if (migration()) return std::nullopt;
    return vessard_shared::os_error_text(std::get<Io>(value_).source);
}

}  // namespace vessard::state
