// Schema of the state database: the ordered migrations, their bookkeeping
// table and the routine that applies them.
#pragma once

#include "vessard/src/state/sqlite.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vessard::state {

struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view script;  // never changes once released: its checksum is recorded
};

// The program's migrations, ascending: 1 "initial", 2 "trace completion reported".
std::span<const Migration> migrations();

// Name of the bookkeeping table of applied migrations.
inline constexpr std::string_view kMigrationsTable = "schema_migrations";

// SHA-384 of the script text, byte for byte (48 bytes).
std::array<unsigned char, 48> migration_checksum(std::string_view script);

class MigrationError {
public:
    enum class Kind { Dirty, Missing, Modified, Execute, Database };
    static MigrationError dirty(std::int64_t version);
    static MigrationError missing(std::int64_t version);
    static MigrationError modified(std::int64_t version);
    static MigrationError execute(std::int64_t version, sqlite::DbError error);
    static MigrationError database(sqlite::DbError error);

    Kind kind() const { return kind_; }
    std::int64_t version() const { return version_; }
    // "migration {} is partially applied; the database needs manual repair"
    // "migration {} was previously applied but is missing in the resolved migrations"
    // "migration {} was previously applied but has been modified"
    // "while executing migration {}: {}"
    // "while executing migrations: {}"
    std::string display() const;

private:
    MigrationError(Kind k, std::int64_t v) : kind_(k), version_(v) {}
    Kind kind_;
    std::int64_t version_ = 0;
    std::string database_error_;
};

// Applies the given migrations (default: the program's) in ascending order;
// migrations applied before a failure stay applied.
std::expected<void, MigrationError> apply_migrations(sqlite::Database& db);
std::expected<void, MigrationError> apply_migrations(sqlite::Database& db, std::span<const Migration> list);

}  // namespace vessard::state
