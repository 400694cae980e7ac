#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/database.hpp"

namespace velmora::store::schema {

// The version a database reaches once migrated; one more per migration.
inline constexpr std::int64_t kVersion = 2;

// The statements of a text split at each ";" outside a '...' string, with
// "--" comments (to the end of their line) dropped; trimmed, empty ones left out.
std::vector<std::string> splitStatements(std::string_view text);
// The schema's statements for one database, in order.
std::vector<std::string> statements(db::Dialect dialect);

// Creates what is missing and brings an older database up to kVersion, all
// inside tx. A new database starts at kVersion; one made before versions were
// kept counts as version 0. A database newer than this build is refused.
Error migrate(db::Tx& tx, const Ctx& ctx, db::Dialect dialect);

}  // namespace velmora::store::schema
