#pragma once

#include <string_view>

namespace velmora::store::schema {

// The statements that create the core tables on SQLite, in order.
extern const std::string_view kSqliteStatements[18];
// The PostgreSQL counterpart, one file split at every ";".
extern const std::string_view kPostgresSchema;
// Columns added to an older SQLite entitlements table: name and definition.
struct ColumnMigration {
  std::string_view column;
  std::string_view definition;
};
extern const ColumnMigration kEntitlementColumns[3];
// Tables of the service safety limits, then the default settings row.
extern const std::string_view kSafetyStatements[5];
// Tables of the privacy journal and retention, then the state row.
extern const std::string_view kPrivacyStatements[4];

}  // namespace velmora::store::schema
