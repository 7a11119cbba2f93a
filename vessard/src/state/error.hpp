// The error of opening the store and of every store operation.
#pragma once

#include "vessard/src/state/schema.hpp"
#include "vessard/src/state/sqlite.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace vessard::state {

class StateStoreError {
public:
    enum class Kind { Database, Migration, Io };
    struct Io {
        std::filesystem::path path;  // the directory that could not be created
        std::error_code source;
    };

    StateStoreError(sqlite::DbError e) : value_(std::move(e)) {}
    StateStoreError(MigrationError e) : value_(std::move(e)) {}
    StateStoreError(Io e) : value_(std::move(e)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const sqlite::DbError* database() const { return std::get_if<sqlite::DbError>(&value_); }
    const MigrationError* migration() const { return std::get_if<MigrationError>(&value_); }
    const Io* io() const { return std::get_if<Io>(&value_); }

    // Database / Migration: the carried error's own text. Io:
    // "failed to prepare state directory {path}: {source}".
    std::string display() const;
    // "Database(...)", "Migration(...)", "Io { path: ..., source: ... }"
    std::string debug() const;
    // The cause's text: the source of Io, the decode cause of a column error.
    std::optional<std::string> cause() const;

private:
    std::variant<sqlite::DbError, MigrationError, Io> value_;
};

template <typename T>
using StoreResult = std::expected<T, StateStoreError>;

}  // namespace vessard::state
